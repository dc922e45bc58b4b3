#include "WindowFrameAutosave.h"

#include "UserDefaults.h"

#include <QEvent>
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

} // namespace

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
