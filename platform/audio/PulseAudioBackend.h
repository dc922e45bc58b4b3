#pragma once
// The sound system on a PulseAudio (or PipeWire-pulse) server, through libpulse's threaded main
// loop, introspection and subscription.
//
// Devices: one per sound card (its first sink as output, its first real source as input, else the
// sink's monitor), one per other sink (the sink as output, its monitor as input), one per other
// real source. A device's UID is the "glimtra.device.uid" property of its card, sink or source
// when set, else the server's name of the card, sink or source. Its name is the description.
//
// Every query reads the server's state afresh (a handful of round trips on a local socket), so a
// change made by another client is seen by the next call; the server's change events are read on
// the main-loop thread and turned into notices on the notification thread. Without a server the
// device list is empty and the backend tries to connect again every few seconds.

#include "AudioBackend.h"

#include <memory>

class PulseAudioBackend : public AudioBackend {
public:
    PulseAudioBackend(); // connects; waits at most a few seconds for the server
    ~PulseAudioBackend() override;

    bool isConnected();
    // The server's names behind a device; empty when the device lacks the section or is gone.
    QString serverName(AudioDeviceID device, AudioSection section);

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

    // Install: "pactl load-module module-null-sink" with the device's sink name, two channels and
    // its UID property. Uninstall: "pactl unload-module N" for each module that owns a sink with
    // that UID. Empty when pactl is not installed.
    QList<AudioDriverCommand> systemAudioDeviceCommands(bool install) override;
    AudioDriverCommand defaultDeviceCommand(AudioDefaultDevice which, AudioDeviceID device) override;

    // Streams on the device's sink (Output) or source (Input), each on its own I/O thread. While
    // a stream is open on a device, its buffer figures, latency and clock are the device's
    // (bufferFrameSize, maxVariableBufferFrameSize, latency, currentTime); without one the server
    // has no such figures for us and those calls throw kAudioNotRunningError.
    std::unique_ptr<AudioStream> openStream(AudioDeviceID device, AudioSection section, double sampleRate,
                                            uint32_t channels, uint32_t bufferFrames, AudioStreamClient* client) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
