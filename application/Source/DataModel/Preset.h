#pragma once
// One complete recording set-up (entity "Preset" of the presets store "GlimtraHD.xml"): capture
// area and how it follows the mouse, output size and compression settings, microphone and
// computer audio, pointer, click, keystroke and camera overlays, watermarks, desktop cover and
// notes. Every change the user can make goes through a setter that registers its own undo with
// the application's undo history and is announced under its key (and the keys derived from it).
//
// Threads: changes, undo and notifications on the main thread. The capture session's timer reads
// captureArea() and runs the mouse-follow motion on every frame: the stored area and its cache
// are guarded by the data lock, the motion by the preset's own lock. Device and format notices
// arrive on any thread and are handled on the main thread.

#include "AudioDevice.h"
#include "CameraDevices.h"
#include "ManagedObject.h"
#include "PresetAttributes.h"
#include "SelectorTarget.h"

#include <QColor>
#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <optional>

class AttributedString;
class AudioRecorderMomentoSource;
class AudioSettings_Leopard;
class CameraSession;
class LayerProperties;
class MouseMovement;
class ObjectContext;
class SavedSettings;
class VMRUndoManager;
class VideoSettings_Leopard;
class Watermark;

class Preset : public ManagedObject, public PresetAttributes, public SelectorTarget {
public:
    Preset(const EntityDescription& entity, ObjectContext* context);
    ~Preset() override;

    // Makes Preset, Watermark and LayerProperties the classes of their entities and registers the
    // archived value classes; once per process, any thread.
    static void registerClasses();

    // The application's undo history, shared by every preset (set by the application delegate
    // when it starts; none: changes are not undoable).
    static VMRUndoManager* sharedUndoManager();
    static void setSharedUndoManager(VMRUndoManager* manager);
    VMRUndoManager* undoManager() const { return sharedUndoManager(); }

    // ---- creation
    static Preset* createNewPresetIn(ObjectContext* context);
    // A new preset with the named video settings, 640 x 480, AAC stereo and the centred
    // half-size area of the first screen. A missing settings file raises.
    static Preset* createNew(const QString& name, const QString& videoSettingsName, bool factory, ObjectContext* context);
    static Preset* createNew(const QString& name, bool factory, ObjectContext* context);
    // The first preset of a new store: the catalogue's initial state, the sample watermark and the
    // default notes.
    static Preset* createDefault(ObjectContext* context);
    static QString defaultPresetName();
    static QString defaultWatermarkFilename();

    // ---- key-value coding: stored, derived and live keys
    QVariant valueForKey(const QString& key) const override;
    // Through the undoable setter of the key where there is one.
    void setValueForKey(const QString& key, const QVariant& value) override;
    QString presetName() const override { return name(); }

    // ---- plain attributes
    QString name() const { return value(QStringLiteral("name")).toString(); }
    void setName(const QString& name);
    bool factorySetting() const { return value(QStringLiteral("factorySetting")).toBool(); }
    void setFactorySetting(bool factory);
    bool boolFor(const QString& key) const { return value(key).toBool(); }
    // The undoable setters of the boolean, number and string attributes that have no extra step
    // (mixAudioTo2ch, monitorMicAudio, showDesktopIcons, lowCPUMode, mouseSpringForce, ...).
    void setUndoable(const QString& key, const QVariant& newValue);
    static const QStringList& plainUndoableKeys();

    void setMouseFollowMode(int mode);
    int mouseFollowMode() const { return value(QStringLiteral("mouseFollowMode")).toInt(); }
    float mouseSpringForce() const { return value(QStringLiteral("mouseSpringForce")).toFloat(); }
    void setCaptureMicEnabled(bool enabled);
    bool recordSystemAudio() const { return boolFor(QStringLiteral("recordSystemAudio")); }
    bool captureMicEnabled() const { return boolFor(QStringLiteral("captureMicEnabled")); }
    bool captureCameraEnabled() const { return boolFor(QStringLiteral("captureCameraEnabled")); }
    // NO whenever the per-screen capture is available (the setting is not offered with it).
    bool captureMouseEnabled() const;
    int lowCPUMode() const { return value(QStringLiteral("lowCPUMode")).toInt(); }
    bool recordingAnyAudio() const { return recordSystemAudio() || captureMicEnabled(); }
    bool desktopBackgroundExists() const;

    void toggleKeyboardEnabled();
    void toggleSystemAudioEnabled();
    void toggleMicEnabled();
    void toggleCameraEnabled();

    // ---- sizes and area
    QSizeF videoSize() const;
    void setVideoSize(const QSizeF& size);
    void setVideoSizeUsingValue(const QVariant& size) { setVideoSize(size.toSizeF()); }
    float videoSizeWidth() const { return float(videoSize().width()); }
    float videoSizeHeight() const { return float(videoSize().height()); }
    void setVideoSizeWidth(double width) { setVideoSize(QSizeF(width, videoSize().height())); }
    void setVideoSizeHeight(double height) { setVideoSize(QSizeF(videoSize().width(), height)); }
    QString niceVideoSizeString() const;

    // Any thread.
    QRectF captureArea() const;
    void setCaptureArea(const QRectF& area);
    void setCaptureAreaUsingValue(const QVariant& area) { setCaptureArea(area.toRectF()); }
    QSizeF captureSize() const { return captureArea().size(); }
    void setCaptureSize(const QSizeF& size) { setCaptureArea(QRectF(captureArea().topLeft(), size)); }
    QString captureAreaAsString() const;
    void setCaptureAreaAsString(const QString& text);

    QVariant videoFrameRate() const;
    void setVideoFrameRate(const QVariant& rate);

    QString presetDisplayName();
    void customizePresetDisplayName();

    // ---- click colours
    static QColor defaultClickColor();
    static QColor convertNSDataToNSColor(const QByteArray& data);
    QColor leftClickNSColor() const { return convertNSDataToNSColor(value(QStringLiteral("leftClickColour")).toByteArray()); }
    QColor rightClickNSColor() const { return convertNSDataToNSColor(value(QStringLiteral("rightClickColour")).toByteArray()); }

    // ---- codec decisions
    bool colorCorrectionSensibleWithThisCodec() const;
    bool colorCorrectionShouldUseRec709() const;
    // Whether the compressor of the stored settings takes '2vuy' pictures.
    bool useYUV() const;

    // ---- change tracking
    bool dirty() const { return dirty_; }
    void setDirty(bool dirty) { dirty_ = dirty; }
    // Null when the context has no changes; else the preset's changes, its watermarks' and their
    // options', with the markers of a manual change, a deletion and an insertion.
    std::optional<QVariantMap> deepChanges() const;

    // ---- compression settings, notes
    std::shared_ptr<SavedSettings> videoFormatSettings() const;
    void setVideoFormatSettings(const std::shared_ptr<SavedSettings>& settings);
    std::shared_ptr<SavedSettings> microphoneAudioFormatSettings() const;
    void setMicrophoneAudioFormatSettings(const std::shared_ptr<SavedSettings>& settings);
    VideoSettings_Leopard* videoSettings() const { return videoSettings_.get(); }
    AudioSettings_Leopard* audioSettings() const { return audioSettings_.get(); }
    QString videoSettingsDescription() const;
    QString audioSettingsDescription() const;
    QString microphoneAudioFormat() const;
    QString audioFormat() const { return audioDescriptionEntry(QStringLiteral("format")); }
    QString audioRate() const { return audioDescriptionEntry(QStringLiteral("rate")); }
    QString audioChannels() const { return audioDescriptionEntry(QStringLiteral("channels")); }
    void audioFormatsChanged();

    std::shared_ptr<AttributedString> notesAsAttributedString() const;
    void setNotesAsAttributedString(const std::shared_ptr<AttributedString>& notes);
    void setNoteAsString(const QString& text);

    // ---- devices
    AudioDevice::Ptr microphoneDevice();
    void setMicrophoneDevice(const AudioDevice::Ptr& device);
    void checkAudioDevicesAreStillHere();
    void audioDevicesHaveChanged();

    // The camera of cameraDeviceID: none until the first lookup (on a thread of its own) has
    // answered; the answer then arrives through setSelectedCameraDevice on the main thread.
    std::optional<CameraDevice> selectedCameraDevice();
    void setSelectedCameraDevice(const std::optional<CameraDevice>& device);
    CameraSession* session();
    CameraSession* existingSession() const { return session_.get(); }
    void shutdownCameraSession();
    // The process-wide lookup state (for tests: back to "never looked up").
    static bool cameraLookupInitialized();
    static void resetCameraLookup();
    // Waits for a running lookup thread to end.
    static void waitForCameraLookup();

    // ---- overlays
    LayerProperties* cameraLayerProperties();
    QRectF cameraPosition() const;
    void setCameraPosition(const QRectF& frame);
    QRectF setupCameraUsingWidth(int width, int height);
    // Whether a stored camera frame is the default that earlier versions laid out without keeping
    // it inside the picture (its top beyond the output's); a frame the user placed never is.
    static bool isUnfittedDefaultCameraFrame(const QRectF& frame);
    QList<Watermark*> watermarks() const;
    Watermark* addWatermarkWithFile(const QString& path, const QRectF& position, double opacity = 1.0);
    Watermark* addWatermarkFromWatermarkMomento(const QVariantMap& momento);
    Watermark* watermarkWithURL(const QString& path) const;
    bool defaultWatermarkExists() const;
    LayerProperties* propertiesForLayer(const QString& layerName);
    // Keeps a relative frame's width fraction and its pixel aspect ratio across a change of the
    // output size; the zero rectangle for an empty frame or a zero size (old or new).
    static QRectF rescaleWatermarkFrom(const QSizeF& from, const QRectF& frame, const QSizeF& to);

    // ---- momento
    QVariantMap createMomento();
    void reconstructSelfFromMomento(const QVariantMap& momento);
    Preset* duplicateWithNewName();
    QString duplicatedPresetName() const;

    // ---- audio recorder state
    QVariantMap audioRecorderStateAsDictionary() const;
    QVariantMap stateForAudioDeviceWithID(const QString& uid) const;
    void saveAudioRecorderState(const AudioRecorderMomentoSource* recorder);
    QString audioRecorderStateMomento();

    // ---- mouse follow
    // Any thread: advances the motion to now and answers the area for this frame.
    QRectF currentCaptureArea(const QRectF& bounds);
    MouseMovement* movement();
    void resetMouseMovement();
    bool isFollowingMouse() const { return mouseFollowMode() != 0; }
    bool captureGuideIsStatic() const { return mouseFollowMode() == 0 || mouseFollowMode() == 1; }
    static QVariantList mouseMovementModes();
    QString springForceDescription() const;
    static QString springForceDescriptionFor(float force);

protected:
    void awakeFromInsert() override { commonAwake(); }
    void awakeFromFetch() override { commonAwake(); }
    void didSave() override { dirty_ = false; }

private:
    void commonAwake();
    void registerUndo(const QString& selector, const QVariant& oldValue);
    void announce(const QString& key);
    void announceOnMainThread(const QString& key);
    QString audioDescriptionEntry(const QString& key) const;
    void loadLiveSettings();
    static void getDeviceOnThreadFor(Preset* target, const std::weak_ptr<void>& alive, const QString& uniqueID);

    std::unique_ptr<VideoSettings_Leopard> videoSettings_;
    std::unique_ptr<AudioSettings_Leopard> audioSettings_;
    AudioDevice::Ptr microphoneDevice_;
    std::unique_ptr<CameraSession> session_;
    std::unique_ptr<MouseMovement> movement_;
    mutable std::recursive_mutex dataLock_;
    mutable std::recursive_mutex motionLock_;
    bool dirty_ = false;
    mutable QRectF cachedCaptureArea_;
    quint64 audioDevicesToken_ = 0;
    quint64 formatsToken_ = 0;
};
