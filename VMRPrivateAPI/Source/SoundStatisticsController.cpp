#include "SoundStatisticsController.h"

#include "NotificationCenter.h"
#include "StatisticsChartView.h"

#include <QWidget>

namespace {
// The computer's own sound comes through our null sink, which stands where Soundflower stood.
const QString kSystemAudioSubtitle = QStringLiteral("Soundflower 2ch");
} // namespace

SoundStatisticsController::SoundStatisticsController(Statistics* statistics)
    : StatisticsViewController(statistics, QStringLiteral("SoundStatisticsView"))
{
}

void SoundStatisticsController::setRecorder(GraphableSoundRecorder* recorder)
{
    if (recorder == recorder_)
        return;
    recorder_ = recorder;
    reset();
    setupChartNames();
    refreshView();
}

void SoundStatisticsController::toggleVisibility()
{
    toggling_ = true;
    StatisticsViewController::toggleVisibility();
    toggling_ = false;
    announceVisibility(isWindowLoaded() && window()->isVisible());
}

void SoundStatisticsController::windowWillClose()
{
    // Hidden by its close button while shown through the toggle: the engine stops collecting.
    if (!toggling_ && announcedVisible_)
        announceVisibility(false);
}

void SoundStatisticsController::announceVisibility(bool visible)
{
    announcedVisible_ = visible;
    NotificationCenter::defaultCenter().postNotification(kSoundStatisticsVisibilityChanged, this,
                                                         {{QStringLiteral("isVisible"), visible}});
}

void SoundStatisticsController::setupChartNames()
{
    const QString microphone = recorder_ ? recorder_->microphoneDeviceName() : QString();
    setupChart(micSampleChart(), tr("Sample rate timing"), microphone.isNull() ? QStringLiteral("") : microphone);
    setupChart(micQueueChart(), tr("Queue lengths"), microphone.isNull() ? QStringLiteral("") : microphone);
    setupChart(sysSampleChart(), tr("Sample rate timing"), kSystemAudioSubtitle);
    setupChart(sysQueueChart(), tr("Queue lengths"), kSystemAudioSubtitle);
    // Why a chart has no lines: no recording, or a recording without that pipe.
    const QString noMicrophone = recorder_ ? tr("No microphone recorded") : tr("No sound is being recorded");
    const QString noSystemAudio = recorder_ ? tr("No computer audio recorded") : tr("No sound is being recorded");
    for (StatisticsChartView* c : {micSampleChart(), micQueueChart()})
        if (c)
            c->setEmptyText(noMicrophone);
    for (StatisticsChartView* c : {sysSampleChart(), sysQueueChart()})
        if (c)
            c->setEmptyText(noSystemAudio);
}

void SoundStatisticsController::refreshView()
{
    StatisticsChartView* charts[] = {micSampleChart(), micQueueChart(), sysSampleChart(), sysQueueChart()};
    for (StatisticsChartView* c : charts)
        if (c)
            c->setDataSource(this);
    // Without a recorder there are no names: the charts keep the lines they have.
    if (recorder_) {
        setupChartDatasets(charts[0], recorder_->micSampleChartNames());
        setupChartDatasets(charts[1], recorder_->micQueueChartNames());
        setupChartDatasets(charts[2], recorder_->systemSampleChartNames());
        setupChartDatasets(charts[3], recorder_->systemQueueChartNames());
    }
    StatisticsViewController::refreshView();
}
