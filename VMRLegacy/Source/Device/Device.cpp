/*
 * Builds Device values from two sources: video codecs from the codec registry and audio devices
 * from the audio backend. The codec list is made once under the general lock, published through an
 * atomic pointer and kept for the life of the process, while audio queries go to the backend on
 * every call. Lookups filter these lists or the backend's IDs, and the audio ones build their
 * results through createDeviceFrom. Backend errors are logged and become an empty or partial
 * result, but a missing backend or an unknown ID given to createDeviceFrom throws.
 */
#include "Device.h"

#include "AudioBackend.h"
#include "CodecRegistry.h"
#include "Log.h"
#include "MovieTypes.h"
#include "NSString+MacTypes.h"
#include "VMRException.h"

#include <atomic>
#include <cstring>

namespace {

// The list is published once, complete; readers that find it skip the lock.
std::atomic<const QList<Device>*> gCompressors{nullptr};

const QString kLevelMonitorName = QStringLiteral("GlimtraLevelMonitor");

bool hasStreams(AudioBackend& b, AudioDeviceID d, bool input)
{
    return !b.streamChannels(d, audioSection(input)).isEmpty();
}

} // namespace

Device::Device(const QString& name, const QString& identifier, bool alive)
    : name_(name), identifier_(identifier), alive_(alive)
{
}

QString Device::description() const
{
    // The raw type prints in decimal: name Mic, identifier abc and raw type 42 read as "Mic (abc,
    // ID:42)".
    return stringWithFormat("%@ (%@, ID:%@)", name_, identifier_, QString::number(rawType_));
}

QTLock& Device::generalQTLock()
{
    // Never destroyed: threads that outlive static destruction may still unlock it.
    static QTLock* const lock = new QTLock;
    return *lock;
}

namespace {
// Made when the library is loaded, before any caller can race to make it.
[[maybe_unused]] const bool gLockMadeAtLoad = (Device::generalQTLock(), true);
} // namespace

// ---- Compressors

QList<Device> Device::compressionFormats()
{
    if (const QList<Device>* list = gCompressors.load(std::memory_order_acquire))
        return *list;
    std::lock_guard lock(generalQTLock());
    // Checked again because another thread may have published the list while this one waited for
    // the lock.
    if (const QList<Device>* list = gCompressors.load(std::memory_order_acquire))
        return *list;
    auto* list = new QList<Device>;
    try {
        for (const CodecInfo& info : CodecRegistry::videoCodecs()) {
            Device d(info.name, NSStringMacTypes::printableOSType(info.type), true);
            d.setRawType(info.type);
            // Codecs that cannot compress are listed too; this flag tells them apart.
            d.setHasCompressFlags(info.canCompress);
            list->append(d);
        }
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Legacy, "Error getting compressor list, %@", e.description());
        // Drops entries added before the error, so callers see a full list or an empty one. The
        // empty list is published as well, and later calls return it without asking the registry
        // again.
        list->clear();
    } catch (const std::exception&) {
        VMR_LOG_ERROR(Legacy, "Error getting compressor list.  A general C++ exeption was thrown");
        list->clear();
    }
    // The release pairs with the acquire loads above, so a reader that sees the pointer sees the
    // finished list. The list must not be changed or freed from here on, as readers copy it
    // without the lock.
    gCompressors.store(list, std::memory_order_release);
    return *list;
}

std::optional<Device> Device::compressorForType(OSType type)
{
    const QList<Device> list = compressionFormats();
    if (list.isEmpty()) {
        VMR_LOG_ERROR(Legacy, "No video compressors. That's kinda bad");
        return std::nullopt;
    }
    // Matching is on the printable form of the type, the same form compressionFormats stores as
    // the identifier.
    const QString wanted = NSStringMacTypes::printableOSType(type);
    for (const Device& d : list)
        if (d.identifier() == wanted)
            return d;
    VMR_LOG_AREA_WARN(Legacy, kLoggingDebug, "Didn't find codec of type %@", wanted);
    return std::nullopt;
}

std::optional<Device> Device::defaultCompressor()
{
    return compressorForType(fourCC("avc1"));
}

OSType Device::codecTypeForCompressor(const QString& name)
{
    // The answer for a name that is not in the list. The loop has no early exit, so among entries
    // with the same name the last one counts.
    OSType type = fourCC("avc1");
    for (const Device& d : compressionFormats())
        if (d.name() == name)
            type = d.rawType();
    return type;
}

QString Device::handleToString(Handle handle)
{
    if (!handle || !*handle)
        return QString();
    // The first byte is the length and the text follows: bytes 3, a, b, c give "abc". Read as
    // signed, the length is at most 127, which fits the buffer; zero and negative values give an
    // empty string.
    const auto length = static_cast<signed char>((*handle)[0]);
    if (length <= 0)
        return QString();
    char buffer[2000] = {};
    std::memcpy(buffer, *handle + 1, size_t(length));
    return QString::fromLatin1(buffer, length);
}

// ---- Audio devices

std::optional<Device> Device::createDeviceFrom(AudioBackend* backend, uint32_t deviceID)
{
    // Thrown outside the try block, so it reaches the caller, unlike backend errors, which become
    // nullopt.
    if (!backend || deviceID == kAudioDeviceUnknown)
        throw VMRException(QStringLiteral("NoDevice"), QStringLiteral("Cannot create device, no device was provided"));
    try {
        const QString name = backend->name(deviceID);
        // This device is kept out of every result built here, so listing it, finding it by name or
        // asking for it as the default yields nothing.
        if (name == kLevelMonitorName)
            return std::nullopt;
        Device d(name, backend->uid(deviceID), backend->isAlive(deviceID));
        d.setRawType(deviceID);
        // A device that is not alive is still returned, with only a log entry; callers that want
        // live ones check first, as devices and findDevice do.
        if (!d.isAlive())
            VMR_LOG_ERROR(Legacy, "Warning - instantiating a Device instance for audio that is not alive, %@", d);
        return d;
    } catch (const AudioHardwareError& e) {
        VMR_LOG_ERROR(Legacy, "Error creating device, error %d", e.status());
        return std::nullopt;
    }
}

QList<Device> Device::devices(bool inputOnly)
{
    QList<Device> list;
    try {
        const auto backend = AudioBackend::shared();
        for (AudioDeviceID id : backend->deviceList()) {
            if (!backend->isAlive(id))
                continue;
            // Without inputOnly, every live device qualifies, whichever direction its streams run.
            if (inputOnly &&
                (!hasStreams(*backend, id, true) || backend->name(id).startsWith(QLatin1String("Soundflower"))))
                continue;
            if (std::optional<Device> d = createDeviceFrom(backend.get(), id))
                list.append(*d);
        }
    } catch (const AudioHardwareError& e) {
        // An error here ends the enumeration, and the devices gathered so far are still returned.
        VMR_LOG_ERROR(Legacy, "Error enumerating all devices, error %d", e.status());
    }
    return list;
}

std::optional<Device> Device::findDevice(const QString& name, bool isInput)
{
    try {
        const auto backend = AudioBackend::shared();
        for (AudioDeviceID id : backend->deviceList()) {
            // Checking the streams separates devices that share a name: with a microphone and a
            // speaker both called USB, isInput picks the microphone. The first match ends the
            // search, even if createDeviceFrom then returns nothing.
            if (!backend->isAlive(id) || backend->name(id) != name || !hasStreams(*backend, id, isInput))
                continue;
            return createDeviceFrom(backend.get(), id);
        }
    } catch (const AudioHardwareError& e) {
        VMR_LOG_ERROR(Legacy, "Error finding device %@ (isInput:%d), error %d", name, isInput, e.status());
    }
    return std::nullopt;
}

std::optional<Device> Device::findSoundflower2ch()
{
    return findDevice(QStringLiteral("Soundflower (2ch)"), false);
}

std::optional<Device> Device::defaultAudio(bool isOutput)
{
    try {
        const auto backend = AudioBackend::shared();
        const AudioDeviceID id = backend->defaultDevice(isOutput ? AudioDefaultDevice::Output : AudioDefaultDevice::Input);
        // Tested here because createDeviceFrom throws a VMRException for an unknown ID, which the
        // handler below does not catch.
        if (id == kAudioDeviceUnknown) {
            VMR_LOG_WARN(Legacy, "Warning - request for default device (isOutput:%d) failed, no default device exists",
                         isOutput);
            return std::nullopt;
        }
        return createDeviceFrom(backend.get(), id);
    } catch (const AudioHardwareError& e) {
        VMR_LOG_ERROR(Legacy, "Error getting default audio (output:%d), error %d", isOutput, e.status());
        return std::nullopt;
    }
}

std::optional<Device> Device::findFirstAppleOutputDevice()
{
    return std::nullopt;
}

bool Device::isUIDAvailable(const QString& uid)
{
    // Builds the whole device list on each call, so the answer reflects the devices alive at that
    // moment, and a known but dead device counts as unavailable.
    for (const Device& d : devices(false))
        if (d.identifier() == uid)
            return true;
    return false;
}

bool Device::isAudioDeviceIDAvailable(uint32_t deviceID)
{
    // For audio devices the raw type is the backend's device ID, set in createDeviceFrom, so it
    // can be compared directly.
    for (const Device& d : devices(false))
        if (d.rawType() == deviceID)
            return true;
    return false;
}
