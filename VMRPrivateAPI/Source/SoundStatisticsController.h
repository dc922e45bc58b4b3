#pragma once
// The audio clocks' statistics window: sample-rate timing and queue lengths of the microphone's
// pipe and of the computer-audio pipe, with the names the current recorder gives. Showing or
// hiding it through toggleVisibility() posts kSoundStatisticsVisibilityChanged, and so does
// closing it with its close button (collection costs the audio threads). The recorder
// belongs to the owner, who hands in a new one (or null) before the old one goes. Main thread.

#include "StatisticsChartServices.h"
#include "StatisticsViewController.h"

class SoundStatisticsController : public StatisticsViewController, public SoundStatisticsService {
    Q_OBJECT
public:
    explicit SoundStatisticsController(Statistics* statistics);

    StatisticsChartView* micSampleChart() { return chartOutlet(QStringLiteral("micSampleChart")); }
    StatisticsChartView* sysSampleChart() { return chartOutlet(QStringLiteral("sysSampleChart")); }
    StatisticsChartView* micQueueChart() { return chartOutlet(QStringLiteral("micQueueChart")); }
    StatisticsChartView* sysQueueChart() { return chartOutlet(QStringLiteral("sysQueueChart")); }

    // A different recorder clears the charts and builds them again from its names.
    void setRecorder(GraphableSoundRecorder* recorder) override;
    GraphableSoundRecorder* recorder() const { return recorder_; }
    void toggleVisibility() override;
    void setupChartNames();
    void refreshView() override;
    void setStats(Statistics* statistics) override { StatisticsViewController::setStats(statistics); }

protected:
    void awakeFromNib() override { setupChartNames(); }
    void windowWillClose() override;

private:
    void announceVisibility(bool visible);

    GraphableSoundRecorder* recorder_ = nullptr;
    bool toggling_ = false;
    bool announcedVisible_ = false;
};
