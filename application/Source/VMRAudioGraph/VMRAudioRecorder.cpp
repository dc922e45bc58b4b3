#include "VMRAudioRecorder.h"

#include "ApplicationServices.h"
#include "CrashHandler.h"
#include "HostTime.h"
#include "Log.h"
#include "MasterClock.h"
#include "NotificationCenter.h"
#include "UndoManager.h"
#include "UserDefaults.h"
#include "VMRAudioPump.h"
#include "VMRMatrixMixer.h"
#include "VMRMovie.h"

#include <QCoreApplication>

#include <cmath>

namespace {
const QString kSysAudioVolumeKey = QStringLiteral("sysAudioVolume");
const QString kRecordingFormatKey = QStringLiteral("recordingFormat");
const QString kRecordingKey = QStringLiteral("recording");
const QString kSysAudioLevelKeys[4] = {QStringLiteral("sysAudioLeftPower"), QStringLiteral("sysAudioRightPower"),
                                       QStringLiteral("sysAudioLeftPowerPeak"), QStringLiteral("sysAudioRightPowerPeak")};
// The play-through switch of a device (no constant of the audio layer announces it today).
constexpr AudioPropertyCode kPlayThruProperty = audioFourCC("thru");
// The record volume that stays on the system-audio device once its volume is set: full would
// clip the sound mixed into it.
constexpr float kSystemRecordVolume = 0.99f;

// The recording format's layout, or one of plain channel labels when it has none.
QByteArray layoutFor(ASBDAndCookie& format)
{
    QByteArray layout = format.channelLayout();
    if (!layout.isEmpty())
        return layout;
    const uint32_t channels = std::max<uint32_t>(format.audioDescription()->mChannelsPerFrame, 1);
    layout = QByteArray(int(audioChannelLayoutSize(channels)), 0);
    auto* l = reinterpret_cast<AudioChannelLayout*>(layout.data());
    l->mNumberChannelDescriptions = channels;
    for (uint32_t c = 0; c < channels; ++c)
        l->mChannelDescriptions[c].mChannelLabel = channels == 1 ? kAudioChannelLabelMono
            : c < 2 ? kAudioChannelLabelLeft + c : kAudioChannelLabelDiscrete0 + c;
    return layout;
}

bool sameDevice(const AudioDevice::Ptr& a, const AudioDevice::Ptr& b)
{
    return a && b && a->deviceUID() == b->deviceUID();
}

// Should the program die of a crash while the default output is routed, that device is made the
// default again at once (none: the routing is over); SIGKILL leaves the repair to the next start.
void putBackAtCrash(const AudioDevice::Ptr& device)
{
    const QStringList command = device ? device->makeDefaultOutputCommand() : QStringList();
    CrashHandler::setCommandAtCrash(command.value(0), command.mid(1));
}
} // namespace

VMRAudioRecorder::VMRAudioRecorder(AudioDevice::Ptr microphone, AudioDevice::Ptr playthru)
    : fromDevice_(std::move(microphone)), toDevice_(std::move(playthru))
{
    captureMicrophoneAudio_ = fromDevice_ != nullptr;
    sysAudioDevice_ = AudioDevice::soundflower2ch();
    // The default output can still be the computer-sound device (an earlier run was killed and
    // nothing real could be put back): played through to, it would feed the pipes' sound into
    // the computer's track and nobody would hear it.
    if (sameDevice(toDevice_, sysAudioDevice_))
        if (AudioDevice::Ptr good = goodOutputDevice())
            toDevice_ = good;
    recorderCreationTime_ = vmr_useconds();
    setDependentKeys(kRecordingFormatKey, {QStringLiteral("channelLabels")});
    setDependentKeys(QStringLiteral("canRecordSystemAudio"),
                     {kSysAudioLevelKeys[0], kSysAudioLevelKeys[1], kSysAudioLevelKeys[2], kSysAudioLevelKeys[3]});
    MasterClock::defaultClock().reset();
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Will record from %@, playing through to %@", fromDevice_, toDevice_);
}

VMRAudioRecorder::~VMRAudioRecorder()
{
    stop();
    setDelegatesOnDevices(nullptr);
}

AudioDevice::Ptr VMRAudioRecorder::firstRealOutputDevice()
{
    const AudioDevice::Ptr sf = AudioDevice::soundflower2ch();
    if (AudioDevice::Ptr d = AudioDevice::firstAppleOutputDevice(); d && !sameDevice(d, sf))
        return d;
    // Where every output is virtual (null sinks, network sinks), the first one that is neither
    // the computer-sound device nor the sink whose monitor is the default input (sound played
    // there would be heard by the microphone); failing that, any but the computer-sound device.
    const AudioDevice::Ptr input = AudioDevice::defaultInputDevice();
    const QList<AudioDevice::Ptr> outputs = AudioDevice::outputDevices();
    for (const bool avoidInput : {true, false})
        for (const AudioDevice::Ptr& d : outputs)
            if (!sameDevice(d, sf) && !(avoidInput && sameDevice(d, input)))
                return d;
    return nullptr;
}

AudioDevice::Ptr VMRAudioRecorder::goodOutputDevice()
{
    AudioDevice::Ptr good = lastGoodDevice();
    if (!good || sameDevice(good, AudioDevice::soundflower2ch()))
        good = firstRealOutputDevice();
    return good;
}

bool VMRAudioRecorder::repairDefaultOutputAfterCrash()
{
    const AudioDevice::Ptr sf = AudioDevice::soundflower2ch();
    const AudioDevice::Ptr current = AudioDevice::defaultOutputDevice();
    if (!sf || !sameDevice(sf, current))
        return false;
    const AudioDevice::Ptr good = goodOutputDevice();
    if (!good)
        return false;
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Switching back to %@", good);
    return good->makeDefaultOutputDevice();
}

// --- settings

void VMRAudioRecorder::setRecordingFormat(ASBDAndCookie::Ptr microphone, ASBDAndCookie::Ptr system)
{
    recordingFormat_ = std::move(microphone);
    soundFlowerRecordingFormat_ = std::move(system);
    if (recordingFormat_ || soundFlowerRecordingFormat_) {
        restartPipes();
        updatePreviewMixdown();
    } else {
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Pipes stopped because recording format set to nil");
        stopMicPipe();
        stopSystemAudioPipe(false);
    }
    didChangeValueForKey(kRecordingFormatKey, QVariant(), QVariant());
}

void VMRAudioRecorder::setMonitorMic(bool monitor)
{
    if (monitor)
        useDevicesOwnBlocks();
    if (micPipe_)
        micPipe_->setMonitor(monitor);
}

void VMRAudioRecorder::setMonitorSystemAudio(bool monitor)
{
    // While the default output is routed to the computer-sound device, this play-through is the
    // only way the user hears the computer: it is not turned off then.
    if (!monitor && systemAudioPipe_ && routed_) {
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "The computer's sound stays played through to %@", toDevice_);
        monitor = true;
    }
    if (monitor)
        useDevicesOwnBlocks();
    if (systemAudioPipe_)
        systemAudioPipe_->setMonitor(monitor);
}

void VMRAudioRecorder::useDevicesOwnBlocks()
{
    // Long blocks would delay what is heard by a quarter of a second. Not while tracks are being
    // written, though: new pipes would cut a gap into them and move the sound after it.
    if (deviceBlockFrames_ == 0 || audioRecorder() || systemAudioRecorder())
        return;
    deviceBlockFrames_ = 0;
    const bool mic = monitorMic(), system = systemAudioPipe_ && systemAudioPipe_->monitor();
    restartPipes();
    if (micPipe_)
        micPipe_->setMonitor(mic);
    if (systemAudioPipe_)
        systemAudioPipe_->setMonitor(system);
}

void VMRAudioRecorder::setAutoAdjustRates(int adjust)
{
    for (VMRAudioPipe* pipe : {micPipe_.get(), systemAudioPipe_.get()}) {
        if (!pipe)
            continue;
        pipe->setAutoAdjustRates(adjust != 0);
        if (!adjust)
            pipe->setVarispeedRate(1.0);
    }
}

int VMRAudioRecorder::autoAdjustRates() const
{
    const bool mic = micPipe_ && micPipe_->autoAdjustRates();
    const bool sys = systemAudioPipe_ && systemAudioPipe_->autoAdjustRates();
    return mic && sys ? 1 : (mic || sys ? -1 : 0);
}

void VMRAudioRecorder::updatePreviewMixdown()
{
    if (micPipe_)
        micPipe_->updatePreviewMixdown();
    if (systemAudioPipe_)
        systemAudioPipe_->updatePreviewMixdown();
}

QString VMRAudioRecorder::microphoneDeviceName() const
{
    return fromDevice_ ? fromDevice_->deviceName() : QString();
}

void VMRAudioRecorder::refreshAudioLevels()
{
    // The levels are measured on the pipes' I/O threads at the next buffer; this call asks for
    // that measurement and announces the one made since the last call.
    for (VMRAudioPipe* pipe : {micPipe_.get(), systemAudioPipe_.get()}) {
        if (!pipe || !pipe->fromDevice())
            continue;
        pipe->fromDevice()->scheduleComputationOfPowerLevels();
        pipe->fromDevice()->fireChannelNotifications();
    }
    if (systemAudioPipe_) {
        const float values[4] = {sysAudioLeftPower(), sysAudioRightPower(), sysAudioLeftPowerPeak(), sysAudioRightPowerPeak()};
        for (int i = 0; i < 4; ++i)
            didChangeValueForKey(kSysAudioLevelKeys[i], QVariant(), values[i]);
    }
}

void VMRAudioRecorder::refreshAudioLevelsToZero()
{
    for (VMRAudioPipe* pipe : {micPipe_.get(), systemAudioPipe_.get()})
        if (pipe && pipe->fromDevice())
            pipe->fromDevice()->setChannelLevelsToZero();
}

void VMRAudioRecorder::setMonitorAudioLevels(bool monitor)
{
    if (!monitor)
        refreshAudioLevelsToZero();
}

float VMRAudioRecorder::systemChannelValue(int index, bool peak) const
{
    if (!captureSystemAudio_ || !sysAudioDevice_)
        return 0;
    const auto channels = sysAudioDevice_->recordChannels();
    if (index >= channels.size())
        return 0;
    return peak ? channels[index]->peak() : channels[index]->level();
}

float VMRAudioRecorder::sysAudioLeftPower() const { return systemChannelValue(0, false); }
float VMRAudioRecorder::sysAudioRightPower() const { return systemChannelValue(1, false); }
float VMRAudioRecorder::sysAudioLeftPowerPeak() const { return systemChannelValue(0, true); }
float VMRAudioRecorder::sysAudioRightPowerPeak() const { return systemChannelValue(1, true); }

float VMRAudioRecorder::maximumAudioPowerAllChannels() const
{
    float loudest = std::max(sysAudioLeftPower(), sysAudioRightPower());
    if (fromDevice_)
        for (const AudioChannel::Ptr& channel : fromDevice_->recordChannels())
            loudest = std::max(loudest, channel->level());
    return loudest / 100.0f;
}

// --- computer-sound volume

float VMRAudioRecorder::sysAudioVolume() const
{
    return sysAudioDevice_ ? sysAudioDevice_->volume() : 0.0f;
}

void VMRAudioRecorder::setSystemDeviceVolume(const AudioDevice::Ptr& device, float volume)
{
    const float old = device->volume();
    if (ApplicationServices* app = ApplicationServices::shared())
        if (UndoManager* undo = app->windowWillReturnUndoManager(nullptr))
            undo->registerUndo([weak = std::weak_ptr<AudioDevice>(device), old] {
                if (AudioDevice::Ptr d = weak.lock())
                    setSystemDeviceVolume(d, old);
            });
    device->setVolume(volume);
    device->setRecordVolume(1.0f);
    device->setRecordVolume(kSystemRecordVolume);
    if (volume > 0)
        device->unmuteDevice();
}

void VMRAudioRecorder::setSysAudioVolume(float volume)
{
    if (!sysAudioDevice_)
        return;
    const float old = sysAudioVolume();
    setSystemDeviceVolume(sysAudioDevice_, volume);
    didChangeValueForKey(kSysAudioVolumeKey, old, sysAudioVolume());
}

QVariant VMRAudioRecorder::valueForKey(const QString& key) const
{
    if (key == kSysAudioVolumeKey)
        return sysAudioVolume();
    for (int i = 0; i < 4; ++i)
        if (key == kSysAudioLevelKeys[i])
            return systemChannelValue(i % 2, i >= 2);
    if (key == kRecordingKey)
        return recording();
    if (key == QLatin1String("canRecordSystemAudio"))
        return canRecordSystemAudio();
    return Observable::valueForKey(key);
}

QVariantMap VMRAudioRecorder::momentoDictionary() const
{
    QVariantMap out;
    if (fromDevice_)
        out.insert(QStringLiteral("mic"), fromDevice_->momentoDictionary());
    if (sysAudioDevice_)
        out.insert(QStringLiteral("system"), sysAudioDevice_->momentoDictionary());
    return out;
}

void VMRAudioRecorder::setMomentoDictionary(const QVariantMap& momento)
{
    // A device restores only the channels it has made; one whose stream has not started yet (the
    // system-audio device before start) makes them now.
    const std::pair<const AudioDevice::Ptr*, QString> devices[] = {{&fromDevice_, QStringLiteral("mic")},
                                                                   {&sysAudioDevice_, QStringLiteral("system")}};
    for (const auto& [device, key] : devices) {
        if (!*device || !momento.contains(key))
            continue;
        (*device)->makeChannels();
        (*device)->setMomentoDictionary(momento.value(key).toMap());
    }
    // A pipe that already runs mixes with the volumes and channels it started with until told.
    updatePreviewMixdown();
}

// --- pipes

std::unique_ptr<VMRAudioPipe> VMRAudioRecorder::makePipe(const AudioDevice::Ptr& from, const ASBDAndCookie::Ptr& format)
{
    const QByteArray layout = layoutFor(*format);
    auto pipe = std::make_unique<VMRAudioPipe>(from, toDevice_, format->audioDescription(),
                                               reinterpret_cast<const AudioChannelLayout*>(layout.constData()));
    pipe->setDelegate(this);
    pipe->setDeviceBlockFrames(deviceBlockFrames_);
    {
        // A pipe made again while a recording runs (a device change) delivers at its place
        // from its first frame.
        std::lock_guard lock(monitor_);
        if (tracksPlaced_)
            pipe->endSettling();
    }
    return pipe;
}

void VMRAudioRecorder::start()
{
    pauseAmount_ = pausedAt_ = 0;
    paused_ = false;
    reassembling_ = false;
    micTrackID_ = sysAudioTrackID_ = -1;
    {
        std::lock_guard lock(monitor_);
        tracksPlaced_ = false;
    }
    startSystemAudioPipe();
    startMicPipe();
    setDelegatesOnDevices(this);
    startedRecordingAt_ = int64_t(vmr_useconds());
}

void VMRAudioRecorder::startMicPipe()
{
    if (micPipe_ || !captureMicrophoneAudio_ || !fromDevice_ || !recordingFormat_)
        return;
    auto pipe = makePipe(fromDevice_, recordingFormat_);
    pipe->start();
    std::lock_guard lock(pipesLock_);
    micPipe_ = std::move(pipe);
}

void VMRAudioRecorder::startSystemAudioPipe()
{
    if (systemAudioPipe_)
        return;
    sysAudioDevice_ = AudioDevice::soundflower2ch();
    if (!captureSystemAudio_ || !sysAudioDevice_ || !soundFlowerRecordingFormat_)
        return;
    const bool route = routesDefaultOutput_;
    if (route)
        rememberCurrentOutputDevice();
    auto pipe = makePipe(sysAudioDevice_, soundFlowerRecordingFormat_);
    try {
        pipe->start();
    } catch (...) {
        std::lock_guard lock(routeLock_);
        defaultOutputAtTimeOfSwitch_.reset(); // nothing was switched yet
        throw;
    }
    {
        std::lock_guard lock(pipesLock_);
        systemAudioPipe_ = std::move(pipe);
    }
    if (route)
        routeDefaultAudioToSoundflower();
}

void VMRAudioRecorder::rememberCurrentOutputDevice()
{
    AudioDevice::Ptr current = AudioDevice::defaultOutputDevice();
    if (sameDevice(current, sysAudioDevice_)) {
        current = goodOutputDevice();
        if (current)
            toDevice_ = current;
    } else if (current) {
        saveLastKnownGoodDevice(current);
    }
    std::lock_guard lock(routeLock_);
    defaultOutputAtTimeOfSwitch_ = current;
}

void VMRAudioRecorder::routeDefaultAudioToSoundflower()
{
    sysAudioDevice_->unmuteDevice();
    sysAudioDevice_->setRecordVolume(1.0f);
    // From here on a new default output is the user's choice (this switch's own notice finds the
    // computer-sound device, and is let be).
    if (!routed_.exchange(true))
        defaultOutputObserver_ = NotificationCenter::defaultCenter().addObserver(
            kAudioDefaultOutputChanged, nullptr, [this](const Notification&) { defaultOutputChanged(); }, true);
    putBackAtCrash(defaultOutputAtTimeOfSwitch());
    sysAudioDevice_->makeDefaultOutputDevice();
}

void VMRAudioRecorder::defaultOutputChanged()
{
    AudioDevice::Ptr chosen;
    {
        std::lock_guard lock(routeLock_);
        if (!routed_ || !sysAudioDevice_)
            return;
        chosen = AudioDevice::defaultOutputDevice();
        if (!chosen || sameDevice(chosen, sysAudioDevice_))
            return;
        defaultOutputAtTimeOfSwitch_ = chosen;
    }
    // The user (or the desktop's sound settings) chose another output while the computer's sound
    // is recorded: the applications' sound would go there, and the rest of the take would have
    // none of it. It stays the user's choice, put back when the take ends; till then the sound
    // keeps going through the computer-sound device, played through to where it was heard.
    saveLastKnownGoodDevice(chosen);
    putBackAtCrash(chosen);
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "The default output was made %@ while recording; it is the default again once the "
                                                  "recording ends", chosen);
    sysAudioDevice_->makeDefaultOutputDevice();
    if (std::exchange(toldOfNewDefault_, true))
        return;
    const int64_t recorded = int64_t(vmr_useconds()) - startedRecordingAt_ - pauseAmount_;
    const VMRException notice(
        kDefaultOutputChangedNotice,
        QCoreApplication::translate("Capture", "The sound output was changed to %1 %2 s into the recording. The computer's sound went on "
                                               "being recorded, and was heard through %3 until the recording ended; %1 is the sound "
                                               "output now.")
            .arg(chosen->deviceName())
            .arg(double(std::max<int64_t>(recorded, 0)) / VMR_USECONDS_TIMESCALE, 0, 'f', 1)
            .arg(toDevice_ ? toDevice_->deviceName() : QString()));
    if (VMRAudioRecorderDelegate* d = delegate_.load())
        d->audioRecorderFailed(this, notice);
}

void VMRAudioRecorder::putBackPreviousOutputDevice()
{
    // No change of the default output is the user's from here on: the observer goes first (its
    // call under way is waited for, unless this is it).
    if (routed_.exchange(false)) {
        NotificationCenter::defaultCenter().removeObserver(std::exchange(defaultOutputObserver_, 0));
        putBackAtCrash(nullptr);
    }
    AudioDevice::Ptr back;
    {
        std::lock_guard lock(routeLock_);
        back = std::exchange(defaultOutputAtTimeOfSwitch_, nullptr);
    }
    if (!back)
        return;
    // A sound server that does not answer leaves the default as it is (the next start puts it
    // back): the ending goes on.
    try {
        if (systemAudioPipe_ && systemAudioPipe_->fromDevice())
            systemAudioPipe_->fromDevice()->setChannelLevelsToZero();
        switchBackTo(back);
    } catch (const std::exception& e) {
        VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "Could not switch the default output back to %@: %@", back,
                           QString::fromUtf8(e.what()));
    }
}

void VMRAudioRecorder::switchBackTo(AudioDevice::Ptr back)
{
    // The user's own output (the last good device) when it is there: the device remembered at
    // the switch is another one only when the user's output had gone by then, and it may be
    // back. Failing both, another real output that is still there, but never the one the
    // microphone hears (its sound would be recorded as the microphone's); with none, the
    // default stays as it is, and the next start puts it back.
    if (AudioDevice::Ptr own = lastGoodDevice(); own && own->isAlive() && !sameDevice(own, AudioDevice::soundflower2ch())) {
        back = own;
    } else if (!back->isAlive()) {
        back = firstRealOutputDevice();
        if (back && sameDevice(back, AudioDevice::defaultInputDevice()))
            back.reset();
    }
    if (!back) {
        VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "No output to switch back to: the output the sound was played to has gone");
        return;
    }
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Switching back to %@", back);
    back->makeDefaultOutputDevice();
}

void VMRAudioRecorder::saveLastKnownGoodDevice(const AudioDevice::Ptr& device)
{
    if (!device)
        return;
    UserDefaults::standard().setObject(kLastKnownOutputDeviceID, device->deviceUID());
    UserDefaults::standard().synchronize();
}

AudioDevice::Ptr VMRAudioRecorder::lastGoodDevice()
{
    const QString uid = UserDefaults::standard().stringForKey(kLastKnownOutputDeviceID);
    return uid.isEmpty() ? nullptr : AudioDevice::deviceForCoreAudioUID(uid);
}

void VMRAudioRecorder::stopMicPipe()
{
    if (!micPipe_)
        return;
    try {
        micPipe_->stop();
    } catch (const VMRException& e) {
        VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "Unable to stop recording to file, %@", e.description());
    } catch (const AudioHardwareError& e) {
        VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "Unable to stop recording to file, %@", QString::fromUtf8(e.what()));
    }
    std::lock_guard lock(pipesLock_);
    micPipe_.reset();
}

void VMRAudioRecorder::stopSystemAudioPipe(bool restore)
{
    if (systemAudioPipe_) {
        try {
            systemAudioPipe_->stop();
        } catch (const VMRException& e) {
            VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "*** Warning: Unable to switch the default audio back to %@",
                               defaultOutputAtTimeOfSwitch());
        } catch (const AudioHardwareError& e) {
            VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "*** Warning: Unable to switch the default audio back to %@: %@",
                               defaultOutputAtTimeOfSwitch(), QString::fromUtf8(e.what()));
        }
    }
    if (restore)
        putBackPreviousOutputDevice();
    std::lock_guard lock(pipesLock_);
    systemAudioPipe_.reset();
}

void VMRAudioRecorder::restartPipes()
{
    stopMicPipe();
    stopSystemAudioPipe(false);
    if (recordingFormat_)
        startMicPipe();
    if (soundFlowerRecordingFormat_)
        startSystemAudioPipe();
}

void VMRAudioRecorder::stopAppropriatePipe(const AudioDevice::Ptr& device)
{
    VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "DEVICE WE WERE USING GOING AWAY - %@", device);
    // A source that goes away mid-take leaves its track running: its pipe, paced by the output's
    // clock, goes on delivering silence in the device's place, so that the track lasts as long
    // as the picture and nothing after the loss moves. The user is told after the stop.
    if (sameDevice(device, fromDevice_)) {
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "The microphone's track goes on as silence");
        tellSourceLost(audioRecorder(), QCoreApplication::translate("Capture", "The microphone's sound"), device);
    } else if (sameDevice(device, sysAudioDevice_)) {
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "The computer's sound track goes on as silence");
        // The user's output comes back at once: the computer's sound is heard there again.
        putBackPreviousOutputDevice();
        tellSourceLost(systemAudioRecorder(), QCoreApplication::translate("Capture", "The computer's sound"), device);
    }
    // The play-through output going away changes nothing: its stream goes on on the host clock.
}

void VMRAudioRecorder::tellSourceLost(const std::shared_ptr<CAQTRecorder>& writer, const QString& source, const AudioDevice::Ptr& device)
{
    if (!writer)
        return;
    const int64_t now = int64_t(vmr_useconds());
    const int64_t recorded = (paused_ ? pausedAt_ : now) - startedRecordingAt_ - pauseAmount_;
    const VMRException error(kSoundLost, QCoreApplication::translate("Capture", "%1: %2 went away %3 s into the recording; the rest "
                                                                                "of its track is silence")
                                             .arg(source, device ? device->deviceName() : QString())
                                             .arg(double(std::max<int64_t>(recorded, 0)) / VMR_USECONDS_TIMESCALE, 0, 'f', 1));
    VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "%@", error.reason());
    audioTrackWriterFailed(writer.get(), error);
}

void VMRAudioRecorder::adjustForSampleRateChangeOnMain(const AudioDevice::Ptr& device)
{
    {
        std::lock_guard lock(monitor_);
        if (reassembling_)
            return;
        reassembling_ = true;
    }
    try {
        // Each pipe is compared with the rate at which it captures its input device: the rate
        // it delivers is the output device's, which differs from a microphone's by design.
        bool changed = false;
        if (micPipe_ && fromDevice_ && fromDevice_->nominalSampleRate() != micPipe_->inputDeviceSampleRate()) {
            VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Mic rate changed from %f to %f", micPipe_->inputDeviceSampleRate(),
                              fromDevice_->nominalSampleRate());
            changed = true;
        }
        if (systemAudioPipe_ && sysAudioDevice_ &&
            sysAudioDevice_->nominalSampleRate() != systemAudioPipe_->inputDeviceSampleRate()) {
            VMR_LOG_AREA_INFO(Application, kLoggingAudio, "System audio rate changed from %f to %f",
                              systemAudioPipe_->inputDeviceSampleRate(), sysAudioDevice_->nominalSampleRate());
            changed = true;
        }
        if (!changed) {
            VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Got notification, but there is no rate change. Ignoring");
        } else {
            VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Sample rate of a device %@ changed - restarting audio subsytem", device);
            stopMicPipe();
            stopSystemAudioPipe(false);
            startSystemAudioPipe();
            startMicPipe();
            if (captureMicrophoneAudio_ && micPipe_) {
                std::lock_guard lock(audioRecorderLock_);
                if (audioRecorder_)
                    audioRecorder_->resetUsingNewInputFormat(micPipe_->recordingMixerOutputFormat());
            }
            if (captureSystemAudio_ && systemAudioPipe_) {
                std::lock_guard lock(systemAudioRecorderLock_);
                if (systemAudioRecorder_)
                    systemAudioRecorder_->resetUsingNewInputFormat(systemAudioPipe_->recordingMixerOutputFormat());
            }
        }
    } catch (const VMRException& e) {
        VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "Error restarting audio subsystem - %@", e.description());
    }
    std::lock_guard lock(monitor_);
    reassembling_ = false;
}

// --- device notices

void VMRAudioRecorder::setDelegatesOnDevices(AudioDeviceNotificationDelegate* delegate)
{
    for (const AudioDevice::Ptr& d : {fromDevice_, sysAudioDevice_, toDevice_})
        if (d && (delegate || d->delegate() == this))
            d->setDelegate(delegate);
}

void VMRAudioRecorder::propertyChangedOnDevice(const std::shared_ptr<AudioDevice>& device, const QVariantMap& info)
{
    const auto property = AudioPropertyCode(info.value(kPropertyChangePropertyID).toUInt());
    if (property == kAudioPropertyDeviceIsAlive) {
        stopAppropriatePipe(device);
    } else if (property == kAudioPropertyMute || property == kPlayThruProperty || property == kAudioPropertyVolumeScalar) {
        if (sameDevice(device, sysAudioDevice_))
            didChangeValueForKey(kSysAudioVolumeKey, QVariant(), sysAudioVolume());
        if (sameDevice(device, fromDevice_)) {
            // The element of the notice: 0 is the device's master control, n the control of
            // channel n - 1.
            const int element = info.value(kPropertyChangeChannelNumber).toInt();
            const QList<AudioChannel::Ptr> channels = fromDevice_->recordChannels();
            for (const AudioChannel::Ptr& channel : channels)
                if (element == 0 || channel->index() == element - 1)
                    channel->volumeChangedOnDevice();
        }
    } else if (property == kAudioPropertyNominalSampleRate) {
        adjustForSampleRateChangeOnMain(device);
    }
}

// --- recording

std::shared_ptr<CAQTRecorder> VMRAudioRecorder::audioRecorder()
{
    std::lock_guard lock(audioRecorderLock_);
    return audioRecorder_;
}

std::shared_ptr<CAQTRecorder> VMRAudioRecorder::systemAudioRecorder()
{
    std::lock_guard lock(systemAudioRecorderLock_);
    return systemAudioRecorder_;
}

std::shared_ptr<CAQTRecorder> VMRAudioRecorder::takeWriter(std::recursive_mutex& lock, std::shared_ptr<CAQTRecorder>& field)
{
    std::lock_guard guard(lock);
    return std::exchange(field, nullptr);
}

namespace {
// The host clock counts nanoseconds (HostTime.cpp); a buffer is stamped when the I/O thread has it.
constexpr uint64_t kSoundInFlightTicks = 1000000000ull;
} // namespace

void VMRAudioRecorder::recordAudioToMovie(VMRMovie* movie)
{
    stopRecordingAudioToFile();
    soundEnd_ = 0;
    movie_ = sysAudioMovie_ = movie;
    startRecorder();
}

std::shared_ptr<CAQTRecorder> VMRAudioRecorder::makeWriter(VMRAudioPipe* pipe, VMRMovie* movie, const ASBDAndCookie::Ptr& format,
                                                           const AudioDevice::Ptr& source)
{
    return std::make_shared<CAQTRecorder>(movie, pipe->recordingMixerOutputFormat(), format, source, toDevice_, this);
}

void VMRAudioRecorder::startRecorder()
{
    if (sysAudioDevice_ && systemAudioPipe_ && sameDevice(toDevice_, sysAudioDevice_))
        throw VMRException(QStringLiteral("Audio"), QStringLiteral("Cannot record and playback to the SF2ch device at the same time"));
    // A writer made while a preroll is awaited writes nothing until it completes (nothing is
    // queued into it before it is installed below).
    if (micPipe_ && movie_) {
        auto writer = makeWriter(micPipe_.get(), movie_, recordingFormat_, fromDevice_);
        if (awaitingPreroll_)
            writer->prerollRequired();
        micTrackID_ = writer->trackID();
        {
            std::lock_guard tally(unansweredLock_);
            micUnanswered_ = {micPipe_->unansweredSeconds(), 0};
            unansweredClosed_ = false;
        }
        std::lock_guard lock(audioRecorderLock_);
        audioRecorder_ = std::move(writer);
    }
    if (systemAudioPipe_ && sysAudioMovie_) {
        auto writer = makeWriter(systemAudioPipe_.get(), sysAudioMovie_, soundFlowerRecordingFormat_, sysAudioDevice_);
        if (awaitingPreroll_)
            writer->prerollRequired();
        sysAudioTrackID_ = writer->trackID();
        {
            std::lock_guard tally(unansweredLock_);
            sysUnanswered_ = {systemAudioPipe_->unansweredSeconds(), 0};
            unansweredClosed_ = false;
        }
        std::lock_guard lock(systemAudioRecorderLock_);
        systemAudioRecorder_ = std::move(writer);
    }
    if (!awaitingPreroll_)
        placeTheTracks();
    didChangeValueForKey(kRecordingKey, QVariant(), recording());
}

bool VMRAudioRecorder::recording() const
{
    return audioRecorder_ || systemAudioRecorder_ || movie_;
}

void VMRAudioRecorder::audioPiped(VMRAudioPipe* pipe, const AudioTimeStamp* timeStamp, uint32_t, uint32_t frames,
                                  AudioBufferList* data)
{
    if (reassembling_)
        return;
    // The stop waits for the sound in flight up to the end for a second at most; what comes
    // after that is not the take's.
    if (const uint64_t end = soundEnd_.load(std::memory_order_relaxed);
        end != 0 && (timeStamp->flags & kAudioTimeStampHostTimeValid) && timeStamp->hostTime > end + kSoundInFlightTicks)
        return;
    if (pipe == micPipe_.get()) {
        std::lock_guard lock(audioRecorderLock_);
        if (audioRecorder_)
            audioRecorder_->queueDataForCompression(timeStamp, frames, data);
    } else if (pipe == systemAudioPipe_.get()) {
        std::lock_guard lock(systemAudioRecorderLock_);
        if (systemAudioRecorder_)
            systemAudioRecorder_->queueDataForCompression(timeStamp, frames, data);
    }
}

void VMRAudioRecorder::audioTrackWriterFailed(CAQTRecorder*, const VMRException& error)
{
    if (VMRAudioRecorderDelegate* d = delegate_.load())
        d->audioRecorderFailed(this, error);
}

void VMRAudioRecorder::togglePause(int64_t cutTicks)
{
    const auto mic = audioRecorder(), sys = systemAudioRecorder();
    auto cutFrames = [cutTicks](VMRAudioPipe* pipe) -> int64_t {
        if (cutTicks < 0 || !pipe || !(pipe->sampleRate() > 0))
            return -1;
        return int64_t(std::llround(double(cutTicks) * pipe->sampleRate() / VMR_USECONDS_TIMESCALE));
    };
    if (!paused_) {
        paused_ = true;
        const uint64_t now = vmr_useconds();
        if (mic)
            mic->setPaused(true, framesOnTheirWay(mic, micPipe_.get(), now));
        if (sys)
            sys->setPaused(true, framesOnTheirWay(sys, systemAudioPipe_.get(), now));
        {
            std::lock_guard tally(unansweredLock_);
            if (!unansweredClosed_) {
                countUnanswered(micPipe_.get(), micUnanswered_, false);
                countUnanswered(systemAudioPipe_.get(), sysUnanswered_, false);
            }
        }
        pausedAt_ = int64_t(now);
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Paused");
    } else {
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Resumed");
        pauseAmount_ += int64_t(vmr_useconds()) - pausedAt_;
        if (mic)
            mic->setPaused(false, cutFrames(micPipe_.get()));
        if (sys)
            sys->setPaused(false, cutFrames(systemAudioPipe_.get()));
        {
            std::lock_guard tally(unansweredLock_);
            countUnanswered(micPipe_.get(), micUnanswered_, true);
            countUnanswered(systemAudioPipe_.get(), sysUnanswered_, true);
        }
        paused_ = false;
    }
}

void VMRAudioRecorder::countUnanswered(VMRAudioPipe* pipe, Unanswered& tally, bool resume)
{
    const double now = pipe ? pipe->unansweredSeconds() : 0;
    if (!resume)
        tally.counted += std::max(0.0, now - tally.base);
    tally.base = now;
}

void VMRAudioRecorder::closeUnanswered()
{
    std::lock_guard tally(unansweredLock_);
    if (!unansweredClosed_ && !paused_) {
        countUnanswered(micPipe_.get(), micUnanswered_, false);
        countUnanswered(systemAudioPipe_.get(), sysUnanswered_, false);
    }
    unansweredClosed_ = true;
}

void VMRAudioRecorder::endSoundAt(uint64_t hostTime)
{
    uint64_t end = soundEnd_.load();
    while ((end == 0 || hostTime < end) && !soundEnd_.compare_exchange_weak(end, hostTime)) {
    }
    // What the server did not answer after the take's end is not the take's.
    if (hostTime != 0)
        closeUnanswered();
}

void VMRAudioRecorder::tellUnanswered()
{
    const auto mic = audioRecorder(), sys = systemAudioRecorder();
    closeUnanswered();
    double seconds = 0;
    {
        std::lock_guard tally(unansweredLock_);
        seconds = std::max(mic ? micUnanswered_.counted : 0.0, sys ? sysUnanswered_.counted : 0.0);
        micUnanswered_ = sysUnanswered_ = {};
    }
    if (seconds <= 0 || (!mic && !sys))
        return;
    const VMRException error(kSoundLost, QCoreApplication::translate("Capture", "The sound server did not answer for %1 s: the "
                                                                                "sound of that stretch is silence")
                                             .arg(seconds, 0, 'f', 1));
    VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "%@", error.reason());
    audioTrackWriterFailed((mic ? mic : sys).get(), error);
}

void VMRAudioRecorder::stopRecordersAndWait()
{
    tellUnanswered();
    const auto mic = audioRecorder(), sys = systemAudioRecorder();
    for (const auto& w : {mic, sys})
        if (w)
            w->stop();
    for (const auto& w : {mic, sys})
        if (w && !w->waitForStop())
            VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "Error while waiting for recorders to stop: %@", w->description());
}

void VMRAudioRecorder::checkpointAndEndEdits()
{
    std::lock_guard monitor(monitor_);
    for (const auto& w : {audioRecorder(), systemAudioRecorder()})
        if (w)
            w->checkpoint(true);
}

void VMRAudioRecorder::freeRecorderInstances()
{
    // The writers are destroyed outside their locks: a destruction joins the converter thread.
    auto mic = takeWriter(audioRecorderLock_, audioRecorder_);
    auto sys = takeWriter(systemAudioRecorderLock_, systemAudioRecorder_);
    mic.reset();
    sys.reset();
}

void VMRAudioRecorder::finalizeMedia()
{
    const bool was = recording();
    movie_ = sysAudioMovie_ = nullptr;
    if (was)
        didChangeValueForKey(kRecordingKey, true, recording());
}

void VMRAudioRecorder::stopRecordingAudioToFile()
{
    stopRecordersAndWait();
    checkpointAndEndEdits();
    freeRecorderInstances();
    finalizeMedia();
}

void VMRAudioRecorder::stopAndFreeMicRecorder()
{
    // Swapped out under the lock, waited for outside it: the output I/O thread takes the lock for
    // every buffer and must not wait behind a draining writer.
    auto writer = takeWriter(audioRecorderLock_, audioRecorder_);
    if (!writer)
        return;
    writer->stop();
    if (!writer->waitForStop())
        VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "Error while telling audio recorder to stop: %@", writer->description());
    writer->checkpoint(true);
}

void VMRAudioRecorder::stopAndFreeSystemAudioRecorder()
{
    auto writer = takeWriter(systemAudioRecorderLock_, systemAudioRecorder_);
    if (!writer)
        return;
    writer->stop();
    if (!writer->waitForStop())
        VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "Error while telling system audio recorder to stop: %@", writer->description());
    writer->checkpoint(true);
}

void VMRAudioRecorder::stop()
{
    setDelegatesOnDevices(nullptr);
    stopRecordingAudioToFile();
    stopMicPipe();
    stopSystemAudioPipe(true);
    movie_ = sysAudioMovie_ = nullptr;
    recordingFormat_.reset();
    soundFlowerRecordingFormat_.reset();
}

// --- checkpoints

void VMRAudioRecorder::acceptCheckpointer(MediaCheckpointer* checkpointer)
{
    for (const auto& w : {audioRecorder(), systemAudioRecorder()})
        if (w)
            w->acceptCheckpointer(checkpointer);
}

void VMRAudioRecorder::releaseCheckpointer()
{
    for (const auto& w : {audioRecorder(), systemAudioRecorder()})
        if (w)
            w->releaseCheckpointer();
}

int VMRAudioRecorder::checkpointStarting()
{
    return (audioRecorder() ? 1 : 0) + (systemAudioRecorder() ? 1 : 0);
}

void VMRAudioRecorder::checkpointYourMediaPlease()
{
    for (const auto& w : {audioRecorder(), systemAudioRecorder()})
        if (w)
            w->checkpointYourMediaPlease();
}

void VMRAudioRecorder::prerollRequired()
{
    awaitingPreroll_ = true;
    for (const auto& w : {audioRecorder(), systemAudioRecorder()})
        if (w)
            w->prerollRequired();
}

bool VMRAudioRecorder::prerollingCompleted(MediaCheckpointer* checkpointer)
{
    for (const auto& w : {audioRecorder(), systemAudioRecorder()})
        if (w)
            w->prerollingCompleted(checkpointer);
    return true;
}

void VMRAudioRecorder::prerollCompleted()
{
    for (const auto& w : {audioRecorder(), systemAudioRecorder()})
        if (w)
            w->prerollCompleted();
    awaitingPreroll_ = false;
    startedRecordingAt_ = int64_t(vmr_useconds());
    placeTheTracks();
}

void VMRAudioRecorder::placeTheTracks()
{
    std::lock_guard lock(monitor_);
    // The tracks' places are taken from here: the pipes' queues must not move any more.
    tracksPlaced_ = true;
    for (VMRAudioPipe* pipe : {micPipe_.get(), systemAudioPipe_.get()})
        if (pipe)
            pipe->endSettling();
}

uint64_t VMRAudioRecorder::heardAt(const std::shared_ptr<CAQTRecorder>& writer, VMRAudioPipe* pipe)
{
    const int64_t start = writer ? writer->trackStartSampleTime() : -1;
    const uint64_t upTo = heardUpTo(writer, pipe);
    if (start < 0 || upTo == 0 || !(pipe->sampleRate() > 0))
        return 0;
    // Counted back from the sound last handed to the track, on the time line of what the pipe
    // delivers: the output device's clock, which keeps its pace across a stall. The input's
    // sample times do not: frames its sound server dropped while the reader stalled (a record
    // queue holds some ten seconds) are not counted, and mapped across that gap the track's
    // first frame would be placed as much later.
    const double back = double(writer->queuedEndSampleTime() - start) / pipe->sampleRate() * VMR_USECONDS_TIMESCALE;
    return back < double(upTo) ? upTo - uint64_t(back) : 0;
}

uint64_t VMRAudioRecorder::heardUpTo(const std::shared_ptr<CAQTRecorder>& writer, VMRAudioPipe* pipe)
{
    const int64_t end = writer && writer->trackStartSampleTime() >= 0 ? writer->queuedEndSampleTime() : -1;
    if (end < 0 || !pipe)
        return 0;
    // The input's clock is read now, when its stream runs steadily (a monitor of a sink that had
    // rendered far ahead has no usable clock for its first moments), with the mapping of the
    // latest render.
    const std::optional<int64_t> heard = pipe->inputSampleTimeOf(end);
    return heard ? pipe->readInputClock().hostTimeHeard(*heard) : 0;
}

int64_t VMRAudioRecorder::framesOnTheirWay(const std::shared_ptr<CAQTRecorder>& writer, VMRAudioPipe* pipe, uint64_t now)
{
    // What was heard before `now` and has not reached the track yet: the pipe's latency, as its
    // input's clock tells it (a second at most: the stop waits no longer for it either).
    const uint64_t heard = heardUpTo(writer, pipe);
    if (heard == 0 || heard >= now || !pipe || !(pipe->sampleRate() > 0))
        return -1;
    const uint64_t ticks = std::min<uint64_t>(now - heard, kSoundInFlightTicks);
    return int64_t(std::llround(double(ticks) * pipe->sampleRate() / VMR_USECONDS_TIMESCALE));
}

uint64_t VMRAudioRecorder::micTrackHeardUpTo() { return heardUpTo(audioRecorder(), micPipe_.get()); }

uint64_t VMRAudioRecorder::sysAudioTrackHeardUpTo() { return heardUpTo(systemAudioRecorder(), systemAudioPipe_.get()); }

uint64_t VMRAudioRecorder::micTrackHeardAt() { return heardAt(audioRecorder(), micPipe_.get()); }

uint64_t VMRAudioRecorder::sysAudioTrackHeardAt() { return heardAt(systemAudioRecorder(), systemAudioPipe_.get()); }
