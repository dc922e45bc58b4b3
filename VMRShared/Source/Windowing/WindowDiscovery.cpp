/*
 * Turns the window list into maps of named values, and the entries of /proc into a map of process
 * names. getWindowsList picks the windows and the main display's height and leaves the rest to
 * describeWindows, which works only on its arguments.
 */
#include "WindowDiscovery.h"

#include "ScreenCoordinates.h"
#include "ScreenDisplays.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <algorithm>

QList<QVariantMap> WindowDiscovery::describeWindows(const QList<WindowInfo>& windows, int mainDisplayHeight, bool unique)
{
    QList<QVariantMap> out;
    QSet<QString> names;
    for (const WindowInfo& w : windows) {
        QString name = w.title;
        if (name.isEmpty())
            name = w.ownerName;
        if (name.isEmpty())
            name = QStringLiteral("Unknown");
        // Compares the name after the fallbacks, so two untitled windows of one owner count as
        // duplicates. The first in the list stays, which is the frontmost.
        if (unique && names.contains(name))
            continue;
        QVariantMap d;
        d[kWindowNameKey] = name;
        // With a main display 1080 high, a window 200 high whose top is at 100 has its lower edge
        // at 1080 - 100 - 200 = 780.
        d[kWindowBoundsKey] = ScreenCoordinates::flippedRect(QRectF(w.frame), mainDisplayHeight);
        d[kWindowPIDKey] = int(w.pid);
        d[kWindowLayerKey] = w.level;
        d[kWindowOnScreenKey] = w.onScreen;
        d[kWindowIDKey] = qint64(w.windowID);
        // The owner key is left out when the owner is unknown, so readers must allow for its
        // absence.
        if (!w.ownerName.isEmpty())
            d[kWindowOwnerKey] = w.ownerName;
        names.insert(name);
        out.append(d);
    }
    // The sort must be stable: windows of equal level keep their front-to-back order from the
    // input.
    std::stable_sort(out.begin(), out.end(), [](const QVariantMap& a, const QVariantMap& b) {
        return a.value(kWindowLayerKey).toInt() > b.value(kWindowLayerKey).toInt();
    });
    return out;
}

QList<QVariantMap> WindowDiscovery::getWindowsList(bool unique, uint32_t belowWindowID)
{
    const int mainHeight = ScreenDisplays::mainDisplayBounds().height();
    // Zero means no reference window, and then windows that are not on screen are listed too.
    const QList<WindowInfo> windows = belowWindowID ? WindowList::windows(WindowList::OnScreenOnly, belowWindowID)
                                                    : WindowList::windows(WindowList::AllWindows);
    return describeWindows(windows, mainHeight, unique);
}

QVariantMap WindowDiscovery::getProcessesDictionary()
{
    QVariantMap processes;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        const long pid = entry.toLong(&ok);
        // /proc also holds directories that are no processes, such as "sys"; their names fail to
        // parse as numbers.
        if (!ok || pid <= 0)
            continue;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (!comm.open(QIODevice::ReadOnly))
            continue; // gone meanwhile
        const QString name = QString::fromUtf8(comm.readAll()).trimmed();
        if (name.isEmpty() || name == QLatin1String("loginwindow"))
            continue;
        // The keys are text and sort as such: "10" comes before "9".
        processes.insert(QString::number(pid), name);
    }
    return processes;
}
