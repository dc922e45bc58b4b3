/*
 * Shows the input devices, channel levels and volumes of the preset's microphone, and handles the
 * switch for computer audio together with its driver installer. Preset changes arrive through
 * observers and lead to observeValueForKeyPath, which rebuilds the meters or starts the driver
 * steps; a repeating timer refreshes the levels in between. The audio recorder belongs to the host
 * and is reached through a try-lock that may give null, so the steps that must not be lost call
 * themselves again after a delay. The meters, the volume sliders and meteredChannels_ are matched
 * by index and have to be rebuilt together. Observers and an open undo group have to be released
 * before the controller goes.
 */
#include "MicrophoneSettingsController.h"

#include "AlertPresenter.h"
#include "ApplicationServices.h"
#include "LevelMeter.h"
#include "Log.h"
#include "Preset.h"
#include "PresetBindings.h"
#include "SFDriverInstall.h"
#include "SettingsPaneHost.h"
#include "SettingsPanes.h"
#include "Threads.h"
#include "UndoManager.h"
#include "VMRAudioRecorder.h"
#include "VMRAudioRecorderState.h"
#include "VMRException.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPointer>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

namespace {

const QString kCaptureMicEnabled = QStringLiteral("captureMicEnabled");
const QString kRecordSystemAudio = QStringLiteral("recordSystemAudio");
const QString kMicrophoneDeviceID = QStringLiteral("microphoneDeviceID");

} // namespace

// awakeFromNib runs here, before a view exists, so the timer and the observers are live from
// construction on. It uses installer_ and host_, which therefore have to be set first.
MicrophoneSettingsController::MicrophoneSettingsController(SettingsPaneHost* userPresetsController, QObject* parent)
    : VMRNSViewController(parent),
      host_(userPresetsController),
      installer_(new SFDriverInstall(this)),
      bindings_(new PresetBindings(static_cast<VMRNSViewController*>(this)))
{
    awakeFromNib();
}

// Some observer callbacks hold a plain this, so they are removed before anything else is torn
// down. A drag still in progress has its undo group closed, or the undo manager would be left with
// an open one.
MicrophoneSettingsController::~MicrophoneSettingsController()
{
    stopNotifications();
    stopObservingPreset();
    endVolumeDrag();
    if (uiUpdateTimer_)
        uiUpdateTimer_->stop();
}

// Opens an undo group at the press of a slider, so that what is registered with that manager until
// the release is undone as one step. A group already open is kept, because a second begin would
// need a second end. Without an application object or an undo manager, dragUndo_ stays null and
// the drag goes on ungrouped.
void MicrophoneSettingsController::beginVolumeDrag()
{
    if (dragUndo_)
        return;
    if (ApplicationServices* app = ApplicationServices::shared())
        if ((dragUndo_ = app->windowWillReturnUndoManager(nullptr)))
            dragUndo_->beginUndoGrouping();
}

// The pointer is cleared before the group is ended, so a further call does nothing. That lets the
// slider's release, rebuildMeters and the destructor all call it without knowing whether a drag is
// on.
void MicrophoneSettingsController::endVolumeDrag()
{
    if (UndoManager* undo = std::exchange(dragUndo_, nullptr))
        undo->endUndoGrouping();
}

void MicrophoneSettingsController::awakeFromNib()
{
    uiUpdateTimer_ = new QTimer(this);
    uiUpdateTimer_->setInterval(kMeterIntervalMs);
    connect(uiUpdateTimer_, &QTimer::timeout, this, &MicrophoneSettingsController::updateUI);
    uiUpdateTimer_->start();

    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Guards the calls handed to the main thread: the controller may be gone by the time they run,
    // and the pointer is then null.
    QPointer<MicrophoneSettingsController> self(this);
    tokens_.append(center.addObserver(kAudioDevicesChanged, nullptr, [self](const Notification&) {
        performOnMainThread([self] {
            if (self)
                self->audioHardwareDeviceListDidChange();
        }, false);
    }));
    tokens_.append(center.addObserver(kVMRAudioRecorderChanged, nullptr,
                                      [this](const Notification&) { audioRecorderDidChange(); }, true));
    // Notices from other installer objects are ignored by comparing the sender with this pane's
    // own installer.
    tokens_.append(center.addObserver(kSFDriverInstallerInstallOver, nullptr, [this](const Notification& n) {
        if (n.sender == installer_)
            installedFinished();
    }, true));
    // The installer announces a finished install through its "isInstalled" key.
    installedObserver_ = installer_->addObserver(QStringLiteral("isInstalled"), [self](const Observable::Change&) {
        performOnMainThread([self] {
            if (self)
                self->installedFinished();
        }, false);
    });
    // The host's notice is passed on as a signal only while observers are enabled; nothing is
    // queued for later when they are not.
    if (host_)
        captureObserver_ = host_->addCaptureObserver([this] {
            if (observersEnabled())
                emit audioRecorderChanged();
        });
}

// May be called twice, as happens when the application ends and the controller is then destroyed:
// the token list is emptied and both ids are set to 0, which stands for no observer.
void MicrophoneSettingsController::stopNotifications()
{
    for (NotificationCenter::Token t : tokens_)
        NotificationCenter::defaultCenter().removeObserver(t);
    tokens_.clear();
    if (installedObserver_)
        installer_->removeObserver(installedObserver_);
    installedObserver_ = 0;
    if (host_ && captureObserver_)
        host_->removeCaptureObserver(captureObserver_);
    captureObserver_ = 0;
}

Preset* MicrophoneSettingsController::currentPreset() const { return SettingsPanes::presetFrom(representedObject()); }

AudioDevice::Ptr MicrophoneSettingsController::currentInputMicDevice() const
{
    Preset* preset = currentPreset();
    AudioDevice::Ptr device = preset ? preset->microphoneDevice() : nullptr;
    VMR_LOG_AREA_VERBOSE(Application, kLoggingAudio, "Current mic input device is %@",
                         device ? device->deviceName() : QStringLiteral("(null)"));
    return device;
}

// Leaves the Soundflower device out of the microphones offered. It is matched with isEqual and not
// by pointer, so a different object for the same device is removed too.
QList<AudioDevice::Ptr> MicrophoneSettingsController::inputDevices()
{
    QList<AudioDevice::Ptr> out = AudioDevice::inputDevices();
    if (AudioDevice::Ptr systemAudio = AudioDevice::soundflower2ch())
        out.removeIf([&](const AudioDevice::Ptr& d) { return d->isEqual(systemAudio.get()); });
    return out;
}

QList<AudioChannel::Ptr> MicrophoneSettingsController::channels() const
{
    AudioDevice::Ptr device = currentInputMicDevice();
    return device ? device->recordChannels() : QList<AudioChannel::Ptr>();
}

// Null has two meanings here. Without a capture session nothing more happens; when the lock was
// not obtained, a retry is scheduled that emits audioRecorderChanged once the recorder can be had,
// so a caller can wait for that signal and ask again.
VMRAudioRecorder* MicrophoneSettingsController::audioRecorder()
{
    if (!host_ || !host_->hasCaptureSession())
        return nullptr;
    VMRAudioRecorder* recorder = host_->audioRecorderWithTryLockCouldReturnNil();
    if (!recorder)
        retryLater(&MicrophoneSettingsController::refreshAudioRecorderAndChannelLabels);
    return recorder;
}

// Schedules one call of the given method after kRetryMs. A method that fails again schedules
// itself anew, so whatever is passed here must be fit to be run from the start repeatedly. The
// timer is bound to this object and does not fire after its deletion.
void MicrophoneSettingsController::retryLater(void (MicrophoneSettingsController::*call)())
{
    QPointer<MicrophoneSettingsController> self(this);
    QTimer::singleShot(kRetryMs, this, [self, call] {
        if (self)
            (self.data()->*call)();
    });
}

// The session is checked on each attempt, so the chain of retries ends when the session does.
void MicrophoneSettingsController::refreshAudioRecorderAndChannelLabels()
{
    if (!host_ || !host_->hasCaptureSession())
        return;
    if (host_->audioRecorderWithTryLockCouldReturnNil())
        emit audioRecorderChanged();
    else
        retryLater(&MicrophoneSettingsController::refreshAudioRecorderAndChannelLabels);
}

void MicrophoneSettingsController::audioRecorderDidChange() { emit audioRecorderChanged(); }

void MicrophoneSettingsController::audioHardwareDeviceListDidChange()
{
    fillDevicePopUp();
    emit inputDevicesChanged();
}

void MicrophoneSettingsController::newInputSelected() { updateUIElements(); }

void MicrophoneSettingsController::updateChannelLayoutAndVolumes() { updateAudioRecorderMixdownAndSaveItsState(); }

// The preview mixdown is updated first, then the recorder's state is copied into the preset. If
// the recorder cannot be had, neither part is done and the whole method runs again later.
void MicrophoneSettingsController::updateAudioRecorderMixdownAndSaveItsState()
{
    VMRAudioRecorder* recorder = host_ ? host_->audioRecorderWithTryLockCouldReturnNil() : nullptr;
    if (!recorder) {
        retryLater(&MicrophoneSettingsController::updateAudioRecorderMixdownAndSaveItsState);
        return;
    }
    recorder->updatePreviewMixdown();
    if (Preset* preset = currentPreset()) {
        // The snapshot lives only in this block, so the pointer given to the preset is valid just
        // for the duration of the call.
        const VMRAudioRecorderState state(*recorder);
        preset->saveAudioRecorderState(&state);
    }
}

// Runs at each timer tick. A missed lock needs no retry here, since the next tick asks again.
void MicrophoneSettingsController::updateUI()
{
    // The levels are asked for here for the timer window's meter too.
    if (host_ && host_->hasCaptureSession())
        if (VMRAudioRecorder* recorder = host_->audioRecorderWithTryLockCouldReturnNil())
            recorder->refreshAudioLevels();
    // Meters nobody sees (another tab, a closed panel) are not drawn.
    if (isViewLoaded() && view()->isVisible())
        showLevels();
}

// Monitoring is requested again after the restart. That request repeats itself until the recorder
// is available, so it may take effect only some time after this method returns.
void MicrophoneSettingsController::restartAudioRecorder()
{
    if (host_)
        host_->restartAudioRecorder();
    setMonitorAudioLevelsToYes();
}

void MicrophoneSettingsController::setMonitorAudioLevelsToYes()
{
    VMRAudioRecorder* recorder = host_ ? host_->audioRecorderWithTryLockCouldReturnNil() : nullptr;
    if (!recorder) {
        retryLater(&MicrophoneSettingsController::setMonitorAudioLevelsToYes);
        return;
    }
    recorder->setMonitorAudioLevels(true);
}

// Exceptions from reading the device or its channels are logged and stop here, so they do not
// reach the observers and signal handlers that call this. channelsChanged is emitted only when the
// rebuild went through.
void MicrophoneSettingsController::updateUIElements()
{
    try {
        rebuildMeters();
        emit channelsChanged();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Error updating UI elements: %@", e.description());
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error updating UI elements: %@", QString::fromUtf8(e.what()));
    }
}

void MicrophoneSettingsController::checkForSFUpgrade()
{
    if (!installer_->needsUpdate())
        return;
    AlertRequest alert;
    alert.messageText = tr("Soundflower needs to be updated");
    alert.buttons = {tr("Update"), tr("Not now")};
    alert.informativeText =
        tr("For recording of application audio to work correctly, you need to install a new version of Soundflower.  "
           "You can do this now by pressing the Update button.\r\n\r\nThis will uninstall the current driver and then "
           "prompt you to Restart. The new driver will be installed automatically when you next start Glimtra.");
    // Off before the question: whatever the answer, recording waits for the renewed driver.
    if (Preset* preset = currentPreset())
        preset->setValueForKey(kRecordSystemAudio, false);
    // Buttons are numbered in the order of the list above: 0 is Update, 1 is Not now.
    if (AlertPresenter::current().runModal(alert).button == 0)
        installer_->reinstall();
}

// Turns computer audio on after a successful install, but not after an uninstall. One install can
// lead here twice, through the installer's notice and through its isInstalled key; the second call
// finds the preset already switched on and changes nothing.
void MicrophoneSettingsController::installedFinished()
{
    if (installer_->installMode() && installer_->lastInstallSuccessfull())
        if (Preset* preset = currentPreset())
            if (!preset->recordSystemAudio())
                preset->setValueForKey(kRecordSystemAudio, true);
}

void MicrophoneSettingsController::appTerminating() { stopNotifications(); }

void MicrophoneSettingsController::unbindProperties()
{
    VMRNSViewController::unbindProperties();
    stopObservingPreset();
}

bool MicrophoneSettingsController::timerRunning() const { return uiUpdateTimer_ && uiUpdateTimer_->isActive(); }

// The ids are valid for the preset they were obtained from, so they are removed from
// observedPreset_ and not from the current preset, which may already be another one.
void MicrophoneSettingsController::stopObservingPreset()
{
    if (observedPreset_)
        for (quint64 id : presetObservers_)
            observedPreset_->removeObserver(id);
    presetObservers_.clear();
    observedPreset_ = nullptr;
}

// The old preset's observers go before the new one's are added; otherwise changes to a preset no
// longer shown would still rebuild this pane. A null preset leaves nothing observed, and the
// meters are rebuilt to an empty list.
void MicrophoneSettingsController::representedObjectChangedNewObject(const QVariant&, const QVariant& newObject)
{
    stopObservingPreset();
    if (Preset* preset = SettingsPanes::presetFrom(newObject)) {
        observedPreset_ = preset;
        for (const QString& key : {kCaptureMicEnabled, kRecordSystemAudio, kMicrophoneDeviceID})
            presetObservers_.append(preset->addObserver(key, [this, key](const Observable::Change&) {
                performOnMainThread([self = QPointer<MicrophoneSettingsController>(this), key] {
                    if (self)
                        self->observeValueForKeyPath(key);
                }, true);
            }));
    }
    updateUIElements();
}

// Reacts to the three observed keys. Writing recordSystemAudio from in here notifies the same
// observer again, but with the value off that second pass skips the driver steps and just updates
// the elements.
void MicrophoneSettingsController::observeValueForKeyPath(const QString& key)
{
    if (!observersEnabled())
        return;
    if (key == kMicrophoneDeviceID || key == kCaptureMicEnabled) {
        updateUIElements();
        return;
    }
    if (key == kRecordSystemAudio) {
        Preset* preset = currentPreset();
        if (preset && preset->recordSystemAudio()) {
            checkForSFUpgrade();
            // With no driver there is nothing to record from, so the switch goes off before the
            // installer starts. installedFinished turns it on again if the install succeeds.
            if (!installer_->isInstalled()) {
                preset->setValueForKey(kRecordSystemAudio, false);
                installer_->installOrUninstall();
            }
        }
        updateUIElements();
    }
}

QWidget* MicrophoneSettingsController::loadView()
{
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("MicrophoneSettings"));
    auto* form = new QFormLayout(view);
    micCheckBox_ = new QCheckBox(tr("Record microphone"), view);
    devicePopUp_ = new QComboBox(view);
    devicePopUp_->setObjectName(QStringLiteral("inputDevices"));
    systemAudioCheckBox_ = new QCheckBox(tr("Record computer audio"), view);
    auto* meterBox = new QWidget(view);
    meterBox->setObjectName(QStringLiteral("meters"));
    meterColumn_ = new QVBoxLayout(meterBox);
    meterColumn_->setContentsMargins(0, 0, 0, 0);
    form->addRow(micCheckBox_);
    form->addRow(tr("Microphone:"), devicePopUp_);
    form->addRow(tr("Levels:"), meterBox);
    form->addRow(systemAudioCheckBox_);
    systemAudioVolume_ = new QSlider(Qt::Horizontal, view);
    systemAudioVolume_->setRange(0, 100);
    systemAudioVolume_->setToolTip(tr("Volume of computer audio"));
    systemAudioVolume_->setEnabled(false);
    // A short label: the label column is shared with the meters' row, which needs its width.
    form->addRow(tr("Volume:"), systemAudioVolume_);
    // The slider runs from 0 to 100 and the recorder takes a fraction: 35 becomes 0.35.
    connect(systemAudioVolume_, &QSlider::valueChanged, this, [this](int v) {
        if (VMRAudioRecorder* recorder = host_ && host_->hasCaptureSession() ? host_->audioRecorderWithTryLockCouldReturnNil() : nullptr)
            recorder->setSysAudioVolume(float(v) / 100.0f);
    });
    connect(systemAudioVolume_, &QSlider::sliderPressed, this, [this] { beginVolumeDrag(); });
    // The undo group is closed first, since saving the state may have to wait for a retry and the
    // group should not stay open that long.
    connect(systemAudioVolume_, &QSlider::sliderReleased, this, [this] {
        endVolumeDrag();
        updateChannelLayoutAndVolumes();
    });
    // The list is filled before the combo box is bound, so the preset's device has an entry that
    // can be selected.
    fillDevicePopUp();
    bindings_->bindCheckBox(micCheckBox_, kCaptureMicEnabled);
    bindings_->bindCheckBox(systemAudioCheckBox_, kRecordSystemAudio);
    bindings_->bindComboBox(devicePopUp_, kMicrophoneDeviceID);
    // activated is sent for a user's choice and not for changes made in code, so refilling the
    // list does not count as a new selection.
    connect(devicePopUp_, &QComboBox::activated, this, [this] { newInputSelected(); });
    // Earlier calls had no column to fill and only stored the channels; this one creates the first
    // meters.
    rebuildMeters();
    return view;
}

// Does nothing until the view has been loaded. If listing the devices throws, the error is logged
// and the entries added so far remain.
void MicrophoneSettingsController::fillDevicePopUp()
{
    if (!devicePopUp_)
        return;
    devicePopUp_->clear();
    try {
        for (const AudioDevice::Ptr& d : inputDevices())
            devicePopUp_->addItem(d->deviceName(), d->deviceUID());
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error updating UI elements: %@", QString::fromUtf8(e.what()));
    }
    // clear() has dropped the selection, so the bindings are refreshed, after a failed listing as
    // well.
    bindings_->refresh();
}

// Stores the current channels even without a view, then replaces all meters and sliders. Each
// channel gets one meter and one slider, appended in channel order, so entry i of both lists
// belongs to entry i of meteredChannels_; showLevels depends on that.
void MicrophoneSettingsController::rebuildMeters()
{
    meteredChannels_ = channels();
    if (!meterColumn_)
        return;
    endVolumeDrag(); // its slider goes
    qDeleteAll(meters_);
    meters_.clear();
    qDeleteAll(volumes_);
    volumes_.clear();
    for (const AudioChannel::Ptr& ch : meteredChannels_) {
        auto* meter = new LevelMeterView;
        meter->setObjectName(ch->name());
        meter->setMinimumSize(160, 10);
        meter->setToolTip(ch->name());
        meterColumn_->addWidget(meter);
        meters_.append(meter);
        // The channel's software volume; the recorder's mixdown and the preset follow on release.
        auto* volume = new QSlider(Qt::Horizontal);
        volume->setRange(0, 100);
        // Rounded to the nearest step: 0.756 shows as 76. The value is set before valueChanged is
        // connected, so building the slider does not write the rounded figure back to the channel.
        volume->setValue(int(std::lround(ch->volume() * 100)));
        volume->setToolTip(tr("Volume of %1").arg(ch->name()));
        // The handler does not keep the channel alive; once the channel is gone, moving the slider
        // has no effect.
        std::weak_ptr<AudioChannel> weak = ch;
        connect(volume, &QSlider::valueChanged, this, [weak](int v) {
            if (auto c = weak.lock())
                c->setVolume(float(v) / 100.0f);
        });
        connect(volume, &QSlider::sliderPressed, this, [this] { beginVolumeDrag(); });
        connect(volume, &QSlider::sliderReleased, this, [this] {
            endVolumeDrag();
            updateChannelLayoutAndVolumes();
        });
        meterColumn_->addWidget(volume);
        volumes_.append(volume);
    }
    showLevels();
}

// Copies levels and volumes from the stored channels to the widgets. Both loops also stop at the
// end of the channel list, so lists of unequal length are not read past their end.
void MicrophoneSettingsController::showLevels()
{
    const bool micOn = currentPreset() && currentPreset()->captureMicEnabled();
    for (int i = 0; i < meters_.size() && i < meteredChannels_.size(); ++i) {
        meters_[i]->setEnabled(micOn);
        meters_[i]->setFloatValue(meteredChannels_[i]->level());
        meters_[i]->setCriticalValue(meteredChannels_[i]->peak());
    }
    // A volume changed elsewhere (restored from the preset by a new recorder, undone) shows on
    // its slider; a slider the user holds is left alone. Shown only: nothing is set or undoable.
    for (int i = 0; i < volumes_.size() && i < meteredChannels_.size(); ++i) {
        const int volume = int(std::lround(meteredChannels_[i]->volume() * 100));
        if (!volumes_[i]->isSliderDown() && volumes_[i]->value() != volume) {
            // Without the blocker, setValue would fire valueChanged and write the rounded number
            // back: a volume of 0.756 would turn into 0.76 merely by being shown.
            const QSignalBlocker quiet(volumes_[i]);
            volumes_[i]->setValue(volume);
        }
    }
    if (systemAudioVolume_ && !systemAudioVolume_->isSliderDown()) {
        VMRAudioRecorder* recorder = host_ && host_->hasCaptureSession() ? host_->audioRecorderWithTryLockCouldReturnNil() : nullptr;
        // Without a session, a recorder or a system audio device the slider is disabled and shows
        // 0. The blocker below keeps that 0 from being sent to the recorder as a volume.
        const bool device = recorder && recorder->sysAudioDevice();
        systemAudioVolume_->setEnabled(device);
        const int volume = device ? int(std::lround(recorder->sysAudioVolume() * 100)) : 0;
        if (systemAudioVolume_->value() != volume) {
            const QSignalBlocker quiet(systemAudioVolume_);
            systemAudioVolume_->setValue(volume);
        }
    }
}
