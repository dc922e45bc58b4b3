#pragma once
// A window that shows single pixel buffers as they come out of the compressor's round trip, so
// that the user can inspect compressed frames ("showCompressionPreview"). Main thread.

#include <QWidget>

#include <memory>

class PixelBuffer;
class SampleCIView;

class CVPBPreviewController : public QWidget {
    Q_OBJECT
public:
    explicit CVPBPreviewController(QWidget* parent = nullptr);

    SampleCIView* previewView() const { return previewView_; }
    // Shows the buffer's picture ('BGRA', 'ARGB' or '2vuy'): its clean rectangle at that size.
    void previewBuffer(const std::shared_ptr<PixelBuffer>& buffer);

private:
    SampleCIView* previewView_ = nullptr;
};
