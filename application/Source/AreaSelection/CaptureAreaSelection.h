#pragma once
// Sets a preset's capture area interactively: opens the selection over every display showing
// the preset's area, and when the user confirms stores the chosen area in the preset (undoable,
// like every preset change). A cancelled selection leaves the preset as it was. In window-pick
// mode the picked window's title and application are kept for the caller; in draw mode both
// are empty. The completion is called once, on the main thread, after the windows have closed.
// Main thread.

#include "CaptureSettingTarget.h"

#include <QString>
#include <functional>
#include <memory>

class DrawSelectionController;
class Preset;

class CaptureAreaSelection : public CaptureSettingTarget {
public:
    using Completion = std::function<void(bool saved)>;

    // method: DrawSelectionController::WindowPick or ::Draw.
    CaptureAreaSelection(Preset* preset, int method, Completion completion = {});
    ~CaptureAreaSelection() override;

    // Opens the selection; ignored while one is open.
    void start();
    bool isSelecting() const { return drawController_ != nullptr; }
    DrawSelectionController* drawController() const { return drawController_.get(); }
    QString capturedWindowName() const { return capturedWindowName_; }
    QString capturedApplicationName() const { return capturedApplicationName_; }

    void endDrawCaptureArea(bool save, const QRectF& area, DrawSelectionController* controller) override;

private:
    Preset* preset_;
    int method_;
    Completion completion_;
    std::unique_ptr<DrawSelectionController> drawController_;
    QString capturedWindowName_;
    QString capturedApplicationName_;
};
