/*
 * Keeps one shared AudioDevice per device ID and carries its hardware queries, volume changes and
 * property notices between the program and the audio backend. Lookups end in deviceForCoreAudioID,
 * which finds the device in a locked registry or creates it there; replacing the process's backend
 * empties that registry. System notices remove dead devices and are posted on the notification
 * thread, while a device's own notices are passed to its delegate through the main thread. Each
 * device has its own lock for its channels, which are made on first use, and for its listener
 * state.
 */
#include "AudioDevice.h"

#include "AlertPresenter.h"
#include "AudioBackend.h"
#include "AudioHardwareDevice.h"
#include "Log.h"
#include "NSString+Pascal.h"
#include "NotificationCenter.h"
#include "Threads.h"
#include "UserDefaults.h"

#include <QCoreApplication>

#include <map>
#include <vector>

namespace {

// The text doubles as the lookup key, and Qt returns it unchanged when there is no translation.
QString localized(const char* text)
{
    return QCoreApplication::translate("Localizable", text);
}

// Declared ahead because registryBackend hands its address to the backend before the body appears.
void hardwarePropertyNotification(AudioPropertyCode code);

// The registry of shared devices and the one device-list listener, on the backend in use.
struct Registry {
    // registryBackend unlocks this just once, so a caller must not already hold it at an outer
    // level, or it would stay locked while the old backend is taken down.
    std::recursive_mutex mutex;
    // Keyed by the device ID in decimal. These are strong references, so a device lives at least
    // until it is found dead or the backend is replaced.
    std::map<QString, AudioDevice::Ptr> devices;
    std::shared_ptr<AudioBackend> backend;
    // Zero stands for no listener installed.
    AudioBackend::ListenerToken token = 0;

    // At exit the device-list listener must be gone before the map is: the backend's
    // notification thread can still be delivering a notice then (removeListener waits for it).
    ~Registry()
    {
        if (backend && token)
            backend->removeListener(token);
    }
};

Registry& registry()
{
    // Built on first use, which the language makes safe across threads, and destroyed at exit.
    static Registry r;
    return r;
}

// The backend for lookups (registry lock held by the caller through `lock`). When the process's
// backend was replaced, the registry starts over on the new one; the old listener and devices are
// let go after the lock is released.
std::shared_ptr<AudioBackend> registryBackend(std::unique_lock<std::recursive_mutex>& lock)
{
    Registry& r = registry();
    std::shared_ptr<AudioBackend> current = AudioBackend::shared();
    if (current == r.backend)
        return current;
    // Everything old moves into locals first, so the registry is already consistent for the new
    // backend when the lock is let go further down.
    std::shared_ptr<AudioBackend> oldBackend = std::move(r.backend);
    const AudioBackend::ListenerToken oldToken = r.token;
    std::map<QString, AudioDevice::Ptr> oldDevices;
    oldDevices.swap(r.devices);
    r.backend = current;
    r.token = 0;
    // If registration fails, the token stays 0 and lookups still work, but no system notices
    // arrive. Later calls return early on the matching backend and do not try again.
    try {
        r.token = current->addSystemListener(&hardwarePropertyNotification);
    } catch (const AudioHardwareError& e) {
        VMR_LOG_ERROR(Shared, "Error registering audio listener, %d", e.status());
    }
    if (oldBackend) {
        // Removing a listener waits for a notice in progress, and that notice may itself be
        // waiting for the registry lock, so holding it here could deadlock. Another thread may
        // fill the registry meanwhile, which is why callers search the map only after this
        // function returns.
        lock.unlock();
        if (oldToken)
            oldBackend->removeListener(oldToken);
        oldDevices.clear();
        oldBackend.reset();
        lock.lock();
    }
    return current;
}

// The system's notices (notification thread). A device-list notice: dead devices leave the
// registry, then the change is posted on this thread; a new default output is posted as it is.
void hardwarePropertyNotification(AudioPropertyCode code)
{
    if (code == kAudioPropertyDefaultOutputDevice) {
        NotificationCenter::defaultCenter().postNotification(kAudioDefaultOutputChanged);
        return;
    }
    if (code != kAudioPropertyDevices)
        return;
    try {
        // Holds the dead devices past the end of the block below. Without it, their last
        // references could go while the registry lock is held, and their destructors would run
        // there.
        std::vector<AudioDevice::Ptr> removed;
        {
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            // The walk uses a copy because erasing from the map would invalidate the iterator of a
            // loop over it.
            std::vector<AudioDevice::Ptr> all;
            for (const auto& [key, device] : r.devices)
                all.push_back(device);
            for (const auto& device : all) {
                // A device whose state cannot be read also counts as dead, since isAlive returns
                // false on a hardware error.
                if (!device->isAlive()) {
                    VMR_LOG_ERROR(Shared, "Removed %@ (%@) - it's no longer alive", device, NSStringPascal::osTypeToString(code));
                    device->removeNotificationListener();
                    r.devices.erase(device->singletonKey());
                    removed.push_back(device);
                }
            }
        }
        removed.clear(); // outside the registry lock
        // Posted after the dead devices are gone, so an observer that looks devices up finds the
        // registry already cleaned. It is sent even when none was removed, because the list also
        // changes when a device arrives.
        NotificationCenter::defaultCenter().postNotification(kAudioDevicesChanged);
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Shared, "Error during hardware change notification, %@", QString::fromUtf8(e.what()));
    }
}

// The per-device listener (notification thread).
void devicePropertyListener(const std::weak_ptr<AudioDevice>& weak, uint32_t element, bool isInput, AudioPropertyCode code)
{
    // A notice that arrives while the device is being destroyed finds nothing here and is dropped.
    // Otherwise this reference keeps the device alive until the handler returns.
    AudioDevice::Ptr device = weak.lock();
    if (!device)
        return;
    // Exceptions stop here so that they do not unwind into the backend's notification code.
    try {
        device->propertyListenerNotification(element, isInput, code);
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Shared, "Error in property listener handler: %@", QString::fromUtf8(e.what()));
    }
}

} // namespace

// --- lookups

AudioDevice::Ptr AudioDevice::deviceForCoreAudioID(AudioDeviceID deviceID)
{
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    // Has to come before the search, because it may empty the map and release the lock for a
    // while.
    const std::shared_ptr<AudioBackend> backend = registryBackend(lock);
    const QString key = stringWithFormat("%ld", long(deviceID));
    if (auto it = r.devices.find(key); it != r.devices.end())
        return it->second;
    // A shared pointer must own the object before it is initialised, since listenForNotifications
    // takes weak_from_this, which would be empty otherwise.
    Ptr device(new AudioDevice);
    // A device that fails to initialise is not entered, so the next lookup for the same ID tries
    // again.
    if (!device->initWithCoreAudioDevice(deviceID, backend))
        return nullptr;
    r.devices.emplace(key, device);
    VMR_LOG_AREA_INFO(Shared, kLoggingDebug, "Added %@ - it's alive!", device);
    return device;
}

// Only translates the UID to an ID, with 0 meaning no such device; sharing and creation are left
// to the ID lookup.
AudioDevice::Ptr AudioDevice::deviceForCoreAudioUID(const QString& uid)
{
    if (uid.isEmpty())
        return nullptr;
    const AudioDeviceID id = AudioBackend::shared()->deviceForUID(uid);
    if (id == 0)
        return nullptr;
    return deviceForCoreAudioID(id);
}

// Section 0 asks for the playback side and any other value for the recording side. Devices without
// streams on that side are left out. Hardware errors other than a vanished device reach the
// caller.
QList<AudioDevice::Ptr> AudioDevice::devicesWithSection(uint8_t section)
{
    const std::shared_ptr<AudioBackend> backend = AudioBackend::shared();
    const AudioSection s = audioSection(section != 0);
    QList<Ptr> out;
    for (AudioDeviceID id : backend->deviceList()) {
        if (id == 0)
            continue;
        try {
            if (backend->streamChannels(id, s).isEmpty())
                continue;
        } catch (const AudioHardwareError& e) {
            if (e.status() == kAudioBadDeviceError)
                continue; // went away while the list was walked
            throw;
        }
        if (Ptr d = deviceForCoreAudioID(id)) {
            out.append(d);
        } else {
            // The name serves only the warning below, so failing to read it just leaves it empty.
            QString name;
            try {
                name = backend->name(id);
            } catch (const AudioHardwareError&) {
            }
            VMR_LOG_WARN(Shared, "Attempted to get device ID %ld (%@), got nil back", long(id), name);
        }
    }
    return out;
}

// Takes the first output whose UID contains Apple, then the first that is not virtual. A device
// whose transport type cannot be read is passed over, and null means no candidate was left.
AudioDevice::Ptr AudioDevice::firstAppleOutputDevice()
{
    const QList<Ptr> outputs = outputDevices();
    for (const Ptr& d : outputs)
        if (d->deviceUID().contains(QLatin1String("Apple")))
            return d;
    for (const Ptr& d : outputs) {
        try {
            if (d->coreAudioDevice() && d->coreAudioDevice()->transportType() != kAudioTransportVirtual)
                return d;
        } catch (const AudioHardwareError&) {
        }
    }
    return nullptr;
}

// The two UIDs are tried in order, so when both devices are present the first one is returned.
AudioDevice::Ptr AudioDevice::soundflower2ch()
{
    if (Ptr d = deviceForCoreAudioUID(QStringLiteral("SoundflowerEngine:0")))
        return d;
    return deviceForCoreAudioUID(QStringLiteral("Soundflower_AudioEngine:0"));
}

// The backend reports a missing default as ID 0, which becomes null here and in the two lookups
// that follow.
AudioDevice::Ptr AudioDevice::defaultInputDevice()
{
    const AudioDeviceID id = AudioBackend::shared()->defaultDevice(AudioDefaultDevice::Input);
    return id ? deviceForCoreAudioID(id) : nullptr;
}

AudioDevice::Ptr AudioDevice::defaultOutputDevice()
{
    const AudioDeviceID id = AudioBackend::shared()->defaultDevice(AudioDefaultDevice::Output);
    return id ? deviceForCoreAudioID(id) : nullptr;
}

AudioDevice::Ptr AudioDevice::systemOutputDevice()
{
    const AudioDeviceID id = AudioBackend::shared()->defaultDevice(AudioDefaultDevice::SystemOutput);
    return id ? deviceForCoreAudioID(id) : nullptr;
}

int AudioDevice::registeredDeviceCount()
{
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    // Called for its side effect: after the backend has been replaced, the count must not include
    // devices of the old one.
    registryBackend(lock);
    return int(r.devices.size());
}

// --- creation and identity

bool AudioDevice::initWithCoreAudioDevice(AudioDeviceID deviceID, const std::shared_ptr<AudioBackend>& backend)
{
    deviceID_ = deviceID;
    coreAudioDevice_ = AudioHardwareDevice::create(deviceID, backend);
    if (!coreAudioDevice_) {
        VMR_LOG_ERROR(Shared, "Unable to construct device with ID %d", deviceID);
        return false;
    }
    // Zero tells the metering code that no pass has run yet.
    lastComputationTime_ = 0;
    try {
        deviceName_ = coreAudioDevice_->name();
    } catch (const AudioHardwareError&) {
        VMR_LOG_ERROR(Shared, "Unable to get the name of the device with Audio Device ID %d", deviceID);
        return false;
    }
    try {
        deviceUID_ = coreAudioDevice_->uid();
    } catch (const AudioHardwareError&) {
        VMR_LOG_ERROR(Shared, "Unable to get the UID of the device with Audio Device ID %d", deviceID);
        return false;
    }
    // Settled once, here. Either flag can be true only when coreAudioDevice_ exists, which is why
    // the volume methods use the device without a null check once the flag is set.
    hasPlaybackVolume_ = hasSettableMasterVolume(AudioSection::Output);
    hasRecordVolume_ = hasSettableMasterVolume(AudioSection::Input);
    // Comes last, so a device that failed to give its name or UID never has a listener installed.
    listenForNotifications();
    return true;
}

// The control must both exist and be settable; a hardware error counts as no, and volume then goes
// through the individual channels.
bool AudioDevice::hasSettableMasterVolume(AudioSection section)
{
    try {
        return coreAudioDevice_->hasVolumeControl(section, kAudioMasterElement)
               && coreAudioDevice_->isVolumeSettable(section, kAudioMasterElement);
    } catch (const AudioHardwareError&) {
        return false;
    }
}

// An exception leaving a destructor would end the process, so errors from the removal are caught
// and logged.
AudioDevice::~AudioDevice()
{
    try {
        removeNotificationListener();
    } catch (const std::exception&) {
        VMR_LOG_ERROR(Shared, "Error removing property listeners from core audio device.");
    }
}

// Must format the ID exactly as deviceForCoreAudioID does, for example 73 as "73", or erasing a
// dead device would miss its entry.
QString AudioDevice::singletonKey() const
{
    return stringWithFormat("%ld", long(deviceID_));
}

bool AudioDevice::isAlive()
{
    if (!coreAudioDevice_)
        return false;
    try {
        return coreAudioDevice_->isAlive();
    } catch (const AudioHardwareError& e) {
        VMR_LOG_ERROR(Shared, "Unable to see if device is alive and running. Error %ld", long(e.status()));
        return false;
    }
}

// --- channels

QList<AudioChannel::Ptr> AudioDevice::recordChannels()
{
    std::lock_guard lock(mutex_);
    // The flag is separate from the list because a device without inputs has an empty list, which
    // must not be rebuilt on each call.
    if (!recordChannelsMade_) {
        recordChannels_ = AudioChannel::channelsFor(shared_from_this(), true);
        recordChannelsMade_ = true;
        // Pairs with the acquire load in the metering pass: a thread that sees the pointer also
        // sees the finished list. That pass walks the list without a lock, so the list must not be
        // changed after this point.
        meteredChannels_.store(&recordChannels_, std::memory_order_release);
    }
    return recordChannels_;
}

QList<AudioChannel::Ptr> AudioDevice::playbackChannels()
{
    std::lock_guard lock(mutex_);
    if (!playbackChannelsMade_) {
        playbackChannels_ = AudioChannel::channelsFor(shared_from_this(), false);
        playbackChannelsMade_ = true;
    }
    return playbackChannels_;
}

// Builds both sides up front, for instance so that a momento dictionary has channels to be applied
// to.
void AudioDevice::makeChannels()
{
    recordChannels();
    playbackChannels();
}

int AudioDevice::recordingChannelCount()
{
    return int(recordChannels().size());
}

// Counts the channels of the hardware streams, unlike the recording count, so no playback channel
// objects are made for it and a hardware error gives 0.
int AudioDevice::playbackChannelCount()
{
    return int(numberOfChannelsForSection(0));
}

// The index is a position in the record list; values outside it give null.
AudioChannel::Ptr AudioDevice::channelForIndex(int index)
{
    const QList<AudioChannel::Ptr> channels = recordChannels();
    if (index < 0 || index >= channels.size())
        return nullptr;
    return channels[index];
}

// Adds up the channels of all streams on one side: streams of 2 and 6 channels give 8. Failure
// also gives 0, so a caller cannot tell it from a side without channels.
uint32_t AudioDevice::numberOfChannelsForSection(uint32_t section)
{
    if (!coreAudioDevice_)
        return 0;
    try {
        uint32_t n = 0;
        for (uint32_t c : coreAudioDevice_->streamChannels(audioSection(section != 0)))
            n += c;
        return n;
    } catch (const AudioHardwareError& e) {
        VMR_LOG_ERROR(Shared, "Unable to get the number of channels for section %d on device %@, error: %d", section, this, e.status());
        return 0;
    }
}

// --- hardware figures

double AudioDevice::nominalSampleRate()
{
    if (!coreAudioDevice_)
        return 0;
    try {
        return coreAudioDevice_->nominalSampleRate();
    } catch (const AudioHardwareError& e) {
        VMR_LOG_ERROR(Shared, "Cannot get the nominal sample rate for %@, error: %d", this, e.status());
        return 0;
    }
}

// Zero means the size could not be read, so a caller must check it before dividing by it.
uint32_t AudioDevice::bufferSizeInFrames()
{
    if (!coreAudioDevice_)
        return 0;
    try {
        return coreAudioDevice_->bufferFrameSize();
    } catch (const AudioHardwareError& e) {
        VMR_LOG_ERROR(Shared, "Unable to get buffer size in frames for %@. Error: %d. Will return 0.", this, e.status());
        return 0;
    }
}

// Tries the largest variable size, then the fixed buffer size, then settles for 512, so the caller
// does not have to handle a failure.
uint32_t AudioDevice::deviceMaxVariableBufferSizeInFrames()
{
    if (!coreAudioDevice_)
        return 512;
    try {
        return coreAudioDevice_->maxVariableBufferFrameSize();
    } catch (const AudioHardwareError&) {
    }
    try {
        return coreAudioDevice_->bufferFrameSize();
    } catch (const AudioHardwareError&) {
    }
    VMR_LOG_WARN(Shared, "Cannot get variable IO buffer size, nor IO buffer size. Returning default of 512");
    return 512;
}

// Each side is read in its own try block, so an error on one does not lose the other. The larger
// one is returned: 24 for input and 60 for output give 60.
uint32_t AudioDevice::safetyOffset()
{
    if (!coreAudioDevice_)
        return 512;
    uint32_t input = 0, output = 0;
    try {
        input = coreAudioDevice_->safetyOffset(AudioSection::Input);
    } catch (const AudioHardwareError&) {
        VMR_LOG_WARN(Shared, "No safety offset for device %@ - assuming 0", this);
    }
    try {
        output = coreAudioDevice_->safetyOffset(AudioSection::Output);
    } catch (const AudioHardwareError&) {
        VMR_LOG_WARN(Shared, "No playback offset for device %@ - assuming 0", this);
    }
    return std::max(input, output);
}

// A null timestamp is a caller's mistake and throws, while a hardware failure is reported through
// error. On success error is left untouched, so it should be cleared beforehand by a caller that
// tests it.
void AudioDevice::currentTime(AudioTimeStamp* timeStamp, VMRError* error)
{
    if (!timeStamp)
        throw VMRException(QStringLiteral("Audio"), QStringLiteral("No timestamp provided"));
    timeStamp->flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampRateScalarValid;
    // Starts as a bad device so that a missing device is reported in the same way as a failed
    // query.
    AudioStatus status = kAudioBadDeviceError;
    if (coreAudioDevice_) {
        try {
            const AudioTimeStamp now = coreAudioDevice_->currentTime();
            timeStamp->sampleTime = now.sampleTime;
            timeStamp->rateScalar = now.rateScalar;
            timeStamp->hostTime = now.hostTime;
            return;
        } catch (const AudioHardwareError& e) {
            status = e.status();
        }
    }
    if (error)
        *error = VMRError{QStringLiteral("Audio"), 0,
                          {{kErrorDescriptionKey, stringWithFormat(localized("Error %d while getting AudioDeviceCurrentTime"), status)}}};
}

// --- volume and mute

float AudioDevice::volumeForChannel(int element, uint32_t section)
{
    if (!coreAudioDevice_)
        return 0;
    try {
        return coreAudioDevice_->volume(audioSection(section != 0), uint32_t(element));
    } catch (const AudioHardwareError& e) {
        VMR_LOG_ERROR(Shared, "Unable to get the volume for channel %d on device %@, section %d. Error: %d", element, this, section, e.status());
        return 0;
    }
}

// Uses the master control if the device has one; a failure there is logged and the channels are
// not tried instead. Only a device without that control has its playback channels set one by one.
void AudioDevice::setVolume(float volume)
{
    if (hasPlaybackVolume_) {
        try {
            coreAudioDevice_->setVolume(AudioSection::Output, kAudioMasterElement, volume);
        } catch (const AudioHardwareError& e) {
            VMR_LOG_ERROR(Shared, "Unable to set volume on %@ to %2.2f, error: %d", this, volume, e.status());
        }
        return;
    }
    std::lock_guard lock(mutex_);
    for (const auto& ch : playbackChannels())
        ch->setVolume(volume);
}

void AudioDevice::setRecordVolume(float volume)
{
    if (hasRecordVolume_) {
        try {
            coreAudioDevice_->setVolume(AudioSection::Input, kAudioMasterElement, volume);
        } catch (const AudioHardwareError& e) {
            VMR_LOG_ERROR(Shared, "Unable to set the record volume for %@ to %2.2f, error: %d", this, volume, e.status());
        }
        return;
    }
    std::lock_guard lock(mutex_);
    for (const auto& ch : recordChannels())
        ch->setVolume(volume);
}

// Unlike the setter, a failed read of the master control falls through to the average of the
// channels.
float AudioDevice::volume()
{
    std::lock_guard lock(mutex_);
    if (hasPlaybackVolume_) {
        try {
            return coreAudioDevice_->volume(AudioSection::Output, kAudioMasterElement);
        } catch (const AudioHardwareError& e) {
            VMR_LOG_ERROR(Shared, "Unable to get volume of output section, for %@. Error: %d", this, e.status());
        }
    }
    return averageChannelVolume(false);
}

float AudioDevice::recordVolume()
{
    std::lock_guard lock(mutex_);
    if (hasRecordVolume_) {
        try {
            return coreAudioDevice_->volume(AudioSection::Input, kAudioMasterElement);
        } catch (const AudioHardwareError& e) {
            VMR_LOG_ERROR(Shared, "Unable to return the record volume for %@, error: %d", this, e.status());
        }
    }
    return averageChannelVolume(true);
}

// Takes the lock its callers may already hold, which again relies on a recursive mutex. Two
// channels at 0.4 and 0.8 give 0.6.
float AudioDevice::averageChannelVolume(bool input)
{
    std::lock_guard lock(mutex_);
    const QList<AudioChannel::Ptr> channels = input ? recordChannels() : playbackChannels();
    if (channels.isEmpty())
        return 0; // no channels, no volume (rather than a division by zero)
    float sum = 0;
    for (const auto& ch : channels)
        sum += ch->volume();
    return sum / float(channels.size());
}

// Only a master mute that is both present and settable is switched off; a side without one is left
// as it is.
void AudioDevice::unmuteDevice()
{
    if (!coreAudioDevice_)
        return;
    try {
        for (AudioSection s : {AudioSection::Output, AudioSection::Input}) {
            if (coreAudioDevice_->hasMuteControl(s, kAudioMasterElement)
                && coreAudioDevice_->isMuteSettable(s, kAudioMasterElement))
                coreAudioDevice_->setMute(s, kAudioMasterElement, false);
        }
    } catch (const AudioHardwareError& e) {
        VMR_LOG_ERROR(Shared, "Unable to unmute device %@, error: %d", this, e.status());
    }
}

// --- default output

bool AudioDevice::makeDefaultOutputDevice()
{
    if (deviceID_ == 0) {
        VMR_LOG_ERROR(Shared, "We couldn't make %@ the default output device - the device ID is zero", this);
        return false;
    }
    try {
        // The inner block turns a hardware error into a VMRException, so logging and the warning
        // deal with one type that also carries a readable text.
        try {
            // The device ID has a meaning only on the backend it came from, so the device's own
            // backend is preferred to the one now shared.
            const std::shared_ptr<AudioBackend> backend =
                coreAudioDevice_ ? coreAudioDevice_->sharedBackend() : AudioBackend::shared();
            backend->setDefaultDevice(AudioDefaultDevice::Output, deviceID_);
        } catch (const AudioHardwareError& e) {
            throw VMRException(QStringLiteral("Audio"), stringWithFormat("CoreAudio exception , code %d", e.status()));
        }
        return true;
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Shared, "Exception occured while attempting to set %@ as the default output device. %@", this, e);
        if (!UserDefaults::standard().boolForKey(kDontShowPutBackOutputDeviceWarning)) {
            // The warning runs later, so the lambda holds a strong reference to the device and its
            // own copy of the exception, which ends with this handler.
            Ptr self = shared_from_this();
            VMRException copy = e;
            performOnMainThread([self, copy] { self->showMakeDefaultWarning(copy); }, false);
        } else {
            VMR_LOG_ERROR(Shared, "Unable to set the default output device back to %@, %@", this, e);
        }
        return false;
    }
}

// Returns the program followed by its arguments. The list is empty for device ID 0, when the
// backend offers no command, and after a hardware error.
QStringList AudioDevice::makeDefaultOutputCommand() const
{
    if (deviceID_ == 0)
        return {};
    try {
        const std::shared_ptr<AudioBackend> backend = coreAudioDevice_ ? coreAudioDevice_->sharedBackend() : AudioBackend::shared();
        const AudioDriverCommand command = backend->defaultDeviceCommand(AudioDefaultDevice::Output, deviceID_);
        return command.program.isEmpty() ? QStringList() : QStringList{command.program} + command.arguments;
    } catch (const AudioHardwareError& e) {
        VMR_LOG_ERROR(Shared, "No command makes %@ the default output: %d", this, e.status());
        return {};
    }
}

// Runs a modal alert, so it is handed to the main thread by makeDefaultOutputDevice. The checkbox
// state is stored whichever way it is set and decides whether the next failure shows the alert.
void AudioDevice::showMakeDefaultWarning(const VMRException& exception)
{
    AlertRequest request;
    request.messageText = localized("Unable to restore sound setting");
    request.buttons = {localized("OK")};
    request.informativeText = stringWithFormat(
        localized("Unable to set the default output device to %@ (%@).  If you don't hear sound any more please check your system preferences"),
        this, exception);
    request.suppressionTitle = localized("Don't show this again");
    const AlertResponse response = AlertPresenter::current().runModal(request);
    UserDefaults::standard().setBool(kDontShowPutBackOutputDeviceWarning, response.suppressed);
    UserDefaults::standard().synchronize();
}

// --- data sources

void AudioDevice::setDatasourceByName(const QString& name, uint8_t section)
{
    if (!coreAudioDevice_)
        return;
    const AudioSection s = audioSection(section != 0);
    try {
        if (!coreAudioDevice_->hasDataSourceControl(s) || !coreAudioDevice_->isDataSourceSettable(s))
            return;
        // The first source with exactly this name is selected; if none matches, the current source
        // stays.
        for (uint32_t source : coreAudioDevice_->dataSources(s)) {
            if (coreAudioDevice_->dataSourceName(s, source) == name) {
                coreAudioDevice_->setCurrentDataSource(s, source);
                return;
            }
        }
    } catch (const AudioHardwareError& e) {
        VMR_LOG_ERROR(Shared, "Error setting the data source name for %@ and section %d, error: %d", this, section, e.status());
    }
}

QString AudioDevice::nameOfDataSourceForSection(uint8_t section)
{
    if (!coreAudioDevice_)
        return {};
    const AudioSection s = audioSection(section != 0);
    try {
        if (!coreAudioDevice_->hasDataSourceControl(s))
            return {};
        const uint32_t current = coreAudioDevice_->currentDataSource(s);
        // A current source of 0 is taken as none selected, so no name is asked for.
        if (current == 0)
            return {};
        return coreAudioDevice_->dataSourceName(s, current);
    } catch (const AudioHardwareError& e) {
        VMR_LOG_ERROR(Shared, "Error getting name of the data source for section %d, error: %d", section, e.status());
        return {};
    }
}

// --- property notices

void AudioDevice::listenForNotifications()
{
    std::lock_guard lock(mutex_);
    // A second registration would overwrite the token of the first, which could then no longer be
    // removed.
    if (!coreAudioDevice_ || listenerInstalled_)
        return;
    // The callback holds a weak reference; a strong one would let the device's own listener keep
    // it alive, and its destructor would not run.
    std::weak_ptr<AudioDevice> weak = weak_from_this();
    try {
        listenerToken_ = coreAudioDevice_->addListener([weak](AudioDeviceID, uint32_t element, bool isInput, AudioPropertyCode code) {
            devicePropertyListener(weak, element, isInput, code);
        });
        // Set only after the registration succeeded, so removal never hands the backend a token it
        // did not get from it.
        listenerInstalled_ = true;
    } catch (const AudioHardwareError& e) {
        VMR_LOG_VERBOSE(Shared, "Unable to add a listener: %ld. Probably already added for this device.", long(e.status()));
    }
}

void AudioDevice::removeNotificationListener()
{
    // The token is taken and the state cleared in one locked step. If the dead-device cleanup and
    // the destructor both come here, only the first reaches the backend.
    uint64_t token = 0;
    {
        std::lock_guard lock(mutex_);
        if (!coreAudioDevice_ || !listenerInstalled_)
            return;
        token = listenerToken_;
        listenerToken_ = 0;
        listenerInstalled_ = false;
    }
    // Outside the device lock: removal waits for a running call, which takes that lock.
    coreAudioDevice_->removeListener(token);
}

int AudioDevice::propertyListenerNotification(uint32_t element, bool isInput, uint32_t propertyID)
{
    std::lock_guard lock(mutex_);
    QVariantMap info;
    info.insert(kPropertyChangePropertyID, qlonglong(propertyID));
    info.insert(kPropertyChangeIsInput, isInput);
    info.insert(kPropertyChangeChannelNumber, qlonglong(element));
    // Read here only for the log line. The delegate is read again on the main thread, so a change
    // made in between takes effect.
    AudioDeviceNotificationDelegate* d = delegate_;
    VMR_LOG_AREA_INFO(Shared, kLoggingDebug, "Property %@ changed on device %@. Send to delegate: %@", nameForPropertyID(propertyID),
                      this, d ? QStringLiteral("<delegate %1>").arg(quintptr(d), 0, 16) : QStringLiteral("(null)"));
    // Keeps the device alive until the main thread has delivered the notice.
    Ptr self = shared_from_this();
    performOnMainThread([self, info] { self->notifyDelegateOfPropertyChange(info); }, false);
    return 0;
}

void AudioDevice::notifyDelegateOfPropertyChange(const QVariantMap& info)
{
    // Copied to a local so that the test and the call use the same pointer.
    if (AudioDeviceNotificationDelegate* d = delegate_)
        d->propertyChangedOnDevice(shared_from_this(), info);
}

// Serves the log only; a code not in the table reads as <unknown>, and its notice is still
// delivered.
QString AudioDevice::nameForPropertyID(uint32_t propertyID)
{
    // Built once, on the first call. The keys are four-character codes, so the space at the end of
    // "uid " belongs to the code.
    static const std::map<uint32_t, const char*> names = {
        {audioFourCC("akin"), "kAudioDevicePropertyRelatedDevices"},
        {audioFourCC("asrt"), "kAudioDevicePropertyActualSampleRate"},
        {audioFourCC("capp"), "kAudioDevicePropertyConfigurationApplication"},
        {audioFourCC("clkd"), "kAudioDevicePropertyClockDomain"},
        {audioFourCC("dch2"), "kAudioDevicePropertyPreferredChannelsForStereo"},
        {audioFourCC("dflt"), "kAudioDevicePropertyDeviceCanBeDefaultDevice"},
        {audioFourCC("diff"), "kAudioDevicePropertyDeviceHasChanged"},
        {audioFourCC("fsiz"), "kAudioDevicePropertyBufferFrameSize"},
        {audioFourCC("fsz#"), "kAudioDevicePropertyBufferFrameSizeRange"},
        {audioFourCC("goin"), "kAudioDevicePropertyDeviceIsRunning"},
        {audioFourCC("gone"), "kAudioDevicePropertyDeviceIsRunningSomewhere"},
        {audioFourCC("hidn"), "kAudioDevicePropertyIsHidden"},
        {audioFourCC("icon"), "kAudioDevicePropertyIcon"},
        {audioFourCC("livn"), "kAudioDevicePropertyDeviceIsAlive"},
        {audioFourCC("ltnc"), "kAudioDevicePropertyLatency"},
        {audioFourCC("muid"), "kAudioDevicePropertyModelUID"},
        {audioFourCC("ncyc"), "kAudioDevicePropertyIOCycleUsage"},
        {audioFourCC("nsr#"), "kAudioDevicePropertyAvailableNominalSampleRates"},
        {audioFourCC("nsrt"), "kAudioDevicePropertyNominalSampleRate"},
        {audioFourCC("oink"), "kAudioDevicePropertyHogMode"},
        {audioFourCC("over"), "kAudioDeviceProcessorOverload"},
        {audioFourCC("plug"), "kAudioDevicePropertyPlugIn"},
        {audioFourCC("saft"), "kAudioDevicePropertySafetyOffset"},
        {audioFourCC("sflt"), "kAudioDevicePropertyDeviceCanBeDefaultSystemDevice"},
        {audioFourCC("slay"), "kAudioDevicePropertyStreamConfiguration"},
        {audioFourCC("srnd"), "kAudioDevicePropertyPreferredChannelLayout"},
        {audioFourCC("stm#"), "kAudioDevicePropertyStreams"},
        {audioFourCC("suse"), "kAudioDevicePropertyIOProcStreamUsage"},
        {audioFourCC("tran"), "kAudioDevicePropertyTransportType"},
        {audioFourCC("uid "), "kAudioDevicePropertyDeviceUID"},
        {audioFourCC("vfsz"), "kAudioDevicePropertyUsesVariableBufferFrameSizes"},
    };
    auto it = names.find(propertyID);
    return it == names.end() ? QStringLiteral("<unknown>") : QString::fromLatin1(it->second);
}
