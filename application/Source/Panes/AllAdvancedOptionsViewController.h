#pragma once
// The all-settings view: the capture, microphone and output panes side by side in equal
// columns (used where the main window shows every setting at once instead of tabs). It keeps
// the three panes on the presets list's selection by itself; selecting the preset they already
// show leaves them untouched. Main thread.

#include "GradientView.h"

#include <QPointer>
#include <QVariant>

#include <memory>

class CaptureSettingsController;
class DesktopCover;
class MicrophoneSettingsController;
class OutputSettingsController;
class QItemSelectionModel;
class SettingsPaneHost;

class AllAdvancedOptionsViewController : public GradientView {
    Q_OBJECT
public:
    // The outlets (the main window controller, its desktop cover and the presets list); then
    // awakeFromNib() builds the panes. Without a presets list the panes are left to the
    // caller's tracker.
    AllAdvancedOptionsViewController(SettingsPaneHost* userPresetsController, std::shared_ptr<DesktopCover> desktop,
                                     QItemSelectionModel* presetsController, QWidget* parent = nullptr);
    ~AllAdvancedOptionsViewController() override;

    void awakeFromNib();
    void changeRepresentedObject();
    // Column width = width / number of subviews, truncated; each subview fills its column.
    void doLayout();

    CaptureSettingsController* captureSettings() const { return captureSettings_; }
    MicrophoneSettingsController* micSettings() const { return micSettings_; }
    OutputSettingsController* outputSettings() const { return outputSettings_; }
    bool observersEnabled() const { return observersEnabled_; }
    void setObserversEnabled(bool enabled) { observersEnabled_ = enabled; }
    QVariant selection() const { return selection_; }
    void setSelection(const QVariant& selection) { selection_ = selection; }

    // Room for each column at its pane's minimum width, so that no label of a pane is cut.
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void selectionDidChange();

    SettingsPaneHost* userPresetsController_;
    std::shared_ptr<DesktopCover> desktop_;
    QPointer<QItemSelectionModel> presetsController_;
    CaptureSettingsController* captureSettings_ = nullptr;
    MicrophoneSettingsController* micSettings_ = nullptr;
    OutputSettingsController* outputSettings_ = nullptr;
    bool observersEnabled_ = false;
    QVariant selection_;
};
