/*
 * Shows the live figures of a capture pipeline as bars and lamps, refreshed five times a second
 * while the panel is open. Each tick picks a pipeline, copies its figures into a Readings value
 * and fills the widgets from that. The pipeline is that of a watched recording if one is set, else
 * that of the host's current session. The watched recording and its flag are guarded by one mutex,
 * which is not held while the host is asked or the figures are drawn. Visibility follows a user
 * default, so showing, hiding and closing all meet in followVisibleDefault().
 */
#include "PerformanceMonitor.h"

#include "CapturePipelineController.h"
#include "Format.h"
#include "LegacyOpenGLGraphics.h"
#include "LevelIndicator.h"
#include "Log.h"
#include "Preset.h"
#include "Recording.h"
#include "StatisticsChartServices.h"
#include "StatusHost.h"
#include "UserDefaults.h"
#include "WindowFrameAutosave.h"
#include "LocalizedText.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

const QString kVisibleKey = QStringLiteral("showPerformancePanel");

} // namespace

// Copies the figures once, so that the drawing code needs no pipeline. Without a pipeline the
// defaults of Readings are returned.
PerformanceMonitor::Readings PerformanceMonitor::readingsOf(CapturePipelineController* pipeline)
{
    Readings r;
    if (!pipeline)
        return r;
    r.idleFrames = pipeline->idleFrames();
    r.preDiskStageFrames = int(pipeline->preDiskStageFrames());
    r.preCompressFrames = pipeline->preCompressFrames();
    r.glFrames = pipeline->glFrames();
    r.desiredCaptureRate = pipeline->desiredCaptureRate();
    r.actualCaptureRate = pipeline->actualCaptureRate();
    r.screenRefreshRate = pipeline->screenRefreshRate();
    r.loadFactor = pipeline->loadFactor();
    r.compressorRate = pipeline->compressorRate();
    r.diskStageRate = pipeline->diskStageRate();
    r.usingDMA = pipeline->usingDMA();
    r.diskStageOn = pipeline->diskStageOn();
    r.running = pipeline->running();
    r.stopping = pipeline->stopping();
    return r;
}

PerformanceMonitor::PerformanceMonitor(StatusHost* host, QWidget* parent)
    : QWidget(parent, Qt::Tool), host_(host)
{
    // The chart's history length in seconds.
    if (!defaults().registeredDefaults().contains(QStringLiteral("capturePipelineHistorySize")))
        defaults().registerDefaults({{QStringLiteral("capturePipelineHistorySize"), 60}});
    setWindowTitle(text("Performance Monitor"));
    auto* layout = new QVBoxLayout(this);
    name_ = new QLabel(this);
    videoSummary_ = new QLabel(this);
    audioSummary_ = new QLabel(this);
    taskSummary_ = new QLabel(this);
    for (QLabel* l : {name_, videoSummary_, audioSummary_, taskSummary_})
        layout->addWidget(l);
    auto* form = new QFormLayout();
    layout->addLayout(form);
    auto add = [&](const char* label, double initialMax) {
        auto* indicator = new LevelIndicator(this);
        // The maximum comes first because the levels are derived from it: 120 gives a warning at
        // 96 and a critical level at 108.
        indicator->setMaxValue(initialMax);
        setLevelsFromMax(indicator);
        form->addRow(text(label), indicator);
        return indicator;
    };
    idleIndicator_ = add("Idle frames", 10);
    diskIndicator_ = add("Before disk stage", 10);
    compressIndicator_ = add("Before compression", 10);
    inflightIndicator_ = add("In OpenGL", 10);
    maximumRateIndicator_ = add("Screen refresh rate", 120);
    desiredIndicator_ = add("Desired capture rate", 60);
    actualIndicator_ = add("Actual capture rate", 60);
    compressRateIndicator_ = add("Compressor rate", 60);
    captureLoadIndicator_ = add("Capture load", 100);
    diskRateIndicator_ = add("Disk stage rate", 60);
    cameraIndicator_ = add("Camera frame rate", 30);
    dmaEnabled_ = new QLabel(this);
    isGMA_ = new QLabel(this);
    colorFlipping_ = new QLabel(this);
    form->addRow(text("DMA"), dmaEnabled_);
    form->addRow(text("Integrated graphics"), isGMA_);
    form->addRow(text("Colour flipping"), colorFlipping_);
    // "&": Alt+G opens the charts from the keyboard too.
    graphButton_ = new QPushButton(text("&Graph..."), this);
    graphButton_->setAutoDefault(false);
    // The window keeps the keyboard for itself: the recording keys work while it has the focus.
    graphButton_->setFocusPolicy(Qt::NoFocus);
    connect(graphButton_, &QPushButton::clicked, this, [this] { graph(); });
    layout->addWidget(graphButton_, 0, Qt::AlignRight);
    // Gives each lamp its text and its stored state before the first refresh.
    setBulbState(false, dmaEnabled_, dma_);
    setBulbState(false, isGMA_, gma_);
    setBulbState(false, colorFlipping_, flipping_);
    // The graphics stays what it is for the process's life: asked once. Where no display
    // answers, both lamps stay off.
    try {
        graphicsIsGma_ = LegacyOpenGLGraphics::isGma();
        graphicsFlipsColours_ = LegacyOpenGLGraphics::useRevFormatShaders();
    } catch (const std::exception& e) {
        VMR_LOG_WARN(Application, "Performance monitor: graphics not known: %@", QString::fromUtf8(e.what()));
    }

    visibleObserver_ = defaults().addObserver(kVisibleKey, [this](const Observable::Change&) { followVisibleDefault(); },
                                              Observable::ObserveOnMainThread);
    // Comes last, since a stored true shows the panel at once, and that fills every widget made
    // above.
    followVisibleDefault();
}

// The observer is removed first so that no change of the default can show the panel while it is
// being taken down.
PerformanceMonitor::~PerformanceMonitor()
{
    defaults().removeObserver(visibleObserver_);
    reset();
    closeTimer();
    stats_.reset(); // before the table it shows
}

void PerformanceMonitor::followVisibleDefault()
{
    if (defaults().boolForKey(kVisibleKey))
        show();
    else
        hide();
}

// QWidget::show() is not virtual: a call through a QWidget pointer would skip the timer, the
// placing and the first fill done here.
void PerformanceMonitor::show()
{
    startTimer();
    // Where the user left it in an earlier run.
    if (!framePlaced_) {
        // Placed once per object, so hiding and showing again leaves the window where it is
        // instead of restoring the stored frame.
        framePlaced_ = true;
        WindowFrameAutosave::restore(this, QStringLiteral("Performance Monitor"), true);
        WindowFrameAutosave::keep(this, QStringLiteral("Performance Monitor"));
    }
    QWidget::show();
    // Filled before it is first drawn: until the timer's first tick its lines would stand blank.
    updateState();
    raise();
}

void PerformanceMonitor::hide()
{
    QWidget::hide();
    closeTimer();
}

// Closes a running timer first, so that showing an already visible panel does not leave two timers
// refreshing it.
void PerformanceMonitor::startTimer()
{
    closeTimer();
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] { updateState(); });
    timer_->start(200);
}

void PerformanceMonitor::closeTimer()
{
    delete timer_;
    timer_ = nullptr;
}

bool PerformanceMonitor::timerRunning() const { return timer_ && timer_->isActive(); }

// From the next refresh on, the figures come from this recording's pipeline instead of the
// session's. Null ends the watching, as reset() does. The pointer and the flag change under one
// lock, so a reader that sees the flag set also finds a recording.
void PerformanceMonitor::switchToRecording(Recording* recording)
{
    std::lock_guard<std::mutex> guard(lock_);
    recording_ = recording;
    monitorRecording_ = recording != nullptr;
}

void PerformanceMonitor::reset()
{
    std::lock_guard<std::mutex> guard(lock_);
    recording_ = nullptr;
    monitorRecording_ = false;
}

bool PerformanceMonitor::monitorRecording() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return monitorRecording_;
}

// A watched recording takes precedence even if it has no pipeline; the session is not used as a
// substitute then. The result can be null, which the callers test. The shared pointer keeps the
// pipeline alive while the caller uses it. The inner scope frees the lock before the host is
// asked.
std::shared_ptr<CapturePipelineController> PerformanceMonitor::pipeline() const
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (monitorRecording_)
            return recording_->videoCapture();
    }
    SessionReadings* session = host_->session();
    return session ? session->pipeline() : nullptr;
}

void PerformanceMonitor::setLevelsFromMax(LevelIndicator* indicator)
{
    indicator->setCriticalValue(indicator->maxValue() * 0.9);
    indicator->setWarningValue(indicator->maxValue() * 0.8);
}

// With adjustMax the scale grows to the highest value seen and does not shrink again: 14 on a
// scale of 10 makes the maximum 14, and a later 7 fills half. Without it the value is cut to the
// maximum, so 14 shows as a full bar of 10. The levels are recomputed in both cases, so special
// levels must be set after this call.
void PerformanceMonitor::setLevelOf(LevelIndicator* indicator, double value, bool adjustMax)
{
    if (adjustMax && value > indicator->maxValue())
        indicator->setMaxValue(value);
    setLevelsFromMax(indicator);
    indicator->setValue(std::min(value, indicator->maxValue()));
}

// The state is passed by reference so that the lamp's look and the caller's stored flag change
// together.
void PerformanceMonitor::setBulbState(bool on, QLabel* lamp, bool& state)
{
    state = on;
    lamp->setText(on ? QStringLiteral("\u25CF") : QStringLiteral("\u25CB"));
    lamp->setStyleSheet(on ? QStringLiteral("color: #4cc23a") : QStringLiteral("color: #777"));
}

// The chart window is made on the first press and reused after that; each press toggles its
// visibility. Nothing happens without a pipeline or a chart maker, and if the maker returns
// nothing, the next press tries again.
void PerformanceMonitor::graph()
{
    auto shown = pipeline();
    if (!shown)
        return;
    shown->setCollectStatistics(true);
    if (!stats_) {
        if (!chartMaker_)
            return;
        std::shared_ptr<Statistics> table = shown->stats();
        stats_ = chartMaker_(table.get());
        if (!stats_)
            return;
        // The chart gets only a raw pointer, so the table is held here for as long as it is shown.
        statsShown_ = std::move(table);
        stats_->setHistoryInSecondsName(QStringLiteral("capturePipelineHistorySize"));
    }
    stats_->toggleVisibility();
    stats_->refreshView();
}

// The timer's refresh: it drops an aborted recording, picks the pipeline and hands its figures to
// the other overload.
void PerformanceMonitor::updateState()
{
    // A watched recording that was aborted is let go before its pipeline is read.
    {
        // This lock must be released before pipeline() is called, which takes the same mutex;
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> guard(lock_);
        if (monitorRecording_ && recording_->aborted()) {
            recording_ = nullptr;
            monitorRecording_ = false;
        }
    }
    auto shown = pipeline();
    updateState(readingsOf(shown.get()));
}

// Fills the widgets from the given figures, but the preset, the recording state, the camera rate
// and the chart's table are still read from the host and the pipeline.
void PerformanceMonitor::updateState(const Readings& r)
{
    if (!isVisible())
        closeTimer();
    Preset* preset = host_->currentPreset();
    // Without a preset the three summaries keep their last text.
    if (preset) {
        videoSummary_->setText(preset->videoSettingsDescription());
        audioSummary_->setText(preset->audioSettingsDescription());
        const QSizeF size = preset->videoSize();
        const QRectF area = preset->captureArea();
        taskSummary_->setText(stringWithFormat(text("%dx%d from capture area %dx%d"), int(size.width()),
                                               int(size.height()), int(area.width()), int(area.height())));
    }
    if (stats_) {
        // The compress queue is left out of the chart only for a preset in low CPU mode; with no
        // preset it is shown.
        stats_->setShowCompressQueue(!(preset && preset->lowCPUMode()));
        auto shown = pipeline();
        // Each take runs a pipeline of its own: once the chart has been asked for, every
        // pipeline shown collects, not only the one shown when the button was pressed.
        if (shown)
            shown->setCollectStatistics(true);
        std::shared_ptr<Statistics> table = shown ? shown->stats() : nullptr;
        // The window takes the new table before the old one may go.
        stats_->setStats(table.get());
        statsShown_ = std::move(table);
    }

    bool watching = false;
    QString watchedFile;
    {
        // Flag and file name are taken together under the lock, and the rest works on the copies.
        // The lock has to be free again by the time reset() is called below.
        std::lock_guard<std::mutex> guard(lock_);
        watching = monitorRecording_;
        if (watching)
            watchedFile = recording_->filename();
    }
    const QList<LevelIndicator*> live{desiredIndicator_, actualIndicator_, captureLoadIndicator_,
                                      cameraIndicator_, compressRateIndicator_, diskRateIndicator_};
    if (watching) {
        name_->setText(watchedFile.isEmpty() ? text("Not found") : QFileInfo(watchedFile).fileName());
        // These bars are greyed while a recording is watched; LevelIndicator draws a disabled bar
        // darker.
        for (LevelIndicator* i : live)
            i->setEnabled(false);
        // The camera rate comes from the session, not from the watched pipeline, so it stands at
        // zero here.
        setLevelOf(cameraIndicator_, 0, false);
        setLevelOf(captureLoadIndicator_, 0, false);
        captureLoadIndicator_->setMaxValue(100);
        // Finished compressing: the next refresh shows the current session again.
        if (!r.running && !r.stopping)
            reset();
    } else {
        name_->setText(host_->recording() ? text("-- Recording --") : text("-- Preview --"));
        for (LevelIndicator* i : live)
            i->setEnabled(true);
        SessionReadings* session = host_->session();
        setLevelOf(cameraIndicator_, session ? session->cameraFPS() : 0, false);
    }

    setBulbState(r.usingDMA, dmaEnabled_, dma_);
    setBulbState(graphicsIsGma_, isGMA_, gma_);
    setBulbState(graphicsFlipsColours_, colorFlipping_, flipping_);

    setLevelOf(idleIndicator_, r.idleFrames, false);
    setLevelOf(diskIndicator_, r.preDiskStageFrames, false);
    // Greyed while the pipeline runs without its disk stage.
    diskIndicator_->setEnabled(r.diskStageOn);
    setLevelOf(compressIndicator_, r.preCompressFrames, true);
    // Both levels are moved to the maximum after setLevelOf() has set the usual ones. This bar
    // therefore turns red only when full, and never amber, because the critical level is tested
    // first. After a peak of 14, a queue of 13 is still green.
    compressIndicator_->setCriticalValue(compressIndicator_->maxValue());
    compressIndicator_->setWarningValue(compressIndicator_->maxValue());
    setLevelOf(inflightIndicator_, r.glFrames, true);

    setLevelOf(desiredIndicator_, r.desiredCaptureRate, false);
    setLevelOf(actualIndicator_, r.actualCaptureRate, false);
    setLevelOf(maximumRateIndicator_, r.screenRefreshRate, false);
    // The load factor is a fraction and the bar's scale is 100: 0.85 becomes 85, above the warning
    // level of 80 and below the critical 90.
    setLevelOf(captureLoadIndicator_, r.loadFactor * 100.0, false);
    setLevelOf(compressRateIndicator_, r.compressorRate, false);
    setLevelOf(diskRateIndicator_, r.diskStageRate, false);
}

QString PerformanceMonitor::nameText() const { return name_->text(); }
QString PerformanceMonitor::taskSummaryText() const { return taskSummary_->text(); }
QString PerformanceMonitor::videoSummaryText() const { return videoSummary_->text(); }
QString PerformanceMonitor::audioSummaryText() const { return audioSummary_->text(); }

void PerformanceMonitor::closeEvent(QCloseEvent* event)
{
    // Closing is recorded in the user default, so the panel stays closed in the next run too. The
    // observer of that default then calls this class's hide(), which also stops the timer.
    defaults().setBool(kVisibleKey, false);
    QWidget::closeEvent(event);
}
