#pragma once
// One recording's tile in the recordings bar: its thumbnail, which scrubs through the movie under
// the pointer (a red needle marks the place and the label shows the time), a progress bar with
// the stage's icon and text while the recording still works, and three small buttons: upload
// (the upload menu), link (the published page or the upload error) and close (delete).
//
// Main thread, except urlFinished(), which the thumbnail cache's request thread reaches through
// the notification and which hands its work to the main thread.

#include "CALayerWithEvents.h"
#include "RecordingsBarServices.h"

#include <QImage>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

class CloseButtonLayer;
class DelegatedLayer;
class LayerButton;
class ProgressBarWithImage;
class Recording;
class TextLayer;
struct Notification;

// Posted with the recording as object when the tile's upload button is pressed.
inline const QString kShowUploadMenuNotification = QStringLiteral("kShowUploadMenuNotification");

class RecordingLayer : public CALayerWithEvents, public RecordingTileService {
public:
    // What the tile asks of its owner: delete the recording (the close button).
    using DeleteHandler = std::function<void(Recording*)>;
    // Copies recordings' links (the recordings controller's one rule for it).
    using LinkCopier = std::function<void(const QList<Recording*>&)>;

    RecordingLayer(Recording* recording, DeleteHandler controller);
    ~RecordingLayer() override;

    Recording* recording() const { return recording_; }
    void setRecording(Recording* recording) { recording_ = recording; }
    ProgressBarWithImage* progress() const { return progress_.get(); }
    LayerButton* linkButton() const { return linkButton_.get(); }
    LayerButton* uploadButton() const { return uploadButton_.get(); }
    CloseButtonLayer* closeButton() const { return closeButton_.get(); }
    // How wide a tile must be for its number and any of its label's texts in full.
    static int widthForTexts();
    TextLayer* label() const { return label_.get(); }
    TextLayer* number() const { return number_.get(); }
    Layer* imageLayer() const;
    Layer* needleLayer() const;
    float position() const { return position_; }
    void setController(DeleteHandler controller) { controller_ = std::move(controller); }
    void setLinkCopier(LinkCopier copier) { linkCopier_ = std::move(copier); }

    void deleteRecording();
    void removeProgressViewIfNecessary() override;
    QSizeF imageLayerSize() const;
    void setPositionToZero();
    bool mouseMoved(const QMouseEvent& event) override;
    bool canShowNeedle() const;
    void showFirstFrame();
    QImage currentThumbImage() const;
    void setCurrentThumbImage(const QImage& image);
    void setFrame(const QRectF& frame);
    void showFirstFrameAfterBreifDelay();
    bool visibleInView() const;
    void updateProgressView(float fraction, const QString& description, const QString& imagePath) override;
    void removeProgressView();
    bool firstFrameShown() const;
    void setRecordingNumber(long number);
    void recordingNowTrashed() override;
    void removeRecordingObservers();
    void showUploadMenu();
    void showOnWeb();
    void urlFinished(const Notification& notification);
    void copyLinkToClipboard();
    QString tooltipString() const override;
    void setLinkButtonImage();
    void setLinkButtonEnabled();

    void drawInContext(QPainter& painter) override;
    // The needle's x in a layer of that width: int(width) * position + 0.5.
    static double needleX(double width, float position);

private:
    void drawImage(QPainter& painter, Layer& layer);
    void drawNeedle(QPainter& painter, Layer& layer);
    void showDuration();

    std::shared_ptr<CloseButtonLayer> closeButton_;
    std::shared_ptr<TextLayer> number_;
    std::shared_ptr<TextLayer> label_;
    std::shared_ptr<LayerButton> linkButton_;
    std::shared_ptr<LayerButton> uploadButton_;
    std::shared_ptr<DelegatedLayer> needleLayer_;
    std::shared_ptr<DelegatedLayer> image_;
    Recording* recording_;
    float position_ = 0;
    DeleteHandler controller_;
    LinkCopier linkCopier_;
    std::shared_ptr<ProgressBarWithImage> progress_;
    mutable std::mutex thumbLock_;
    QImage currentThumbImage_;
    QList<quint64> observed_;
    quint64 completeToken_ = 0;
    std::unique_ptr<QObject> actions_; // target of the buttons
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
