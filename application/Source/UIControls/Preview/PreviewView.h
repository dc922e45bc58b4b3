#pragma once
// The live preview of the main window: each finished output frame of the preview session is
// shown fitted into the view (1:1 when it fits, else scaled with its aspect ratio kept), dimmed
// while recording or while the user has switched the capture preview off; a warning banner and
// short feedback texts are drawn over it, and a text field shows the preset's video size and
// formats. Main thread, except previewLocationInScreenCoords.

#include "LayerPropertiesController.h"
#include "ObjectID.h"
#include "SelectorTarget.h"

#include <QImage>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <memory>
#include <mutex>

class GradientLayer;
class IconAndText;
class Layer;
class OpenGLPreviewLayer;
class VMRTextLayer;
class PixelBuffer;
class Preset;
class RawFrame;
class QLabel;
class QTimer;

class PreviewView : public QWidget, public SelectorTarget, public LayerPropertiesDelegate {
    Q_OBJECT
public:
    explicit PreviewView(QWidget* parent = nullptr);
    ~PreviewView() override;

    // A new frame (a read-back 'ARGB', 'BGRA' or '2vuy' buffer) of the given size.
    void previewFrame(const std::shared_ptr<PixelBuffer>& buffer, const QSizeF& size);
    // A preview frame of the pipeline (its buffer, size and whether it is 4:2:2).
    void previewFrame(RawFrame& frame);
    // The presets controller's hand-over of a preview frame: while recording the picture stands
    // still (adjustFramePosition) and 0 is answered; otherwise the preview rate
    // (previewRateFor) becomes the refresh rate and is answered for the pipeline, and the frame
    // is shown.
    float presentPreviewFrame(RawFrame& frame, float idealPreviewRate);
    // max(2, min(the ideal rate, the user default "maxFpsDuringPreview")).
    static float previewRateFor(float idealPreviewRate);
    void adjustFramePosition();
    void clear();
    void stop() {}

    void setRecording(bool recording);
    bool recording() const { return recording_; }
    void setShowing(bool showing) { showing_ = showing; }
    bool showing() const { return showing_; }
    void setRefreshRate(float fps) { refreshRate_ = fps; }
    float refreshRate() const { return refreshRate_; }

    void showWarning(const QString& text);
    void hideWarning();
    QString warningText() const { return warning_; }
    bool warningShown() const;
    void setFeedbackString(const QString& text) { setFeedbackString(text, 2.0); }
    void setFeedbackString(const QString& text, double seconds);
    QString feedbackString() const { return feedback_; }
    // The layer tree under the editing marks: the root ("entireVideoArea", then the feedback
    // text, then the warning banner once shown). y-up, the root's frame the view's.
    Layer* rootLayer() const { return rootLayer_.get(); }
    VMRTextLayer* textLayer() const { return textLayer_.get(); }
    GradientLayer* warningLayer() const { return warningLayer_.get(); }

    // The largest preview output size worth producing for a requested output size.
    QSizeF limitPreviewOutputSize(const QSizeF& size);
    bool scaledThePreview() const { return scaledThePreview_; }
    void setScaledThePreview(bool b) { scaledThePreview_ = b; }
    // Where the picture goes in the view (y down), for the last frame's size.
    QRectF workOutPreviewRectangle() const;
    QRectF videoAreaFrame() const { return videoFrame_; }
    float videoAreaOpacity() const { return videoOpacity_; }
    QColor videoAreaBackground() const { return videoBackground_; }
    QSizeF lastImageSize() const { return lastImageSize_; }
    // The video layer ("entireVideoArea") that draws the picture.
    OpenGLPreviewLayer* entireAreaLayer() const { return entireAreaLayer_.get(); }

    // The view in global screen coordinates, y-up from the bottom left of the main display;
    // empty until first computed (any thread; the first call asks the main thread to compute it
    // and answers the empty rectangle).
    QRectF previewLocationInScreenCoords();
    void calculatePreviewRectLocation();

    void turnCapturePreviewOnOrOff();
    // The selected preset: its size and formats in the text field, its camera and watermarks
    // to place (null: none). The view does not own it: the presets controller sets another
    // (or none) before the preset goes.
    void setPreset(Preset* preset);
    void updatePreviewLayer();
    QLabel* previewTextField() const { return textField_; }

    // Placing the camera and the watermarks. Relative rectangles are fractions of the video
    // area, origin bottom left; video-area points are y-up from its bottom-left corner.
    static inline const QString kCameraLayer = QStringLiteral("camera");
    QRectF convertToPercentages(const QRectF& rectInVideoArea) const;
    QRectF positionToFrame(const QRectF& relative) const; // in view coordinates (y down)
    QPointF toVideoArea(const QPointF& viewPoint) const;
    // The camera ("camera") or the url of the watermark under the point; empty for none.
    QString layerAt(const QPointF& viewPoint) const;
    QString selectedLayer() const { return selected_; }
    void selectLayer(const QString& name)
    {
        selected_ = name;
        selectionShown_ = !name.isEmpty();
        update();
    }
    // Whether the selected layer has its box and handles (hidden while another control has the
    // keyboard focus; the selection comes back with the focus).
    bool selectionShown() const { return selectionShown_; }
    QRectF updatePositionOfWatermarkOnPreset(const QRectF& frameInView);
    // Adds the image files as watermarks centred on the drop point; false without files.
    bool performDrop(const QStringList& paths, const QPointF& dropInVideoArea);
    void deleteSelected();
    // The panel for the selected layer (hidden with none), and the panel's change call.
    void showSelectedLayer();
    void hideSelectLayer();
    QVariantMap currentLayerOptions() const;
    LayerPropertiesController* layerProps() const { return layerProps_; }
    void propertiesChanged(LayerPropertiesController* panel, const QVariantMap& options, const QString& reference) override;
    void deleteWatermarkWithID(const ObjectID& id);
    void undoDeletionOfWatermark(const QVariantMap& momento);

    // The selection box: a handle (circle of kHandleWidth) at each corner resizes, keeping the
    // aspect ratio while the lock is on. Selecting turns the lock on; Shift held inverts it.
    static constexpr double kHandleWidth = 11;
    enum Handle { NoHandle = -1, BottomLeft, BottomRight, TopRight, TopLeft };
    // The handle of the selected box under a view point.
    Handle handleAt(const QPointF& viewPoint) const;
    QRectF selectedFrame() const; // the selected layer's box in the view (empty for none)
    // Ends a selection that the preset took away: the camera switched off, or the watermark
    // gone. Run every second and before each click.
    void syncSelection();
    bool aspectRatioLocked() const { return aspectLock_; }
    void setShiftIsBeingHeld(bool held);
    bool shiftIsBeingHeld() const { return shiftIsBeingHeld_; }
    // The box that dragging a handle by a view offset makes of `start` (the opposite corner
    // stays; with the lock the start's aspect ratio is kept).
    QRectF resizedFrame(const QRectF& start, Handle handle, const QPointF& offset) const;

protected:
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void keyReleaseEvent(QKeyEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void dragEnterEvent(QDragEnterEvent*) override;
    void dragMoveEvent(QDragMoveEvent*) override;
    void dropEvent(QDropEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void moveEvent(QMoveEvent*) override;
    bool event(QEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeVideoLayer();
    void watchWindow();

    Preset* preset_ = nullptr;
    QLabel* textField_ = nullptr;
    QTimer* feedbackTimer_ = nullptr;
    QTimer* textTimer_ = nullptr;
    std::shared_ptr<OpenGLPreviewLayer> entireAreaLayer_;
    QSizeF lastImageSize_;
    QRectF videoFrame_;
    float videoOpacity_ = 1.0f;
    QColor videoBackground_{Qt::black};
    bool recording_ = false;
    bool showing_ = true;
    bool scaledThePreview_ = false;
    float refreshRate_ = 0;
    QString warning_;
    std::shared_ptr<Layer> rootLayer_;
    std::shared_ptr<VMRTextLayer> textLayer_;
    std::shared_ptr<GradientLayer> warningLayer_;
    std::shared_ptr<IconAndText> warningText_;
    QString feedback_;
    mutable std::mutex locationLock_;
    QRectF cachedPreviewRectLocation_;
    quint64 defaultsObserver_ = 0;
    QWidget* watchedWindow_ = nullptr; // the top-level window whose moves move the view
    QString selected_;
    LayerPropertiesController* layerProps_ = nullptr;
    QPointF dragStart_;
    QRectF dragFrame_;
    bool dragging_ = false;
    Handle resizing_ = NoHandle;
    bool aspectLock_ = true;
    bool selectionShown_ = false;
    bool shiftIsBeingHeld_ = false;

};
