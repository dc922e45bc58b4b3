#pragma once
// The microphone and computer-audio settings pane: which microphone records, its channels and
// their live level meters, whether the microphone is recorded, and whether the computer's own
// sound is recorded through the system-audio driver (a null sink of the sound server). Keeps
// the meters moving (1/15 s), keeps the running capture session's audio recorder in step with
// the pane's choices, and asks to set the driver up (or renew it) when computer-audio recording
// is switched on without it.
//
// The session's recorder is only reached through the host's try-lock accessor; a call that
// finds it busy is tried again 0.1 s later instead of blocking the main thread (the meter tick
// is not retried: the next tick comes anyway). Main thread; the device-list notice may arrive on
// any thread and is moved to the main thread.

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "NotificationCenter.h"
#include "VMRNSViewController.h"

#include <QList>

class LevelMeterView;
class Preset;
class PresetBindings;
class QCheckBox;
class QComboBox;
class QSlider;
class QTimer;
class QVBoxLayout;
class SFDriverInstall;
class UndoManager;
class SettingsPaneHost;
class VMRAudioRecorder;

class MicrophoneSettingsController : public VMRNSViewController {
    Q_OBJECT
public:
    static constexpr int kMeterIntervalMs = 1000 / 15;
    static constexpr int kRetryMs = 100;

    explicit MicrophoneSettingsController(SettingsPaneHost* userPresetsController, QObject* parent = nullptr);
    ~MicrophoneSettingsController() override;

    SFDriverInstall* installer() const { return installer_; }
    SettingsPaneHost* userPresetsController() const { return host_; }

    Preset* currentPreset() const;
    // The preset's microphone; null without one.
    AudioDevice::Ptr currentInputMicDevice() const;
    // Every input device except the system-audio device, which is never offered as a microphone.
    static QList<AudioDevice::Ptr> inputDevices();
    QList<AudioChannel::Ptr> channels() const;
    // The session's recorder, or null; a busy recorder schedules a refresh 0.1 s later.
    VMRAudioRecorder* audioRecorder();

    void refreshAudioRecorderAndChannelLabels();
    void audioRecorderDidChange();
    void audioHardwareDeviceListDidChange();
    void newInputSelected();
    void updateChannelLayoutAndVolumes();
    void updateAudioRecorderMixdownAndSaveItsState();
    void updateUI();
    void restartAudioRecorder();
    void setMonitorAudioLevelsToYes();
    void updateUIElements();
    // An outdated driver: the switch goes off and the user is asked to renew it.
    void checkForSFUpgrade();
    void installedFinished();
    void appTerminating() override;
    void unbindProperties() override;
    void sysAudioCaptureChanged() {}
    void setChannels(const QList<AudioChannel::Ptr>&) {}

    // The controls (for the window and for tests).
    QComboBox* devicePopUp() const { return devicePopUp_; }
    QCheckBox* micCheckBox() const { return micCheckBox_; }
    QCheckBox* systemAudioCheckBox() const { return systemAudioCheckBox_; }
    QList<LevelMeterView*> meters() const { return meters_; }
    QList<QSlider*> volumeSliders() const { return volumes_; }
    QSlider* systemAudioVolumeSlider() const { return systemAudioVolume_; }
    bool timerRunning() const;

signals:
    // Re-read "audioRecorder" (and the recorder's channel labels).
    void audioRecorderChanged();
    // Re-read "inputDevices".
    void inputDevicesChanged();
    // Re-read "channels" and the preset's "microphoneAudioFormat".
    void channelsChanged();

protected:
    QWidget* loadView() override;
    void representedObjectChangedNewObject(const QVariant& oldObject, const QVariant& newObject) override;

private:
    void awakeFromNib();
    void observeValueForKeyPath(const QString& key);
    void retryLater(void (MicrophoneSettingsController::*call)());
    void stopObservingPreset();
    void fillDevicePopUp();
    void rebuildMeters();
    void showLevels();
    void stopNotifications();
    // A slider dragged from press to release is one step of the undo history.
    void beginVolumeDrag();
    void endVolumeDrag();

    SettingsPaneHost* host_;
    SFDriverInstall* installer_;
    QTimer* uiUpdateTimer_ = nullptr;
    PresetBindings* bindings_;
    Preset* observedPreset_ = nullptr;
    QList<quint64> presetObservers_;
    quint64 captureObserver_ = 0;
    quint64 installedObserver_ = 0;
    QList<NotificationCenter::Token> tokens_;

    QComboBox* devicePopUp_ = nullptr;
    QCheckBox* micCheckBox_ = nullptr;
    QCheckBox* systemAudioCheckBox_ = nullptr;
    QSlider* systemAudioVolume_ = nullptr; // the session recorder's computer-sound volume
    QVBoxLayout* meterColumn_ = nullptr;
    QList<LevelMeterView*> meters_;
    QList<QSlider*> volumes_;
    QList<AudioChannel::Ptr> meteredChannels_;
    UndoManager* dragUndo_ = nullptr; // the history whose group a drag holds open
};
