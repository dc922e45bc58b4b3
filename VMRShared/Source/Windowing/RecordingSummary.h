#pragma once
// While a recording runs, samples which application and window the mouse is over and counts
// how often each title ("<application> - <window>") was seen; at stop the most frequent title
// names the movie. The windows of the process it is told to ignore (the recorder's own: its
// countdown, its desktop cover, its main window) are looked through and never name a take. No locks: the session polls from its timer and reads at stop, never both
// at once.

#include <QMap>
#include <QPointF>
#include <QString>
#include <QVariantMap>

class RecordingSummary {
public:
    // ignoredPid: a process whose windows the polls look through (0: none).
    explicit RecordingSummary(long ignoredPid = 0) : ignoredPid_(ignoredPid) {}

    // The process name of the application whose window is active; null when there is none, or
    // when it is the process given as ignoredPid. With pid given, its process ID is stored there
    // when a name is found.
    static QString frontmostAppName(long* pid = nullptr, long ignoredPid = 0);
    // The name of the window under the mouse (pid 0: of any process but ignoredPid); null when none.
    static QString nameOfWindowOverMouse(long pid, long ignoredPid = 0);
    // The same over a window list (as WindowDiscovery gives) and a y-up mouse location: the
    // first window at or below the floating level with bounds that hold the point (minimum
    // edges inside, maximum edges outside) and, when pid is not 0, of that process. Windows of
    // ignoredPid (when not 0) are looked through, as if they were not there.
    static QString nameOfWindowAt(const QList<QVariantMap>& windows, const QPointF& location, long pid, long ignoredPid = 0);
    // name, then " - " and window when there is a window of another name.
    static QString titleFor(const QString& appName, const QString& windowName);

    void record(const QString& title);
    // Records and answers the title seen now, of other processes than the ignored one (nothing
    // is recorded when there is none).
    QString poll();
    // The title with the largest count; null when nothing was recorded.
    QString mostHoveredOverWindow() const;

    QMap<QString, qint64> titlesByTime() const { return titlesByTime_; }
    void setTitlesByTime(const QMap<QString, qint64>& titles) { titlesByTime_ = titles; }

private:
    long ignoredPid_ = 0;
    QMap<QString, qint64> titlesByTime_;
};
