#pragma once
// The catalogue of ready-made output formats. Every entry ("item") is a dictionary: "name" (menu
// title), "tag" (unique within one catalogue), "state" (preset attribute values that the item
// sets when applied), "presetName", "size" ("%ldx%ld"), "tip" and, for the "Set size..." items,
// "selector". A submenu is {"name", "items"}; an empty dictionary is a separator.
//
// Three lists: the format tree (built once), the modifier lists "Change size", "Change format"
// and "Change frame rate" (rebuilt for each capture size), and the capture-size list (rebuilt for
// each output size). Each is built on a loader thread of its own; the delegate hears on that
// thread when a list is ready and reads it (or fills menus from it) on the main thread.
//
// Threads: item making and the loaders may run at once (tags under the catalogue's recursive
// lock, the settings cache under its own); matching, finding, applying and menu filling take no
// lock and run on the caller's thread. The destructor waits for running loaders, so a delegate
// must never wait for the main thread (post to it without waiting).

#include "KeyedArchiver.h"
#include "MacTypes.h"
#include "MenuModel.h"
#include "PresetAttributes.h"
#include "SelectorTarget.h"

#include <QFont>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class NamedThread;
class OutputDefaults;

// Preset attributes that items set.
inline const QString kVideoFrameRate = QStringLiteral("videoFrameRate");
inline const QString kVideoSize = QStringLiteral("videoSize");
inline const QString kCaptureArea = QStringLiteral("captureArea");
inline const QString kCaptureSize = QStringLiteral("captureSize");
inline const QString kMouseFollowMode = QStringLiteral("mouseFollowMode");
inline const QString kVideoFormatSettings = QStringLiteral("videoFormatSettings");
inline const QString kMicrophoneAudioFormatSettings = QStringLiteral("microphoneAudioFormatSettings");

// Told on the loader thread; move interface work to the main thread.
class OutputDefaultsDelegate {
public:
    virtual ~OutputDefaultsDelegate() = default;
    virtual void outputsLoaded(OutputDefaults* defaults, const QVariantList& tree) { (void)defaults, (void)tree; }
    virtual void modifiersLoaded(OutputDefaults* defaults, const QVariantList& modifiers)
    {
        (void)defaults, (void)modifiers;
    }
    virtual void captureModifiersLoaded(OutputDefaults* defaults, const QVariantList& modifiers)
    {
        (void)defaults, (void)modifiers;
    }
};

// What the catalogue asks of this machine. system() answers from the codec registry, the
// application's settings files and the screens; tests give their own answers.
struct OutputDefaultsEnvironment {
    // A compressor of the codec type is installed.
    std::function<bool(OSType)> compressorExists;
    // A compression session of that codec can actually be made.
    std::function<bool(OSType)> canMakeSession;
    // The settings record of a name (video or audio); null when the file holds none. A missing
    // file raises.
    std::function<CodingPtr(const QString& name, bool video)> loadSettings;
    // Every screen's frame, y up, in the system's screen order.
    std::function<QList<QRectF>()> screenFrames;
    // Loaded settings by name, shared by every catalogue of this environment; never emptied.
    struct SettingsCache;
    std::shared_ptr<SettingsCache> cache;
    static std::shared_ptr<SettingsCache> newSettingsCache();

    static OutputDefaultsEnvironment system();
    // The settings files of the application: its own resource folder first, then the media
    // library's.
    static QStringList settingsResourcePaths();
};

class OutputDefaults {
public:
    explicit OutputDefaults(OutputDefaultsEnvironment environment = OutputDefaultsEnvironment::system());
    ~OutputDefaults();
    OutputDefaults(const OutputDefaults&) = delete;
    OutputDefaults& operator=(const OutputDefaults&) = delete;

    // ---- Items
    QVariantMap createDefault(const QString& title, const QString& presetName, const QString& video,
                              const QString& audio, QSizeF size, double frameRate, QSizeF captureSize,
                              const QPointF* captureOrigin);
    QVariantMap createDefault(const QString& title, const QString& presetName, const QString& video,
                              const QString& audio, QSizeF size, double frameRate, QSizeF captureSize)
    {
        return createDefault(title, presetName, video, audio, size, frameRate, captureSize, nullptr);
    }
    QVariantMap createPresetDefault(const QString& title, const QString& video, const QString& audio, QSizeF size,
                                    double frameRate)
    {
        return createDefault(title, title, video, audio, size, frameRate, QSizeF(0, 0));
    }
    QVariantMap createDefault(const QString& title, const QString& video, const QString& audio, QSizeF size)
    {
        return createDefault(title, QString(), video, audio, size, 0, QSizeF(0, 0));
    }
    QVariantMap createDefault(const QString& title, double frameRate)
    {
        return createDefault(title, QString(), QString(), QString(), QSizeF(0, 0), frameRate, QSizeF(0, 0));
    }
    static QVariantMap createSubmenu(const QString& title);
    static QVariantMap separator() { return {}; }

    static bool isItemSeparator(const QVariantMap& item) { return item.isEmpty(); }
    static bool isItemSubmenu(const QVariantMap& item) { return item.contains(QStringLiteral("items")); }
    static bool isItemUsable(const QVariantMap& item) { return !item.isEmpty() && !isItemSubmenu(item); }

    // "YouTube (high)", made on first use and kept.
    QVariantMap defaultItem();
    // {"state": the state of a new factory preset}.
    QVariantMap initialDefaults();

    // Sets the item's state on the preset, the frame rate last. "OutputDefaults",
    // "No state in item %@" for an item without state.
    void applyTo(PresetAttributes& preset, const QVariantMap& item);
    // The item of the format tree that matches the preset best; none when nothing matches (or
    // the tree is not built).
    std::optional<QVariantMap> itemFor(const PresetAttributes& preset) const;
    std::optional<QVariantMap> itemFor(const PresetAttributes& preset, const QVariantList& items) const;
    bool presetStateEqual(const PresetAttributes* preset, const QVariantMap* state) const;

    // Format tree, then modifier lists, then the capture-size list.
    std::optional<QVariantMap> findItemForTag(int tag) const;
    static std::optional<QVariantMap> searchForItem(int tag, const QVariantList& items);

    // ---- Codecs
    bool appleIntermediateInstalled() const;
    bool fcpCodecInstalled() const;
    bool canCompressingUsing(OSType codec) const;
    // Whether a 1280x720 session of the codec can be made (key frames 250, 25 fps, quality 512).
    static bool canICMUsingCodec(OSType codec);

    // ---- Sizes and tips
    static QString ratioForSize(QSizeF size);
    static bool ratioCloseTo(QSizeF size, float ratio);
    static QString constructSizeTip(QSizeF size);
    static QString constructVideoAudioString(const QVariant& video, const QVariant& audio, double rate);
    static QString constructTip(const QVariant& video, const QVariant& audio, QSizeF size, double rate);
    // (max(ceil(f w), 32), max(ceil(f h), 32)), every product in single precision.
    static QSizeF scaledSize(QSizeF size, float factor);
    bool withinSize(QSizeF size) const;

    // ---- Lists and loaders
    void loadDefaultsAsync();
    void loadMofifierDefaultsAsync(QSizeF captureSize);
    void loadCaptureMofifierDefaultsAsync(QSizeF outputSize);
    // The loaders' bodies, run on the caller's thread.
    void getDefaultsNow();
    void getModificationDefaultsNow(QSizeF captureSize);
    void getCaptureModificationDefaultsNow(QSizeF outputSize);
    // Waits until every loader started so far has ended.
    void waitForLoaders();

    // A list, or none while it has not been built.
    std::optional<QVariantList> getDefaults() const;
    std::optional<QVariantList> getModificationDefaults() const;
    std::optional<QVariantList> getCaptureModificationDefaults() const;
    bool areOutputsAvailable() const { return areOutputsAvailable_; }
    bool areModifiersAvailable() const { return areModifiersAvailable_; }
    bool areCaptureModifiersAvailable() const { return areCaptureModifiersAvailable_; }

    // ---- Menus. "Defaults" raised while the list is not available.
    void populateMenu(MenuModel& menu, const QString& action, const SelectorTarget* target) const;
    void populateModificationMenu(MenuModel& menu, const QString& action, const SelectorTarget* target) const;
    void populateCaptureMenu(MenuModel& menu, const QString& action, const SelectorTarget* target) const;
    static void populateMenuUsing(MenuModel& menu, const QVariantList& items, const QString& action,
                                  const SelectorTarget* target);
    static QFont menuFontAttributes();

    OutputDefaultsDelegate* delegate() const { return delegate_.load(); }
    // Not owned; clear it (or wait for the loaders) before the delegate goes.
    void setDelegate(OutputDefaultsDelegate* delegate) { delegate_ = delegate; }

    // Named here so that other lists can be built the same way.
    QVariantMap changeSizeSubmenu(QSizeF captureSize);
    QVariantList captureSizeList(QSizeF outputSize);
    QVariantList formatTree();

private:
    CodingPtr settingsNamed(const QString& name, bool video, const QString& title);
    void startLoader(const QString& name, std::function<void()> body);
    struct Loader;

    OutputDefaultsEnvironment env_;
    QVariantList outputDefaults_;
    QVariantList outputModificationDefaults_;
    QVariantList captureModificationDefaults_;
    int coolMagicIndex_ = 0; // the "Change size" submenu inside the modifier lists
    QVariantMap defaultPreset_;
    int lastOutputTag_ = 0;
    std::atomic<OutputDefaultsDelegate*> delegate_{nullptr};
    std::atomic<bool> areOutputsAvailable_{false};
    std::atomic<bool> areModifiersAvailable_{false};
    std::atomic<bool> areCaptureModifiersAvailable_{false};
    mutable std::recursive_mutex lock_;
    mutable std::recursive_mutex captureLock_;
    std::mutex loadersMutex_;
    std::vector<std::unique_ptr<Loader>> loaders_;
};
