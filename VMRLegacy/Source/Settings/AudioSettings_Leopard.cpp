/*
 * Wraps an audio compression component as a settings object, hands out its format, cookie and
 * layouts, and describes formats and channels in words. The instance methods query the component
 * that the constructor opened. Format descriptions also need the format names, which are kept in a
 * process-wide cache under its own mutex. When the general QuickTime lock cannot be had quickly,
 * availableFormatNames gives no names and schedules a recache, which refills the cache and posts a
 * notification, so callers must cope with an empty result.
 */
#include "AudioSettings_Leopard.h"

#include "AudioFormatServices.h"
#include "CodecRegistry.h"
#include "Device.h"
#include "Log.h"
#include "NSString+MacTypes.h"
#include "NotificationCenter.h"
#include "VMRException.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstring>
#include <mutex>

namespace {

QString localized(const char* text)
{
    return QCoreApplication::translate("Localizable", text);
}

// Texts of this library with a default for an untranslated key.
QString libraryString(const char* key, const char* defaultValue)
{
    // translate returns the key itself when there is no translation, and that is the sign to take
    // the default: an untranslated "channelsKey" becomes "%ld channels".
    const QString text = QCoreApplication::translate("VMRLegacy", key);
    return text == QLatin1String(key) ? QString::fromUtf8(defaultValue) : text;
}

std::recursive_mutex& cacheMutex()
{
    // Recursive because recacheAvailableFormatNames holds it while calling availableFormatNames,
    // which locks it again.
    static std::recursive_mutex m;
    return m;
}
std::optional<QVariantMap>& cache()
{
    // No value means that the names are still to be read; a map, even with just "NONE" in it, is
    // served as it is.
    static std::optional<QVariantMap> c;
    return c;
}

void scheduleRecache()
{
    // The timer needs a thread with an event loop. A thread without a dispatcher hands the work to
    // the application object's thread; with no application object either, nothing is scheduled.
    QObject* context = nullptr;
    if (QThread::currentThread()->eventDispatcher())
        context = QAbstractEventDispatcher::instance();
    else
        context = QCoreApplication::instance();
    if (context)
        QTimer::singleShot(250, context, [] { AudioSettings_Leopard::recacheAvailableFormatNames(); });
}

} // namespace

AudioSettings_Leopard::AudioSettings_Leopard()
{
    // During construction a virtual call runs this class's version, not that of a derived class.
    openAndConfigureComponent();
}

void AudioSettings_Leopard::openAndConfigureComponent()
{
    // An open component keeps its settings; ci_ is set only after a successful opening, so an
    // exception leaves it empty.
    if (ci_)
        return;
    std::unique_ptr<AudioCompressionComponent> component;
    const OSStatus err = StandardCompression::openDefault(kStandardCompressionSubTypeAudio, &component);
    if (err != 0)
        throw VMRException(QStringLiteral("CantOpenAudioComponent"),
                           stringWithFormat("Error getting sound configuration component, %d", err));
    ci_ = std::move(component);
    audioComponent()->setCustomName(localized("Output Format"));
}

int AudioSettings_Leopard::showComponent(StandardCompression& editable)
{
    return static_cast<AudioCompressionComponent&>(editable).requestImageSettings();
}

std::unique_ptr<AbstractSettings> AudioSettings_Leopard::newSettingsObject() const
{
    return std::make_unique<AudioSettings_Leopard>();
}

std::unique_ptr<AudioSettings_Leopard> AudioSettings_Leopard::copy() const
{
    // release() passes ownership to the new pointer. The cast is unchecked and relies on the copy
    // being of this class.
    return std::unique_ptr<AudioSettings_Leopard>(static_cast<AudioSettings_Leopard*>(copyWithZone().release()));
}

bool AudioSettings_Leopard::populateAudioStreamBasicDescription(AudioStreamBasicDescription* asbd) const
{
    if (!asbd)
        return false;
    const OSStatus err = audioComponent()->getOutputStreamDescription(asbd);
    if (err != 0) {
        VMR_LOG_ERROR(Legacy, "Unable to get the description of the audio, err %d", err);
        return false;
    }
    return true;
}

uint32_t AudioSettings_Leopard::magicCookie(QByteArray* cookie) const
{
    QByteArray bytes;
    if (audioComponent()->getMagicCookie(&bytes) != 0)
        throw VMRException(QStringLiteral("Audio"), QStringLiteral("Cannot get the magic cookie from the audio component"));
    // An empty cookie is not an error: the answer is 0 and the caller's array is left alone. A
    // null cookie asks for the size only.
    if (bytes.isEmpty())
        return 0;
    if (cookie)
        *cookie = bytes;
    return uint32_t(bytes.size());
}

QByteArray AudioSettings_Leopard::channelLayout(uint32_t* size) const
{
    QByteArray layout;
    const OSStatus err = audioComponent()->getChannelLayout(&layout);
    if (err != 0)
        throw VMRException(QStringLiteral("AudioSettings"), stringWithFormat("Cannot get output layout, %d", err));
    if (size)
        *size = uint32_t(layout.size());
    return layout;
}

// Labels each channel of the current format as mono, whatever layout the component has. The tag
// stays 0, so readers go by the descriptions.
QByteArray AudioSettings_Leopard::monoChannelLayout(uint32_t* size) const
{
    AudioStreamBasicDescription asbd;
    if (!populateAudioStreamBasicDescription(&asbd))
        throw VMRException(QStringLiteral("Audio"),
                           QStringLiteral("Unable to populate the ASBD so can't derive the expected number of channels"));
    const uint32_t channels = asbd.mChannelsPerFrame;
    // For 2 channels this makes 72 bytes: the descriptions fill bytes 12 to 51 and the rest stays
    // zero. The reported size is that of the whole block.
    QByteArray block(qsizetype(32 + 20 * channels), '\0');
    auto* layout = reinterpret_cast<AudioChannelLayout*>(block.data());
    layout->mNumberChannelDescriptions = channels;
    for (uint32_t i = 0; i < channels; ++i) {
        AudioChannelDescription d{};
        d.mChannelLabel = kAudioChannelLabelMono;
        std::memcpy(block.data() + 12 + 20 * i, &d, sizeof d);
    }
    if (size)
        *size = uint32_t(block.size());
    return block;
}

uint32_t AudioSettings_Leopard::defaultChannelMap(QList<int32_t>* map) const
{
    AudioStreamBasicDescription asbd;
    populateAudioStreamBasicDescription(&asbd);
    // The map sends each channel to itself, [0, 1] for stereo. The return value is its size in
    // bytes at 4 per entry, 8 for stereo, and does not depend on whether a map was passed.
    if (map) {
        map->clear();
        for (uint32_t i = 0; i < asbd.mChannelsPerFrame; ++i)
            map->append(int32_t(i));
    }
    return 4 * asbd.mChannelsPerFrame;
}

QList<ChannelLabel::Ptr> AudioSettings_Leopard::applicableChannelLayoutTags() const
{
    QList<uint32_t> tags;
    QStringList names;
    const OSStatus err = audioComponent()->getAvailableLayoutTags(&tags, &names);
    if (err != 0)
        throw VMRException(QStringLiteral("SoundComponent"),
                           stringWithFormat("Unable to get a list of channel layout tags, %d", err));
    QList<ChannelLabel::Ptr> labels;
    for (int i = 0; i < tags.size(); ++i)
        labels.append(ChannelLabel::initWithNameAndTag(names.value(i), tags[i]));
    return labels;
}

// An empty string stands both for a layout that cannot be read and for one without a name; unlike
// channelLayout, this does not throw.
QString AudioSettings_Leopard::channelLayoutName() const
{
    QByteArray layout;
    if (audioComponent()->getChannelLayout(&layout) != 0)
        return QString();
    QString name;
    if (AudioFormatServices::channelLayoutName(layout, &name) != 0)
        return QString();
    return name;
}

QList<ChannelLabel::Ptr> AudioSettings_Leopard::availableChannelLabels() const
{
    const QByteArray layout = channelLayout();
    return availableChannelLabelsFor(&layout);
}

// Turns a layout into one label per nameable channel and makes sure that mono is among them.
// Problems are logged, not reported, so the result has at least one entry even for a null or
// broken layout.
QList<ChannelLabel::Ptr> AudioSettings_Leopard::availableChannelLabelsFor(const QByteArray* layout)
{
    QList<ChannelLabel::Ptr> labels;
    if (!layout || layout->isEmpty()) {
        VMR_LOG_ERROR(Legacy, " *** Layout nil! No channel queried (just mono for you boy!)");
    } else {
        uint32_t tag = 0, bitmap = 0;
        QList<AudioChannelDescription> descriptions;
        QByteArray expanded;
        int32_t err = AudioFormatServices::parse(*layout, &tag, &bitmap, &descriptions) ? 0 : AudioFormatErr::badPropertySizeError;
        // Bitmaps and tags are first expanded to explicit descriptions. A layout that already has
        // them leaves expanded empty and keeps what parse delivered.
        if (err == 0 && tag == AudioLayoutTag::UseChannelBitmap)
            err = AudioFormatServices::channelLayoutForBitmap(bitmap, &expanded);
        else if (err == 0 && tag != AudioLayoutTag::UseChannelDescriptions)
            err = AudioFormatServices::channelLayoutForTag(tag, &expanded);
        if (err != 0) {
            VMR_LOG_ERROR(Legacy, "Can't get size of channel layout tag %ld, err %ld", long(tag), long(err));
            VMR_LOG_ERROR(Legacy, "*** No labels will be queried");
        } else {
            if (!expanded.isEmpty())
                AudioFormatServices::parse(expanded, nullptr, nullptr, &descriptions);
            for (int i = 0; i < descriptions.size(); ++i) {
                QString name;
                const int32_t nameErr = AudioFormatServices::channelName(descriptions[i], &name);
                // A channel without a name is logged and left out, so the list can be shorter than
                // the channel count and its positions need not be channel numbers.
                if (nameErr == 0)
                    labels.append(ChannelLabel::initWithNameAndTag(name, descriptions[i].mChannelLabel));
                else
                    VMR_LOG_ERROR(Legacy, "Got err %ld while getting label for channel description %d", long(nameErr), i);
            }
        }
    }
    const ChannelLabel::Ptr mono = ChannelLabel::mono();
    const bool hasMono = std::any_of(labels.begin(), labels.end(), [&](const ChannelLabel::Ptr& l) { return mono->isEqual(l.get()); });
    // Added at the end unless an equal label is present; a stereo layout gives Left, Right and
    // then mono.
    if (!hasMono)
        labels.append(mono);
    return labels;
}

std::optional<QVariantMap> AudioSettings_Leopard::audioDescriptionDictionary() const
{
    AudioStreamBasicDescription asbd;
    if (!populateAudioStreamBasicDescription(&asbd))
        return std::nullopt;
    return audioDescriptionDictFromASBD(&asbd);
}

QString AudioSettings_Leopard::rateInKilohertz(double sampleRate)
{
    // Six significant digits without trailing zeros: 44100 gives "44.1", 48000 gives "48" and
    // 11025 gives "11.025".
    return QString::number(sampleRate / 1000.0, 'g', 6);
}

std::optional<QVariantMap> AudioSettings_Leopard::audioDescriptionDictFromASBD(const AudioStreamBasicDescription* asbd)
{
    if (!asbd)
        return std::nullopt;
    const std::optional<QVariantMap> names = availableFormatNames();
    // Happens when the names could not be read in time. There is then no description at all, and
    // callers can ask again after the recache notification.
    if (!names)
        return std::nullopt;
    QVariantMap dict;
    // Must be built by the same function as the keys in availableFormatNames, or the lookup would
    // miss.
    const QString key = NSStringMacTypes::printableOSType(asbd->mFormatID);
    // The compressors list only what they write; a movie's sample description may use another
    // code of the same codec ('mp4a' for AAC), which the registry knows.
    QString format = names->value(key).toString();
    if (format.isEmpty())
        if (const auto known = CodecRegistry::find(asbd->mFormatID))
            format = known->name;
    dict.insert(QStringLiteral("format"), format.isEmpty() ? localized("Unknown") : format);
    dict.insert(QStringLiteral("rate"), stringWithFormat("%@ %@", rateInKilohertz(asbd->mSampleRate), localized("kHz")));
    dict.insert(QStringLiteral("channels"),
                stringWithFormat(libraryString("channelsKey", "%ld channels"), long(asbd->mChannelsPerFrame)));
    return dict;
}

QString AudioSettings_Leopard::audioDescriptionFromASBD(const AudioStreamBasicDescription* asbd)
{
    const std::optional<QVariantMap> dict = audioDescriptionDictFromASBD(asbd);
    // Covers both a null description and names that are not available yet.
    if (!dict)
        return QStringLiteral("");
    return stringWithFormat("%@, %@, %@", dict->value(QStringLiteral("format")).toString(),
                            dict->value(QStringLiteral("rate")).toString(), dict->value(QStringLiteral("channels")).toString());
}

QString AudioSettings_Leopard::settingsDescription() const
{
    AudioStreamBasicDescription asbd;
    if (!populateAudioStreamBasicDescription(&asbd))
        return AbstractSettings::settingsDescription();
    return audioDescriptionFromASBD(&asbd);
}

// Answers from the cache, or fills it on the first call. The cache mutex is held throughout, so
// concurrent first callers wait and then share one result.
std::optional<QVariantMap> AudioSettings_Leopard::availableFormatNames()
{
    std::lock_guard cacheLock(cacheMutex());
    if (cache())
        return cache();
    // Stored before the lock is tried. If that times out, this call returns nothing, but later
    // calls find this one-entry map and neither wait again nor schedule another recache; the
    // pending recache replaces it.
    cache() = QVariantMap{{QStringLiteral("NONE"), localized("Not compressed")}};

    std::unique_lock qtLock(Device::generalQTLock(), std::defer_lock);
    // The wait is bounded because the cache mutex is held meanwhile. A thread that owns the
    // general lock and wants the names would otherwise block this one for good, each waiting for
    // the other.
    if (!qtLock.try_lock_for(std::chrono::milliseconds(50))) {
        scheduleRecache();
        return std::nullopt;
    }
    std::unique_ptr<AudioCompressionComponent> component;
    OSStatus err = StandardCompression::openDefault(kStandardCompressionSubTypeAudio, &component);
    qtLock.unlock(); // only the open runs under the lock

    if (err == 0) {
        QList<OSType> formats;
        QStringList names;
        err = component->getAvailableCompressionFormats(&formats, &names);
        // Works on the cached map itself, adding to the "NONE" entry; the loop ends with the
        // shorter of the two lists.
        for (int i = 0; err == 0 && i < names.size() && i < formats.size(); ++i)
            cache()->insert(NSStringMacTypes::printableOSType(formats[i]), names[i]);
    }
    // After a failure the map with "NONE" stays cached, and a new attempt takes a call of
    // recacheAvailableFormatNames.
    if (err != 0)
        VMR_LOG_ERROR(Legacy, "Error getting audio settings description, error %d", err);
    return cache();
}

void AudioSettings_Leopard::recacheAvailableFormatNames()
{
    {
        // Held across both steps, so no other thread can see the emptied cache or start filling it
        // in between.
        std::lock_guard cacheLock(cacheMutex());
        cache().reset();
        availableFormatNames();
    }
    // Posted after the inner block has released the mutex, so observers do not run under it. It is
    // also posted when the refill timed out; in that case availableFormatNames has scheduled
    // another attempt if it found a thread for it, and a further notification follows.
    NotificationCenter::defaultCenter().postNotification(kAvailableFormatNamesRecached);
}
