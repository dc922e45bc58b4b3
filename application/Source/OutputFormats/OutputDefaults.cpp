/*
 * Builds the lists of output formats, output changes and capture sizes as nested variant maps, and
 * uses them to set up presets, recognise a preset's format and fill menus. Loader threads build
 * the lists and hand them to the delegate; until then the getters return nothing and the populate
 * methods throw. A leaf entry carries a tag and a state, the preset values it stands for; menus
 * send the tag, and findItemForTag leads back to the entry. Locks nest in the order captureLock_,
 * lock_, settings cache mutex, and lock_ is taken again by a thread that already holds it.
 */
#include "OutputDefaults.h"

#include "AudioSettings_Leopard.h"
#include "Compressor.h"
#include "Device.h"
#include "Format.h"
#include "Log.h"
#include "MovieTypes.h"
#include "NSMenu+VMRAdditions.h"
#include "NSScreen+FrameUnion.h"
#include "SavedSettings.h"
#include "Threads.h"
#include "VMRException.h"
#include "VariantUtils.h"
#include "VideoSettings_Leopard.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstring>

// Settings records already loaded, shared by the environments that hold the same pointer. The
// mutex is held during a load as well, so two threads that want the same record load it once.
struct OutputDefaultsEnvironment::SettingsCache {
    std::mutex mutex;
    QHash<QString, CodingPtr> settings; // "video:<name>" / "audio:<name>"
};

namespace {

constexpr OSType kAppleIntermediateCodec = fourCC("icod");
constexpr OSType kComponentVideoCodec = fourCC("2vuy");
constexpr OSType kProRes422Codec = fourCC("apcn");

QString localized(const char* english) { return QCoreApplication::translate("OutputDefaults", english); }
QString localized(const QString& english)
{
    // A text without a translation comes back unchanged, so titles that already have their numbers
    // filled in can pass through here too.
    return QCoreApplication::translate("OutputDefaults", english.toUtf8().constData());
}

// Zero means "not given" for a size, and only when both sides are zero: 0x480 counts as a size.
bool isZero(QSizeF size) { return size.width() == 0 && size.height() == 0; }

qsizetype stateCount(const QVariantMap& entry) { return entry.value(QStringLiteral("state")).toMap().size(); }

QVariantList sortedByStateSize(const QVariantList& items)
{
    QVariantList sorted = items;
    // Puts entries with fewer state values first; submenus have no state, count as 0 and so come
    // before the leaves that set something. The sort is stable because itemFor lets the later of
    // two equal matches win, which makes the list order decide.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const QVariant& a, const QVariant& b) { return stateCount(a.toMap()) < stateCount(b.toMap()); });
    return sorted;
}

bool isSettingsRecord(const QVariant& v) { return v.metaType() == QMetaType::fromType<CodingPtr>(); }

const SavedSettings* settingsRecord(const QVariant& v)
{
    // The pointer is borrowed from the record that v holds, so it may be used only while v keeps
    // that record. Null stands for a value of another type, an empty record or one of another
    // class.
    return isSettingsRecord(v) ? dynamic_cast<const SavedSettings*>(v.value<CodingPtr>().get()) : nullptr;
}

// State values compare as the values they stand for: numbers by value whatever their type,
// settings records by their bytes (a preset keeps its own copy of the record it was given).
bool stateValuesEqual(const QVariant& a, const QVariant& b)
{
    if (variantIsNumber(a) && variantIsNumber(b))
        return a.toDouble() == b.toDouble();
    if (isSettingsRecord(a) || isSettingsRecord(b)) {
        const SavedSettings* x = settingsRecord(a);
        const SavedSettings* y = settingsRecord(b);
        // The same object needs no byte comparison. A record against a plain value, or a record
        // that is null, counts as different.
        return x && y && (x == y || x->isEqualToSettings(y));
    }
    return a == b;
}

void appendWithComma(QString& text, const QString& part)
{
    // An empty part adds nothing, so a missing attribute leaves no stray comma in a tip.
    if (part.isEmpty())
        return;
    if (!text.isEmpty())
        text += QStringLiteral(", ");
    text += part;
}

// One line of a built-in submenu. The video name may be null where the settings depend on the
// installed codecs; addRows then needs an override to put in its place.
struct FormatRow {
    const char* title; // null: a separator
    const char* video;
    const char* audio;
    int width, height;
    double fps;
};

constexpr FormatRow kSeparator{nullptr, nullptr, nullptr, 0, 0, 0};

// The Final Cut rows share their sizes and rates; the video settings come from the submenu.
const FormatRow kFinalCutRows[] = {
    {"720x576 PAL", nullptr, "PCM48", 720, 576, 25},
    // Called "720x486 NTSC" once; the output has always been 720x480, which the title now says.
    {"720x480 NTSC", nullptr, "PCM48", 720, 480, 29.97},
    kSeparator,
    {"1280x720 24p", nullptr, "PCM48", 1280, 720, 24},
    {"1280x720 25p", nullptr, "PCM48", 1280, 720, 25},
    {"1280x720 30p", nullptr, "PCM48", 1280, 720, 30},
    {"1280x720 50p", nullptr, "PCM48", 1280, 720, 50},
    {"1280x720 60p", nullptr, "PCM48", 1280, 720, 60},
    kSeparator,
    {"1920x1080 24p", nullptr, "PCM48", 1920, 1080, 24},
    {"1920x1080 25p", nullptr, "PCM48", 1920, 1080, 25},
    {"1920x1080 30p", nullptr, "PCM48", 1920, 1080, 30},
};

} // namespace

// One background load. The thread sets done as its last step and holds its own reference to the
// flag. startLoader removes a loader once the flag is set, and destroying the loader joins the
// thread.
struct OutputDefaults::Loader {
    std::shared_ptr<std::atomic<bool>> done;
    std::unique_ptr<NamedThread> thread; // joined when the loader goes
};

// ---- Environment

QStringList OutputDefaultsEnvironment::settingsResourcePaths()
{
    const QString library = SavedSettings::libraryResourcePath();
    if (library.isEmpty())
        return {};
    // The order matters: loadSettings takes the first folder that has the file, so a record in the
    // first folder hides one of the same name in the library. The path is tidied as text only,
    // without a look at the disk.
    return {QDir::cleanPath(library + QStringLiteral("/../../GlimtraHD/Resources")), library};
}

std::shared_ptr<OutputDefaultsEnvironment::SettingsCache> OutputDefaultsEnvironment::newSettingsCache()
{
    return std::make_shared<SettingsCache>();
}

OutputDefaultsEnvironment OutputDefaultsEnvironment::system()
{
    // One cache for the process: environments made here share it, so a record loaded for one
    // OutputDefaults is there for the next.
    static const std::shared_ptr<SettingsCache> processCache = newSettingsCache();
    OutputDefaultsEnvironment env;
    env.compressorExists = [](OSType type) {
        // A component that is found but reports no compress flags counts as absent.
        const auto device = Device::compressorForType(type);
        return device.has_value() && device->hasCompressFlags();
    };
    env.canMakeSession = [](OSType type) { return OutputDefaults::canICMUsingCodec(type); };
    env.loadSettings = [](const QString& name, bool video) -> CodingPtr {
        const QStringList folders = settingsResourcePaths();
        const QString suffix = video ? QStringLiteral(".video-settings") : QStringLiteral(".audio-settings");
        for (const QString& folder : folders) {
            if (QFileInfo::exists(folder + QLatin1Char('/') + name + suffix))
                return SavedSettings::loadFromBundle(folder, name, video);
        }
        // Raises the loader's own "Unable to locate" for the application's folder.
        return SavedSettings::loadFromBundle(folders.value(0), name, video);
    };
    env.screenFrames = [] {
        QList<QRectF> frames;
        // Screens exist only under a QGuiApplication. Without one the list stays empty; withinSize
        // then refuses the scaled sizes and the capture list gets no display entries.
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            for (const QScreen* screen : QGuiApplication::screens())
                frames.append(NSScreenFrameUnion::frame(screen));
        }
        return frames;
    };
    env.cache = processCache;
    return env;
}

// ---- Items

OutputDefaults::OutputDefaults(OutputDefaultsEnvironment environment) : env_(std::move(environment))
{
    // Guarantees a cache, since settingsNamed locks its mutex without a null check. An environment
    // that comes without one gets a cache of its own.
    if (!env_.cache)
        env_.cache = OutputDefaultsEnvironment::newSettingsCache();
}

// The loader threads work on this object, so they must be joined before its members go.
OutputDefaults::~OutputDefaults() { waitForLoaders(); }

CodingPtr OutputDefaults::settingsNamed(const QString& name, bool video, const QString& title)
{
    if (name.isEmpty())
        return nullptr;
    // The prefix keeps video and audio settings of the same name apart, as they share one table.
    const QString key = (video ? QStringLiteral("video:") : QStringLiteral("audio:")) + name;
    // Held across the load below. An exception from the loader releases the lock, stores nothing
    // and goes on to the caller.
    std::lock_guard lock(env_.cache->mutex);
    if (const auto it = env_.cache->settings.constFind(key); it != env_.cache->settings.constEnd())
        return it.value();
    CodingPtr loaded = env_.loadSettings(name, video);
    if (!loaded) {
        if (video)
            VMR_LOG_ERROR(Application, "*** Warning, can't find video settings %@ - the preset %@ is incomplete", name, title);
        else
            VMR_LOG_ERROR(Application, "*** Warning, can't find audio settings %@ - the preset %@ is incomplete", name, title);
        // A failure is not stored, so the next request for this name tries the load again. The
        // item is still made, just without these settings.
        return nullptr;
    }
    env_.cache->settings.insert(key, loaded);
    return loaded;
}

QVariantMap OutputDefaults::createDefault(const QString& title, const QString& presetName, const QString& video,
                                          const QString& audio, QSizeF size, double frameRate, QSizeF captureSize,
                                          const QPointF* captureOrigin)
{
    int tag = 0;
    {
        std::lock_guard lock(lock_);
        // The three lists draw on this one counter, so a tag stands for one entry across all of
        // them. A list that is rebuilt gets new tags, and the old ones are not used again.
        tag = ++lastOutputTag_;
    }
    const QString name = localized(title);
    const CodingPtr videoSettings = settingsNamed(video, true, name);
    const CodingPtr audioSettings = settingsNamed(audio, false, name);
    const QVariant videoValue = videoSettings ? QVariant::fromValue(videoSettings) : QVariant();
    const QVariant audioValue = audioSettings ? QVariant::fromValue(audioSettings) : QVariant();

    QVariantMap state;
    // Only the values that were given go into the state. A missing key is left alone when the item
    // is applied and is not compared when a preset is matched, so writing a zero here would change
    // both.
    if (frameRate != 0)
        state.insert(kVideoFrameRate, frameRate);
    if (!isZero(size))
        state.insert(kVideoSize, size);
    if (!isZero(captureSize)) {
        // With an origin the item describes a fixed place, such as a whole display, so it also
        // sets mouse mode 0 to keep the area from moving away. Without one only the size is set.
        if (captureOrigin) {
            state.insert(kCaptureArea, QRectF(*captureOrigin, captureSize));
            state.insert(kMouseFollowMode, 0);
        } else {
            state.insert(kCaptureSize, captureSize);
        }
    }
    if (videoValue.isValid())
        state.insert(kVideoFormatSettings, videoValue);
    if (audioValue.isValid())
        state.insert(kMicrophoneAudioFormatSettings, audioValue);

    QVariantMap item{{QStringLiteral("name"), name}, {QStringLiteral("tag"), tag}, {QStringLiteral("state"), state}};
    // The test is for a null string: an empty but non-null preset name is still stored.
    if (!presetName.isNull())
        item.insert(QStringLiteral("presetName"), localized(presetName));
    if (!isZero(size))
        item.insert(QStringLiteral("size"), stringWithFormat("%ldx%ld", long(size.width()), long(size.height())));
    item.insert(QStringLiteral("tip"), constructTip(videoValue, audioValue, size, frameRate));
    return item;
}

QVariantMap OutputDefaults::createSubmenu(const QString& title)
{
    // A submenu gets neither a tag nor a state, so tag searches and matching look through its
    // items instead. The caller fills the empty list.
    return {{QStringLiteral("name"), localized(title)}, {QStringLiteral("items"), QVariantList()}};
}

QVariantMap OutputDefaults::defaultItem()
{
    // getDefaultsNow already holds lock_ when formatTree calls this method, so lock_ must let one
    // thread take it twice.
    std::lock_guard lock(lock_);
    // Built on first use and then kept, so the format list and initialDefaults start from the same
    // entry with the same tag.
    if (defaultPreset_.isEmpty())
        defaultPreset_ = createPresetDefault(QStringLiteral("YouTube (high)"), QStringLiteral("MPEG4"),
                                             QStringLiteral("AAC-Stereo44"), QSizeF(852, 480), 25);
    return defaultPreset_;
}

QVariantMap OutputDefaults::initialDefaults()
{
    // Works on a copy of the default item's state, so the changes below do not reach the menu
    // entry. The 768x432 video is the 960x540 area at 0.8, which keeps the 16:9 shape. The result
    // has only a state, which is all applyTo needs.
    QVariantMap state = defaultItem().value(QStringLiteral("state")).toMap();
    state.insert(kCaptureArea, QRectF(0, 0, 960, 540));
    state.insert(kVideoSize, QSizeF(768, 432));
    state.insert(QStringLiteral("captureMicEnabled"), true);
    state.insert(QStringLiteral("captureMouseEnabled"), true);
    state.insert(kMouseFollowMode, 2); // follow the mouse
    state.insert(QStringLiteral("leftClickAnimation"), QStringLiteral("Halo"));
    return {{QStringLiteral("state"), state}};
}

// ---- Applying and matching

void OutputDefaults::applyTo(PresetAttributes& preset, const QVariantMap& item)
{
    // A missing state is an error, since a separator or submenu cannot be applied. An empty state
    // passes and sets nothing.
    if (!item.contains(QStringLiteral("state")))
        throw VMRException(QStringLiteral("OutputDefaults"), stringWithFormat("No state in item %@", QVariant(item)));
    const QVariantMap state = item.value(QStringLiteral("state")).toMap();
    VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "Applying %@ to %@", QVariant(state), preset.presetName());
    preset.setValuesForKeys(state);
    // New video settings may bring their own rate; the item's rate wins.
    if (state.contains(kVideoFrameRate))
        preset.setValueForKey(kVideoFrameRate, state.value(kVideoFrameRate));
}

bool OutputDefaults::presetStateEqual(const PresetAttributes* preset, const QVariantMap* state) const
{
    if (!preset || !state)
        return false;
    // A preset's settings carry its own rate, so with a rate in the state they are compared by
    // codec and quality. That reads both settings, so it comes after the cheap keys.
    const bool byIdentity = state->contains(kVideoFormatSettings) && state->contains(kVideoFrameRate);
    // Only the keys of the state are compared; whatever else the preset holds does not matter. A
    // state with fewer keys therefore fits more presets, and an empty one fits them all, which is
    // why itemFor prefers larger states.
    for (auto it = state->constBegin(); it != state->constEnd(); ++it) {
        if (byIdentity && it.key() == kVideoFormatSettings)
            continue;
        if (!stateValuesEqual(preset->valueForKey(it.key()), it.value()))
            return false;
    }
    if (byIdentity) {
        // If the codec and quality of either side cannot be read, the preset does not match.
        const auto wanted = PresetAttributes::identityOfSettings(state->value(kVideoFormatSettings));
        const auto have = preset->videoSettingsIdentity();
        return wanted && have && *wanted == *have;
    }
    return true;
}

std::optional<QVariantMap> OutputDefaults::itemFor(const PresetAttributes& preset) const
{
    const auto tree = getDefaults();
    // Returns nothing both when the list is not loaded yet and when no entry fits, so a caller
    // that must tell these apart has to ask getDefaults.
    if (!tree)
        return std::nullopt;
    return itemFor(preset, sortedByStateSize(*tree));
}

std::optional<QVariantMap> OutputDefaults::itemFor(const PresetAttributes& preset, const QVariantList& items) const
{
    std::optional<QVariantMap> best;
    for (const QVariant& v : items) {
        const QVariantMap entry = v.toMap();
        if (isItemSubmenu(entry)) {
            const auto found = itemFor(preset, sortedByStateSize(entry.value(QStringLiteral("items")).toList()));
            // A submenu's match must set more values than the best so far: 4 replaces 3, but not
            // another 4. Between equal submenus the first one therefore wins.
            if (found && stateCount(*found) > (best ? stateCount(*best) : 0)) {
                if (best)
                    VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "submenu %@, %@ is a better match for %@",
                                         entry.value(QStringLiteral("name")), found->value(QStringLiteral("name")),
                                         preset.presetName());
                else
                    VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "Matched %@ from %@",
                                         found->value(QStringLiteral("name")), entry.value(QStringLiteral("name")));
                best = found;
            }
        } else if (entry.contains(QStringLiteral("state"))) {
            const QVariantMap state = entry.value(QStringLiteral("state")).toMap();
            // Equal size is enough here, unlike for submenus, so the last of several equal leaves
            // wins, also over an equal match from a submenu handled earlier.
            if (presetStateEqual(&preset, &state) && state.size() >= (best ? stateCount(*best) : 0))
                best = entry;
        }
    }
    return best;
}

std::optional<QVariantMap> OutputDefaults::searchForItem(int tag, const QVariantList& items)
{
    // Searches depth first and stops at the first hit. The check that a tag is present matters,
    // because a missing tag would read as 0 and match a search for 0.
    for (const QVariant& v : items) {
        const QVariantMap entry = v.toMap();
        if (isItemSubmenu(entry)) {
            if (auto found = searchForItem(tag, entry.value(QStringLiteral("items")).toList()))
                return found;
        } else if (entry.contains(QStringLiteral("tag")) && entry.value(QStringLiteral("tag")).toInt() == tag) {
            return entry;
        }
    }
    return std::nullopt;
}

std::optional<QVariantMap> OutputDefaults::findItemForTag(int tag) const
{
    // Takes copies of all three lists first, each under its own lock, and searches them with no
    // lock held. A list not loaded yet is skipped. A tag from a size list that has since been
    // replaced is no longer found.
    for (const auto& list : {getDefaults(), getModificationDefaults(), getCaptureModificationDefaults()}) {
        if (list) {
            if (auto found = searchForItem(tag, *list))
                return found;
        }
    }
    return std::nullopt;
}

// ---- Codecs

bool OutputDefaults::appleIntermediateInstalled() const { return env_.compressorExists(kAppleIntermediateCodec); }

bool OutputDefaults::fcpCodecInstalled() const { return env_.compressorExists(kComponentVideoCodec); }

bool OutputDefaults::canCompressingUsing(OSType codec) const
{
    // The cheap lookup comes first; only a codec that exists is put through the trial session,
    // which in the system environment opens a real compression session.
    return env_.compressorExists(codec) && env_.canMakeSession(codec);
}

bool OutputDefaults::canICMUsingCodec(OSType codec)
{
    // Tries the codec by opening a 1280x720 session at 25 frames per second: success is simply
    // that nothing was thrown. The compressor is local and goes when the function returns.
    try {
        Compressor compressor;
        compressor.createCompressionSession(QSizeF(1280, 720), 250, 25.0f, codec, 512, 600, nullptr, {}, false);
        return true;
    } catch (const std::exception& e) {
        VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "No compression session for %@: %@",
                             QString::number(codec, 16), QString::fromUtf8(e.what()));
        return false;
    }
}

// ---- Sizes and tips

bool OutputDefaults::ratioCloseTo(QSizeF size, float ratio)
{
    // Keeps the division below from a zero height.
    if (size.height() == 0)
        return false;
    const float actual = float(size.width()) / float(size.height());
    // Compares the ratios cut to five decimals. 640x480 gives 133333, the same as 4:3, while
    // 852x480 gives 177500 against 177777 for 16:9 and so does not count as wide.
    return long(actual * 100000.0f) == long(ratio * 100000.0f);
}

QString OutputDefaults::ratioForSize(QSizeF size)
{
    if (ratioCloseTo(size, 4.0f / 3.0f))
        return QStringLiteral("4:3");
    if (ratioCloseTo(size, 16.0f / 9.0f))
        return QStringLiteral("16:9");
    if (ratioCloseTo(size, 1.5f))
        return QStringLiteral("3:2");
    // A null string means no known shape, and constructSizeTip then leaves the ratio out.
    return QString();
}

QString OutputDefaults::constructSizeTip(QSizeF size)
{
    if (isZero(size))
        return QString();
    // For 1280x720 the untranslated tip reads "Size: 1280x720, 16:9".
    QString tip = stringWithFormat(localized("Size: %ldx%ld"), long(size.width()), long(size.height()));
    const QString ratio = ratioForSize(size);
    if (!ratio.isNull())
        tip += stringWithFormat(", %@", ratio);
    return tip;
}

QString OutputDefaults::constructVideoAudioString(const QVariant& video, const QVariant& audio, double rate)
{
    QString result;
    // A value that holds no settings record leaves its part out, so a size-only item ends up with
    // an empty string here.
    if (const SavedSettings* record = settingsRecord(video)) {
        VideoSettings_Leopard settings;
        settings.loadSettings(record);
        const QVariantMap attributes = settings.attributes();
        QString words;
        appendWithComma(words, attributes.value(QStringLiteral("name")).toString());
        const QString quality = attributes.value(QStringLiteral("quality")).toString();
        if (!quality.isEmpty())
            appendWithComma(words, stringWithFormat("%@ %@", quality, localized("quality")));
        // The item's rate goes before the one stored in the settings, in line with applyTo; 0
        // means that the item has none.
        const double fps = rate != 0 ? rate : attributes.value(QStringLiteral("frameRate")).toDouble();
        appendWithComma(words, stringWithFormat("%2.2f fps", fps));
        if (!words.isEmpty())
            result = localized("Video: ") + words;
    }
    if (const SavedSettings* record = settingsRecord(audio)) {
        AudioSettings_Leopard settings;
        settings.loadSettings(record);
        QString words;
        if (const auto description = settings.audioDescriptionDictionary()) {
            for (const char* key : {"format", "rate", "channels"})
                appendWithComma(words, description->value(QString::fromLatin1(key)).toString());
        }
        if (!words.isEmpty()) {
            // The line break is added only after a video line, so a tip with audio alone does not
            // begin with an empty line.
            if (!result.isEmpty())
                result += QLatin1Char('\n');
            result += localized("Audio: ") + words;
        }
    }
    return result;
}

QString OutputDefaults::constructTip(const QVariant& video, const QVariant& audio, QSizeF size, double rate)
{
    QString tip = constructSizeTip(size);
    const QString settings = constructVideoAudioString(video, audio, rate);
    if (!settings.isEmpty()) {
        if (!tip.isEmpty())
            tip += QLatin1Char('\n');
        tip += settings;
    }
    return tip;
}

QSizeF OutputDefaults::scaledSize(QSizeF size, float factor)
{
    // The products are rounded to single precision first: 0.3 x 720 is then just above 216.
    const float w = factor * float(size.width());
    const float h = factor * float(size.height());
    // Rounds up to whole numbers and keeps both sides at 32 or more. 853x480 at 0.5 gives 427x240,
    // and 100x50 at 0.25 gives 32x32, which no longer has the original shape.
    return QSizeF(std::max(std::ceil(w), 32.0f), std::max(std::ceil(h), 32.0f));
}

bool OutputDefaults::withinSize(QSizeF size) const
{
    QRectF all;
    // Measures against the rectangle around all screens, not against a single one: two screens of
    // 1920x1080 side by side let 3840x1080 through.
    for (const QRectF& frame : env_.screenFrames())
        all = all.isNull() ? frame : all.united(frame);
    return size.width() <= std::floor(all.width()) && size.height() <= std::floor(all.height());
}

// ---- Lists

QVariantList OutputDefaults::formatTree()
{
    QVariantList tree;
    auto addRows = [this](QVariantMap& submenu, const FormatRow* rows, size_t count, const char* videoOverride) {
        QVariantList items = submenu.value(QStringLiteral("items")).toList();
        for (size_t i = 0; i < count; ++i) {
            const FormatRow& r = rows[i];
            if (!r.title) {
                items.append(separator());
                continue;
            }
            // An override beats the row's own video settings, which lets the Final Cut rows serve
            // several codecs.
            const char* video = videoOverride ? videoOverride : r.video;
            // This row must be the very entry that defaultItem keeps, so that both have one tag.
            // The row's own numbers are not used: a change to this format belongs in defaultItem.
            if (std::strcmp(r.title, "YouTube (high)") == 0)
                items.append(defaultItem());
            else
                items.append(createPresetDefault(QString::fromUtf8(r.title), QString::fromUtf8(video),
                                                 QString::fromUtf8(r.audio), QSizeF(r.width, r.height), r.fps));
        }
        // The list taken out above is a copy, so the longer one has to be put back.
        submenu.insert(QStringLiteral("items"), items);
    };
    auto add = [&](const char* title, std::initializer_list<FormatRow> rows) {
        QVariantMap submenu = createSubmenu(QString::fromUtf8(title));
        addRows(submenu, rows.begin(), rows.size(), nullptr);
        tree.append(submenu);
    };
    // Asked once and used for all the submenus that need this codec, so they appear or stay away
    // together.
    const bool intermediate = appleIntermediateInstalled();

    add("Web", {{"YouTube (standard)", "MPEG4", "AAC-Stereo44", 640, 360, 25},
                {"YouTube (high)", "MPEG4", "AAC-Stereo44", 852, 480, 25},
                {"Vimeo (640x480)", "Vimeo", "AAC-Stereo44", 640, 480, 25},
                {"Blip.TV  (640x480)", "H264", "AAC-Stereo44", 640, 480, 30},
                {"Viddler  (640x480)", "Viddler", "AAC-Stereo44", 640, 480, 24}});
    add("Web HD", {{"YouTube HD", "MPEG4", "AAC-Stereo44", 1280, 720, 25},
                   {"Vimeo HD", "Vimeo", "AAC-Stereo44", 1280, 720, 25},
                   {"Blip.TV HD", "H264", "AAC-Stereo44", 1280, 720, 30},
                   {"Howcast", "H264", "AAC-Stereo44", 1280, 720, 25},
                   {"Viddler HD", "Viddler", "AAC-Stereo44", 1280, 720, 24}});
    if (intermediate) {
        add("iMovie '08", {{"iMovie Standard (4:3) Medium", "Apple Animation", "AAC-Stereo44", 640, 480, 30},
                           {"iMovie Standard (4:3) Large", "Apple Animation", "AAC-Stereo44", 720, 540, 30},
                           kSeparator,
                           {"iMovie Widescreen (16:9) Medium", "Apple Animation", "AAC-Stereo44", 640, 360, 30},
                           {"iMovie Widescreen (16:9) Large", "Apple Animation", "AAC-Stereo44", 960, 540, 30},
                           kSeparator,
                           {"iMovie iPhone (3:2)", "Apple Animation", "AAC-Stereo44", 480, 320, 30}});
        add("iMovie '06", {{"iMovie-06 DV (PAL)", "iMovie06DVPAL", "AAC-Stereo44", 720, 576, 25},
                           {"iMovie-06 DV (NTSC)", "iMovie06DVNTSC", "AAC-Stereo44", 720, 480, 29.97},
                           {"iMovie-06 Wide (PAL)", "iMovie06DVWidePAL", "AAC-Stereo44", 1024, 576, 25},
                           {"iMovie-06 Wide (NTSC)", "iMovie06DVWideNTSC", "AAC-Stereo44", 1024, 480, 29.97},
                           {"iMovie-06 HDV 720p (PAL)", "iMovie06720p", "AAC-Stereo44", 1280, 720, 25},
                           {"iMovie-06 HDV 1080i (PAL)", "iMovie061080i", "AAC-Stereo44", 1920, 1080, 25},
                           {"iMovie-06 MPEG4", "AIC", "AAC-Stereo44", 640, 480, 25}});
        add("Intermediate", {{"Intermediate - SD", "AIC", "AAC-Stereo44", 640, 480, 30},
                             {"Intermediate - SD PAL", "AIC", "AAC-Stereo44", 768, 576, 30},
                             {"Intermediate - 720p", "AIC", "AAC-Stereo44", 1280, 720, 30},
                             {"Intermediate - 1080p", "AIC", "AAC-Stereo44", 1920, 1080, 30}});
    }
    add("iPhone", {{"Simulator", "H264", "AAC-Stereo44", 320, 460, 25},
                   {"Simulator w/Status", "H264", "AAC-Stereo44", 320, 480, 25}});
    add("Email", {{"Email - small", "H26410fps", "AAC-Stereo44", 320, 240, 10},
                  {"Email - medium", "H26410fps", "AAC-Stereo44", 640, 480, 10},
                  {"Email - large", "H26410fps", "AAC-Stereo44", 800, 600, 15}});
    add("DV", {{"DV PAL", "iMovie06DVPAL", "AAC-Stereo44", 720, 576, 25},
               {"DV NTSC", "iMovie06DVNTSC", "AAC-Stereo44", 720, 480, 29.97}});
    if (intermediate) {
        QVariantMap express = createSubmenu(QStringLiteral("Final Cut Express"));
        addRows(express, kFinalCutRows, std::size(kFinalCutRows), "AIC");
        tree.append(express);
    }
    const char* finalCutName = nullptr;
    const char* finalCutVideo = nullptr;
    // Picks the settings for the shared Final Cut rows: ProRes if it can really open a session,
    // otherwise AIC if its two conditions hold. If neither is possible the name stays null and the
    // submenu is left out.
    if (canCompressingUsing(kProRes422Codec)) {
        finalCutName = "ProRes";
        finalCutVideo = "FCP25fps";
    } else if (canCompressingUsing(kComponentVideoCodec) && intermediate) {
        finalCutName = "A.I.C.";
        finalCutVideo = "AIC";
    }
    if (finalCutName) {
        QVariantMap finalCut;
        // The pattern is translated and then filled in. createSubmenu would look up the finished
        // text instead, so the map is made by hand.
        finalCut.insert(QStringLiteral("name"), stringWithFormat(localized("Final Cut - %@"), QString::fromUtf8(finalCutName)));
        finalCut.insert(QStringLiteral("items"), QVariantList());
        addRows(finalCut, kFinalCutRows, std::size(kFinalCutRows), finalCutVideo);
        if (env_.compressorExists(kProRes422Codec)) {
            const FormatRow interlaced[] = {{"1920x1080 50i", "FCP50ifps", "PCM48", 1920, 1080, 50},
                                            {"1920x1080 60i", "FCP60ifps", "PCM48", 1920, 1080, 60}};
            // These rows name their own settings, so no override is passed.
            addRows(finalCut, interlaced, std::size(interlaced), nullptr);
        }
        tree.append(finalCut);
    }
    return tree;
}

QVariantMap OutputDefaults::changeSizeSubmenu(QSizeF captureSize)
{
    QVariantMap submenu = createSubmenu(QStringLiteral("Change size"));
    QVariantList items;
    auto scaled = [&](const char* title, float factor) {
        // The size is the only value these items set, so choosing one leaves codec and frame rate
        // alone. A capture of 1280x720 gives 960x540 at 0.75 and 1920x1080 at 1.5.
        items.append(createDefault(QString::fromUtf8(title), QString(), QString(), scaledSize(captureSize, factor)));
    };
    scaled("Same as capture size", 1.0f);
    QVariantMap setSize = createDefault(QStringLiteral("Set size..."), QString(), QString(), QSizeF(0, 0));
    // A zero size leaves this item's state empty. The selector makes populateMenuUsing send this
    // action in place of the menu's common one.
    setSize.insert(QStringLiteral("selector"), QStringLiteral("setSpecificOutputSize:"));
    items.append(setSize);
    items.append(separator());
    // Titles say the factors the items have always used (0.75 and 0.3, not 2/3 and 1/3).
    scaled("¾ capture size", 0.75f);
    scaled("½ capture size", 0.5f);
    scaled("30% capture size", 0.3f);
    scaled("¼ capture size", 0.25f);
    items.append(separator());
    scaled("1½ x capture size", 1.5f);
    scaled("2 x capture size", 2.0f);
    submenu.insert(QStringLiteral("items"), items);
    return submenu;
}

QVariantList OutputDefaults::captureSizeList(QSizeF outputSize)
{
    QVariantList items;
    auto sized = [&](const char* title, float factor) {
        const QSizeF s = scaledSize(outputSize, factor);
        // The translations can only know the pattern, so it is looked up before the numbers go in.
        const QString name = stringWithFormat(localized(title), long(s.width()), long(s.height()));
        // The size goes in as the capture size, the last argument, while the output size stays
        // zero. The item therefore changes what is captured, not the size of the movie.
        items.append(createDefault(name, QString(), QString(), QString(), QSizeF(0, 0), 0, s));
    };
    items.append(createDefault(stringWithFormat(localized("Same as video size (%ld x %ld)"), long(outputSize.width()),
                                                long(outputSize.height())),
                               QString(), QString(), QString(), QSizeF(0, 0), 0, scaledSize(outputSize, 1.0f)));
    QVariantMap setSize = createDefault(QStringLiteral("Set size..."), QString(), QString(), QSizeF(0, 0));
    setSize.insert(QStringLiteral("selector"), QStringLiteral("setSpecificCaptureSize:"));
    items.append(setSize);
    items.append(separator());
    struct Row {
        const char* title;
        float factor;
    };
    for (const Row& r : {Row{"30%% x video size (%ld x %ld)", 0.3f}, Row{"½ x video size (%ld x %ld)", 0.5f},
                         Row{"¾ x video size (%ld x %ld)", 0.75f}}) {
        // Leaves out sizes that the screens together cannot hold; reductions are tested too, as
        // the video may be far larger than the screens.
        if (withinSize(scaledSize(outputSize, r.factor)))
            sized(r.title, r.factor);
    }
    items.append(separator());
    bool enlarged = false;
    for (const Row& r : {Row{"1½ x video size (%ld x %ld)", 1.5f}, Row{"2 x video size (%ld x %ld)", 2.0f},
                         Row{"3 x video size (%ld x %ld)", 3.0f}}) {
        if (withinSize(scaledSize(outputSize, r.factor))) {
            sized(r.title, r.factor);
            enlarged = true;
        }
    }
    // The separator depends on an enlarged size having been added; otherwise two separators would
    // follow each other.
    if (enlarged)
        items.append(separator());
    long number = 1;
    for (const QRectF& frame : env_.screenFrames()) {
        const QPointF origin = frame.topLeft();
        // Passing the origin makes this an area at the display's own place with the mouse mode
        // fixed. The numbers start at 1 and follow the order of the screen list.
        items.append(createDefault(stringWithFormat(localized("Display %ld (%ld x %ld)"), number++, long(frame.width()),
                                                    long(frame.height())),
                                   QString(), QString(), QString(), QSizeF(0, 0), 0, frame.size(), &origin));
    }
    return items;
}

// ---- Loaders

void OutputDefaults::startLoader(const QString& name, std::function<void()> body)
{
    // Guards the list of loaders, not the work itself; the loads are kept apart by the locks they
    // take in their bodies.
    std::lock_guard lock(loadersMutex_);
    // Loaders that have ended are joined here, so that their threads do not pile up.
    std::erase_if(loaders_, [](const std::unique_ptr<Loader>& l) { return l->done->load(); });
    auto loader = std::make_unique<Loader>();
    loader->done = std::make_shared<std::atomic<bool>>(false);
    // The thread gets its own reference to the flag, because the loader itself is moved into the
    // list below.
    auto done = loader->done;
    loader->thread = std::make_unique<NamedThread>(name, [body = std::move(body), done] {
        body();
        done->store(true);
    });
    loaders_.push_back(std::move(loader));
}

void OutputDefaults::waitForLoaders()
{
    // Moves the loaders out and joins them without the mutex. A running loader can come back to
    // startLoader through the delegate, and would wait for ever if the mutex were held during the
    // join. For the same reason this must not run on a loader's own thread, which would have to
    // join itself.
    std::vector<std::unique_ptr<Loader>> running;
    {
        std::lock_guard lock(loadersMutex_);
        running.swap(loaders_);
    }
    running.clear(); // joins
}

void OutputDefaults::loadDefaultsAsync()
{
    // The body runs on the new thread, and so does the delegate call at its end.
    startLoader(QStringLiteral("OutputDefaults"), [this] { getDefaultsNow(); });
}

void OutputDefaults::loadMofifierDefaultsAsync(QSizeF captureSize)
{
    startLoader(QStringLiteral("OutputModifiers"), [this, captureSize] { getModificationDefaultsNow(captureSize); });
}

void OutputDefaults::loadCaptureMofifierDefaultsAsync(QSizeF outputSize)
{
    startLoader(QStringLiteral("CaptureModifiers"), [this, outputSize] { getCaptureModificationDefaultsNow(outputSize); });
}

void OutputDefaults::getDefaultsNow()
{
    QVariantList tree;
    try {
        std::lock_guard lock(lock_);
        // The format list is built once; later calls only hand the same list to the delegate
        // again. If building throws, the flag stays false and the next call starts over.
        if (!areOutputsAvailable_) {
            outputDefaults_ = formatTree();
            areOutputsAvailable_ = true;
        }
        tree = outputDefaults_;
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Failed to setup the output defaults - error %@", QString::fromUtf8(e.what()));
        return;
    }
    // The pointer is read once, so the null test and the call use the same value even if the
    // delegate is replaced meanwhile. The call comes after lock_ is released and works on the
    // copy, and an exception from it does not undo the load.
    if (OutputDefaultsDelegate* d = delegate_.load()) {
        try {
            d->outputsLoaded(this, tree);
        } catch (const std::exception& e) {
            VMR_LOG_WARN(Application, "Defaults were loaded, but caught exception on outputsLoaded:deftauls:, %@",
                         QString::fromUtf8(e.what()));
        }
    }
}

void OutputDefaults::getModificationDefaultsNow(QSizeF captureSize)
{
    try {
        std::lock_guard lock(lock_);
        if (outputModificationDefaults_.isEmpty()) {
            QVariantList lists;
            lists.append(changeSizeSubmenu(captureSize));
            QVariantMap format = createSubmenu(QStringLiteral("Change format"));
            QVariantList formats;
            // These items set only the video settings and no rate, so presetStateEqual compares
            // them by their bytes and not by codec and quality.
            formats.append(createDefault(QStringLiteral("Apple Animation"), QStringLiteral("Apple Animation"), QString(), QSizeF(0, 0)));
            if (appleIntermediateInstalled())
                formats.append(createDefault(QStringLiteral("Apple Intermediate"), QStringLiteral("AIC"), QString(), QSizeF(0, 0)));
            formats.append(createDefault(QStringLiteral("H.264"), QStringLiteral("H264"), QString(), QSizeF(0, 0)));
            formats.append(createDefault(QStringLiteral("MPEG4"), QStringLiteral("MPEG4"), QString(), QSizeF(0, 0)));
            if (fcpCodecInstalled()) {
                formats.append(createDefault(QStringLiteral("FCP, PAL, 25fps"), QStringLiteral("FCP25fps"), QString(), QSizeF(0, 0)));
                formats.append(
                    createDefault(QStringLiteral("FCP, NTSC, 29.97fps"), QStringLiteral("FCP30fps"), QString(), QSizeF(0, 0)));
            }
            format.insert(QStringLiteral("items"), formats);
            lists.append(format);
            QVariantMap rates = createSubmenu(QStringLiteral("Change frame rate"));
            QVariantList rateItems;
            // The number also becomes the title: QString::number drops needless zeros, which gives
            // "25" and "29.97".
            for (double fps : {1.0, 2.0, 4.0, 8.0, 10.0, 12.0, 14.0, 15.0, 20.0, 24.0, 25.0, 29.97, 30.0, 40.0, 50.0, 60.0})
                rateItems.append(createDefault(QString::number(fps), fps));
            rates.insert(QStringLiteral("items"), rateItems);
            lists.append(rates);
            outputModificationDefaults_ = lists;
            // The position of the size submenu, which was appended first. It must follow if the
            // order of the lists changes, because later calls replace the entry at this index.
            coolMagicIndex_ = 0;
        } else {
            // Only the sizes depend on the capture size; the other lists keep their tags.
            outputModificationDefaults_[coolMagicIndex_] = changeSizeSubmenu(captureSize);
        }
        // Set before the delegate is told, so the getter already returns the list during that
        // call. Here the delegate runs with lock_ held, so it must not wait for another thread
        // that needs this lock.
        areModifiersAvailable_ = true;
        if (OutputDefaultsDelegate* d = delegate_.load())
            d->modifiersLoaded(this, outputModificationDefaults_);
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Exception getting modifiation defaults, %@", QString::fromUtf8(e.what()));
    }
}

void OutputDefaults::getCaptureModificationDefaultsNow(QSizeF outputSize)
{
    try {
        // A lock of its own, so that reading the other two lists need not wait for this one.
        // createDefault takes lock_ while this is held, so code that holds lock_ must not ask for
        // captureLock_.
        std::lock_guard lock(captureLock_);
        captureModificationDefaults_.clear();
        // Rebuilt as a whole for each output size, as all its scaled sizes depend on it; the
        // entries get new tags each time.
        captureModificationDefaults_ = captureSizeList(outputSize);
        areCaptureModifiersAvailable_ = true;
        if (OutputDefaultsDelegate* d = delegate_.load())
            d->captureModifiersLoaded(this, captureModificationDefaults_);
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error while getting capture modification defaults");
        VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "%@", QString::fromUtf8(e.what()));
    }
}

std::optional<QVariantList> OutputDefaults::getDefaults() const
{
    std::lock_guard lock(lock_);
    // Nothing means "not loaded yet", which is different from an empty list. The caller gets its
    // own copy and may use it without the lock.
    return areOutputsAvailable_ ? std::optional(outputDefaults_) : std::nullopt;
}

std::optional<QVariantList> OutputDefaults::getModificationDefaults() const
{
    std::lock_guard lock(lock_);
    return areModifiersAvailable_ ? std::optional(outputModificationDefaults_) : std::nullopt;
}

std::optional<QVariantList> OutputDefaults::getCaptureModificationDefaults() const
{
    std::lock_guard lock(captureLock_);
    return areCaptureModifiersAvailable_ ? std::optional(captureModificationDefaults_) : std::nullopt;
}

// ---- Menus

void OutputDefaults::populateMenu(MenuModel& menu, const QString& action, const SelectorTarget* target) const
{
    const auto list = getDefaults();
    // Filling a menu does not start a load: the caller must have loaded the list before, or gets
    // an exception. The same holds for the two methods below.
    if (!list)
        throw VMRException(QStringLiteral("Defaults"), QStringLiteral("Output defaults not loaded - load with loadDefaultsAsync first"));
    populateMenuUsing(menu, *list, action, target);
}

void OutputDefaults::populateModificationMenu(MenuModel& menu, const QString& action, const SelectorTarget* target) const
{
    const auto list = getModificationDefaults();
    if (!list)
        throw VMRException(QStringLiteral("Defaults"),
                           QStringLiteral("Modifiers not loaded - load with loadMofifierDefaultsAsync first"));
    populateMenuUsing(menu, *list, action, target);
}

void OutputDefaults::populateCaptureMenu(MenuModel& menu, const QString& action, const SelectorTarget* target) const
{
    const auto list = getCaptureModificationDefaults();
    if (!list)
        throw VMRException(QStringLiteral("Defaults"),
                           QStringLiteral("Modifiers not loaded - load with load Capture Modifiers first"));
    populateMenuUsing(menu, *list, action, target);
}

void OutputDefaults::populateMenuUsing(MenuModel& menu, const QVariantList& items, const QString& action,
                                       const SelectorTarget* target)
{
    for (const QVariant& v : items) {
        const QVariantMap entry = v.toMap();
        if (isItemSeparator(entry)) {
            menu.addSeparator();
            continue;
        }
        MenuModelItem item;
        item.title = entry.value(QStringLiteral("name")).toString();
        item.tag = entry.value(QStringLiteral("tag")).toInt();
        item.enabled = true;
        // An entry with its own selector gets it only if the target answers to it. Otherwise the
        // action stays empty, and buildQMenu connects nothing to the item.
        if (entry.contains(QStringLiteral("selector"))) {
            const QString selector = entry.value(QStringLiteral("selector")).toString();
            item.target = target;
            if (target && target->respondsToSelector(selector))
                item.action = selector;
        } else if (isItemSubmenu(entry)) {
            // The submenu entry itself sends nothing and has tag 0; its items get the same action
            // and target as the level above.
            item.submenu = std::make_shared<MenuModel>(item.title);
            populateMenuUsing(*item.submenu, entry.value(QStringLiteral("items")).toList(), action, target);
        } else {
            // The common action is sent with the entry's tag, from which findItemForTag finds the
            // entry again.
            item.target = target;
            item.action = action;
            item.toolTip = entry.value(QStringLiteral("tip")).toString();
        }
        menu.addItem(std::move(item));
    }
}

QFont OutputDefaults::menuFontAttributes() { return NSMenuVMRAdditions::smallMenuTitleFont(); }
