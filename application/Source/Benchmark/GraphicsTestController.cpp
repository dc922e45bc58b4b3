/*
 * Benchmarks the main window's preview, one timed run at a time, and turns the readings into a
 * short text report. A start swaps in a temporary preset, lifts the preview's rate limit and
 * starts the timer; a tick feeds processor and capture readings into two averages and ends the run
 * once enough time has passed. The end builds the report, then restores the user's preset and
 * removes the temporary one. While the running flag is off, ticks and stops do nothing.
 */
#include "GraphicsTestController.h"

#include "Format.h"
#include "LocalizedText.h"
#include "Log.h"
#include "NSManagedObjectContext+Additions.h"
#include "Preset.h"
#include "PresetServices.h"
#include "StatusHost.h"
#include "UserPresetsController.h"
#include "VMRAlert.h"

#include <QElapsedTimer>
#include <QTimer>

namespace {

// Long enough for the capture engine to settle after the switch, short enough to wait for.
constexpr double kTestSeconds = 14.0;
constexpr int kAverageWindow = 10;

// Counts from the first call, so only differences between two readings mean anything. Changes to
// the wall clock don't affect it.
double steadySeconds()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return double(clock.nsecsElapsed()) / 1e9;
}

const QString kTestingPresetName = QStringLiteral("Testing");

} // namespace

GraphicsTestController::GraphicsTestController(UserPresetsController* controller, QObject* parent)
    : QObject(parent), controller_(controller), clock_(steadySeconds)
{
}

// A running test is ended through the controller, which must therefore outlive this object.
GraphicsTestController::~GraphicsTestController()
{
    stopTimer();
    // A test still running leaves nothing of itself in the user's store.
    if (testRunning_)
        stopTest();
}

QVariant GraphicsTestController::valueForKey(const QString& key) const
{
    if (key == QLatin1String("testRunning"))
        return testRunning_;
    return Observable::valueForKey(key);
}

// The new value is stored before observers are told, so one that reads the flag back sees it.
// Setting the same value notifies nobody.
void GraphicsTestController::setTestRunning(bool running)
{
    const bool old = testRunning_;
    testRunning_ = running;
    if (old != running)
        didChangeValueForKey(QStringLiteral("testRunning"), old, running);
}

bool GraphicsTestController::timerRunning() const { return testTimer_ && testTimer_->isActive(); }

// Returns null only without a store context. A failed save is logged and the preset is still
// returned, so the test goes ahead with it.
Preset* GraphicsTestController::createTestPreset()
{
    ObjectContext* context = controller_->presetsController().managedObjectContext();
    if (!context)
        return nullptr;
    Preset* preset = Preset::createNew(kTestingPresetName, false, context);
    const QList<QRectF> screens = PresetServices::current()->screenFrames();
    if (!screens.isEmpty())
        preset->setCaptureArea(screens.first());
    preset->setVideoSize(QSizeF(1280, 720));
    preset->setMouseFollowMode(0);
    preset->setCaptureMicEnabled(false);
    preset->setValue(QStringLiteral("recordSystemAudio"), false);
    preset->setValue(QStringLiteral("captureCameraEnabled"), false);
    preset->addWatermarkWithFile(Preset::defaultWatermarkFilename(), QRectF(0.05, 0.05, 0.5, 0.35), 0.78);
    VMRError error;
    if (!NSManagedObjectContextAdditions::lockedSave(context, &error))
        VMR_LOG_ERROR(Application, "Error saving the test preset: %@", error);
    return preset;
}

void GraphicsTestController::deleteTestPreset()
{
    ObjectContext* context = controller_->presetsController().managedObjectContext();
    if (!context || !testPreset_)
        return;
    NSManagedObjectContextAdditions::deleteObjects(context, {testPreset_});
    NSManagedObjectContextAdditions::lockedProcessPendingChanges(context);
    // Saved at once: a test preset that outlived the test would show in the user's presets list.
    VMRError error;
    if (!NSManagedObjectContextAdditions::lockedSave(context, &error))
        VMR_LOG_ERROR(Application, "Error removing the test preset: %@", error);
    controller_->presetsController().fetch();
}

void GraphicsTestController::startTest()
{
    if (testRunning_)
        return;
    // The test measures the live preview's capture: without one it would report nothing as a
    // measurement (no frames, 0 a second).
    if (!controller_->previewingEnabled()) {
        VMR_LOG_ERROR(Application, "Error starting test: %@", QStringLiteral("the live preview is turned off"));
        VMRAlert::alertWithMessageText(text("The graphics benchmark cannot run"), text("OK"), QString(), QString(),
                                       text("The benchmark measures the live preview, which is turned off (the setting "
                                            "\"capturePreview\"). Turn the live preview on and start the benchmark again."))
            ->runModal();
        return;
    }
    // Remembered before the switch below, because stopTest() needs it to bring the user's preset
    // back.
    previouslySelected_ = controller_->currentPreset();
    testPreset_ = createTestPreset();
    if (!testPreset_) {
        VMR_LOG_ERROR(Application, "Error starting test: %@", QStringLiteral("there is no presets store"));
        previouslySelected_ = nullptr;
        return;
    }
    stopTimer();
    setTestRunning(true);
    // Taken before the preset switch, so the time the switch takes counts in the test time and in
    // the frame rate.
    startedAt_ = clock_();
    controller_->presetsController().fetch();
    controller_->switchToPreset(testPreset_);
    controller_->setLimitPreviewRate(false);
    cpu_.setWindowSize(kAverageWindow);
    captureLoad_.setWindowSize(kAverageWindow);
    startTimer();
}

void GraphicsTestController::startTimer()
{
    lastTimes_.reset();
    if (!sampler_) {
        // The first reading is only a baseline: a usage figure needs two readings, so the first
        // tick measures from here.
        lastTimes_ = ProcessorLoad::readTimes();
        if (!lastTimes_) {
            // Without samples there is nothing to end on; the user stops the test.
            VMR_LOG_ERROR(Application, "Error starting test: %@", QStringLiteral("/proc/stat cannot be read"));
            return;
        }
    }
    if (!timerEnabled_)
        return;
    // Made once and reused by later tests; connecting again on each start would run several ticks
    // per timeout.
    if (!testTimer_) {
        testTimer_ = new QTimer(this);
        testTimer_->setInterval(1000);
        connect(testTimer_, &QTimer::timeout, this, &GraphicsTestController::testTimer);
    }
    testTimer_->start();
}

void GraphicsTestController::stopTimer()
{
    if (testTimer_)
        testTimer_->stop();
    // Dropped so that no later interval reaches back across the pause between two tests.
    lastTimes_.reset();
}

void GraphicsTestController::addProcessorSamples(const QList<ProcessorUsage>& samples)
{
    for (const ProcessorUsage& u : samples) {
        VMR_LOG_VERBOSE(Application, "User %ld, System %ld, Idle %ld", u.user, u.system, u.idle);
        cpu_.add(double(100 - u.idle));
    }
}

void GraphicsTestController::testTimer()
{
    if (!testRunning_)
        return;
    const double elapsed = clock_() - startedAt_;
    QList<ProcessorUsage> samples;
    if (sampler_) {
        samples = sampler_();
    } else if (const std::optional<ProcessorTimes> now = ProcessorLoad::readTimes()) {
        // An interval that yields no usage adds no sample, but the baseline still moves on. If the
        // read itself fails, the old baseline stays and the next good reading covers the longer
        // interval.
        if (lastTimes_)
            if (const std::optional<ProcessorUsage> u = ProcessorLoad::usageBetween(*lastTimes_, *now))
                samples.append(*u);
        lastTimes_ = now;
    }
    addProcessorSamples(samples);
    // With no capture, or one that gives no readings, the cast is null and this tick adds no load
    // sample.
    if (SessionReadings* session = dynamic_cast<SessionReadings*>(controller_->capture()))
        captureLoad_.add(session->load());
    // Checked after sampling, so the last tick's readings are in the report. At exactly 14.0 s the
    // test goes on to the next tick.
    if (elapsed > kTestSeconds)
        stopTest();
}

void GraphicsTestController::stopTest()
{
    if (!testRunning_)
        return;
    stopTimer();
    controller_->setLimitPreviewRate(true);
    // Read while the test preset is still selected, before the switch back below can affect the
    // session.
    SessionReadings* session = dynamic_cast<SessionReadings*>(controller_->capture());
    const qint64 frames = session ? session->totalUsedFrames() : 0;
    const double testTime = clock_() - startedAt_;
    // For example, 420 frames in 14.0 s give 30.000 FPS, and a load of 0.42 prints as 42.00%. A
    // test time of zero reports 0 FPS instead of dividing by it.
    report_ = {
        stringWithFormat("Test time: %2.2fs", testTime),
        stringWithFormat("Total number of frames captured: %ld", long(frames)),
        stringWithFormat("Average FPS: %2.3f", testTime > 0 ? double(frames) / testTime : 0.0),
        QStringLiteral("Average CPU time: ") + QString::number(cpu_.average(), 'f', 2) + QStringLiteral("%"),
        stringWithFormat("Average capture load: %2.2f%%", captureLoad_.average() * 100),
    };
    // How many processes waited for the processors besides the capture, for comparing runs.
    if (const std::optional<double> load = ProcessorLoad::loadAverage())
        report_.append(stringWithFormat("Load average: %2.2f", *load));
    for (const QString& line : report_)
        VMR_LOG_VERBOSE(Application, "%@", line);

    // The switch comes before the deletion so that the preset being deleted is no longer the one
    // in use. The flag goes off last, when observers can already read the finished report.
    controller_->switchToPreset(previouslySelected_);
    deleteTestPreset();
    testPreset_ = nullptr;
    previouslySelected_ = nullptr;
    setTestRunning(false);
}
