/*
 * Names what the user is working in by joining the active process's name with the title of its
 * window under the mouse. Each poll finds the active process, looks for a window of that process
 * at the pointer, builds a title and adds one to that title's count. mostHoveredOverWindow then
 * picks the winner from the counts, which setTitlesByTime can also replace as a whole.
 */
#include "RecordingSummary.h"

#include "ScreenCoordinates.h"
#include "ScreenCursor.h"
#include "ScreenDisplays.h"
#include "WindowDiscovery.h"
#include "WindowList.h"

#include <QFile>

QString RecordingSummary::frontmostAppName(long* pid, long ignoredPid)
{
    const std::optional<WindowInfo> active = WindowList::activeWindow();
    if (!active || active->pid <= 0 || (ignoredPid != 0 && long(active->pid) == ignoredPid))
        return {};
    // Linux keeps the short process name here, cut to 15 bytes and ended by a newline, hence the
    // trim below.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(active->pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    const QString name = QString::fromUtf8(comm.readAll()).trimmed();
    if (name.isEmpty())
        return {};
    // Written on success alone, so a caller's initial 0 survives every early return.
    if (pid)
        *pid = active->pid;
    return name;
}

QString RecordingSummary::nameOfWindowAt(const QList<QVariantMap>& windows, const QPointF& location, long pid, long ignoredPid)
{
    for (const QVariantMap& w : windows) {
        if (w.value(kWindowLayerKey).toInt() > kWindowLevelFloating)
            continue;
        if (!w.contains(kWindowBoundsKey))
            continue;
        const QRectF b = w.value(kWindowBoundsKey).toRectF();
        // Half-open edges give a shared border to one window: with x ranges 0 to 100 and 100 to
        // 200, x = 100 lies in the second.
        const bool inside = location.x() >= b.left() && location.x() < b.right() && location.y() >= b.top()
            && location.y() < b.bottom();
        if (!inside)
            continue;
        const long owner = long(w.value(kWindowPIDKey).toLongLong());
        if ((pid != 0 && owner != pid) || (ignoredPid != 0 && owner == ignoredPid))
            continue;
        const QString name = w.value(kWindowNameKey).toString();
        // A window without a name does not end the search; the next match in list order may still
        // supply one.
        if (!name.isNull())
            return name;
    }
    return {};
}

QString RecordingSummary::nameOfWindowOverMouse(long pid, long ignoredPid)
{
    const QList<QVariantMap> windows = WindowDiscovery::getWindowsList(false);
    const QPointF mouse = ScreenCoordinates::flippedPoint(QPointF(ScreenCursor::pointerLocation()),
                                                          ScreenDisplays::mainDisplayBounds().height());
    return nameOfWindowAt(windows, mouse, pid, ignoredPid);
}

QString RecordingSummary::titleFor(const QString& appName, const QString& windowName)
{
    // "Editor" and "Notes" give "Editor - Notes"; "Editor" twice gives "Editor"; a null
    // application name leaves "Notes" alone.
    QString title = appName.isNull() ? QStringLiteral("") : appName;
    if (!windowName.isNull() && windowName != appName) {
        if (!title.isEmpty())
            title += QStringLiteral(" - ");
        title += windowName;
    }
    return title;
}

void RecordingSummary::record(const QString& title) { titlesByTime_[title] += 1; }

QString RecordingSummary::poll()
{
    // With a window of the ignored process active, the window under the mouse may be any other
    // process's.
    long pid = 0;
    const QString name = frontmostAppName(&pid, ignoredPid_);
    // With a process found, a pointer over another program's window yields no window name, and the
    // title is the process name alone.
    const QString window = nameOfWindowOverMouse(pid, ignoredPid_);
    const QString title = titleFor(name, window);
    // A poll that saw no other program's window has nothing to say about what was recorded.
    if (!title.isEmpty())
        record(title);
    return title;
}

QString RecordingSummary::mostHoveredOverWindow() const
{
    QString best;
    qint64 bestCount = 0;
    for (auto it = titlesByTime_.constBegin(); it != titlesByTime_.constEnd(); ++it) {
        // The strict comparison lets the first of equal counts win, and QMap iterates in key
        // order: "A" and "B" at 3 each give "A".
        if (it.value() > bestCount) {
            bestCount = it.value();
            best = it.key();
        }
    }
    return best;
}
