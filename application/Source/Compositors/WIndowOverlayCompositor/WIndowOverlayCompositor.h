#pragma once
// In the preview session only: covers the part of the screen where the live preview itself is
// shown with a fixed picture, so that the preview never shows its own picture again (and again).
//
// Threads: driven on the capture thread; the delegate answers from there.

#include "BaseCompositor.h"

#include <QImage>
#include <QRectF>

class WindowOverlayDelegate {
public:
    virtual ~WindowOverlayDelegate() = default;
    // The preview's rectangle in global screen coordinates (lower-left origin), or an empty
    // rectangle when the main window is not visible.
    virtual QRectF getPreviewLocationInScreenCoords() = 0;
};

class WIndowOverlayCompositor : public BaseCompositor {
public:
    explicit WIndowOverlayCompositor(WindowOverlayDelegate* delegate);

    void preRenderCallbackFrom(CompositedImage& image) override;

    WindowOverlayDelegate* delegate() const { return delegate_; }
    void setDelegate(WindowOverlayDelegate* d) { delegate_ = d; }
    QRectF lastRenderedLocation() const { return lastRenderedLocation_; }
    // The picture drawn over the preview.
    static QImage previewOverlayImage();

private:
    WindowOverlayDelegate* delegate_ = nullptr; // not owned
    QImage img_;
    QRectF lastRenderedLocation_;
};
