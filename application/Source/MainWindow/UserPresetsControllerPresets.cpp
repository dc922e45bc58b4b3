// Preset selection, the observation of the selected preset, and the output and capture menus.
#include "UserPresetsController.h"

#include "MainWindowSettingsPanel.h"

#include "AudioDevice.h"
#include "CameraDevices.h"
#include "Cameras.h"
#include "CaptureAreaSelection.h"
#include "CaptureSettingsController.h"
#include "DrawSelectionController.h"
#include "KeyedArchiver.h"
#include "SavedSettings.h"
#include "Log.h"
#include "MainWindow.h"
#include "MenuModel.h"
#include "NSManagedObjectContext+Additions.h"
#include "ObjectContext.h"
#include "GlimtraAppDelegate.h"
#include "GlimtraPropertiesPanelTracker.h"
#include "VMRUndoManager.h"
#include "Preset.h"
#include "SettingsPanes.h"
#include "PreviewView.h"
#include "Startup.h"
#include "Threads.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "VMRSegmentedControl.h"
#include "LocalizedText.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QMenu>
#include <QTimer>

namespace {

// The value stored under this key is the preset's name, not an object ID:
// saveLastUsedPresetObjectID writes preset->name() and getLastUsedPreset searches by it. The
// object's real ID is kept in memory in lastSelectedPresetID_.
const QString kLastUsedPresetID = QStringLiteral("lastUsedPresetID");

// Paths whose change restarts the audio recorder in observeValueForKeyPath.
// selection.captureMicEnabled also stands in captureSpecificProperties, so switching the
// microphone both restarts the audio and schedules a pipeline rebuild.
const QStringList audioSpecificProperties{
    QStringLiteral("selection.microphoneDeviceID"), QStringLiteral("selection.microphoneAudioFormatSettings"),
    QStringLiteral("selection.recordSystemAudio"),  QStringLiteral("selection.monitorMicAudio"),
    QStringLiteral("selection.monitorSystemAudio"), QStringLiteral("selection.captureMicEnabled")};
// A change to one of these paths calls setupCamera on the session, if there is one, even while
// recording.
const QStringList cameraSpecificProperties{QStringLiteral("selection.session"), QStringLiteral("selection.cameraDeviceID"),
                                           QStringLiteral("selection.captureCameraEnabled")};
// A change to one of these paths schedules a sync of the output menu and, outside a recording, a
// rebuild of the capture pipeline. A property added here is observed too, because observablePaths
// is built from the three lists.
const QStringList captureSpecificProperties{
    QStringLiteral("selection.captureMicEnabled"),      QStringLiteral("selection.showKeyboardInRecording"),
    QStringLiteral("selection.watermarks"),             QStringLiteral("selection.leftClickColour"),
    QStringLiteral("selection.rightClickColour"),       QStringLiteral("selection.captureMouseEnabled"),
    QStringLiteral("selection.captureArea"),            QStringLiteral("selection.videoSize"),
    QStringLiteral("selection.videoFrameRate"),         QStringLiteral("selection.videoFormatSettings"),
    QStringLiteral("selection.videoSettings")};

const QString kCameraDeviceID = QStringLiteral("cameraDeviceID");

QString enabledText(bool on) { return on ? text("enabled") : text("disabled"); }

} // namespace

// Joins the three lists to the paths handled one by one. That gives 3 + 6 + 3 + 11 = 23 entries,
// and selection.captureMicEnabled occurs twice, so 22 remain once duplicates are removed. Without
// that step a change of the microphone switch could be observed twice.
QStringList UserPresetsController::observablePaths()
{
    QStringList paths{QStringLiteral("selection"), QStringLiteral("selection.replaceDesktopBackground"), QStringLiteral("selection.name")};
    paths += audioSpecificProperties;
    paths += cameraSpecificProperties;
    paths += captureSpecificProperties;
    paths.removeDuplicates();
    return paths;
}

// A selected object that is a fault counts as no selection, so callers test for null once and can
// then read the preset's values.
Preset* UserPresetsController::currentPreset()
{
    Preset* p = presets_.selectedObject();
    return p && !p->isFault() ? p : nullptr;
}

void UserPresetsController::switchToPreset(Preset* preset) { presets_.setSelectedObject(preset); }

// Can be called again to refetch: the context is taken from the delegate when the presets have
// none yet, and kept afterwards. A failed fetch or a VMRException is logged and goes no further,
// so the caller gets no sign of it.
void UserPresetsController::loadPresetsController()
{
    try {
        if (!presets_.managedObjectContext() && delegate_)
            presets_.setManagedObjectContext(delegate_->managedObjectContext());
        if (!presets_.fetch())
            VMR_LOG_ERROR(Application, " *** Warning: Unable to load presets!!!");
        else
            VMR_LOG_INFO(Application, "Loaded up the preset data - %ld items", long(presets_.arrangedObjects().size()));
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, " *** Warning - error loading the preset data - %@", e);
    }
}

// Finds the preset whose name was stored by saveLastUsedPresetObjectID. The result is null when no
// name was stored, when there is no context, or when no preset bears that name. It does not select
// the preset; that is left to the caller.
Preset* UserPresetsController::getLastUsedPreset()
{
    const QString name = UserDefaults::standard().stringForKey(kLastUsedPresetID);
    if (name.isNull())
        return nullptr;
    VMR_LOG_INFO(Application, "Last used preset has ID: %@", name);
    ObjectContext* context = presets_.managedObjectContext();
    if (!context)
        return nullptr;
    QList<ManagedObject*> found;
    {
        // The lock covers the fetch, whose predicate reads values of the context's objects, and
        // ends with this block before the result is examined.
        ObjectContext::Locker lock(context);
        FetchRequest request;
        request.entityName = QStringLiteral("Preset");
        // The match is on the exact name, case included. If two presets share a name, the first
        // one fetched is taken.
        request.predicate = [name](const ManagedObject& o) { return o.value(QStringLiteral("name")).toString() == name; };
        found = context->fetch(request);
    }
    auto* preset = found.isEmpty() ? nullptr : dynamic_cast<Preset*>(found.first());
    if (!preset) {
        VMR_LOG_ERROR(Application, "Cannot find preset with name %@. Giving up", name);
        return nullptr;
    }
    VMR_LOG_INFO(Application, "Last used preset is: %@", preset->name());
    return preset;
}

// Records the preset in two places: its name in the user defaults for the next start, and its
// object ID in memory, where selectionChanged uses it to tell a new selection from a repeated one.
void UserPresetsController::saveLastUsedPresetObjectID(Preset* preset)
{
    if (preset) {
        VMR_LOG_INFO(Application, "%@ is being saved as the last used preset.", preset->name());
        UserDefaults::standard().setObject(kLastUsedPresetID, preset->name());
    }
    // A null preset clears the remembered ID but leaves the stored name alone, so the next start
    // can still find the earlier preset.
    lastSelectedPresetID_ = preset ? preset->objectID() : ObjectID();
}

// Brings the panels, the preview, the session and the menus in line with the selected preset. It
// is reached through the "selection" path of observeValueForKeyPath, so observers must be enabled
// for it to run.
void UserPresetsController::selectionChanged()
{
    Preset* preset = currentPreset();
    if (!preset) {
        VMR_LOG_VERBOSE(Application, "Preset controller - nothing selected - doing zero");
        return;
    }
    // Until startup is complete a selection has no effect here, so no session is started for it.
    if (!startupCompleted_)
        return;
    tracker_->setSelectedPreset(SettingsPanes::objectFor(preset));
    if (settingsPanel_)
        settingsPanel_->setSelectedPreset(SettingsPanes::objectFor(preset));
    // Selecting the same preset again refreshes the panels and menus but leaves the session
    // running. The comparison needs the old ID, so the new one is saved at the end of this block.
    if (!(lastSelectedPresetID_ == preset->objectID())) {
        if (PreviewView* view = previewView()) {
            view->hideSelectLayer();
            view->setPreset(preset);
        }
        startOrReinitializeCaptureSession();
        saveLastUsedPresetObjectID();
    }
    VMR_LOG_VERBOSE(Application, "The preset %@ was selected", preset->name());
    synchronizeOutputMenuWithPreset();
    if (window_) {
        // The action's data holds the preset's address, put there by reloadPresetsMenu. Comparing
        // addresses still ticks the right entry when two presets have the same name.
        for (QAction* a : window_->presetsMenu->actions())
            a->setChecked(a->data().value<void*>() == preset);
    }
}

// Delays the sync until 100 ms have passed without a further change. With changes at 0, 40 and 90
// ms, the menu is synchronised once, at about 190 ms.
void UserPresetsController::scheduleOutputMenuSync()
{
    if (!outputSyncTimer_) {
        outputSyncTimer_ = new QTimer(this);
        outputSyncTimer_->setSingleShot(true);
        outputSyncTimer_->setInterval(100);
        connect(outputSyncTimer_, &QTimer::timeout, this, [this] { synchronizeOutputMenuWithPreset(); });
    }
    // A restart drops the pending one: a burst of changes synchronises once.
    outputSyncTimer_->start();
}

// Sends a changed key path to the parts that depend on it. The tests are mostly independent, not
// one chain, because a path may belong to several groups: selection.captureMicEnabled passes
// through both the audio and the capture block. The name and the "defaults." paths return early
// and skip the toolbar lights at the end.
void UserPresetsController::observeValueForKeyPath(const QString& keyPath)
{
    // While observers are off, as during a bulk operation, changes are dropped here and not
    // queued. endBulkOperation makes up for them by starting or rebuilding the session.
    if (!observersEnabled())
        return;
    Preset* preset = currentPreset();
    if (keyPath == QLatin1String("selection.replaceDesktopBackground") && captureSettings_)
        captureSettings_->refreshDesktopView();
    if (keyPath == QLatin1String("selection.name")) {
        // The next start finds the renamed preset by its new name; the menu shows it.
        saveLastUsedPresetObjectID();
        reloadPresetsMenu();
        synchronizeOutputMenuWithPreset(); // the window's title names it
        return;
    }
    if (keyPath.startsWith(QLatin1String("defaults."))) {
        // "defaults." is 9 characters long, so "defaults.capturePreview" leaves "capturePreview".
        // A new prefix would need a new count.
        const QString key = keyPath.mid(9);
        if (key == QLatin1String("activeGrabberRenderer")) {
            if (!recording_ && capture_)
                capture_->schedulePipelineRebuildInFuture();
        } else if (key == QLatin1String("hideAssistiveDevicesWarning")) {
            if (UserDefaults::standard().boolForKey(key) && previewView())
                previewView()->hideWarning();
        } else if (key == QLatin1String("capturePreview")) {
            if (UserDefaults::standard().boolForKey(key))
                startOrReinitializeCaptureSession();
            else
                stopCapturePreviewSession();
        }
        return;
    }
    if (cameraSpecificProperties.contains(keyPath)) {
        if (keyPath == QLatin1String("selection.captureCameraEnabled") && preset) {
            const QString deviceID = preset->value(kCameraDeviceID).toString();
            const QList<CameraDevice> cameras = Cameras::defaultCameras().cameras();
            // Switching the camera on with no device chosen picks the first one found. With no
            // cameras connected the device ID stays empty and the switch stays as the user set it.
            if (deviceID.isEmpty() && preset->captureCameraEnabled() && !cameras.isEmpty()) {
                preset->setUndoable(kCameraDeviceID, cameras.first().uniqueID);
                VMRError error;
                if (!saveObjectsInContext(preset->managedObjectContext(), &error))
                    VMR_LOG_ERROR(Application, "Unable to save the selected camera ID: %@", error);
            }
            // The feedback is held back until startup is complete, so that values set while
            // loading do not flash messages over the preview.
            if (startupCompleted_)
                userFeedback(stringWithFormat(text("Camera capture %@"), enabledText(preset->captureCameraEnabled())));
        }
        // Runs for each path in the camera list, whether or not a preset is selected, and unlike
        // the pipeline rebuild below it is not held back by a recording.
        if (capture_)
            capture_->setupCamera();
    }
    if (audioSpecificProperties.contains(keyPath) && preset) {
        if (keyPath == QLatin1String("selection.captureMicEnabled")) {
            // The same idea as for the camera: a microphone switched on without a device gets the
            // system's default input. If there is none, the preset stays without a device.
            if (!preset->microphoneDevice() && preset->captureMicEnabled()) {
                if (AudioDevice::Ptr input = AudioDevice::defaultInputDevice()) {
                    preset->setMicrophoneDevice(input);
                    // No error is asked for here, yet a failed save does not pass unnoticed:
                    // saveObjectsInContext logs it and shows the alert itself.
                    saveObjectsInContext(preset->managedObjectContext(), nullptr);
                }
            }
            if (startupCompleted_)
                userFeedback(stringWithFormat(text("Microphone capture %@"), enabledText(preset->captureMicEnabled())));
        } else if (keyPath == QLatin1String("selection.recordSystemAudio") && startupCompleted_) {
            userFeedback(stringWithFormat(text("Computer audio capture %@"), enabledText(preset->recordSystemAudio())));
        }
        if (capture_)
            capture_->restartAudioRecorder();
    }
    if (captureSpecificProperties.contains(keyPath)) {
        scheduleOutputMenuSync();
        if (keyPath == QLatin1String("selection.showKeyboardInRecording") && startupCompleted_ && preset)
            userFeedback(stringWithFormat(text("Key capture %@"), enabledText(preset->boolFor(QStringLiteral("showKeyboardInRecording")))));
        // A rebuild is not scheduled during a recording, which goes on with the pipeline it
        // started with.
        if (!recording_ && capture_)
            capture_->schedulePipelineRebuildInFuture();
    }
    if (keyPath == QLatin1String("camerasLoaded")) {
        announce(QStringLiteral("cameraAvailable"));
        announce(QStringLiteral("cameraAvailableAndOn"));
    } else if (keyPath == QLatin1String("selection")) {
        selectionChanged();
    } else if (keyPath == QLatin1String("selection.watermarks")) {
        if (capture_)
            capture_->synchronizeWatermarkCompositorsWithPreset();
    }
    // The modifier entries are loaded for the preset's capture size and video size, so a change to
    // either makes the current entries out of date.
    if (keyPath == QLatin1String("selection.captureArea") || keyPath == QLatin1String("selection.videoSize"))
        reloadOutputMenu();
    setLightsOnToolbarButtons();
}

// Saves the presets' context and reports failure through the result and the log, without an alert.
// Callers that want the user told use saveObjectsInContext.
bool UserPresetsController::save()
{
    ObjectContext* context = presets_.managedObjectContext();
    if (!context)
        return false;
    // Held across both steps, so that no other holder of the lock can change the context between
    // processing the pending changes and saving them.
    ObjectContext::Locker lock(context);
    try {
        context->processPendingChanges();
        VMRError error;
        if (!context->save(&error)) {
            VMR_LOG_ERROR(Application, "Error saving presets: %@", error);
            return false;
        }
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Exception while processing pending changes, and saving presets:  %@", e);
        return false;
    }
    return true;
}

// Saves the given context and, on failure, logs the error and runs a modal alert before returning.
// A null context gives false without an alert and leaves *error untouched.
bool UserPresetsController::saveObjectsInContext(ObjectContext* context, VMRError* error)
{
    if (!context)
        return false;
    VMRError local;
    const bool ok = NSManagedObjectContextAdditions::lockedSave(context, &local);
    if (!ok) {
        VMR_LOG_ERROR(Application, " *** Error saving preset, %@", local);
        VMRAlert::alertWithError(local)->runModal();
    }
    // The error may be null. If given, it is overwritten on success too, so a caller should go by
    // the returned value and not by what the error held before.
    if (error)
        *error = local;
    return ok;
}

// Silences the tracker, the settings panel and the session while many values change at once. It
// must be followed by endBulkOperation. No count of nested calls is kept here, so the first end
// switches the observers back on.
void UserPresetsController::beginBulkOperation()
{
    tracker_->setObserversEnabled(false);
    if (settingsPanel_)
        settingsPanel_->setObserversEnabled(false);
    if (capture_)
        capture_->setObserversEnabled(false);
}

void UserPresetsController::endBulkOperation()
{
    tracker_->setObserversEnabled(true);
    if (settingsPanel_)
        settingsPanel_->setObserversEnabled(true);
    if (capture_)
        capture_->setObserversEnabled(true);
    // The changes made meanwhile were not observed, so one start or rebuild here lets the session
    // pick up the final values in place of one rebuild per change.
    startOrReinitializeCaptureSession();
}

// ---------------------------------------------------------------------------------------------
// Menus

void UserPresetsController::reloadPresetsMenu()
{
    if (!window_)
        return;
    QMenu* menu = window_->presetsMenu;
    menu->clear();
    auto* group = new QActionGroup(menu);
    for (Preset* p : presets_.arrangedObjects()) {
        QAction* a = menu->addAction(p->name());
        a->setCheckable(true);
        // selectionChanged reads this address back to move the tick, so the two must keep the same
        // type, void*.
        a->setData(QVariant::fromValue<void*>(p));
        a->setChecked(p == currentPreset());
        group->addAction(a);
        connect(a, &QAction::triggered, this, [this, p] { switchToPreset(p); });
    }
    menu->addSeparator();
    menu->addAction(window_->editPresetsAction);
}

// Asks for the entries the output and capture menus need. The loads are asynchronous: the menus
// themselves are built later, in outputsLoaded, modifiersLoaded and captureModifiersLoaded.
// Without a preset just the general outputs are requested, since the modifiers depend on its
// sizes.
void UserPresetsController::reloadOutputMenu()
{
    if (!startupCompleted_ || !outputDefaults_)
        return;
    Preset* p = currentPreset();
    if (!outputDefaults_->areOutputsAvailable())
        outputDefaults_->loadDefaultsAsync();
    if (!p)
        return;
    outputDefaults_->loadMofifierDefaultsAsync(p->captureSize());
    outputDefaults_->loadCaptureMofifierDefaultsAsync(p->videoSize());
}

// A smaller form of reloadOutputMenu: it leaves out the entries that depend on the capture size
// and asks for those that depend on the video size.
void UserPresetsController::reloadCaptureMenu()
{
    if (!startupCompleted_ || !outputDefaults_)
        return;
    if (!outputDefaults_->areOutputsAvailable())
        outputDefaults_->loadDefaultsAsync();
    if (Preset* p = currentPreset())
        outputDefaults_->loadCaptureMofifierDefaultsAsync(p->videoSize());
}

// Hides the window and starts the selection of a capture area, which ends in endDrawCaptureArea. A
// non-null areaSelection_ marks a selection under way, so a second call does nothing until the
// first has ended.
void UserPresetsController::selectCaptureArea()
{
    Preset* preset = currentPreset();
    if (areaSelection_ || !preset)
        return;
    // The preview pauses while the window is away (showing it again resumes it).
    if (window_)
        window_->hide();
    windowBeingHidden();
    preset->resetMouseMovement();
    const int follow = preset->mouseFollowMode();
    // The preset's mouse-follow mode decides how the area is chosen: modes 2, 3 and 4 pick a
    // window, while others, such as 1 or 5, let the user draw.
    const int method = (follow >= 2 && follow <= 4) ? DrawSelectionController::WindowPick : DrawSelectionController::Draw;
    areaSelection_ = std::make_unique<CaptureAreaSelection>(preset, method, [this](bool saved) { endDrawCaptureArea(saved); });
    announce(QStringLiteral("settingCaptureArea"));
    announce(QStringLiteral("recordingButtonEnabled"));
    areaSelection_->start();
    if (!areaSelection_->isSelecting()) // nothing could be opened: give the window back
        endDrawCaptureArea(false);
}

// Ends the selection whether it was saved or cancelled, and brings the window back in both cases.
// The capture area is recalculated just for a saved one.
void UserPresetsController::endDrawCaptureArea(bool saved)
{
    // Called from inside the selection: it is freed once the event loop is back.
    if (CaptureAreaSelection* ended = areaSelection_.release())
        QMetaObject::invokeMethod(QCoreApplication::instance(), [ended] { delete ended; }, Qt::QueuedConnection);
    if (saved && capture_)
        capture_->forceCaptureAreaRecalculation();
    showMainWindow();
    announce(QStringLiteral("settingCaptureArea"));
    announce(QStringLiteral("recordingButtonEnabled"));
}

// The entries are first gathered in a MenuModel, which holds no widgets, and the QMenu is made
// from it in the call handed to the main thread. The shared pointer keeps the model alive until
// that call has run.
void UserPresetsController::outputsLoaded(OutputDefaults* defaults, const QVariantList&)
{
    auto menu = std::make_shared<MenuModel>();
    defaults->populateMenu(*menu, QStringLiteral("modificationItemSelected:"), this);
    whileAliveOnMainThread([this, menu] { setupOutputMenu(menu); });
}

void UserPresetsController::modifiersLoaded(OutputDefaults* defaults, const QVariantList&)
{
    auto menu = std::make_shared<MenuModel>();
    defaults->populateModificationMenu(*menu, QStringLiteral("modificationItemSelected:"), this);
    menu->addSeparator();
    MenuModelItem options;
    options.title = text("Video Options\u2026");
    options.target = this;
    options.action = QStringLiteral("changeOutputVideoOptions:");
    menu->addItem(options);
    whileAliveOnMainThread([this, menu] { setupOutputModifyMenu(menu); });
}

void UserPresetsController::captureModifiersLoaded(OutputDefaults* defaults, const QVariantList&)
{
    auto menu = std::make_shared<MenuModel>();
    defaults->populateCaptureMenu(*menu, QStringLiteral("modificationItemSelected:"), this);
    whileAliveOnMainThread([this, menu] { setupCaptureModifyMenu(menu); });
}

namespace {
// Replaces a segment's menu with a new empty one. The old menu is deleted first, and with it the
// actions it owns, so no pointer to them may be kept across a reload.
QMenu* freshMenu(QWidget* owner, NSSegmentedControl* control, int segment)
{
    delete control->menuForSegment(segment);
    auto* menu = new QMenu(owner);
    control->setMenu(menu, segment);
    return menu;
}
} // namespace

void UserPresetsController::setupOutputMenu(const std::shared_ptr<MenuModel>& model)
{
    if (!window_)
        return;
    MenuModel::buildQMenu(*freshMenu(window_, window_->outputSegment, 0), *model);
    // Loaded outputs may supply a display name that an earlier sync had to do without, so the
    // label is worked out again.
    synchronizeOutputMenuWithPreset();
}

void UserPresetsController::setupOutputModifyMenu(const std::shared_ptr<MenuModel>& model)
{
    if (window_)
        MenuModel::buildQMenu(*freshMenu(window_, window_->outputSegment, 1), *model);
}

void UserPresetsController::setupCaptureModifyMenu(const std::shared_ptr<MenuModel>& model)
{
    if (window_)
        MenuModel::buildQMenu(*freshMenu(window_, window_->captureSegment, 1), *model);
}

// Sets the window's title and the label and tip of the output segment from the selected preset.
// The label is the stored display name if there is one, then the name of the matching output, and
// at last whatever presetDisplayName() returns.
void UserPresetsController::synchronizeOutputMenuWithPreset()
{
    Preset* preset = currentPreset();
    if (!preset) {
        VMR_LOG_ERROR(Application, "Can't synchronize the output button - there is no selected preset");
        return;
    }
    // The stored name, unless it names another size than the preset's own.
    QString displayName = preset->value(QStringLiteral("presetDisplayName")).isValid() ? preset->presetDisplayName() : QString();
    if (displayName.isEmpty() && outputDefaults_) {
        if (auto item = outputDefaults_->itemFor(*preset))
            displayName = item->value(QStringLiteral("name")).toString();
    }
    if (displayName.isEmpty())
        displayName = preset->presetDisplayName();
    const QString tip = OutputDefaults::constructTip(QVariant::fromValue(CodingPtr(preset->videoFormatSettings())),
                                                     QVariant::fromValue(CodingPtr(preset->microphoneAudioFormatSettings())),
                                                     preset->videoSize(), preset->videoFrameRate().toDouble());
    VMR_LOG_VERBOSE(Application, "Setting name to: %@", displayName);
    if (window_) {
        window_->setWindowTitle(stringWithFormat("%@ - %@", Startup::applicationName(), preset->name()));
        window_->outputSegment->setLabel(displayName, 0);
        window_->outputSegment->setToolTip(tip);
    }
    // Emitted even when there is no window, so listeners learn of the sync either way. Without a
    // preset the method has already returned and nothing is emitted.
    emit outputMenuSynchronized();
}

// Applies the menu entry with this tag to the selected preset. An unknown tag, an entry that is
// not usable or a missing preset ends the call before an undo group is opened.
void UserPresetsController::modificationItemSelected(int tag)
{
    if (!outputDefaults_)
        return;
    const auto item = outputDefaults_->findItemForTag(tag);
    Preset* preset = currentPreset();
    if (!item || !OutputDefaults::isItemUsable(*item) || !preset)
        return;
    // Everything the item sets is one step of the user's history: one Undo puts it all back.
    UndoManager* history = GlimtraAppDelegate::historyFromDelegate();
    // Each group opened here has to be closed by the endUndoGrouping below, so a new early return
    // between the two would leave the group open.
    if (history)
        history->beginUndoGrouping();
    outputDefaults_->applyTo(*preset, *item);
    if (capture_)
        capture_->forceCaptureAreaRecalculation();
    // Stored after applyTo, so the entry's own name is what remains, and inside the undo group, so
    // that undoing the sizes also restores the former name. Entries without a presetName leave the
    // display name as it is.
    const QString presetName = item->value(QStringLiteral("presetName")).toString();
    if (!presetName.isEmpty())
        preset->setValueForKey(QStringLiteral("presetDisplayName"), presetName);
    if (history) {
        history->setActionName(item->value(QStringLiteral("name")).toString());
        history->endUndoGrouping();
    }
}

void UserPresetsController::toggleCameraEnabled()
{
    if (Preset* p = currentPreset())
        p->toggleCameraEnabled();
}

bool UserPresetsController::cameraAvailable() const { return !Cameras::defaultCameras().cameras().isEmpty(); }

// Needs a selected preset with a device ID, its camera switch on, and at least one camera in the
// current list.
bool UserPresetsController::cameraAvailableAndOn() const
{
    Preset* p = presets_.selectedObject();
    return p && !p->value(kCameraDeviceID).toString().isEmpty() && p->captureCameraEnabled() && cameraAvailable();
}

void UserPresetsController::captureSystemChanged()
{
    VMR_LOG_INFO(Application, "Camera configuration changed - searching for cameras");
    // The new list is announced as a change of "cameras", which reaches cameraAvailable.
    Cameras::defaultCameras().searchForCameras();
}
