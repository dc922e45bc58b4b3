#pragma once
// A window that shows single pixel buffers as they come out of the compressor's round trip, so
// that the user can inspect compressed frames ("showCompressionPreview"): while it is shown, the
// frames of a take as the compressor wrote them (decoded again); until the first one it says that
// there is none. Main thread.

#include <QWidget>

class QLabel;
class QStackedLayout;
#include <memory>

class PixelBuffer;
class SampleCIView;

class CVPBPreviewController : public QWidget {
    Q_OBJECT
public:
    explicit CVPBPreviewController(QWidget* parent = nullptr);
    ~CVPBPreviewController() override;

    SampleCIView* previewView() const { return previewView_; }
    // The note shown while no buffer has come.
    QLabel* placeholder() const { return placeholder_; }
    // Shows the buffer's picture ('BGRA', 'ARGB' or '2vuy'): its clean rectangle at that size.
    void previewBuffer(const std::shared_ptr<PixelBuffer>& buffer);

protected:
    // While shown, the window watches the frames the compressor writes.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QStackedLayout* pages_ = nullptr;
    QLabel* placeholder_ = nullptr;
    SampleCIView* previewView_ = nullptr;
    bool watching_ = false;
};
