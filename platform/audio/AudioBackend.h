#pragma once
// The sound system as the rest of the program sees it: devices with an output and an input
// section, their figures and controls, the default devices, and notices when any of them change.
// Two implementations: PulseAudioBackend (the real sound server) and VirtualAudioBackend (scripted
// devices for tests).
//
// Threads: every call is thread-safe and synchronous; failures throw AudioHardwareError with a
// status code. Notices are delivered on the backend's own notification thread (named
// "Audio notifications"), one at a time, in the order the changes were seen; a listener may call
// back into the backend from there.
//
// Devices: an ID names one appearance of a device for the life of the process; when the device
// goes, its ID answers isAlive() == false and every other call throws kAudioBadDeviceError, and a
// device that comes back gets a new ID. IDs never issued throw kAudioBadDeviceError everywhere.
//
// Elements: 0 is the master control of a section, element i (1..n) is channel i.

#include "AudioStream.h"
#include "AudioTypes.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// A program and its arguments, for the caller to run as its own child process.
struct AudioDriverCommand {
    QString program;
    QStringList arguments;
    bool operator==(const AudioDriverCommand&) const = default;
};

class AudioBackend {
public:
    // code is one of kAudioPropertyDevices and the three default-device codes.
    using SystemListener = std::function<void(AudioPropertyCode code)>;
    // One changed property of one device; element is the channel (0 master).
    using DeviceListener = std::function<void(AudioDeviceID device, uint32_t element, bool isInput, AudioPropertyCode code)>;
    using ListenerToken = uint64_t; // 0 is never a token

    virtual ~AudioBackend() = default;

    // The process's backend: the one given to setShared(), else a PulseAudioBackend made on first
    // use. Never null.
    static std::shared_ptr<AudioBackend> shared();
    // Replaces the process's backend (tests); nullptr goes back to the default on next use.
    static void setShared(std::shared_ptr<AudioBackend> backend);

    // --- the system
    // Every device that exists now, in a stable order (cards first, then lone sinks and sources, each
    // by the server's order). Empty when the sound server cannot be reached.
    virtual QList<AudioDeviceID> deviceList() = 0;
    // The device whose UID is uid, else 0.
    virtual AudioDeviceID deviceForUID(const QString& uid) = 0;
    // 0 when there is none.
    virtual AudioDeviceID defaultDevice(AudioDefaultDevice which) = 0;
    // Throws kAudioIllegalOperationError when the device lacks the section the default needs.
    virtual void setDefaultDevice(AudioDefaultDevice which, AudioDeviceID device) = 0;

    // --- one device
    virtual bool isAlive(AudioDeviceID device) = 0;
    virtual QString name(AudioDeviceID device) = 0;
    virtual QString uid(AudioDeviceID device) = 0;
    virtual uint32_t transportType(AudioDeviceID device) = 0;
    // Channels of each stream of the section; empty when the device has no such section.
    virtual QList<uint32_t> streamChannels(AudioDeviceID device, AudioSection section) = 0;
    virtual double nominalSampleRate(AudioDeviceID device) = 0;
    virtual uint32_t bufferFrameSize(AudioDeviceID device) = 0;
    virtual uint32_t maxVariableBufferFrameSize(AudioDeviceID device) = 0;
    virtual uint32_t safetyOffset(AudioDeviceID device, AudioSection section) = 0;
    virtual uint32_t latency(AudioDeviceID device, AudioSection section) = 0; // frames
    virtual AudioTimeStamp currentTime(AudioDeviceID device) = 0;
    // Channel labels of the section's preferred layout, in channel order; throws
    // kAudioUnknownPropertyError when the device has none.
    virtual QList<uint32_t> preferredChannelLabels(AudioDeviceID device, AudioSection section) = 0;

    // Volume scalars 0..1 (1 = the sound server's normal volume; louder settings read as 1).
    virtual bool hasVolumeControl(AudioDeviceID device, AudioSection section, uint32_t element) = 0;
    virtual bool isVolumeSettable(AudioDeviceID device, AudioSection section, uint32_t element) = 0;
    virtual float volume(AudioDeviceID device, AudioSection section, uint32_t element) = 0;
    virtual void setVolume(AudioDeviceID device, AudioSection section, uint32_t element, float scalar) = 0;
    virtual bool hasMuteControl(AudioDeviceID device, AudioSection section, uint32_t element) = 0;
    virtual bool isMuteSettable(AudioDeviceID device, AudioSection section, uint32_t element) = 0;
    virtual bool mute(AudioDeviceID device, AudioSection section, uint32_t element) = 0;
    virtual void setMute(AudioDeviceID device, AudioSection section, uint32_t element, bool muted) = 0;

    // Data sources (the server's ports) of a section, by IDs above 0; current 0 = none.
    virtual bool hasDataSourceControl(AudioDeviceID device, AudioSection section) = 0;
    virtual bool isDataSourceSettable(AudioDeviceID device, AudioSection section) = 0;
    virtual QList<uint32_t> dataSources(AudioDeviceID device, AudioSection section) = 0;
    virtual uint32_t currentDataSource(AudioDeviceID device, AudioSection section) = 0;
    virtual void setCurrentDataSource(AudioDeviceID device, AudioSection section, uint32_t source) = 0;
    virtual QString dataSourceName(AudioDeviceID device, AudioSection section, uint32_t source) = 0;

    // --- streams
    // A stopped record (Input) or playback (Output) stream of `channels` interleaved float
    // channels at `sampleRate` on the device, asking for blocks of about `bufferFrames`. The
    // client must outlive the stream. Throws kAudioUnsupportedOperationError where the backend has
    // no streams, kAudioIllegalOperationError for a missing section.
    virtual std::unique_ptr<AudioStream> openStream(AudioDeviceID device, AudioSection section, double sampleRate,
                                                    uint32_t channels, uint32_t bufferFrames, AudioStreamClient* client);

    // --- notices
    virtual ListenerToken addSystemListener(SystemListener listener) = 0;
    // Throws kAudioBadDeviceError for a device that is gone or unknown.
    virtual ListenerToken addDeviceListener(AudioDeviceID device, DeviceListener listener) = 0;
    // After this returns the listener is not called again; a call running on the notification
    // thread is waited for, unless removeListener is called on that thread. Unknown tokens are
    // ignored.
    virtual void removeListener(ListenerToken token) = 0;
    // Returns once every notice queued before the call has been delivered (tests).
    virtual void flushNotifications() = 0;

    // --- the virtual device for the computer's own sound (UID kSystemAudioDeviceUID)
    // The commands that add it (install) or remove every instance of it (uninstall), run one after
    // the other; empty when nothing needs doing or the tools are missing (see SystemAudioDriver).
    virtual QList<AudioDriverCommand> systemAudioDeviceCommands(bool install) = 0;
    // A command that makes the device the default (run by another process: at a crash, for one);
    // an empty program where there is none (the device lacks the section, the tools are missing).
    virtual AudioDriverCommand defaultDeviceCommand(AudioDefaultDevice, AudioDeviceID) { return {}; }
};
