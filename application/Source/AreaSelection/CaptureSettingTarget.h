#pragma once
// The receiver of an interactive capture-area selection: told once, when the user confirmed
// (save YES) or cancelled (NO), with the area shown at that moment (y-up screen coordinates).
// Main thread.

#include <QRectF>

class DrawSelectionController;

class CaptureSettingTarget {
public:
    virtual ~CaptureSettingTarget() = default;
    virtual void endDrawCaptureArea(bool save, const QRectF& area, DrawSelectionController* controller) = 0;
};
