// The audio recorder of a session (kept while its set-up matches the preset, replaced when it
// does not), pause and resume of the whole session, the pause for system sleep, and the audio
// driver's installer.
#include "Capture.h"

#include "CaptureHooks.h"

#include "ASBDAndCookie.h"
#include "AudioDevice.h"
#include "AudioRecorderMomento.h"
#include "AudioSettings_Leopard.h"
#include "CapturePipelineController.h"
#include "Format.h"
#include "Log.h"
#include "MediaCheckpointer.h"
#include "NotificationCenter.h"
#include "Preset.h"
#include "SleepWatch.h"
#include "Threads.h"
#include "VMRAlert.h"
#include "VMRMovie.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>

namespace {
// The microphone's channels take the labels of the recording format's layout. A format without a
// layout leaves the labels as they are: the recording does not depend on them.
// A microphone of one channel recorded into more is labelled Mono, so that it is heard in every
// channel of its track (the format's first label would put it on the left alone); the user's own
// choice, restored from the preset afterwards, still wins.
void updateChannelLabels(AudioDevice& microphone, ASBDAndCookie& format)
{
    try {
        AudioDeviceVMRLegacyAdditions::updateChannelLabelsFrom(microphone, format);
    } catch (const VMRException& e) {
        VMR_LOG_AREA_WARN(Application, kLoggingAudio, "Channel labels of %@ not updated: %@", microphone.deviceName(),
                             e.description());
    }
    const QList<AudioChannel::Ptr> channels = microphone.recordChannels();
    const AudioStreamBasicDescription* recorded = format.audioDescription();
    if (channels.size() != 1 || !recorded || recorded->mChannelsPerFrame < 2 || !channels.first()->enabled())
        return;
    ChannelLabel::Ptr mono = ChannelLabel::mono();
    for (const ChannelLabel::Ptr& offered : format.channelLayoutTags())
        if (offered && offered->label() == kAudioChannelLabelMono)
            mono = offered;
    channels.first()->setSelectedLabel(mono);
}

// Readers on the main thread (meters, panes) give up after this and try again later.
constexpr auto kTryLockWait = std::chrono::microseconds(1000000 / 60);
constexpr int kBusySettingsRetryMs = 100;
// Sound nobody hears as it comes (neither pipe monitored) is read in blocks of about 1/20 s: the
// sound threads wake a quarter as often as at the devices' own blocks, meters drawn 15 times a
// second look the same, and a recording's tracks are placed by the input's own clock, which the
// block does not move. A pipe that is monitored goes back to the devices' own blocks (the
// recorder's): long blocks would delay what is heard.
constexpr uint32_t kUnheardBlockFrames = 2048;
constexpr double kCheckpointSeconds = 60.0;
} // namespace

std::shared_ptr<VMRAudioRecorder> Capture::audioRecorder() const
{
    std::lock_guard guard(audioRecorderLock_);
    return audioRecorder_;
}

void Capture::setAudioRecorder(std::shared_ptr<VMRAudioRecorder> recorder)
{
    {
        std::lock_guard guard(audioRecorderLock_);
        audioRecorder_ = std::move(recorder);
    }
    if (!doingShutdown_.load())
        performOnMainThread(
            [w = std::weak_ptr<Hooks>(hooks_)] {
                if (auto h = w.lock())
                    if (Capture* c = h->owner())
                        c->sendRecorderChangedNotification();
            },
            false);
}

std::shared_ptr<VMRAudioRecorder> Capture::audioRecorderWithTryLockCouldReturnNil() const
{
    std::unique_lock guard(audioRecorderLock_, std::defer_lock);
    if (!guard.try_lock_for(kTryLockWait))
        return nullptr;
    return audioRecorder_;
}

float Capture::globalAudioLevel() const
{
    // 0 (silence) without a recorder or while the recorder is busy; the next tick asks again.
    const std::shared_ptr<VMRAudioRecorder> recorder = audioRecorderWithTryLockCouldReturnNil();
    return recorder ? recorder->maximumAudioPowerAllChannels() : 0.0f;
}

void Capture::sendRecorderChangedNotification()
{
    if (!doingShutdown_.load())
        NotificationCenter::defaultCenter().postNotification(kVMRAudioRecorderChanged, this);
}

QString Capture::audioRecorderStateMomento() const
{
    std::lock_guard guard(audioRecorderLock_);
    return audioRecorderStateMomento_;
}

void Capture::restartAudioRecorder()
{
    if (previewMode_)
        resetAudioRecorder();
}

void Capture::resetAudioRecorder()
{
    std::unique_lock guard(audioRecorderLock_);
    Preset* p = preset();
    if (!p)
        return;
    const QString current = audioRecorderStateMomento_;
    const QString wanted = p->audioRecorderStateMomento();
    const bool same = current == wanted;
    VMR_LOG_AREA_INFO(Application, kLoggingDebug, " Preset momento: %@", wanted);
    VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Current momento: %@", current);
    if (!p->recordingAnyAudio() || !same)
        stopAndCloseAudioRecorder();
    if ((!audioRecorder_ || !same) && p->recordingAnyAudio()) {
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Creating audio recorder for %ld, %@", long(p->captureMicEnabled()),
                          p->name());
        try {
            AudioDevice::Ptr microphone = p->microphoneDevice();
            if (microphone)
                microphone->setMono(false);
            AudioDevice::Ptr from = p->captureMicEnabled() ? microphone : nullptr;
            auto recorder = std::make_shared<VMRAudioRecorder>(from, AudioDevice::defaultOutputDevice());
            recorder->setDelegate(this);
            // Only a take routes the computer's sound through the computer-sound device: while
            // nothing is recorded the user's own output stays the default.
            recorder->setRoutesDefaultOutput(!previewMode_);
            // The computer's sound, when a take records it, is always played through (the
            // recorder keeps that pipe monitored): it is heard.
            const bool systemHeard = p->boolFor(QStringLiteral("monitorSystemAudio"))
                                     || (!previewMode_ && p->recordSystemAudio() && AudioDevice::soundflower2ch() != nullptr);
            if (!p->boolFor(QStringLiteral("monitorMicAudio")) && !systemHeard)
                recorder->setDeviceBlockFrames(kUnheardBlockFrames);
            setAudioRecorder(recorder);
            ASBDAndCookie::Ptr format = ASBDAndCookie::initWithSettings(*p->audioSettings());
            ASBDAndCookie::Ptr systemFormat;
            if (AudioDevice::Ptr virtualDevice = AudioDevice::soundflower2ch()) {
                std::unique_ptr<AudioSettings_Leopard> settings = p->audioSettings()->copy();
                try {
                    systemFormat = ASBDAndCookie::createWellKnownVariantFor(virtualDevice.get(), settings.get());
                } catch (const VMRException& e) {
                    VMR_LOG_ERROR(Application, "*** Could not convert recording format to that required for %@, %@",
                                  virtualDevice->deviceName(), e.description());
                    VMR_LOG_ERROR(Application, "*** Defaulted to using the same %ld channel recording format",
                                  long(format->audioDescription() ? format->audioDescription()->mChannelsPerFrame : 0));
                }
                if (!systemFormat)
                    systemFormat = format;
            }
            recorder->setRecordingFormat(format, systemFormat);
            if (microphone)
                updateChannelLabels(*microphone, *recorder->recordingFormat());
            recorder->setCaptureMicrophoneAudio(from != nullptr);
            recorder->setCaptureSystemAudio(p->recordSystemAudio());
            // The user's last channel choices and volumes for this microphone.
            recorder->setMomentoDictionary(p->stateForAudioDeviceWithID(p->valueForKey(QStringLiteral("microphoneDeviceID")).toString()));
            recorder->start();
            audioRecorderStateMomento_ = AudioRecorderMomento::momentoForDevice(from.get(), recorder->captureSystemAudio(),
                                                                              recorder->recordingFormat().get());
            VMR_LOG_VERBOSE(Application, "Recorded momento: %@", audioRecorderStateMomento_);
            recorder->setMonitorMic(p->boolFor(QStringLiteral("monitorMicAudio")));
            recorder->setMonitorSystemAudio(p->boolFor(QStringLiteral("monitorSystemAudio")));
            if (std::shared_ptr<VMRMovie> m = movie()) {
                VMR_LOG_INFO(Application, "Recording audio to the movie using %@", recorder->microphoneDeviceName());
                recordingAudio_.store(true);
                if (soundAwaitsPreroll_)
                    recorder->prerollRequired();
                recorder->recordAudioToMovie(m.get());
            }
        } catch (const VMRException& e) {
            if (e.name() == QLatin1String("CantCopySettings")) {
                VMR_LOG_ERROR(Application, "Could not reset audio recorder because: %@. Will retry.", e.reason());
                guard.unlock();
                QTimer::singleShot(kBusySettingsRetryMs, QCoreApplication::instance(), [w = std::weak_ptr<Hooks>(hooks_)] {
                    if (auto h = w.lock())
                        if (Capture* c = h->owner())
                            c->resetAudioRecorder();
                });
                return;
            }
            VMR_LOG_ERROR(Application, "Error starting audio recording: %@", e.description());
            const QString message = stringWithFormat(
                QCoreApplication::translate(
                    "Capture", "An error occurred while trying to record audio. The error message is:\r\n\r\n%@\r\n\r\nPlease "
                               "write to %@ and include this message."),
                e.reason(), QStringLiteral("support@glimtra.example"));
            performOnMainThread(
                [message] {
                    // A session rebuilt with the same fault tells it again in the last one's place.
                    VMRAlert::alertWithMessageText(QCoreApplication::translate("Capture", "Audio Error"),
                                                   QCoreApplication::translate("Capture", "OK"), QString(), QString(), message)
                        ->setKind(QStringLiteral("audioError"))
                        .runModal();
                },
                false);
        }
    }
    if (std::shared_ptr<VMRAudioRecorder> recorder = audioRecorder_) {
        recorder->setMonitorMic(p->boolFor(QStringLiteral("monitorMicAudio")));
        recorder->setMonitorSystemAudio(p->boolFor(QStringLiteral("monitorSystemAudio")));
    }
}

void Capture::closeTheAudioTracks()
{
    // Closing waits for the tracks' writers to write what they hold, and writes the tracks'
    // headers: on this thread, not the main one, which must answer whatever the disk does.
    std::shared_ptr<VMRAudioRecorder> recorder;
    {
        std::lock_guard guard(audioRecorderLock_);
        if (!recordingAudio_.exchange(false))
            return;
        recorder = audioRecorder_;
    }
    if (!recorder)
        return;
    VMR_LOG_INFO(Application, "Adding the audio tracks into the movie");
    recorder->stopRecordingAudioToFile();
}

void Capture::stopAndCloseAudioRecorder()
{
    std::lock_guard guard(audioRecorderLock_);
    if (std::shared_ptr<VMRAudioRecorder> recorder = takeOutAudioRecorder())
        recorder->stop();
}

std::shared_ptr<VMRAudioRecorder> Capture::takeOutAudioRecorder()
{
    std::lock_guard guard(audioRecorderLock_);
    std::shared_ptr<VMRAudioRecorder> recorder = audioRecorder_;
    if (!recorder)
        return nullptr;
    VMR_LOG_INFO(Application, "Shutting down capture session audio");
    if (recordingAudio_.load()) {
        VMR_LOG_INFO(Application, "Adding the audio tracks into the movie");
        recorder->stopRecordingAudioToFile();
    }
    // Nothing reaches the recorder through the session or its devices' notices from now on.
    recorder->setDelegatesOnDevices(nullptr);
    recorder->setDelegate(nullptr);
    setAudioRecorder(nullptr);
    audioRecorderStateMomento_.clear();
    recordingAudio_.store(false);
    return recorder;
}

void Capture::audioRecorderFailed(VMRAudioRecorder*, const VMRException& error)
{
    // The writer's thread: the recording goes on with what can still be written. Sound lost is
    // told after the stop (a writer's later report says all it lost); a failed append belongs
    // to the disk's own failure, which is told as it happens.
    VMR_LOG_ERROR(Application, "The recording's sound has a fault: %@", error.description());
    if (error.name() == kDefaultOutputChangedNotice) {
        std::lock_guard guard(soundFaultsLock_);
        soundNotices_ = error.reason();
        return;
    }
    if (error.name() != kSoundLost)
        return;
    std::lock_guard guard(soundFaultsLock_);
    soundFaults_[error.reason().section(QLatin1Char(':'), 0, 0)] = error.reason();
}

// ---------------------------------------------------------------------------------------------
// Pause and sleep

void Capture::pause()
{
    // The picture leaves out whole frames of a pause; the sound leaves out as much, so that the
    // two stay in step after it. So at a resume the picture goes first.
    std::shared_ptr<CapturePipelineController> p = pipeline();
    {
        std::lock_guard guard(audioRecorderLock_);
        const bool soundWasPaused = audioRecorder_ && audioRecorder_->paused();
        if (audioRecorder_ && !soundWasPaused)
            audioRecorder_->togglePause();
        const int64_t leftOutBefore = p ? p->pausedTicksLeftOut() : -1;
        if (p)
            p->pause();
        if (audioRecorder_ && soundWasPaused) {
            // Resuming: cut the sound by what the picture just left out, when it resumed too.
            const int64_t leftOutAfter = p && !p->paused() ? p->pausedTicksLeftOut() : -1;
            audioRecorder_->togglePause(leftOutBefore >= 0 && leftOutAfter >= leftOutBefore ? leftOutAfter - leftOutBefore : -1);
        }
    }
    if (p && p->paused()) {
        stopPeriodicTimer();
        if (checkpointer_)
            checkpointer_->stopCheckpointTimer();
        VMR_LOG_INFO(Application, "Video and Audio capture now paused");
    } else {
        startPeriodicTimer();
        if (checkpointer_)
            checkpointer_->startCheckpointTimer(kCheckpointSeconds, hooks_);
        VMR_LOG_INFO(Application, "Video and Audio capture now resumed");
    }
}

void Capture::addSleepObservers()
{
    if (!isMainThread()) {
        performOnMainThread(
            [w = std::weak_ptr<Hooks>(hooks_)] {
                if (auto h = w.lock())
                    if (Capture* c = h->owner())
                        c->addSleepObservers();
            },
            false);
        return;
    }
    if (sleepObserversAttached_.load())
        return;
    if (!sleepWatch_)
        sleepWatch_ = std::make_unique<SleepWatch>([this](bool goingToSleep) {
            if (!sleepObserversAttached_.load())
                return;
            if (goingToSleep)
                this->goingToSleep();
            else
                wakingUp();
        });
    sleepObserversAttached_.store(true);
}

void Capture::removeSleepObservers()
{
    if (!isMainThread()) {
        performOnMainThread(
            [w = std::weak_ptr<Hooks>(hooks_)] {
                if (auto h = w.lock())
                    if (Capture* c = h->owner())
                        c->removeSleepObservers();
            },
            false);
        return;
    }
    sleepObserversAttached_.store(false);
}

void Capture::goingToSleep()
{
    if (!paused()) {
        shouldUnPauseUponWaking_.store(true);
        VMR_LOG_INFO(Application, "Going to sleep - pausing capture");
        pause();
    } else {
        shouldUnPauseUponWaking_.store(false);
    }
}

void Capture::wakingUp()
{
    if (paused() && shouldUnPauseUponWaking_.load()) {
        VMR_LOG_INFO(Application, "Woke from sleep - resuming capture");
        pause();
    }
}

void Capture::installedFinished(bool installMode, bool succeeded)
{
    if (!succeeded)
        return;
    Preset* p = preset();
    if (!p)
        return;
    if (installMode)
        p->setUndoable(QStringLiteral("recordSystemAudio"), true);
    else if (p->recordSystemAudio())
        p->setUndoable(QStringLiteral("recordSystemAudio"), false);
}
