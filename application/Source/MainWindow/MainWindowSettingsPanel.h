#pragma once
// The settings panel of the main window: a dark heads-up panel docked beside the main window
// that holds the capture, microphone and computer audio, and output settings of the selected
// preset as a stack of collapsible panels. It has panes of its own, kept on the preset by its
// own tracker, which the main window controller feeds with the selection. Each pane sits in a
// box of the standard light look, which the heads-up filters turn light on dark (inverted, grey
// and darkened) once the panel is built.
//
// Closing the panel is the same as hiding it from the View menu. Main thread.

#include "VMRNoAnimationPanel.h"

#include <QObject>
#include <QHash>
#include <QPointer>
#include <QVariant>

#include <functional>
#include <memory>

class CaptureSettingsController;
class CollapsibleVerticalPanelController;
class DesktopCover;
class GlimtraPropertiesPanelTracker;
class MicrophoneSettingsController;
class OutputSettingsController;
class QScrollArea;
class SettingsPaneHost;
class QWidget;

class MainWindowSettingsPanel : public QObject {
    Q_OBJECT
public:
    // The panel's title, which is also the window's name for the window manager.
    static QString title();
    // The narrowest the panel gets: the panes need this much for their labels.
    static constexpr int kMinimumWidth = 320;

    MainWindowSettingsPanel(SettingsPaneHost* host, std::shared_ptr<DesktopCover> desktop, QWidget* dockAgainst,
                            QObject* parent = nullptr);
    ~MainWindowSettingsPanel() override;

    VMRNoAnimationPanel* window() const { return window_; }
    CollapsibleVerticalPanelController* stack() const { return stack_; }
    GlimtraPropertiesPanelTracker* tracker() const { return tracker_; }
    CaptureSettingsController* captureSettings() const { return captureSettings_; }
    MicrophoneSettingsController* micSettings() const { return micSettings_; }
    OutputSettingsController* outputSettings() const { return outputSettings_; }

    // Shows the panel docked beside the main window, top-aligned, its height fitted to the
    // stack (at most the screen's).
    void show();
    void hide();
    bool isVisible() const;
    // Told when the user closed the panel with its frame's close button.
    void setClosedByUser(std::function<void()> handler) { closedByUser_ = std::move(handler); }

    void setSelectedPreset(const QVariant& preset);
    void setObserversEnabled(bool enabled);
    // The application quits: the panes hear it and let go of the preset.
    void appTerminating();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<VMRNoAnimationPanel> window_;
    QScrollArea* scrollView_ = nullptr;
    CollapsibleVerticalPanelController* stack_ = nullptr;
    GlimtraPropertiesPanelTracker* tracker_ = nullptr;
    CaptureSettingsController* captureSettings_ = nullptr;
    MicrophoneSettingsController* micSettings_ = nullptr;
    OutputSettingsController* outputSettings_ = nullptr;
    QPointer<QWidget> dockAgainst_;
    std::function<void()> closedByUser_;
    bool hiding_ = false;
    // The panes' views (and their holders), whose boxes are refitted when their rows come or go.
    QHash<QObject*, QPointer<QWidget>> holders_;
};
