#pragma once
// What the chart windows offer their owners (the performance monitor, the preferences) and what
// the sound-statistics window asks of the audio recorder that it charts. The application
// implements GraphableSoundRecorder and holds the windows through these interfaces; nothing here
// knows the application. Main thread.

#include <QString>
#include <QStringList>

class Statistics;

// Posted by the sound-statistics window when the user shows or hides it; user information
// "isVisible" (bool). The audio engine switches its statistics collection on it.
inline const QString kSoundStatisticsVisibilityChanged = QStringLiteral("kSoundStatisticsVisibilityChanged");

// The audio recorder as the sound-statistics window charts it: the names under which its pipes
// store their figures in the master clock's statistics table.
class GraphableSoundRecorder {
public:
    virtual ~GraphableSoundRecorder() = default;
    virtual QString microphoneDeviceName() const = 0;
    // Input-device sample rate, pull from buffer, rate in, rate out.
    virtual QStringList micSampleChartNames() const = 0;
    // Frames pushed, frames pulled, queue length.
    virtual QStringList micQueueChartNames() const = 0;
    virtual QStringList systemSampleChartNames() const = 0;
    virtual QStringList systemQueueChartNames() const = 0;
};

class VideoStatisticsService {
public:
    virtual ~VideoStatisticsService() = default;
    // The user-defaults key of the chart's history length.
    virtual void setHistoryInSecondsName(const QString& key) = 0;
    virtual void toggleVisibility() = 0;
    virtual void refreshView() = 0;
    virtual void setShowCompressQueue(bool show) = 0;
    virtual void setStats(Statistics* statistics) = 0;
};

class SoundStatisticsService {
public:
    virtual ~SoundStatisticsService() = default;
    // The recorder whose charts are shown (null: none); a different one resets the charts.
    virtual void setRecorder(GraphableSoundRecorder* recorder) = 0;
    virtual void setStats(Statistics* statistics) = 0;
};
