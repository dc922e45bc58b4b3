#pragma once
// The process's model of the sound devices: exactly one shared AudioDevice per device ID, made by
// the first lookup and dropped from the registry when the device list changes and the device is
// no longer alive (callers that still hold it keep an object whose hardware calls fail and log).
// A device answers its name, UID, channel counts, buffer sizes and rate; reads and sets volume and
// mute; selects data sources; becomes the default output; builds channel layouts, meters its input
// channels and saves its channels' settings (AudioDevice+Metering.cpp); and hands every hardware
// property change to one delegate on the main thread.
//
// Notifications: kAudioDevicesChanged (no object) on the audio layer's notification thread, once
// per device-list notice, after dead devices have left the registry; kAudioDefaultOutputChanged
// (no object) there, once per change of the system's default output, whoever made it.
//
// Threads: lookups and properties from any thread. Locks: the registry lock before a device's
// own recursive lock, never the reverse; volume, mute and layout calls hold the device lock
// across sound-server round trips. Metering runs on the audio I/O thread without that lock and
// never builds channels there: the channel list it reads is made once (makeChannels, the first
// scheduling or channel request) and never changes afterwards.

#include "AudioChannel.h"
#include "AudioDeviceNotificationDelegate.h"
#include "AudioTypes.h"
#include "VMRException.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>

class AudioBackend;
class AudioHardwareDevice;

inline const QString kAudioDevicesChanged = QStringLiteral("kAudioDevicesChanged");
inline const QString kAudioDefaultOutputChanged = QStringLiteral("kAudioDefaultOutputChanged");
inline const QString kPropertyChangePropertyID = QStringLiteral("propertyID");
inline const QString kPropertyChangeIsInput = QStringLiteral("isInput");
inline const QString kPropertyChangeChannelNumber = QStringLiteral("channel");
inline const QString kDontShowPutBackOutputDeviceWarning = QStringLiteral("dontShowPutBackOutputDeviceWarning");

class AudioDevice : public std::enable_shared_from_this<AudioDevice> {
public:
    using Ptr = std::shared_ptr<AudioDevice>;

    ~AudioDevice();
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // --- lookups (shared objects; hardware errors of the lists reach the caller)
    // The registered device, else a new one registered now; nullptr when it cannot be made.
    static Ptr deviceForCoreAudioID(AudioDeviceID deviceID);
    static Ptr deviceForCoreAudioUID(const QString& uid); // nullptr for an empty or unknown UID
    // Devices with at least one stream in the section (non-zero = input), in the system's order.
    static QList<Ptr> devicesWithSection(uint8_t section);
    static QList<Ptr> inputDevices() { return devicesWithSection(1); }
    static QList<Ptr> outputDevices() { return devicesWithSection(0); }
    // The first output device whose UID contains "Apple"; else the first output device of a
    // sound card (not a virtual one); else nullptr.
    static Ptr firstAppleOutputDevice();
    // The two-channel system-audio device: UID "SoundflowerEngine:0", else
    // "Soundflower_AudioEngine:0", else nullptr.
    static Ptr soundflower2ch();
    static Ptr defaultInputDevice();
    static Ptr defaultOutputDevice();
    static Ptr systemOutputDevice();
    // Number of registered devices (diagnostics and tests).
    static int registeredDeviceCount();

    // --- identity
    AudioDeviceID deviceID() const { return deviceID_; }
    void setDeviceID(AudioDeviceID deviceID) { deviceID_ = deviceID; }
    QString deviceName() const { return deviceName_; }
    QString deviceUID() const { return deviceUID_; }
    AudioHardwareDevice* coreAudioDevice() const { return coreAudioDevice_.get(); }
    AudioDeviceNotificationDelegate* delegate() const { return delegate_; }
    // Not owned: the delegate clears itself before it goes.
    void setDelegate(AudioDeviceNotificationDelegate* delegate) { delegate_ = delegate; }
    bool mono() const { return mono_; }
    void setMono(bool mono) { mono_ = mono; }
    bool hasPlaybackVolume() const { return hasPlaybackVolume_; }
    bool hasRecordVolume() const { return hasRecordVolume_; }
    QString description() const { return deviceName_; }
    QString singletonKey() const;
    bool isEqual(const AudioDevice* other) const { return other && other->deviceID_ == deviceID_; }
    bool isAlive();

    // --- channels
    // Builds both channel lists now (before any stream of the device starts).
    void makeChannels();
    QList<AudioChannel::Ptr> recordChannels();
    QList<AudioChannel::Ptr> playbackChannels();
    int recordingChannelCount();
    int playbackChannelCount();
    AudioChannel::Ptr channelForIndex(int index); // a record channel, nullptr out of range
    uint32_t numberOfChannelsForSection(uint32_t section); // non-zero = input; 0 on errors

    // --- hardware figures (fallbacks and log lines on errors)
    double nominalSampleRate();
    uint32_t bufferSizeInFrames();
    uint32_t deviceMaxVariableBufferSizeInFrames();
    uint32_t safetyOffset();
    // Throws VMRException "Audio" for a null stamp; other failures go to *error when given.
    void currentTime(AudioTimeStamp* timeStamp, VMRError* error);

    // --- volume and mute (section 0 output, 1 input; element 0 master)
    float volumeForChannel(int element, uint32_t section);
    void setVolume(float volume);
    void setRecordVolume(float volume);
    float volume();
    float recordVolume();
    // Mean software volume of the section's channels; 0 for a section without channels.
    float averageChannelVolume(bool input);
    void unmuteDevice();

    // --- default output
    // Makes this the system's default output; answers whether it worked. A failure is logged and,
    // unless the user turned it off, shown in an alert on the main thread.
    bool makeDefaultOutputDevice();
    // A command that another process can run to make this the default output (the program, then
    // its arguments); empty when there is none.
    QStringList makeDefaultOutputCommand() const;
    // Main thread: the alert for a failed switch, with its "Don't show this again" box.
    void showMakeDefaultWarning(const VMRException& exception);
    void showMessageOnMainThread() {}

    // --- data sources (element 0 of a section)
    void setDatasourceByName(const QString& name, uint8_t section);
    QString nameOfDataSourceForSection(uint8_t section);
    QString currentRecordingDatasource() { return nameOfDataSourceForSection(1); }
    void setCurrentRecordingDatasource(const QString& name) { setDatasourceByName(name, 1); }
    QString currentPlaybackDatasource() { return nameOfDataSourceForSection(0); }
    void setCurrentPlaybackDatasource(const QString& name) { setDatasourceByName(name, 0); }

    // --- channel layouts (blocks from malloc, freed by the caller with free(); answer the size).
    // Throw VMRException "NoLayout" for a null out pointer, "Device" for failing layout queries.
    uint32_t preferredChannelLayout(AudioChannelLayout** layout, bool recordingSide);
    uint32_t currentRecordingChannelLayout(AudioChannelLayout** layout, bool recordingSide);
    uint32_t createDefaultChannelLayout(AudioChannelLayout** layout, bool useExistingChannelLabels, bool recordingSide);

    // --- metering
    // Main thread: measure at the next input buffer (builds the record channels the first time).
    void scheduleComputationOfPowerLevels();
    // Audio I/O thread, for each input buffer list; measures only when scheduled. No locks of its
    // own, no allocation.
    void computeAveragePowerLevels(uint32_t frames, const AudioBufferList* buffers);
    // The same at a given host time (vmr_useconds ticks), for tests.
    void computeAveragePowerLevelsAt(uint32_t frames, const AudioBufferList* buffers, uint64_t nowTicks);
    void fireChannelNotifications(); // main thread
    void setChannelLevelsToZero();
    int64_t lastComputationTime() const { return lastComputationTime_; }

    // --- momento: {"rec-<index>": channel momento, "play-<index>": ...} of created channels only
    QVariantMap momentoDictionary();
    void setMomentoDictionary(const QVariantMap& momento);

    // --- property notices
    static QString nameForPropertyID(uint32_t propertyID); // "<unknown>" for other codes
    void listenForNotifications();
    void removeNotificationListener();
    int propertyListenerNotification(uint32_t element, bool isInput, uint32_t propertyID);
    void notifyDelegateOfPropertyChange(const QVariantMap& info); // main thread

private:
    AudioDevice() = default;
    bool initWithCoreAudioDevice(AudioDeviceID deviceID, const std::shared_ptr<AudioBackend>& backend);
    bool hasSettableMasterVolume(AudioSection section);

    std::unique_ptr<AudioHardwareDevice> coreAudioDevice_;
    QString deviceUID_;
    AudioDeviceID deviceID_ = 0;
    QString deviceName_;
    QList<AudioChannel::Ptr> recordChannels_; // made once, then never changed
    std::atomic<const QList<AudioChannel::Ptr>*> meteredChannels_{nullptr}; // &recordChannels_ once made
    QList<AudioChannel::Ptr> playbackChannels_;
    bool recordChannelsMade_ = false;
    bool playbackChannelsMade_ = false;
    std::atomic<AudioDeviceNotificationDelegate*> delegate_{nullptr};
    std::atomic<bool> recomputeAtNextProcCall_{false};
    bool hasPlaybackVolume_ = false;
    bool hasRecordVolume_ = false;
    std::atomic<int64_t> lastComputationTime_{0};
    std::atomic<bool> mono_{false};
    bool listenerInstalled_ = false;
    uint64_t listenerToken_ = 0;
    std::recursive_mutex mutex_;
};
