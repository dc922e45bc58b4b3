/*
 * Binds a device ID to its backend and forwards the device calls with that ID filled in. create()
 * is the way in: it probes the backend and hands out an object only for an ID the backend
 * recognises. Nothing is cached, so two calls in a row can differ when the device changes or goes
 * in between. Both fields stay as constructed, so the object needs no lock of its own.
 */
#pragma once
// One device of an audio backend as an object: the backend and the device ID, with the device
// calls of AudioBackend. Every call throws AudioHardwareError on failure, as the backend does.
// Thread-safe (the backend is); the object keeps its backend alive.

#include "AudioBackend.h"

#include <memory>

class AudioHardwareDevice {
public:
    // nullptr when the backend has never known a device of that ID.
    static std::unique_ptr<AudioHardwareDevice> create(AudioDeviceID device,
                                                       std::shared_ptr<AudioBackend> backend = AudioBackend::shared())
    {
        if (!backend || device == kAudioDeviceUnknown)
            return nullptr;
        try {
            // The result is ignored on purpose: false means a device that has gone, which still
            // gets an object, while an ID that was never issued throws and ends in nullptr.
            backend->isAlive(device);
        } catch (const AudioHardwareError&) {
            return nullptr;
        }
        // Plain new, because std::make_unique cannot reach the private constructor.
        return std::unique_ptr<AudioHardwareDevice>(new AudioHardwareDevice(device, std::move(backend)));
    }

    AudioDeviceID deviceID() const { return id_; }
    // The reference is good while this object, or another owner, holds the backend; copy
    // sharedBackend() to keep it longer.
    AudioBackend& backend() const { return *backend_; }
    const std::shared_ptr<AudioBackend>& sharedBackend() const { return backend_; }

    // The one device call that still answers after the device has gone. A true result is no
    // promise for the next call, which may throw if the device goes in between.
    bool isAlive() { return backend_->isAlive(id_); }
    QString name() { return backend_->name(id_); }
    QString uid() { return backend_->uid(id_); }
    uint32_t transportType() { return backend_->transportType(id_); }
    QList<uint32_t> streamChannels(AudioSection s) { return backend_->streamChannels(id_, s); }
    double nominalSampleRate() { return backend_->nominalSampleRate(id_); }
    uint32_t bufferFrameSize() { return backend_->bufferFrameSize(id_); }
    uint32_t maxVariableBufferFrameSize() { return backend_->maxVariableBufferFrameSize(id_); }
    uint32_t safetyOffset(AudioSection s) { return backend_->safetyOffset(id_, s); }
    uint32_t latency(AudioSection s) { return backend_->latency(id_, s); }
    AudioTimeStamp currentTime() { return backend_->currentTime(id_); }
    QList<uint32_t> preferredChannelLabels(AudioSection s) { return backend_->preferredChannelLabels(id_, s); }

    bool hasVolumeControl(AudioSection s, uint32_t element) { return backend_->hasVolumeControl(id_, s, element); }
    bool isVolumeSettable(AudioSection s, uint32_t element) { return backend_->isVolumeSettable(id_, s, element); }
    float volume(AudioSection s, uint32_t element) { return backend_->volume(id_, s, element); }
    void setVolume(AudioSection s, uint32_t element, float v) { backend_->setVolume(id_, s, element, v); }
    bool hasMuteControl(AudioSection s, uint32_t element) { return backend_->hasMuteControl(id_, s, element); }
    bool isMuteSettable(AudioSection s, uint32_t element) { return backend_->isMuteSettable(id_, s, element); }
    bool mute(AudioSection s, uint32_t element) { return backend_->mute(id_, s, element); }
    void setMute(AudioSection s, uint32_t element, bool m) { backend_->setMute(id_, s, element, m); }

    bool hasDataSourceControl(AudioSection s) { return backend_->hasDataSourceControl(id_, s); }
    bool isDataSourceSettable(AudioSection s) { return backend_->isDataSourceSettable(id_, s); }
    QList<uint32_t> dataSources(AudioSection s) { return backend_->dataSources(id_, s); }
    uint32_t currentDataSource(AudioSection s) { return backend_->currentDataSource(id_, s); }
    void setCurrentDataSource(AudioSection s, uint32_t source) { backend_->setCurrentDataSource(id_, s, source); }
    QString dataSourceName(AudioSection s, uint32_t source) { return backend_->dataSourceName(id_, s, source); }

    // The caller keeps the token and must remove the listener itself: destroying this object does
    // not, so the callback must not rely on this object's lifetime.
    AudioBackend::ListenerToken addListener(AudioBackend::DeviceListener l) { return backend_->addDeviceListener(id_, std::move(l)); }
    // Passes the token straight to the backend without checking that it belongs to this device.
    void removeListener(AudioBackend::ListenerToken t) { backend_->removeListener(t); }

private:
    AudioHardwareDevice(AudioDeviceID id, std::shared_ptr<AudioBackend> backend) : id_(id), backend_(std::move(backend)) {}
    AudioDeviceID id_;
    std::shared_ptr<AudioBackend> backend_;
};
