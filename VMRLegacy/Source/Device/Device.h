#pragma once
// The process-wide QuickTime lock, and a plain record for one video compressor or one audio
// device with the lookups that build such records.
//
// The lock serialises every call that may meet another thread's use of the same movie or
// settings component (sample appends, media edits, checkpoints, header writes, disposal, settings
// loads and copies, the codec list, the audio mux). It is recursive and timed, exists from library
// load to process end, and is never destroyed.
//
// Compressors come from the codec layer's list (built once per process, under the lock); audio
// devices from the audio layer's backend of the process. All class methods are thread-safe; a
// Device value is a plain copyable record.

#include "MacTypes.h"

#include <QList>
#include <QString>
#include <mutex>
#include <optional>

class AudioBackend;

using QTLock = std::recursive_timed_mutex;

class Device {
public:
    Device() = default;
    // name, identifier and alive set; hasCompressFlags cleared; rawType set by the creator.
    Device(const QString& name, const QString& identifier, bool alive);

    QString name() const { return name_; }
    void setName(const QString& name) { name_ = name; }
    // Compressor: the printable codec type ("'avc1'"); audio device: the device UID.
    QString identifier() const { return identifier_; }
    void setIdentifier(const QString& identifier) { identifier_ = identifier; }
    // Compressor: the codec type; audio device: the device ID.
    uint32_t rawType() const { return rawType_; }
    void setRawType(uint32_t rawType) { rawType_ = rawType; }
    bool isAlive() const { return alive_; }
    void setIsAlive(bool alive) { alive_ = alive; }
    bool hasCompressFlags() const { return hasCompressFlags_; }
    void setHasCompressFlags(bool flags) { hasCompressFlags_ = flags; }

    // "name (identifier, ID:rawType)"
    QString description() const;
    // Same raw type; null is never equal.
    bool isEqualTo(const Device* other) const { return other && other->rawType_ == rawType_; }
    bool operator==(const Device& other) const { return isEqualTo(&other); }

    // ---- The lock
    static QTLock& generalQTLock();

    // ---- Compressors
    // Every installed video codec, cached for the life of the process after the first call.
    static QList<Device> compressionFormats();
    // The first compressor whose identifier is the printable form of the code.
    static std::optional<Device> compressorForType(OSType type);
    static std::optional<Device> defaultCompressor(); // H.264
    // The type of the last compressor of that name; 'avc1' when none has it.
    static OSType codecTypeForCompressor(const QString& name);
    // The Pascal string a handle holds, as ASCII; lengths above 127 give "".
    static QString handleToString(Handle handle);

    // ---- Audio devices
    static QList<Device> devices() { return devices(true); }
    // inputOnly: alive devices with input streams, except the "Soundflower..." ones; otherwise
    // every alive device.
    static QList<Device> devices(bool inputOnly);
    // The first alive device of that name with streams in that direction.
    static std::optional<Device> findDevice(const QString& name, bool isInput);
    static std::optional<Device> findSoundflower2ch();
    static std::optional<Device> defaultAudio(bool isOutput);
    static std::optional<Device> defaultSystemOutputDevice() { return defaultAudio(true); }
    static std::optional<Device> defaultAudioChannel() { return defaultAudio(false); }
    // No device of the sound server names a maker, so this finds none.
    static std::optional<Device> findFirstAppleOutputDevice();
    static bool isUIDAvailable(const QString& uid);
    static bool isAudioDeviceIDAvailable(uint32_t deviceID);
    // One entry for a device of a backend; none for the level-monitor device or on a hardware
    // error. No backend or device (0) raises "NoDevice".
    static std::optional<Device> createDeviceFrom(AudioBackend* backend, uint32_t deviceID);

private:
    QString name_;
    QString identifier_;
    uint32_t rawType_ = 0;
    bool alive_ = false;
    bool hasCompressFlags_ = false;
};
