#include "WindowFrameAutosave.h"

#include "UserDefaults.h"

#include <QApplication>
#include <QEvent>
#include <QMargins>
#include <QGuiApplication>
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

// Keeps the program's decorated windows, with their title bars, inside the screen they show on.
class OnScreenKeeper : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Show && event->type() != QEvent::Resize && event->type() != QEvent::WindowActivate)
            return false;
        auto* window = qobject_cast<QWidget*>(watched);
        if (!window || !window->isWindow() || !window->isVisible() || busy_)
            return false;
        const Qt::WindowFlags flags = window->windowFlags();
        const Qt::WindowType type = window->windowType();
        // Overlays, menus and covers place themselves; only windows with a title bar are kept.
        if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen || type == Qt::Desktop
            || flags.testAnyFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint)
            || window->windowState().testAnyFlags(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized))
            return false;
        // A window once activated has its decorations known and has been where the user wanted
        // since: only a change of its size by the program is followed then.
        if (event->type() == QEvent::WindowActivate) {
            if (window->property(kActivated).toBool())
                return false;
            window->setProperty(kActivated, true);
        } else if (event->type() == QEvent::Show) {
            window->setProperty(kActivated, false);
        } else if (!window->property(kActivated).isValid()) {
            return false; // resized before it was first shown: placed as it shows
        }
        keep(window);
        return false;
    }

private:
    static constexpr const char* kActivated = "glimtraActivatedOnScreen";

    // The decorations around the window: its own once the window manager has framed it, else
    // those of another framed window of the program, else a title bar's usual height.
    static QMargins decorationsOf(const QWidget* window)
    {
        auto of = [](const QWidget* w) {
            const QRect f = w->frameGeometry(), g = w->geometry();
            return QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
        };
        if (const QMargins own = of(window); !own.isNull())
            return own;
        for (const QWidget* w : QApplication::topLevelWidgets())
            if (w != window && w->isVisible())
                if (const QMargins other = of(w); !other.isNull() && other.top() > 0)
                    return other;
        return QMargins(0, 30, 0, 0);
    }

    void keep(QWidget* window)
    {
        QScreen* screen = window->screen();
        if (!screen)
            return;
        const QMargins decorations = decorationsOf(window);
        const QRect room = screen->availableGeometry().marginsRemoved(decorations);
        const QRect now = window->geometry();
        QRect fitted = now;
        fitted.setWidth(std::max(window->minimumWidth(), std::min(now.width(), room.width())));
        fitted.setHeight(std::max(window->minimumHeight(), std::min(now.height(), room.height())));
        fitted.moveLeft(std::max(room.left(), std::min(fitted.left(), room.right() - fitted.width() + 1)));
        fitted.moveTop(std::max(room.top(), std::min(fitted.top(), room.bottom() - fitted.height() + 1)));
        if (fitted == now)
            return;
        busy_ = true;
        window->setGeometry(fitted);
        busy_ = false;
    }

    bool busy_ = false;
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
    return true;
}

void keep(QWidget* window, const QString& name)
{
    if (window)
        window->installEventFilter(new FrameSaver(window, name));
}

} // namespace WindowFrameAutosave
