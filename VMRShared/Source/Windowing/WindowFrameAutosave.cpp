#include "WindowFrameAutosave.h"

#include "UserDefaults.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace WindowFrameAutosave {

namespace {

class FrameSaver : public QObject {
public:
    FrameSaver(QWidget* window, QString name) : QObject(window), window_(window), name_(std::move(name)) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        // A window that is not shown has no place of its own yet (or is being hidden). Where it
        // is shown counts too: one placed before it showed (centred at the first start, put at
        // the top right) and never moved comes back there, not wherever an unplaced window goes.
        const bool placed = event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show;
        if (placed && window_ && window_->isVisible())
            save();
        return false;
    }

private:
    void save()
    {
        const QRect g = window_->geometry();
        if (g.width() > 0 && g.height() > 0)
            UserDefaults::standard().setObject(keyFor(name_), QStringLiteral("%1 %2 %3 %4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()));
    }
    QPointer<QWidget> window_;
    QString name_;
};

// The stored frame moved onto the screen nearest to it, whole where it fits.
QRect onAScreen(QRect frame)
{
    QScreen* best = nullptr;
    qint64 bestArea = -1;
    for (QScreen* s : QGuiApplication::screens()) {
        const QRect shared = s->availableGeometry() & frame;
        const qint64 area = shared.isEmpty() ? 0 : qint64(shared.width()) * shared.height();
        if (area > bestArea) {
            bestArea = area;
            best = s;
        }
    }
    if (!best)
        return frame;
    const QRect room = best->availableGeometry();
    frame.setWidth(std::min(frame.width(), room.width()));
    frame.setHeight(std::min(frame.height(), room.height()));
    frame.moveLeft(std::clamp(frame.left(), room.left(), room.right() - frame.width() + 1));
    frame.moveTop(std::clamp(frame.top(), room.top(), room.bottom() - frame.height() + 1));
    return frame;
}

// Set on a window once it has been placed, by a restore or by OnScreenKeeper: where it goes
// from then on is the user's. Until the window manager has framed it, the keeper's placing is
// under way (true).
constexpr const char* kPlacedOnScreen = "glimtraPlacedOnScreen";

// The window fitted into the room (the screen's usable area): as large as it fits there,
// not below its minimum, then moved in; decorations around its content.
QRect fitted(const QWidget* window, const QRect& room, const QMargins& decorations)
{
    const QRect area = room.marginsRemoved(decorations);
    QRect r = window->geometry();
    r.setWidth(std::max(window->minimumWidth(), std::min(r.width(), area.width())));
    r.setHeight(std::max(window->minimumHeight(), std::min(r.height(), area.height())));
    // One too large for the room even so has its top left corner (its title bar) in it.
    r.moveLeft(std::max(area.left(), std::min(r.left(), area.right() - r.width() + 1)));
    r.moveTop(std::max(area.top(), std::min(r.top(), area.bottom() - r.height() + 1)));
    return r;
}

QMargins decorationsOf(const QWidget* window)
{
    const QRect f = window->frameGeometry(), g = window->geometry();
    return QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
}

// Opens the program's windows with title bars inside the screen they open on. A window that
// opens inside it is left where it is; overlays and other frameless windows, menus and
// windows put back where the user left them (restore) are never moved. Each window is
// placed once: as it first shows, made no larger than the screen (its decorations as another
// window of the program has them), and once the window manager has framed it, moved in
// whole if it is not.
class OnScreenKeeper : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if ((type != QEvent::Show && type != QEvent::Move && type != QEvent::Resize && type != QEvent::WindowActivate)
            || !watched->isWidgetType())
            return false;
        auto* window = static_cast<QWidget*>(watched);
        if (!window->isWindow())
            return false;
        const QVariant placing = window->property(kPlacedOnScreen);
        if (type == QEvent::Show) {
            if (placing.isValid() || !placedHere(window))
                return false;
            window->setProperty(kPlacedOnScreen, true);
            if (QScreen* screen = window->screen())
                window->resize(fitted(window, screen->availableGeometry(), decorationsOfAnother(window)).size());
            return false;
        }
        if (!placing.toBool() || !window->isVisible())
            return false;
        // Framed: its decorations are known (a window manager that draws none activates it).
        const QMargins decorations = decorationsOf(window);
        if (decorations.isNull() && type != QEvent::WindowActivate)
            return false;
        window->setProperty(kPlacedOnScreen, false);
        QScreen* screen = window->screen();
        if (!screen || screen->availableGeometry().contains(window->frameGeometry()))
            return false;
        window->setGeometry(fitted(window, screen->availableGeometry(), decorations));
        return false;
    }

private:
    static bool placedHere(const QWidget* window)
    {
        const Qt::WindowType type = window->windowType();
        return type != Qt::Popup && type != Qt::ToolTip && type != Qt::SplashScreen && type != Qt::Desktop
               && !window->windowFlags().testAnyFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint)
               && !window->windowState().testAnyFlags(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized);
    }
    // The decorations of another framed window of the program, else none known yet.
    static QMargins decorationsOfAnother(const QWidget* window)
    {
        for (const QWidget* w : QApplication::topLevelWidgets())
            if (w != window && w->isVisible() && placedHere(w))
                if (const QMargins other = decorationsOf(w); other.top() > 0)
                    return other;
        return {};
    }
};

} // namespace

void keepWindowsOnScreen(QApplication& application)
{
    application.installEventFilter(new OnScreenKeeper(&application));
}

QString keyFor(const QString& name) { return QStringLiteral("NSWindow Frame ") + name; }

bool restore(QWidget* window, const QString& name, bool placeOnly)
{
    if (!window)
        return false;
    const QStringList parts = UserDefaults::standard().stringForKey(keyFor(name)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 4)
        return false;
    bool ok[4] = {};
    const QRect stored(parts[0].toInt(&ok[0]), parts[1].toInt(&ok[1]), parts[2].toInt(&ok[2]), parts[3].toInt(&ok[3]));
    if (!ok[0] || !ok[1] || !ok[2] || !ok[3] || stored.width() <= 0 || stored.height() <= 0)
        return false;
    QRect frame = stored;
    if (placeOnly)
        frame.setSize(window->size());
    // The frame without decorations, as saved (a move() would place the decorations there).
    window->setGeometry(onAScreen(frame));
    window->setProperty(kPlacedOnScreen, false);
    return true;
}

void keep(QWidget* window, const QString& name)
{
    if (window)
        window->installEventFilter(new FrameSaver(window, name));
}

} // namespace WindowFrameAutosave
