#pragma once
// An in-process sound system of scripted devices, for tests that need exact devices, controls and
// failures. Behaves as the interface says: device IDs per appearance, notices on its own
// notification thread after the change is visible. A test changes the devices with addDevice(),
// removeDevice() and the setters of the interface (which stand for a change made by the user in
// the system's mixer), and makes chosen calls fail with failCalls(). Thread-safe.

#include "AudioBackend.h"
#include "AudioNotifier.h"
#include "VirtualAudioStream.h"

#include <QHash>
#include <QMap>

#include <QSet>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

class VirtualAudioBackend : public AudioBackend {
public:
    struct DeviceSpec {
        QString uid;
        QString name;
        uint32_t transport = kAudioTransportVirtual;
        QList<uint32_t> outputStreams; // channels of each output stream
        QList<uint32_t> inputStreams;
        double sampleRate = 48000;
        uint32_t bufferFrameSize = 512;
        std::optional<uint32_t> maxVariableBufferFrameSize; // none: the query fails
        std::optional<uint32_t> outputSafetyOffset = 0;    // none: the query fails
        std::optional<uint32_t> inputSafetyOffset = 0;
        bool volumeControls = true;      // settable master and per-channel volumes
        bool masterMuteControl = true;   // settable master mute per section
        bool channelMuteControls = false; // settable mute on every channel too
        std::optional<QList<uint32_t>> preferredLabels; // none: no preferred layout
        QStringList outputDataSources;    // names; the first is current
        QStringList inputDataSources;
        double clockRate = 1.0; // the device's clock against the host clock (streams and currentTime)
    };

    VirtualAudioBackend();
    ~VirtualAudioBackend() override;

    // Adds a device and announces the device list; answers its new ID.
    AudioDeviceID addDevice(const DeviceSpec& spec);
    // The device dies (isAlive answers false), its listeners hear "livn", then the device list is
    // announced.
    void removeDevice(AudioDeviceID device);
    void removeAllDevices();
    // Announces the device list without a change.
    void announceDeviceList();
    // From now on the named call on the device (0: the system calls) throws status; status 0
    // ends the failure. Names are the method names of AudioBackend ("name", "setDefaultDevice", ...).
    void failCalls(AudioDeviceID device, const QString& call, AudioStatus status);
    // From now on the named call (any device, or the system calls) hangs, as on a sound server
    // that stopped answering, until the block is lifted; while one hangs, every other call waits
    // behind it. Lifting it releases the waiting calls.
    void blockCalls(const QString& call, bool blocked);
    // Streams: record streams deliver the device's input tone (set here; silence until then),
    // playback streams keep what they played (the first `capacityFrames` frames, interleaved).
    void setInputTone(AudioDeviceID device, double frequency, float amplitude);
    // The device's record streams deliver nothing for the given seconds from their next block,
    // then catch up with every block that came due meanwhile (as a thread held up on a busy
    // machine does): their sample times go on without a gap.
    void holdUpInput(AudioDeviceID device, double seconds);
    std::vector<float> playedSamples(AudioDeviceID device) const;
    // Streams opened from now on follow the clock instead of the host clock (null: the host clock
    // again); streams already open keep theirs.
    void setVirtualClock(std::shared_ptr<VirtualAudioClock> clock);
    std::unique_ptr<AudioStream> openStream(AudioDeviceID device, AudioSection section, double sampleRate,
                                            uint32_t channels, uint32_t bufferFrames, AudioStreamClient* client) override;
    static constexpr size_t kPlayedCapacityFrames = 48000 * 20;

    // Calls hanging in a block now; waits up to timeoutMs for at least n of them.
    bool waitForBlockedCalls(int n, int timeoutMs);
    void setSystemAudioDeviceCommands(bool install, const QList<AudioDriverCommand>& commands);
    int deviceListenerCount(AudioDeviceID device) const;

    QList<AudioDeviceID> deviceList() override;
    AudioDeviceID deviceForUID(const QString& uid) override;
    AudioDeviceID defaultDevice(AudioDefaultDevice which) override;
    void setDefaultDevice(AudioDefaultDevice which, AudioDeviceID device) override;

    bool isAlive(AudioDeviceID device) override;
    QString name(AudioDeviceID device) override;
    QString uid(AudioDeviceID device) override;
    uint32_t transportType(AudioDeviceID device) override;
    QList<uint32_t> streamChannels(AudioDeviceID device, AudioSection section) override;
    double nominalSampleRate(AudioDeviceID device) override;
    uint32_t bufferFrameSize(AudioDeviceID device) override;
    uint32_t maxVariableBufferFrameSize(AudioDeviceID device) override;
    uint32_t safetyOffset(AudioDeviceID device, AudioSection section) override;
    uint32_t latency(AudioDeviceID device, AudioSection section) override;
    AudioTimeStamp currentTime(AudioDeviceID device) override;
    QList<uint32_t> preferredChannelLabels(AudioDeviceID device, AudioSection section) override;

    bool hasVolumeControl(AudioDeviceID device, AudioSection section, uint32_t element) override;
    bool isVolumeSettable(AudioDeviceID device, AudioSection section, uint32_t element) override;
    float volume(AudioDeviceID device, AudioSection section, uint32_t element) override;
    void setVolume(AudioDeviceID device, AudioSection section, uint32_t element, float scalar) override;
    bool hasMuteControl(AudioDeviceID device, AudioSection section, uint32_t element) override;
    bool isMuteSettable(AudioDeviceID device, AudioSection section, uint32_t element) override;
    bool mute(AudioDeviceID device, AudioSection section, uint32_t element) override;
    void setMute(AudioDeviceID device, AudioSection section, uint32_t element, bool muted) override;

    bool hasDataSourceControl(AudioDeviceID device, AudioSection section) override;
    bool isDataSourceSettable(AudioDeviceID device, AudioSection section) override;
    QList<uint32_t> dataSources(AudioDeviceID device, AudioSection section) override;
    uint32_t currentDataSource(AudioDeviceID device, AudioSection section) override;
    void setCurrentDataSource(AudioDeviceID device, AudioSection section, uint32_t source) override;
    QString dataSourceName(AudioDeviceID device, AudioSection section, uint32_t source) override;

    ListenerToken addSystemListener(SystemListener listener) override;
    ListenerToken addDeviceListener(AudioDeviceID device, DeviceListener listener) override;
    void removeListener(ListenerToken token) override;
    void flushNotifications() override;

    QList<AudioDriverCommand> systemAudioDeviceCommands(bool install) override;

private:
    struct Section {
        uint32_t channels = 0;
        std::vector<float> volumes; // master, then each channel
        std::vector<bool> mutes;
        uint32_t currentSource = 0;
    };
    struct Device {
        DeviceSpec spec;
        bool alive = true;
        Section sections[2];
        QHash<QString, AudioStatus> failures;
        uint64_t bornAt = 0;
        std::shared_ptr<VirtualAudioStream::Tone> tone = std::make_shared<VirtualAudioStream::Tone>();
        std::shared_ptr<VirtualAudioStream::Played> played;
    };
    Device& live(AudioDeviceID id, const char* call); // throws; hangs while the call is blocked
    void hangIfBlocked(const char* call);
    Section& section(Device& d, AudioSection s) { return d.sections[s == AudioSection::Input ? 1 : 0]; }
    void checkSystem(const char* call);

    mutable std::mutex mutex_;
    std::map<AudioDeviceID, Device> devices_;
    AudioDeviceID nextID_ = 100;
    AudioDeviceID defaults_[3] = {0, 0, 0};
    QHash<QString, AudioStatus> systemFailures_;
    QList<AudioDriverCommand> installCommands_;
    QList<AudioDriverCommand> uninstallCommands_;
    QHash<AudioDeviceID, int> listenerCounts_;
    QHash<ListenerToken, AudioDeviceID> listenerDevices_;
    AudioNotifier notifier_;
    std::shared_ptr<VirtualAudioClock> clock_;

    // The hang gate has its own lock: lifting a block must not wait for the calls it releases.
    std::mutex gateMutex_;
    std::condition_variable gate_;
    QSet<QString> blockedCalls_;
    int hanging_ = 0;
};
