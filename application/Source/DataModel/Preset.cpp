/*
 * Holds one recording set-up: stored attributes, partly as archives, and the live objects made
 * from them (compression settings, microphone, camera session, mouse movement). The typical setter
 * registers the old value for undo, stores the new one, then refreshes the live object or cache
 * that depends on it. commonAwake() connects a preset to its live settings and to the device
 * notices. The capture area and the mouse movement have their own locks because the capture timer
 * reads them, while the first camera lookup runs on another thread and answers later on the main
 * thread.
 */
#include "Preset.h"

#include "ArchivedValues.h"
#include "AudioRecorderMomento.h"
#include "AudioSettings_Leopard.h"
#include "BundleResources.h"
#include "CameraSession.h"
#include "Compressor.h"
#include "Format.h"
#include "KeyedArchiver.h"
#include "LayerProperties.h"
#include "Log.h"
#include "LoggingGlobals.h"
#include "MouseMovement.h"
#include "NSManagedObject+MVR_DeepChanges.h"
#include "NotificationCenter.h"
#include "ObjectContext.h"
#include "OutputDefaults.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "PresetServices.h"
#include "SavedSettings.h"
#include "Threads.h"
#include "VMRAVFoundationLoader.h"
#include "VMRException.h"
#include "VMRUndoManager.h"
#include "VideoSettings_Leopard.h"
#include "Watermark.h"

#include <QRegularExpression>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>

namespace {

QString tr(const char* text) { return QCoreApplication::translate("Preset", text); }

// Not owned here: whoever sets the manager keeps it alive and must clear the pointer before
// destroying it. Null means that changes are made without undo.
std::atomic<VMRUndoManager*> undoManagerInUse{nullptr};

const QString kName = QStringLiteral("name");
const QString kCaptureAreaData = QStringLiteral("captureAreaData");
const QString kVideoSizeString = QStringLiteral("videoSizeString");
const QString kVideoFormatData = QStringLiteral("videoFormatData");
const QString kAudioFormatData = QStringLiteral("microphoneAudioFormatSettingsData");
const QString kCameraPositionData = QStringLiteral("cameraPositionData");
const QString kMicrophoneDeviceID = QStringLiteral("microphoneDeviceID");
const QString kCameraDeviceID = QStringLiteral("cameraDeviceID");
const QString kWatermarks = QStringLiteral("watermarks");

// "mixAudioTo2ch" gives "setMixAudioTo2ch:". The result must match a selector registered in the
// constructor, or an undo finds nothing to call. The key must not be empty, as its first character
// is read.
QString setterFor(const QString& key) { return QStringLiteral("set") + key.at(0).toUpper() + key.mid(1) + u':'; }

QVariant settingsVariant(const std::shared_ptr<SavedSettings>& s)
{
    return s ? QVariant::fromValue(CodingPtr(s)) : QVariant();
}

std::shared_ptr<SavedSettings> settingsOf(const QVariant& v)
{
    // Any other content gives null, which the setters take as "no settings".
    return v.canConvert<CodingPtr>() ? std::dynamic_pointer_cast<SavedSettings>(v.value<CodingPtr>()) : nullptr;
}

std::shared_ptr<SavedSettings> unarchiveSettings(const QByteArray& data)
{
    if (data.isEmpty())
        return nullptr;
    // A damaged archive is logged and then reads as no settings, so the getters built on this do
    // not pass on the archive's VMRException.
    try {
        return KeyedUnarchiver::unarchivedObjectOfClass<SavedSettings>(data, {QStringLiteral("SavedSettings")});
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Stored compression settings do not read: %@", e.reason());
        return nullptr;
    }
}

QString unarchiveText(const QByteArray& data)
{
    if (data.isEmpty())
        return QString();
    try {
        const QVariant v = KeyedUnarchiver::unarchiveValueWithData(data);
        // An archive that holds something other than a string counts as no text, just like a
        // damaged one.
        return v.metaType().id() == QMetaType::QString ? v.toString() : QString();
    } catch (const VMRException&) {
        return QString();
    }
}

// The process-wide camera lookup. The first lookup wakes the camera layer on a thread of its own;
// until it has answered, lookups answer nothing. A lookup that fails is tried again next time.
struct CameraLookup {
    // Guards the flags and the thread handle below. Joins are made outside it, because the lookup
    // thread takes it to report its result.
    std::mutex mutex;
    bool initialized = false;
    bool inProgress = false;
    NamedThread thread;
};

CameraLookup& cameraLookup()
{
    static CameraLookup lookup;
    return lookup;
}

// Stored keys whose undoable setter has no extra step.
const QStringList plainKeys{
    QStringLiteral("mixAudioTo2ch"), kMicrophoneDeviceID, QStringLiteral("monitorSystemAudio"),
    QStringLiteral("monitorMicAudio"), kCameraDeviceID, QStringLiteral("showKeyboardInRecording"),
    QStringLiteral("rightClickColour"), QStringLiteral("rightClickAnimation"), QStringLiteral("leftClickColour"),
    QStringLiteral("leftClickAnimation"), QStringLiteral("makeSoundOnMouseClick"), QStringLiteral("captureMouseEnabled"),
    QStringLiteral("showDesktopIcons"), QStringLiteral("replaceDesktopBackground"),
    QStringLiteral("variableFrameDurations"), QStringLiteral("lowCPUMode"), QStringLiteral("mouseSpringForce"),
    QStringLiteral("recordSystemAudio"), QStringLiteral("captureMethod")};

// Objects fetched from the presets store are made by class name, so the classes are registered
// when the library is loaded, before any store can be opened.
const bool registered = [] {
    Preset::registerClasses();
    return true;
}();

} // namespace

// ---------------------------------------------------------------------------------------------
// Life

Preset::Preset(const EntityDescription& entity, ObjectContext* context)
    : ManagedObject(entity, context), videoSettings_(std::make_unique<VideoSettings_Leopard>()),
      audioSettings_(std::make_unique<AudioSettings_Leopard>())
{
    // Undo calls a setter by its selector name with the old value. Each of these goes back through
    // setUndoable(), which registers the value it replaces, so undoing an undo gives redo.
    for (const QString& key : plainKeys)
        registerSelector(setterFor(key), [this, key](const QVariant& v) { setUndoable(key, v); });
    // The following keys do more than store a value, so their selectors lead to the full setters
    // and an undo repeats the extra steps too.
    registerSelector(QStringLiteral("setName:"), [this](const QVariant& v) { setName(v.toString()); });
    registerSelector(QStringLiteral("setMouseFollowMode:"), [this](const QVariant& v) { setMouseFollowMode(v.toInt()); });
    registerSelector(QStringLiteral("setCaptureMicEnabled:"), [this](const QVariant& v) { setCaptureMicEnabled(v.toBool()); });
    registerSelector(QStringLiteral("setCaptureAreaUsingValue:"), [this](const QVariant& v) { setCaptureAreaUsingValue(v); });
    registerSelector(QStringLiteral("setVideoSizeUsingValue:"), [this](const QVariant& v) { setVideoSizeUsingValue(v); });
    registerSelector(QStringLiteral("setVideoFormatSettings:"), [this](const QVariant& v) { setVideoFormatSettings(settingsOf(v)); });
    registerSelector(QStringLiteral("setMicrophoneAudioFormatSettings:"),
                     [this](const QVariant& v) { setMicrophoneAudioFormatSettings(settingsOf(v)); });
    registerSelector(QStringLiteral("setNotesAsAttributedString:"), [this](const QVariant& v) {
        setNotesAsAttributedString(v.canConvert<CodingPtr>() ? std::dynamic_pointer_cast<AttributedString>(v.value<CodingPtr>())
                                                              : nullptr);
    });
    // A toggle is its own inverse, so its undo carries no old value.
    registerSelector(QStringLiteral("toggleCameraEnabled"), [this](const QVariant&) { toggleCameraEnabled(); });

    // Changes of a stored key are also announced under the keys derived from it.
    const QStringList audioDerived{QStringLiteral("audioChannels"), QStringLiteral("audioRate"), QStringLiteral("audioFormat"),
                                   QStringLiteral("channelLabelsForAudioFormat"), QStringLiteral("microphoneAudioFormat"),
                                   QStringLiteral("microphoneAudioFormatSettings")};
    setDependentKeys(QStringLiteral("desktopBackgroundFile"), {QStringLiteral("desktopBackgroundExists")});
    setDependentKeys(QStringLiteral("replaceDesktopBackground"), {QStringLiteral("desktopBackgroundExists")});
    setDependentKeys(kAudioFormatData, audioDerived);
    // Another microphone also makes observers re-read the format keys, not just the device.
    setDependentKeys(kMicrophoneDeviceID, audioDerived + QStringList{kAudioFormatData, QStringLiteral("microphoneDevice")});
    const QStringList sizeDerived{QStringLiteral("videoSize"), QStringLiteral("videoSizeWidth"),
                                  QStringLiteral("videoSizeHeight"), QStringLiteral("niceVideoSizeString")};
    setDependentKeys(kVideoSizeString, sizeDerived);
    // The first entry is "videoSize" itself; it is cut off so that the key is not listed as
    // depending on itself.
    setDependentKeys(QStringLiteral("videoSize"), sizeDerived.mid(1));
    setDependentKeys(kCaptureAreaData, {QStringLiteral("captureArea"), QStringLiteral("captureSize")});
    setDependentKeys(QStringLiteral("captureArea"), {QStringLiteral("captureSize")});
    setDependentKeys(QStringLiteral("mouseSpringForce"), {QStringLiteral("springForceDescription")});
    setDependentKeys(kVideoFormatData, {QStringLiteral("videoSettings"), QStringLiteral("videoFormatSettings"),
                                        QStringLiteral("videoFrameRate")});
    setDependentKeys(kCameraDeviceID, {QStringLiteral("selectedCameraDevice"), QStringLiteral("session")});
    setDependentKeys(QStringLiteral("captureCameraEnabled"), {QStringLiteral("session")});
}

Preset::~Preset()
{
    // No new notice can reach this object after this. Work already queued for the main thread
    // checks the lifetime token before it touches the preset.
    NotificationCenter::defaultCenter().removeObserver(audioDevicesToken_);
    NotificationCenter::defaultCenter().removeObserver(formatsToken_);
    // A capture tick that is inside currentCaptureArea() holds this lock, so the movement is
    // destroyed only after that tick is done.
    std::lock_guard lock(motionLock_);
    movement_.reset();
}

void Preset::registerClasses()
{
    // The registration is asked for both at library load and by createNewPresetIn(); the flag
    // makes the repeats do nothing.
    static std::once_flag once;
    std::call_once(once, [] {
        ManagedObject::registerClass<Preset>(QStringLiteral("Preset"));
        ManagedObject::registerClass<Watermark>(QStringLiteral("Watermark"));
        ManagedObject::registerClass<LayerProperties>(QStringLiteral("LayerProperties"));
        ArchivedColor::registerClass();
        AttributedString::registerClass();
    });
}

VMRUndoManager* Preset::sharedUndoManager() { return undoManagerInUse.load(); }
void Preset::setSharedUndoManager(VMRUndoManager* manager) { undoManagerInUse.store(manager); }

void Preset::commonAwake()
{
    {
        // The cached rectangle may belong to an earlier state of the object; a null one makes
        // captureArea() decode the stored archive again.
        std::lock_guard lock(dataLock_);
        cachedCaptureArea_ = QRectF();
    }
    loadLiveSettings();
    // Tests for a missing value, not for false: a stored false is the user's choice and stays.
    if (!value(QStringLiteral("mixAudioTo2ch")).isValid())
        setUndoable(QStringLiteral("mixAudioTo2ch"), false);
    // The exact components, not the picture colour's rounded ones, are what is stored.
    const ArchivedColor clickGreen(0.48, 0.68, 0.28, 1.0);
    if (value(QStringLiteral("leftClickColour")).toByteArray().isEmpty())
        setUndoable(QStringLiteral("leftClickColour"), ArchivedColor::archive(clickGreen));
    if (value(QStringLiteral("rightClickColour")).toByteArray().isEmpty())
        setUndoable(QStringLiteral("rightClickColour"), ArchivedColor::archive(clickGreen));
    if (!value(QStringLiteral("presetDisplayName")).isValid())
        customizePresetDisplayName();

    // Notices come from any thread; the work is done on the main thread, while the preset lives.
    auto& center = NotificationCenter::defaultCenter();
    // Dropping the earlier tokens first keeps a second awakening from leaving two observers for
    // the same notice.
    center.removeObserver(audioDevicesToken_);
    center.removeObserver(formatsToken_);
    const std::weak_ptr<void> alive = lifetime();
    audioDevicesToken_ = center.addObserver(kAudioDevicesChanged, nullptr, [this, alive](const Notification&) {
        performOnMainThread([this, alive] {
            if (!alive.expired())
                checkAudioDevicesAreStillHere();
        }, false);
    });
    formatsToken_ = center.addObserver(kAvailableFormatNamesRecached, nullptr, [this, alive](const Notification&) {
        performOnMainThread([this, alive] {
            if (!alive.expired())
                audioFormatsChanged();
        }, false);
    });
    // Cleared last, after the missing attributes above have been filled in, so the preset starts
    // without the manual mark that deepChanges() reports.
    dirty_ = false;
}

void Preset::loadLiveSettings()
{
    // Settings the compressor cannot take back (a codec no longer installed, a damaged store)
    // must not keep the program from starting: the preset still opens, the log says which, and
    // a take with it is refused with the reason until other settings are chosen.
    const auto load = [this](auto& live, const auto& stored, const char* what) {
        try {
            live->loadSettings(stored.get());
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "The %s settings of the preset %@ could not be restored (%@): its takes are refused until other %s "
                                       "settings are chosen", what, presetName(), e.description(), what);
        }
    };
    // Video settings may be missing, and then the live object keeps what it has. The sound getter
    // returns empty settings instead of null, so it needs no such test.
    if (const auto video = videoFormatSettings())
        load(videoSettings_, video, "video");
    load(audioSettings_, microphoneAudioFormatSettings(), "sound");
}

// ---------------------------------------------------------------------------------------------
// Undo and announcements

void Preset::registerUndo(const QString& selector, const QVariant& oldValue)
{
    if (VMRUndoManager* undo = undoManager())
        undo->registerUndoWithTarget(this, selector, oldValue);
}

void Preset::announce(const QString& key)
{
    // The current value is passed as both old and new: the notice tells observers to read the key
    // again, not what changed.
    const QVariant v = valueForKey(key);
    didChangeValueForKey(key, v, v);
}

void Preset::announceOnMainThread(const QString& key)
{
    const std::weak_ptr<void> alive = lifetime();
    // The value is read when the block runs on the main thread, so several queued notices for one
    // key all carry the latest value.
    performOnMainThread([this, alive, key] {
        if (!alive.expired())
            announce(key);
    }, false);
}

void Preset::setUndoable(const QString& key, const QVariant& newValue)
{
    // The old value has to be read before the store below. When undo calls the selector, this
    // method runs again and registers the reverse step.
    registerUndo(setterFor(key), value(key));
    setValue(key, newValue);
}

const QStringList& Preset::plainUndoableKeys() { return plainKeys; }

// ---------------------------------------------------------------------------------------------
// Creation

Preset* Preset::createNewPresetIn(ObjectContext* context)
{
    registerClasses();
    ObjectContext::Locker lock(context);
    return context->insertNewObject<Preset>(QStringLiteral("Preset"));
}

Preset* Preset::createNew(const QString& name, const QString& videoSettingsName, bool factory, ObjectContext* context)
{
    const auto services = PresetServices::current();
    Preset* preset = nullptr;
    {
        // createNewPresetIn() takes the same lock again on this thread, so the context's lock has
        // to be re-enterable.
        ObjectContext::Locker lock(context);
        preset = createNewPresetIn(context);
        preset->setName(name);
        preset->setFactorySetting(factory);
    }
    // The flag asks the catalogue for a video entry, and false further down for a sound entry. A
    // result that is not SavedSettings becomes null in settingsOf() and leaves the stored format
    // empty.
    preset->setVideoFormatSettings(settingsOf(QVariant::fromValue(services->outputs.loadSettings(videoSettingsName, true))));
    preset->setVideoSize(QSizeF(640, 480));
    preset->setMicrophoneAudioFormatSettings(
        settingsOf(QVariant::fromValue(services->outputs.loadSettings(QStringLiteral("AAC-Stereo44"), false))));
    const QList<QRectF> screens = services->screenFrames();
    if (!screens.isEmpty()) {
        const QRectF s = screens.first();
        // The middle half of the first screen: 1920x1080 at 0,0 gives an area of 960x540 at
        // 480,270. Without a screen the area stays unset.
        preset->setCaptureArea(QRectF(s.x() + s.width() / 4, s.y() + s.height() / 4, s.width() / 2, s.height() / 2));
    }
    // Computer audio starts switched on only when the device that carries it is installed.
    preset->setUndoable(QStringLiteral("recordSystemAudio"), AudioDevice::soundflower2ch() != nullptr);
    return preset;
}

Preset* Preset::createNew(const QString& name, bool factory, ObjectContext* context)
{
    const OutputDefaults catalogue(PresetServices::current()->outputs);
    const QString video = catalogue.appleIntermediateInstalled() ? QStringLiteral("AIC") : QStringLiteral("Apple Animation");
    return createNew(name, video, factory, context);
}

Preset* Preset::createDefault(ObjectContext* context)
{
    OutputDefaults catalogue(PresetServices::current()->outputs);
    Preset* preset = createNew(defaultPresetName(), true, context);
    catalogue.applyTo(*preset, catalogue.initialDefaults());
    // The frame is a fraction of the output. At 640x480 it would be x 32, y 24, 320 wide and 168
    // high. It is added after the initial defaults, so a size change among those cannot rescale
    // it.
    preset->addWatermarkWithFile(defaultWatermarkFilename(), QRectF(0.05, 0.05, 0.5, 0.35), 1.0);
    // A missing notes file is only logged; the preset is then created without notes.
    QFile notes(BundleResources::mainBundleResourcePath() + QStringLiteral("/DefaultNotes.html"));
    if (notes.open(QIODevice::ReadOnly))
        preset->setNotesAsAttributedString(AttributedString::fromHtml(QString::fromUtf8(notes.readAll())));
    else
        VMR_LOG_WARN(Application, "No default notes at %@", notes.fileName());
    return preset;
}

QString Preset::defaultPresetName() { return tr("Capture for web"); }

QString Preset::defaultWatermarkFilename() { return QStringLiteral("%RESOURCE%/Glimtra-HD-Sample-Logo.png"); }

// ---------------------------------------------------------------------------------------------
// Key-value coding

QVariant Preset::valueForKey(const QString& key) const
{
    // Needed for presetDisplayName(), which may rewrite the stored name. Reading that one key can
    // therefore change the object.
    auto* self = const_cast<Preset*>(this);
    // Keys with a getter of their own are answered before the stored attributes. That matters for
    // names that are both, such as "captureMouseEnabled", where the getter may differ from the
    // stored value.
    if (key == QLatin1String("videoSize"))
        return videoSize();
    if (key == QLatin1String("videoSizeWidth"))
        return videoSizeWidth();
    if (key == QLatin1String("videoSizeHeight"))
        return videoSizeHeight();
    if (key == QLatin1String("niceVideoSizeString"))
        return niceVideoSizeString();
    if (key == QLatin1String("captureArea"))
        return captureArea();
    if (key == QLatin1String("captureSize"))
        return captureSize();
    if (key == QLatin1String("captureAreaAsString"))
        return captureAreaAsString();
    if (key == QLatin1String("videoFrameRate"))
        return videoFrameRate();
    if (key == QLatin1String("videoFormatSettings"))
        return settingsVariant(videoFormatSettings());
    if (key == QLatin1String("microphoneAudioFormatSettings"))
        return settingsVariant(microphoneAudioFormatSettings());
    if (key == QLatin1String("presetDisplayName"))
        return self->presetDisplayName();
    if (key == QLatin1String("captureMouseEnabled"))
        return captureMouseEnabled();
    if (key == QLatin1String("desktopBackgroundExists"))
        return desktopBackgroundExists();
    if (key == QLatin1String("recordingAnyAudio"))
        return recordingAnyAudio();
    if (key == QLatin1String("springForceDescription"))
        return springForceDescription();
    if (key == QLatin1String("audioFormat"))
        return audioFormat();
    if (key == QLatin1String("audioRate"))
        return audioRate();
    if (key == QLatin1String("audioChannels"))
        return audioChannels();
    if (key == QLatin1String("microphoneAudioFormat"))
        return microphoneAudioFormat();
    if (key == QLatin1String("cameraPosition"))
        return cameraPosition();
    if (key == QLatin1String("videoSettingsDescription"))
        return videoSettingsDescription();
    if (key == QLatin1String("audioSettingsDescription"))
        return audioSettingsDescription();
    if (key == QLatin1String("isFollowingMouse"))
        return isFollowingMouse();
    // A name that is neither computed nor part of the entity gives an invalid value instead of an
    // error.
    if (entity().attribute(key) || entity().relationship(key))
        return value(key);
    return QVariant();
}

void Preset::setValueForKey(const QString& key, const QVariant& v)
{
    // Keys whose setters have side effects must be caught before the plain store at the end.
    // reconstructSelfFromMomento() sends all the copied attributes through here, so a new
    // attribute with side effects needs its own branch.
    if (key == kName)
        setName(v.toString());
    else if (key == QLatin1String("factorySetting"))
        setFactorySetting(v.toBool());
    else if (key == QLatin1String("mouseFollowMode"))
        setMouseFollowMode(v.toInt());
    else if (key == QLatin1String("captureMicEnabled"))
        setCaptureMicEnabled(v.toBool());
    else if (key == QLatin1String("captureArea"))
        setCaptureArea(v.toRectF());
    else if (key == QLatin1String("captureSize"))
        setCaptureSize(v.toSizeF());
    else if (key == QLatin1String("captureAreaAsString"))
        setCaptureAreaAsString(v.toString());
    else if (key == QLatin1String("videoSize"))
        setVideoSize(v.toSizeF());
    else if (key == QLatin1String("videoSizeWidth"))
        setVideoSizeWidth(v.toDouble());
    else if (key == QLatin1String("videoSizeHeight"))
        setVideoSizeHeight(v.toDouble());
    else if (key == QLatin1String("videoFrameRate"))
        setVideoFrameRate(v);
    else if (key == QLatin1String("videoFormatSettings"))
        setVideoFormatSettings(settingsOf(v));
    else if (key == QLatin1String("microphoneAudioFormatSettings"))
        setMicrophoneAudioFormatSettings(settingsOf(v));
    else if (key == QLatin1String("cameraPosition"))
        setCameraPosition(v.toRectF());
    else if (plainKeys.contains(key))
        setUndoable(key, v);
    else if (key == kCaptureAreaData) {
        // The raw archive arrives without passing setCaptureArea(), so the cached rectangle has to
        // be dropped here, or captureArea() would go on returning the old one.
        std::lock_guard lock(dataLock_);
        setValue(key, v);
        cachedCaptureArea_ = QRectF();
    } else
        setValue(key, v);
}

// ---------------------------------------------------------------------------------------------
// Plain attributes

void Preset::setName(const QString& name)
{
    // An empty name is stored as a visible placeholder. The undo step gets the value as it was
    // stored before.
    const QString stored = name.isEmpty() ? tr("(empty)") : name;
    registerUndo(QStringLiteral("setName:"), value(kName));
    setValue(kName, stored);
}

void Preset::setFactorySetting(bool factory) { setValue(QStringLiteral("factorySetting"), factory); }

void Preset::setMouseFollowMode(int mode)
{
    registerUndo(QStringLiteral("setMouseFollowMode:"), value(QStringLiteral("mouseFollowMode")));
    // A MouseMovement is given its mode when it is made, so the present one cannot serve another
    // mode and is dropped; movement() makes the next one on demand.
    resetMouseMovement();
    setValue(QStringLiteral("mouseFollowMode"), mode);
}

void Preset::setCaptureMicEnabled(bool enabled)
{
    registerUndo(QStringLiteral("setCaptureMicEnabled:"), value(QStringLiteral("captureMicEnabled")));
    setValue(QStringLiteral("captureMicEnabled"), enabled);
    // Switching on without a usable microphone picks the system's default input. Switching off
    // leaves the chosen device stored, so it is back at the next switch-on.
    if (enabled && !microphoneDevice())
        setMicrophoneDevice(AudioDevice::defaultInputDevice());
}

bool Preset::captureMouseEnabled() const
{
    // Where this capture layer is available, the answer is false whatever is stored. The setting
    // itself is kept.
    if (VMRAVFoundationLoader::availableOnThisOS())
        return false;
    return boolFor(QStringLiteral("captureMouseEnabled"));
}

bool Preset::desktopBackgroundExists() const
{
    // With no replacement wanted there is no file that could be missing, so the answer is true.
    if (!boolFor(QStringLiteral("replaceDesktopBackground")))
        return true;
    const QString file = value(QStringLiteral("desktopBackgroundFile")).toString();
    return !file.isEmpty() && QFileInfo::exists(file);
}

void Preset::toggleKeyboardEnabled()
{
    setUndoable(QStringLiteral("showKeyboardInRecording"), !boolFor(QStringLiteral("showKeyboardInRecording")));
}

void Preset::toggleSystemAudioEnabled() { setUndoable(QStringLiteral("recordSystemAudio"), !recordSystemAudio()); }

void Preset::toggleMicEnabled() { setCaptureMicEnabled(!captureMicEnabled()); }

void Preset::toggleCameraEnabled()
{
    // Registers the toggle itself as the undo step, so no old value has to be kept; undoing it
    // runs this method again and so prepares the redo.
    if (VMRUndoManager* undo = undoManager())
        undo->registerUndoWithTarget(this, QStringLiteral("toggleCameraEnabled"));
    setValue(QStringLiteral("captureCameraEnabled"), !captureCameraEnabled());
}

// ---------------------------------------------------------------------------------------------
// Sizes and area

QSizeF Preset::videoSize() const
{
    const QString text = value(kVideoSizeString).toString();
    // The zero size is spelled out because a default QSizeF is -1 by -1, which is not what callers
    // test for.
    return text.isEmpty() ? QSizeF(0, 0) : GeometryText::sizeFromString(text);
}

QString Preset::niceVideoSizeString() const
{
    const QSizeF s = videoSize();
    // Fractions are cut off, not rounded: 640.9 shows as 640.
    return stringWithFormat("%ld x %ld", long(s.width()), long(s.height()));
}

void Preset::setVideoSize(const QSizeF& size)
{
    // Read before anything is stored, since both the undo step and the rescaling start from it.
    // Overlay frames get no undo steps of their own: undoing the size calls this method with the
    // sizes exchanged, which scales them back.
    const QSizeF old = videoSize();
    registerUndo(QStringLiteral("setVideoSizeUsingValue:"), old);
    // Overlay frames are fractions of the output: they follow only between two real sizes, so
    // that a passing zero size never wipes them.
    const bool rescale = old.width() > 0 && old.height() > 0 && size.width() > 0 && size.height() > 0;
    if (rescale) {
        const QRectF camera = cameraPosition();
        if (!camera.isEmpty())
            setCameraPosition(rescaleWatermarkFrom(old, camera, size));
        for (Watermark* w : watermarks()) {
            // An overlay without properties has no frame to adapt and is passed over.
            if (LayerProperties* p = w->properties())
                p->setFramePosition(rescaleWatermarkFrom(old, p->framePosition(), size));
        }
    }
    setValue(kVideoSizeString, GeometryText::stringFromSize(size));
    // The name is made from the stored size, so it must follow the store above.
    customizePresetDisplayName();
    announce(QStringLiteral("videoSize"));
    announce(QStringLiteral("watermarkPositions"));
}

QRectF Preset::captureArea() const
{
    std::lock_guard lock(dataLock_);
    const QByteArray data = value(kCaptureAreaData).toByteArray();
    // The archive is decoded only when the cache is empty, which spares the capture timer an
    // unarchiving at each read. An area of zero width and height counts as null and is decoded
    // again each time.
    if (!data.isEmpty() && cachedCaptureArea_.isNull())
        cachedCaptureArea_ = GeometryText::rectFromString(unarchiveText(data));
    return data.isEmpty() ? QRectF() : cachedCaptureArea_;
}

void Preset::setCaptureArea(const QRectF& area)
{
    const QString text = GeometryText::stringFromRect(area);
    const QRectF old = captureArea();
    // The movement keeps state that belongs to the old area, so following starts afresh in the new
    // one.
    resetMouseMovement();
    registerUndo(QStringLiteral("setCaptureAreaUsingValue:"), old);
    // The value and its cache change under one lock: a reader on the capture timer that came in
    // between would otherwise cache the old area for good. The cache goes first: the observers
    // the new value tells read the area at once (the output menu's sizes are made from it).
    std::lock_guard lock(dataLock_);
    // Observers told by setValue() come back into captureArea() on this thread while the lock is
    // held, so dataLock_ has to be re-enterable.
    cachedCaptureArea_ = QRectF();
    setValue(kCaptureAreaData, KeyedArchiver::archivedDataWithRootValue(text));
}

QString Preset::captureAreaAsString() const
{
    const QByteArray data = value(kCaptureAreaData).toByteArray();
    // Returns the text as it is stored, without parsing it. An unset area reads "{{0, 0}, {0,
    // 0}}".
    return data.isEmpty() ? GeometryText::stringFromRect(QRectF()) : unarchiveText(data);
}

void Preset::setCaptureAreaAsString(const QString& text)
{
    std::lock_guard lock(dataLock_);
    cachedCaptureArea_ = QRectF();
    // The text is stored as given. If it holds fewer than four numbers, captureArea() later
    // returns the zero rectangle for it.
    setValue(kCaptureAreaData, KeyedArchiver::archivedDataWithRootValue(text));
}

QVariant Preset::videoFrameRate() const
{
    if (!videoSettings_)
        return QVariant();
    // Comes from the live settings, not from the archive, so it shows what the compressor settings
    // currently hold.
    return videoSettings_->attributes().value(QStringLiteral("frameRate"));
}

void Preset::setVideoFrameRate(const QVariant& rate)
{
    const auto settings = videoFormatSettings();
    if (settings && rate.isValid()) {
        // The live settings write the rate into the decoded copy, and the setter then stores that
        // copy as a whole, with its undo step. Without stored settings the rate is not taken.
        videoSettings_->setFrameRate(rate.toDouble(), settings.get());
        setVideoFormatSettings(settings);
    }
    // Announced even when nothing was stored, so that a field showing the refused entry reads the
    // true rate again.
    announce(QStringLiteral("videoFrameRate"));
}

namespace {
// Whether a display name names this size, or none: a store edited by hand (or by another
// version) may keep "Custom 768x432" beside another size.
bool nameFitsSize(const QString& name, const QSizeF& size)
{
    // Finds pairs such as "640x480" and "640 x 480". With a size of 640x480, "Custom 768x432"
    // names another size and does not fit, while "Capture for web" names none and does. With
    // several pairs in a name, one match is enough.
    static const QRegularExpression sized(QStringLiteral("(\\d+) ?x ?(\\d+)"));
    bool named = false;
    for (auto it = sized.globalMatch(name); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.captured(1).toLongLong() == qint64(size.width()) && m.captured(2).toLongLong() == qint64(size.height()))
            return true;
        named = true;
    }
    return !named;
}
} // namespace

QString Preset::presetDisplayName()
{
    const QVariant stored = value(QStringLiteral("presetDisplayName"));
    // A missing name, or one that names another size, is replaced in the store before it is
    // returned. This getter can therefore mark the preset as changed.
    if (!stored.isValid() || !nameFitsSize(stored.toString(), videoSize()))
        customizePresetDisplayName();
    return value(QStringLiteral("presetDisplayName")).toString();
}

void Preset::customizePresetDisplayName()
{
    const QSizeF s = videoSize();
    setValue(QStringLiteral("presetDisplayName"), stringWithFormat(tr("Custom %ldx%ld"), long(s.width()), long(s.height())));
}

// ---------------------------------------------------------------------------------------------
// Colours and codec decisions

QColor Preset::defaultClickColor() { return QColor::fromRgbF(0.48f, 0.68f, 0.28f, 1.0f); }

QColor Preset::convertNSDataToNSColor(const QByteArray& data)
{
    // Empty or damaged colour data falls back to the click green, so drawing code gets a usable
    // colour in either case.
    return ArchivedColor::unarchive(data).value_or(defaultClickColor());
}

bool Preset::colorCorrectionSensibleWithThisCodec() const
{
    const auto s = videoFormatSettings();
    // Only this one codec rules correction out; a preset without stored settings counts as
    // suitable.
    return !s || s->codec() != fourCharCode("mp4v");
}

bool Preset::colorCorrectionShouldUseRec709() const
{
    const auto s = videoFormatSettings();
    // All three must hold: stored settings, this codec, and a width above 840. A width of 1280
    // passes, exactly 840 does not.
    return s && s->codec() == fourCharCode("avc1") && videoSizeWidth() > 840;
}

bool Preset::useYUV() const
{
    const auto settings = videoFormatSettings();
    try {
        Compressor compressor;
        // Creates a session just to ask which picture formats it accepts for this size and these
        // settings. The compressor is local and goes away with the answer, so each call pays for a
        // new session.
        compressor.createCompressionSession(videoSize(), 0, 0, 0, 0, 30000, settings.get(), {}, false);
        // A list of accepted formats, or the one format the session takes.
        const QVariant formats = compressor.pixelBufferAttributes().value(kPixelBufferPixelFormatTypeKey);
        if (formats.metaType().id() == QMetaType::QVariantList) {
            for (const QVariant& f : formats.toList())
                if (f.toUInt() == kPixelFormat422YpCbCr8)
                    return true;
            return false;
        }
        return formats.isValid() && formats.toUInt() == kPixelFormat422YpCbCr8;
    } catch (const std::exception& e) {
        VMR_LOG_WARN(Application, "No compressor to ask for its picture format: %@", QString::fromUtf8(e.what()));
    }
    // Reached when no session could be made; the caller then gets the same answer as for a codec
    // that does not take this format.
    return false;
}

// ---------------------------------------------------------------------------------------------
// Change tracking

std::optional<QVariantMap> Preset::deepChanges() const
{
    ObjectContext* context = managedObjectContext();
    // No value means that the context has no changes at all. An empty map means that something in
    // the context changed, but nothing that counts for this preset. Callers have to keep the two
    // apart.
    if (!context || !context->hasChanges())
        return std::nullopt;
    QVariantMap changes = changedValues();
    if (dirty_)
        changes.insert(QStringLiteral("manually.marked.as.dirty"), true);
    if (isDeleted())
        changes.insert(QStringLiteral("object.deleted"), true);
    if (isInserted())
        changes.insert(QStringLiteral("object.inserted"), true);
    auto* self = const_cast<Preset*>(this);
    // One walk covers the watermarks, the other the drawing options behind them, since
    // changedValues() tells only of the preset's own attributes. The list of visited objects
    // starts empty for each walk.
    for (const QString& path : {QStringLiteral("watermarks"), QStringLiteral("watermarks.properties")}) {
        QList<ManagedObject*> visited;
        NSManagedObjectDeepChanges::uncoverChangesTo(self, path, QString(), changes, visited);
    }
    // Where the camera picture sits and how it is drawn does not count as a change of the preset,
    // so both entries are taken out again.
    changes.remove(kCameraPositionData);
    changes.remove(QStringLiteral("cameraLayerProperties"));
    return changes;
}

// ---------------------------------------------------------------------------------------------
// Compression settings and notes

std::shared_ptr<SavedSettings> Preset::videoFormatSettings() const { return unarchiveSettings(value(kVideoFormatData).toByteArray()); }

void Preset::setVideoFormatSettings(const std::shared_ptr<SavedSettings>& settings)
{
    customizePresetDisplayName();
    // The old settings are decoded from the archive before the next line replaces it.
    registerUndo(QStringLiteral("setVideoFormatSettings:"), settingsVariant(videoFormatSettings()));
    setValue(kVideoFormatData, settings ? QVariant(KeyedArchiver::archivedDataWithRootObject(settings)) : QVariant());
    // Null clears the stored archive but leaves the live settings as they were. loadSettings() can
    // throw VMRException for settings it cannot take; the archive is already stored by then, and
    // the exception goes on to the caller.
    if (settings)
        videoSettings_->loadSettings(settings.get());
}

std::shared_ptr<SavedSettings> Preset::microphoneAudioFormatSettings() const
{
    const auto s = unarchiveSettings(value(kAudioFormatData).toByteArray());
    // Never null: missing or unreadable settings become empty ones, so callers can use the result
    // without a test.
    return s ? s : SavedSettings::create();
}

void Preset::setMicrophoneAudioFormatSettings(const std::shared_ptr<SavedSettings>& settings)
{
    const QVariant archive = settings ? QVariant(KeyedArchiver::archivedDataWithRootObject(settings)) : QVariant();
    // Reads the archive directly instead of through the getter, so that undo returns to "nothing
    // stored" and not to a set of empty settings.
    registerUndo(QStringLiteral("setMicrophoneAudioFormatSettings:"),
                 settingsVariant(unarchiveSettings(value(kAudioFormatData).toByteArray())));
    setValue(kAudioFormatData, archive);
    // Unlike the video setter, null resets the live settings too, to empty ones.
    const auto live = settings ? settings : SavedSettings::create();
    audioSettings_->loadSettings(live.get());
}

QString Preset::videoSettingsDescription() const { return videoSettings_ ? videoSettings_->settingsDescription() : QString(); }

QString Preset::audioSettingsDescription() const
{
    if (!audioSettings_)
        return QString();
    // Zeroed first, so that fields the settings do not fill in are 0 in the description.
    AudioStreamBasicDescription asbd{};
    audioSettings_->populateAudioStreamBasicDescription(&asbd);
    return AudioSettings_Leopard::audioDescriptionFromASBD(&asbd);
}

QString Preset::microphoneAudioFormat() const { return audioSettings_ ? audioSettings_->settingsDescription() : QString(); }

QString Preset::audioDescriptionEntry(const QString& key) const
{
    if (!audioSettings_)
        return QString(QLatin1String(""));
    const auto d = audioSettings_->audioDescriptionDictionary();
    return d ? d->value(key).toString() : QString(QLatin1String(""));
}

void Preset::audioFormatsChanged()
{
    announceOnMainThread(QStringLiteral("audioFormat"));
    announceOnMainThread(QStringLiteral("audioRate"));
    announceOnMainThread(QStringLiteral("audioChannels"));
}

std::shared_ptr<AttributedString> Preset::notesAsAttributedString() const
{
    return AttributedString::unarchive(value(QStringLiteral("notes")).toByteArray());
}

void Preset::setNotesAsAttributedString(const std::shared_ptr<AttributedString>& notes)
{
    // Decoded before the store, so that undo puts back the text and its HTML together; a preset
    // without notes registers an invalid value, which clears them again.
    const auto old = notesAsAttributedString();
    registerUndo(QStringLiteral("setNotesAsAttributedString:"), old ? QVariant::fromValue(CodingPtr(old)) : QVariant());
    setValue(QStringLiteral("notes"), notes ? AttributedString::archive(*notes) : QVariant());
}

void Preset::setNoteAsString(const QString& text) { setNotesAsAttributedString(NSStringVMR_AttributionConversion::attributedString(text)); }

// ---------------------------------------------------------------------------------------------
// Microphone

AudioDevice::Ptr Preset::microphoneDevice()
{
    const QString uid = value(kMicrophoneDeviceID).toString();
    if (microphoneDevice_) {
        // The stored identifier decides. A cached device is used only while it matches, so a value
        // changed by undo or by setValueForKey() is noticed at the next call.
        if (microphoneDevice_->deviceUID() == uid)
            return microphoneDevice_;
        setMicrophoneDevice(AudioDevice::deviceForCoreAudioUID(uid));
        return microphoneDevice_;
    }
    if (uid.isEmpty())
        return nullptr;
    if (AudioDevice::Ptr found = AudioDevice::deviceForCoreAudioUID(uid)) {
        setMicrophoneDevice(found);
        return found;
    }
    AudioDevice::Ptr fallback = AudioDevice::defaultInputDevice();
    VMR_LOG_INFO(Application, "Device %@ no longer connected, switching to a default: %@", uid,
                 fallback ? fallback->deviceName() : QStringLiteral("(none)"));
    // The member is set before the identifier: observers told by the store may call this method
    // again, and they then find a device that matches. This getter writes to the preset when the
    // stored microphone is gone.
    microphoneDevice_ = fallback;
    if (fallback)
        setUndoable(kMicrophoneDeviceID, fallback->deviceUID());
    return fallback;
}

void Preset::setMicrophoneDevice(const AudioDevice::Ptr& device)
{
    if (device == microphoneDevice_)
        return;
    // Set before the identifier is stored, so that an observer asking for the microphone finds the
    // new device and does not look it up again.
    microphoneDevice_ = device;
    if (device) {
        VMR_LOG_INFO(Application, "Mic now set to %@", device->deviceName());
        // Resolving the identifier that is already stored must not create an undo step, so it is
        // written only when it differs. A null device leaves the stored identifier alone.
        if (value(kMicrophoneDeviceID).toString() != device->deviceUID())
            setUndoable(kMicrophoneDeviceID, device->deviceUID());
    }
    announce(QStringLiteral("microphoneDevice"));
}

void Preset::checkAudioDevicesAreStillHere()
{
    const QString uid = value(kMicrophoneDeviceID).toString();
    // Nothing to do when no microphone was chosen or the chosen one is still connected.
    if (uid.isEmpty() || AudioDevice::deviceForCoreAudioUID(uid))
        return;
    const AudioDevice::Ptr fallback = AudioDevice::defaultInputDevice();
    // Drops the device that went away and announces it. The new identifier is stored afterwards,
    // and microphoneDevice() resolves it when next asked. Without another input the old identifier
    // stays, so the same microphone is found again once it returns.
    setMicrophoneDevice(nullptr);
    if (fallback) {
        setUndoable(kMicrophoneDeviceID, fallback->deviceUID());
        VMR_LOG_INFO(Application, "Microphone device no longer preset, switching to %@", fallback->deviceName());
    }
}

void Preset::audioDevicesHaveChanged()
{
    const std::weak_ptr<void> alive = lifetime();
    performOnMainThread([this, alive] {
        if (!alive.expired())
            checkAudioDevicesAreStillHere();
    }, false);
}

// ---------------------------------------------------------------------------------------------
// Camera

bool Preset::cameraLookupInitialized()
{
    CameraLookup& l = cameraLookup();
    std::lock_guard lock(l.mutex);
    return l.initialized;
}

void Preset::resetCameraLookup()
{
    // A lookup still running would set its flags after they are cleared here, so it has to end
    // first.
    waitForCameraLookup();
    CameraLookup& l = cameraLookup();
    std::lock_guard lock(l.mutex);
    l.initialized = false;
    l.inProgress = false;
}

void Preset::waitForCameraLookup()
{
    CameraLookup& l = cameraLookup();
    NamedThread finished;
    {
        std::lock_guard lock(l.mutex);
        // The handle is taken out under the lock but joined outside it. The lookup thread needs
        // the same mutex to report, so joining while holding it would never end.
        finished = std::move(l.thread);
    }
    finished.join();
}

std::optional<CameraDevice> Preset::selectedCameraDevice()
{
    const QString id = value(kCameraDeviceID).toString();
    // No device is returned in three cases: none is chosen, a lookup is running, or this call has
    // just started the first one. In the last two the answer comes later through
    // setSelectedCameraDevice().
    if (id.isEmpty())
        return std::nullopt;
    CameraLookup& l = cameraLookup();
    NamedThread previous;
    {
        std::lock_guard lock(l.mutex);
        // Once the camera layer has been woken, the question is answered directly on the calling
        // thread.
        if (l.initialized) {
            const auto services = PresetServices::current();
            return services->cameraWithUniqueID(id);
        }
        if (l.inProgress)
            return std::nullopt;
        VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Initializing QT on another thread.");
        // Set before the lock is released, so that a second caller arriving while the thread is
        // being made does not start another one.
        l.inProgress = true;
        previous = std::move(l.thread);
    }
    previous.join(); // an earlier lookup that has ended
    NamedThread lookup(QStringLiteral("Camera lookup"), [this, alive = lifetime(), id] { getDeviceOnThreadFor(this, alive, id); });
    // The lookup may already have ended by now; its handle is still stored, and the next start or
    // waitForCameraLookup() joins it.
    std::lock_guard lock(l.mutex);
    l.thread = std::move(lookup);
    return std::nullopt;
}

void Preset::getDeviceOnThreadFor(Preset* target, const std::weak_ptr<void>& alive, const QString& uniqueID)
{
    // Runs on the lookup thread: it touches only the process-wide flags and hands the answer to
    // the main thread, where the preset takes it if it still lives (it is never touched here).
    CameraLookup& l = cameraLookup();
    const auto services = PresetServices::current();
    try {
        const std::optional<CameraDevice> device = services->cameraWithUniqueID(uniqueID);
        {
            std::lock_guard lock(l.mutex);
            // The flags change before the answer is queued. Taking the answer can lead through
            // session() back to selectedCameraDevice(), which must then find the lookup finished
            // and not start it again.
            l.initialized = true;
            l.inProgress = false;
        }
        performOnMainThread([target, alive, device] {
            if (!alive.expired())
                target->setSelectedCameraDevice(device);
        }, false);
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Unable to get device with ID %@, %@", uniqueID, QString::fromUtf8(e.what()));
        // The next lookup tries again.
        std::lock_guard lock(l.mutex);
        l.inProgress = false;
    }
}

void Preset::setSelectedCameraDevice(const std::optional<CameraDevice>& device)
{
    // None clears the stored choice, also when it is the answer of a lookup that found no such
    // camera. An existing session is kept; the next session() call empties it.
    if (!device) {
        VMR_LOG_AREA_INFO(Application, kLoggingDebug, "No camera selected");
        setUndoable(kCameraDeviceID, QVariant());
        return;
    }
    if (!session_)
        return;
    const QString current = value(kCameraDeviceID).toString();
    const auto& using_ = session_->usingDevice();
    // The session is replaced when the new device is not the stored one, or when the session runs
    // a camera other than the stored one.
    if (device->uniqueID != current || (using_ && using_->uniqueID != current)) {
        VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Updated camera to %@", device->name);
        // The order counts: session() builds from the stored identifier, so the old session must
        // be gone and the new identifier stored before it is called.
        shutdownCameraSession();
        setUndoable(kCameraDeviceID, device->uniqueID);
        session();
    } else if (captureCameraEnabled() && session_->usingDevice() != device) {
        // A session made while the first lookup ran got no device; the overlay already holds
        // that session, so it takes the answer rather than being replaced.
        session_->use(device);
    }
}

CameraSession* Preset::session()
{
    if (!captureCameraEnabled() || value(kCameraDeviceID).toString().isEmpty()) {
        // With the camera off or none chosen, an existing session loses its inputs but is not
        // destroyed, so an overlay holding the pointer can keep it. The result is null if no
        // session was made yet.
        if (session_)
            session_->removeAllInputsAndHoldSessionOpen();
        return session_.get();
    }
    // While the first lookup runs there is no device here. The session is made all the same and
    // receives its camera later in setSelectedCameraDevice(). The preset owns it, and the returned
    // pointer ends with shutdownCameraSession().
    const std::optional<CameraDevice> device = selectedCameraDevice();
    if (!session_) {
        VMR_LOG_INFO(Application, "Session initialized");
        session_ = std::make_unique<CameraSession>();
    }
    if (session_->usingDevice() != device)
        session_->use(device);
    return session_.get();
}

void Preset::shutdownCameraSession()
{
    if (session_) {
        VMR_LOG_INFO(Application, "Session destroyed");
        session_.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// Overlays

LayerProperties* Preset::cameraLayerProperties()
{
    ObjectContext* context = managedObjectContext();
    if (!context) // a preset whose deletion was saved gets nothing new
        return dynamic_cast<LayerProperties*>(object(QStringLiteral("cameraLayerProperties")));
    // Covers the test and the insertion together, so that two callers cannot both find nothing and
    // insert twice.
    ObjectContext::Locker lock(context);
    auto* p = dynamic_cast<LayerProperties*>(object(QStringLiteral("cameraLayerProperties")));
    if (!p) {
        p = LayerProperties::insertInto(managedObjectContext(), {{kOpacity, 100.0f},
                                                                 {kBorderColor, ArchivedColor::variant(Qt::white)},
                                                                 {kBorderWidth, 10}});
        setObject(QStringLiteral("cameraLayerProperties"), p);
    }
    return p;
}

QRectF Preset::cameraPosition() const
{
    const QString text = unarchiveText(value(kCameraPositionData).toByteArray());
    // The frame is in fractions of the output; a preset without a stored one gives the null
    // rectangle, which setVideoSize() leaves alone.
    return text.isEmpty() ? QRectF() : GeometryText::rectFromString(text);
}

void Preset::setCameraPosition(const QRectF& frame)
{
    setValue(kCameraPositionData, KeyedArchiver::archivedDataWithRootValue(GeometryText::stringFromRect(frame)));
    announceOnMainThread(QStringLiteral("cameraPosition"));
}

QRectF Preset::setupCameraUsingWidth(int width, int height)
{
    const QSizeF out = videoSize();
    if (out.width() <= 0 || out.height() <= 0) {
        VMR_LOG_AREA_INFO(Application, kLoggingDebug, "No video size, cannot compute camera layout");
        return QRectF();
    }
    if (width <= 0 || height <= 0)
        return QRectF();
    double relativeWidth = 0.37;
    // Takes 37 percent of the output width and keeps the camera's shape. A 640x480 camera in a
    // 1280x720 output is 473.6 pixels wide, so 355.2 high, which is 0.493 of the height.
    double relativeHeight = (double(height) / width) * (relativeWidth * out.width()) / out.height();
    // Inside the picture, with the margin the right edge keeps at the top too: a camera taller
    // than the output's shape (4:3 into 16:9) moves down, and one taller than the picture shrinks.
    constexpr double kMargin = 0.03;
    if (relativeHeight > 1 - 2 * kMargin) {
        // A 1080x1920 camera in 1280x720 would need 1.169 of the height. The height becomes 0.94
        // and the width shrinks by the same factor, from 0.37 to about 0.297, so the shape is
        // kept.
        relativeWidth *= (1 - 2 * kMargin) / relativeHeight;
        relativeHeight = 1 - 2 * kMargin;
    }
    // The usual corner is 0.6, 0.6. With the height of 0.493 from above, y becomes 1 - 0.03 -
    // 0.493 = 0.477, while x stays at 0.97 - 0.37 = 0.6.
    const QRectF frame(std::min(0.6, 1 - kMargin - relativeWidth), std::min(0.6, 1 - kMargin - relativeHeight), relativeWidth,
                       relativeHeight);
    setCameraPosition(frame);
    announceOnMainThread(QStringLiteral("defaultCameraPosition"));
    return frame;
}

bool Preset::isUnfittedDefaultCameraFrame(const QRectF& frame)
{
    auto near = [](double a, double b) { return std::abs(a - b) < 1e-6; };
    // Recognises a frame with the default corner and width that runs out of the picture: a height
    // of 0.493 ends at 1.093. With a height of 0.37 it ends at 0.97 and is left alone. The
    // tolerance absorbs rounding.
    return near(frame.x(), 0.6) && near(frame.y(), 0.6) && near(frame.width(), 0.37) && frame.y() + frame.height() > 1.0 + 1e-6;
}

QList<Watermark*> Preset::watermarks() const
{
    QList<Watermark*> out;
    for (ManagedObject* o : objects(kWatermarks))
        if (auto* w = dynamic_cast<Watermark*>(o))
            out.append(w);
    return out;
}

Watermark* Preset::addWatermarkWithFile(const QString& path, const QRectF& position, double opacity)
{
    ObjectContext* context = managedObjectContext();
    // Null is a normal answer: for an empty path, for a preset without a context, and for an image
    // the preset already shows.
    if (path.isEmpty() || !context || watermarkWithURL(path))
        return nullptr;
    ObjectContext::Locker lock(context);
    // Opacity comes in as a fraction and is stored as percent: 0.4 becomes 40, and 1.5 is limited
    // to 100.
    const float percent = float(std::clamp(opacity * 100.0, 0.0, 100.0));
    LayerProperties* p = LayerProperties::insertInto(
        context, {{kOpacity, percent}, {kBorderColor, ArchivedColor::variant(Qt::white)}, {kBorderWidth, 0}});
    p->setFramePosition(position);
    Watermark* w = Watermark::watermarkForURL(path, context);
    w->setProperties(p);
    // Linked to the preset last, so that observers of the watermarks see one that already has its
    // image, frame and options.
    addObject(kWatermarks, w);
    return w;
}

Watermark* Preset::addWatermarkFromWatermarkMomento(const QVariantMap& momento)
{
    ObjectContext* context = managedObjectContext();
    Watermark* w = nullptr;
    {
        ObjectContext::Locker lock(context);
        w = context->insertNewObject<Watermark>(QStringLiteral("Watermark"));
        w->reconstructSelfFromMomento(momento, this);
    }
    // Runs after the lock above is released. A failed save is only logged: the watermark stays in
    // the context, where a later save can still write it.
    context->processPendingChanges();
    VMRError error;
    if (!context->save(&error))
        VMR_LOG_WARN(Application, "Re-created watermark not saved yet: %@", error.description());
    return w;
}

Watermark* Preset::watermarkWithURL(const QString& path) const
{
    for (Watermark* w : watermarks())
        if (!w->isDeleted() && w->url() == path)
            return w;
    return nullptr;
}

bool Preset::defaultWatermarkExists() const
{
    for (Watermark* w : watermarks())
        if (w->url() == defaultWatermarkFilename())
            return true;
    return false;
}

LayerProperties* Preset::propertiesForLayer(const QString& layerName)
{
    // "camera" is reserved for the camera overlay; any other layer name is compared with the
    // watermarks' image paths.
    if (layerName == QLatin1String("camera"))
        return cameraLayerProperties();
    for (Watermark* w : watermarks())
        if (w->url() == layerName)
            return w->properties();
    return nullptr;
}

// Keeps the position and the relative width, and adapts the relative height so that the overlay
// keeps its shape in pixels. An empty frame, or a size without extent, gives the null rectangle.
QRectF Preset::rescaleWatermarkFrom(const QSizeF& from, const QRectF& frame, const QSizeF& to)
{
    const float w0 = float(from.width()), h0 = float(from.height());
    const float w1 = float(to.width()), h1 = float(to.height());
    const float x = float(frame.x()), y = float(frame.y()), w = float(frame.width()), h = float(frame.height());
    // Every divisor must be a real size: a zero (or missing) old size would give infinite frames.
    if (frame.isEmpty() || w1 <= 0 || h1 <= 0 || w0 <= 0 || h0 <= 0)
        return QRectF();
    // Traced for a frame of 0.5 x 0.35 going from 640x480 to 1280x720: the old width is 320 pixels
    // and the relative width stays 0.5, so the new width is 640 pixels. The old height of 168
    // gives a ratio of 0.525, so the new height is 336 pixels, or 0.467 of 720.
    const float p = w * w0;
    const float wr = (p / w1) * (w1 / w0);
    const float q = w1 * wr;
    const float hr = q * ((h * h0) / p) / h1;
    return QRectF(x, y, wr, hr);
}

// ---------------------------------------------------------------------------------------------
// Momento

QVariantMap Preset::createMomento()
{
    QVariantMap momento;
    // These names stand for live objects belonging to this one preset, which must not travel into
    // a copy.
    static const QStringList excluded{QStringLiteral("microphoneDevice"), QStringLiteral("videoSettings"),
                                      QStringLiteral("audioSettings"), QStringLiteral("session"), QStringLiteral("movement")};
    for (const QString& key : entity().attributeNames())
        if (!excluded.contains(key))
            momento.insert(key, value(key));
    // The two dotted keys are not attributes of the entity; reconstructSelfFromMomento() takes
    // them out again by the same names. A preset without camera options gets its default ones
    // created here.
    momento.insert(QStringLiteral("camera.layout.state"), cameraLayerProperties()->options());
    QVariantList marks;
    for (Watermark* w : watermarks())
        marks.append(w->createMomento());
    momento.insert(QStringLiteral("watermark.state"), marks);
    return momento;
}

void Preset::reconstructSelfFromMomento(const QVariantMap& momento)
{
    QVariantMap values = momento;
    // Both entries must leave the map before the loop, which would otherwise store them as if they
    // were attributes.
    const QVariantMap camera = values.take(QStringLiteral("camera.layout.state")).toMap();
    const QVariantList marks = values.take(QStringLiteral("watermark.state")).toList();
    // Size and formats arrive under their stored names and are written directly. Restoring the
    // size therefore does not rescale the overlays, whose frames in the momento already fit it.
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        setValueForKey(it.key(), it.value());
    // Comes after the loop, because the momento of a factory preset carries the switch as true.
    setFactorySetting(false);
    ObjectContext* context = managedObjectContext();
    // Watermarks are added as new objects; those this preset already has are not removed.
    for (const QVariant& m : marks) {
        Watermark* w = nullptr;
        {
            ObjectContext::Locker lock(context);
            w = context->insertNewObject<Watermark>(QStringLiteral("Watermark"));
        }
        w->reconstructSelfFromMomento(m.toMap(), this);
    }
    cameraLayerProperties()->setOptions(camera);
    // The loop wrote the format archives without going through their setters, so the live settings
    // still hold the earlier values until they are loaded here.
    loadLiveSettings();
}

QString Preset::duplicatedPresetName() const { return stringWithFormat(tr("%@ copy"), name()); }

Preset* Preset::duplicateWithNewName()
{
    const QString newName = duplicatedPresetName();
    Preset* copy = createNew(newName, false, managedObjectContext());
    copy->reconstructSelfFromMomento(createMomento());
    // The momento brought the source's own name along, so the new name has to be set again.
    copy->setName(newName);
    copy->setVideoFormatSettings(videoFormatSettings());
    // Copies the archive as it is, because the getter would turn missing settings into empty ones.
    // This passes by the setter, so the live settings are loaded by hand below.
    copy->setValue(kAudioFormatData, value(kAudioFormatData));
    const auto audio = copy->microphoneAudioFormatSettings();
    copy->audioSettings_->loadSettings(audio.get());
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Audio recorder state

QVariantMap Preset::audioRecorderStateAsDictionary() const
{
    const QByteArray data = value(QStringLiteral("audioRecorderState")).toByteArray();
    if (data.isEmpty())
        return {};
    try {
        // Channel settings name their labels as archived ChannelLabel objects.
        return KeyedUnarchiver::unarchiveValueWithData(data, {QStringLiteral("ChannelLabel")}).toMap();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Stored audio recorder state does not read: %@", e.reason());
        return {};
    }
}

QVariantMap Preset::stateForAudioDeviceWithID(const QString& uid) const
{
    // The stored dictionary maps microphone identifiers to recorder states; an unknown microphone
    // gives an empty map.
    return audioRecorderStateAsDictionary().value(uid).toMap();
}

void Preset::saveAudioRecorderState(const AudioRecorderMomentoSource* recorder)
{
    if (!recorder)
        return;
    // The state is filed under the microphone stored in the preset, not under the device the
    // recorder reports.
    const QString uid = value(kMicrophoneDeviceID).toString();
    if (uid.isEmpty()) {
        VMR_LOG_INFO(Application, "Audio recorder state not recorded - no microphoneDeviceID");
        return;
    }
    QVariantMap states = audioRecorderStateAsDictionary();
    const QVariantMap momento = recorder->momentoDictionary();
    // A recorder without state removes the microphone's entry, so that an older state does not
    // come back for it. The entries of other microphones are kept.
    if (momento.isEmpty())
        states.remove(uid);
    else
        states.insert(uid, momento);
    setValue(QStringLiteral("audioRecorderState"), KeyedArchiver::archivedDataWithRootValue(states));
}

// Made by the same builder as AudioRecorderMomento::momentoForRecorder(), so the two can be
// compared directly.
QString Preset::audioRecorderStateMomento() { return AudioRecorderMomento::momentoFor(*this); }

// ---------------------------------------------------------------------------------------------
// Mouse follow

MouseMovement* Preset::movement()
{
    // The returned pointer is good only while the caller holds this lock, since
    // resetMouseMovement() may destroy the object at any other time.
    std::lock_guard lock(motionLock_);
    if (!movement_) {
        movement_ = std::make_unique<MouseMovement>(mouseFollowMode());
        movement_->setSpring(mouseSpringForce());
    }
    return movement_.get();
}

void Preset::resetMouseMovement()
{
    std::lock_guard lock(motionLock_);
    movement_.reset();
}

QRectF Preset::currentCaptureArea(const QRectF& bounds)
{
    const auto services = PresetServices::current();
    std::lock_guard lock(motionLock_);
    // movement() takes motionLock_ again, so that lock must be re-enterable. Holding it here keeps
    // the object alive to the end of the calculation.
    MouseMovement* motion = movement();
    // Passed on at each tick, so a changed spring force takes effect without making the movement
    // anew.
    motion->setSpring(mouseSpringForce());
    // Asked at every tick of the capture timer: where the pointer is costs a round trip to the
    // display server, asked only for an area that moves with it.
    const QPointF pointer = motion->usesPointer() ? services->pointerLocation() : QPointF();
    return motion->captureAreaForMousePosition(pointer, *this, bounds, *services);
}

QVariantList Preset::mouseMovementModes()
{
    // The position in this list is the mode number kept in presets: "Follow" is 2. Reordering
    // would give stored presets another mode, and a new title also needs a higher loop bound.
    const char* titles[] = {"Fixed", "Fixed / Stretch", "Follow", "Follow / Stretch", "Slide"};
    QVariantList modes;
    for (int i = 0; i < 5; ++i)
        modes.append(QVariantMap{{QStringLiteral("name"), tr(titles[i])}, {QStringLiteral("mode"), i}});
    return modes;
}

QString Preset::springForceDescription() const { return springForceDescriptionFor(mouseSpringForce()); }

QString Preset::springForceDescriptionFor(float f)
{
    // The limits themselves belong to the softer step: 95 is "Hard", 95.5 is "Solid", 50 is "Soft"
    // and 25 is "Feather".
    if (f > 95)
        return tr("Solid");
    if (f > 85)
        return tr("Hard");
    if (f > 75)
        return tr("Firm");
    if (f > 50)
        return tr("Medium");
    if (f > 25)
        return tr("Soft");
    return tr("Feather");
}
