/*
 * Shows one recording as a card with a picture, buttons, a number and a text line, and lets the
 * mouse scrub through its thumbnails. Mouse position becomes a fraction of the width, which picks
 * the picture, the time in the label and the place of the needle. While a progress view exists it
 * takes the picture's place, and its removal brings back picture and length. Recording changes and
 * thumbnail completion arrive as callbacks that may be queued, so they check alive_ before
 * touching the tile. The recording is not owned: recordingNowTrashed must cut the tie before it
 * goes.
 */
#include "RecordingLayer.h"

#include "BundleResources.h"
#include "LayerActions.h"
#include "LayerButton.h"
#include "LayerGeometry.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "Progress.h"
#include "QTTimeAsDuration.h"
#include "Recording.h"
#include "RecordingImageCache.h"
#include "RecordingServices.h"
#include "TextLayer.h"
#include "Threads.h"
#include "Utils.h"

#include <QApplication>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <cmath>

namespace {

using C = LayerConstraint;
// Texts are drawn 2 smaller than this, at 9, and the bottom bar's upper edge is derived from it as
// well.
constexpr double kSmallSystemFontSize = 11;
// Where a tile's label begins: after the recording's number (two digits).
constexpr double kLabelLeft = 16;
constexpr double kLabelRight = 6;
// Ticks per second for the QTTime values that hms formats.
constexpr long kTimeScale = 600;

QColor grey(double white) { return QColor::fromRgbF(float(white), float(white), float(white)); }

// A white exclamation mark on red for a failure, otherwise a white arrow to the upper right on
// blue. Both are drawn on a 64 by 64 canvas and scaled by the button.
QImage drawnButtonImage(bool failed)
{
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(failed ? QColor(200, 40, 30) : QColor(60, 150, 230));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 8, Qt::SolidLine, Qt::RoundCap));
    if (failed) {
        p.drawLine(QPointF(32, 12), QPointF(32, 38));
        p.drawPoint(QPointF(32, 52));
    } else {
        p.drawLine(QPointF(14, 50), QPointF(48, 16));
        p.drawLine(QPointF(26, 16), QPointF(48, 16));
        p.drawLine(QPointF(48, 16), QPointF(48, 38));
    }
    return image;
}

// The application's picture of that name, or a drawn stand-in.
QImage applicationImage(const QString& name)
{
    const QImage shipped = CreateCGImageFromFile(BundleResources::mainBundleResourcePath() + u'/' + name + QStringLiteral(".png"));
    return shipped.isNull() ? drawnButtonImage(name == QLatin1String("uploadfailed")) : shipped;
}

QString hms(double seconds, double fraction = 1.0)
{
    // Seconds become whole ticks first, and the fraction is applied to those, truncating both
    // times. 10.5 s at fraction 0.5 gives 6300 ticks, then 3150, which is 5.25 s.
    return QTTimeAsDuration::formatQTTimeAsHMS(QTTime{int64_t(int64_t(seconds * kTimeScale) * double(fraction)), kTimeScale, 0});
}

std::shared_ptr<TextLayer> barText(const QString& name, Qt::Alignment alignment, double minXOffset)
{
    auto t = std::make_shared<TextLayer>();
    t->setName(name);
    t->setMasksToBounds(true);
    t->setFontSize(kSmallSystemFontSize - 2);
    t->setAlignment(alignment);
    t->setForegroundColor(grey(0.1));
    // Tied to both sides of the parent, so the text gets a fixed width. minXOffset is what keeps
    // the label clear of the number in the same bar.
    t->setConstraints({C::make(C::MaxX, QStringLiteral("superlayer"), C::MaxX, 1, -kLabelRight),
                       C::make(C::MinX, QStringLiteral("superlayer"), C::MinX, 1, minXOffset),
                       C::make(C::MinY, QStringLiteral("superlayer"), C::MinY),
                       C::make(C::MaxY, QStringLiteral("superlayer"), C::MaxY)});
    return t;
}

} // namespace

int RecordingLayer::widthForTexts()
{
    // The number, then the longest of the length and the work's stages in the label beside it.
    const QFontMetricsF metrics(barText({}, Qt::AlignRight, 0)->effectiveFont());
    double widest = metrics.horizontalAdvance(hms(0));
    for (const QString& stage : Recording::stageDescriptions())
        widest = std::max(widest, metrics.horizontalAdvance(stage));
    // Rounded up so the longest text still fits: a widest text of 60.3 gives 16 + 60.3 + 6 = 82.3,
    // and so 83.
    return int(std::ceil(kLabelLeft + widest + kLabelRight));
}

RecordingLayer::RecordingLayer(Recording* recording, DeleteHandler controller)
    : recording_(recording), controller_(std::move(controller)), actions_(std::make_unique<LayerActions>())
{
    // Buttons name their action by string, so the names given to setSelectorAndTarget below must
    // match these. The buttons receive a plain pointer, while actions_ owns the object.
    auto* actions = static_cast<LayerActions*>(actions_.get());
    actions->setAction("deleteRecording", [this] { deleteRecording(); });
    actions->setAction("showOnWeb", [this] { showOnWeb(); });
    actions->setAction("showUploadMenu", [this] { showUploadMenu(); });

    // The black card.
    setBorderWidth(1);
    setBorderColor(grey(0.75));
    setCornerRadius(5);
    setShadowColor(grey(0.8));
    setShadowRadius(10);
    setShadowOffset(QSizeF(0, 3));
    setBackgroundColor(grey(0.1));
    const QString movieName = recording ? QFileInfo(recording->filename()).fileName() : QString();
    setName(stringWithFormat("polaroid-%@", movieName));
    setTooltip(movieName);

    image_ = std::make_shared<DelegatedLayer>();
    image_->setName(QStringLiteral("image"));
    image_->setBackgroundColor(Qt::black);
    image_->setBorderWidth(1);
    image_->setBorderColor(Qt::black);
    image_->setDrawer([this](QPainter& p, Layer& l) { drawImage(p, l); });
    // Constraints refer to sibling layers by name. The picture sits 3 above the layer named
    // "bottomBar", so renaming that layer would break this placement.
    image_->setConstraints({C::make(C::MinX, QStringLiteral("superlayer"), C::MinX, 1, 3),
                            C::make(C::MinY, QStringLiteral("bottomBar"), C::MaxY, 1, 3),
                            C::make(C::MaxX, QStringLiteral("superlayer"), C::MaxX, 1, -3),
                            C::make(C::MaxY, QStringLiteral("superlayer"), C::MaxY, 1, -3)});

    closeButton_ = std::make_shared<CloseButtonLayer>();
    closeButton_->setSelectorAndTarget("deleteRecording", actions);
    closeButton_->setConstraints({C::make(C::MaxY, QStringLiteral("superlayer"), C::MaxY, 1, -5),
                                  C::make(C::MaxX, QStringLiteral("superlayer"), C::MaxX, 1, -5)});
    closeButton_->setName(QStringLiteral("close"));
    closeButton_->setTooltip(QStringLiteral("Delete recording"));

    linkButton_ = std::make_shared<LayerButton>();
    linkButton_->setSelectorAndTarget("showOnWeb", actions);
    // Placed 1 to the right of the layer named "upload", which in turn is fixed to the left edge
    // of the tile.
    linkButton_->setConstraints({C::make(C::MaxY, QStringLiteral("superlayer"), C::MaxY, 1, -5),
                                 C::make(C::MinX, QStringLiteral("upload"), C::MaxX, 1, 1)});
    linkButton_->makeUsSizeOfSmallButton();
    linkButton_->setDrawBackground(true);
    linkButton_->setName(QStringLiteral("link"));
    linkButton_->setTooltip(QStringLiteral("Show on web"));

    uploadButton_ = std::make_shared<LayerButton>();
    uploadButton_->setSelectorAndTarget("showUploadMenu", actions);
    uploadButton_->setConstraints({C::make(C::MaxY, QStringLiteral("superlayer"), C::MaxY, 1, -5),
                                   C::make(C::MinX, QStringLiteral("superlayer"), C::MinX, 1, 5)});
    uploadButton_->makeUsSizeOfSmallButton();
    uploadButton_->setTextOffset(QSizeF(0, 1));
    uploadButton_->setDrawBackground(true);
    uploadButton_->setName(QStringLiteral("upload"));
    uploadButton_->setString(QString(QChar(0x279C)));
    uploadButton_->setTooltip(QStringLiteral("Upload recording"));

    auto bottomBar = Layer::layer();
    bottomBar->setName(QStringLiteral("bottomBar"));
    // Both edges are measured from the tile's lower edge, 5 and 11 + 2 = 13, so the bar is 8 high
    // whatever the tile's height.
    bottomBar->setConstraints({C::make(C::MinY, QStringLiteral("superlayer"), C::MinY, 1, 5),
                               C::make(C::MaxY, QStringLiteral("superlayer"), C::MinY, 1, int(kSmallSystemFontSize) + 2),
                               C::make(C::MidX, QStringLiteral("superlayer"), C::MidX),
                               C::make(C::Width, QStringLiteral("superlayer"), C::Width)});
    // Beside the number, never over it: a long status is shortened at its end.
    label_ = barText(QStringLiteral("label"), Qt::AlignRight, kLabelLeft);
    number_ = barText(QStringLiteral("number"), Qt::AlignLeft, 3);
    // Stands until setRecordingNumber supplies the real number.
    number_->setString(QStringLiteral("1"));
    bottomBar->addSublayer(label_);
    bottomBar->addSublayer(number_);

    needleLayer_ = std::make_shared<DelegatedLayer>();
    needleLayer_->setName(QStringLiteral("needle"));
    needleLayer_->setDrawer([this](QPainter& p, Layer& l) { drawNeedle(p, l); });
    // Covers the whole tile rather than just the picture, because mouseMoved measures its position
    // against the tile's full width and the needle has to appear under the mouse.
    needleLayer_->setConstraints({C::make(C::MinX, QStringLiteral("superlayer"), C::MinX),
                                  C::make(C::MaxX, QStringLiteral("superlayer"), C::MaxX),
                                  C::make(C::MinY, QStringLiteral("superlayer"), C::MinY),
                                  C::make(C::MaxY, QStringLiteral("superlayer"), C::MaxY)});

    addSublayer(image_);
    addSublayer(closeButton_);
    addSublayer(linkButton_);
    addSublayer(uploadButton_);
    addSublayer(bottomBar);
    addSublayer(needleLayer_);

    setLinkButtonImage();
    setLinkButtonEnabled();
    if (recording_) {
        // Callbacks hold this weak pointer beside the plain this. One already queued for the main
        // thread when the tile is destroyed finds it expired and returns.
        std::weak_ptr<int> alive = alive_;
        for (const QString& key : {QStringLiteral("hasUploaderStage"), QStringLiteral("uploadURL"),
                                   QStringLiteral("lastErrorMessage"), QStringLiteral("hasCompressorStage")}) {
            observed_.append(recording_->addObserver(key, [this, key, alive](const Observable::Change&) {
                if (alive.expired())
                    return;
                // The button's picture and its enabled state depend on exactly these two
                // properties.
                if (key == QLatin1String("lastErrorMessage") || key == QLatin1String("uploadURL")) {
                    setLinkButtonImage();
                    setLinkButtonEnabled();
                }
            }, Observable::ObserveOnMainThread));
        }
    }
    // The null sender means notices from any cache and for every movie arrive here; urlFinished
    // picks out those for this tile's own movie.
    completeToken_ = NotificationCenter::defaultCenter().addObserver(
        kVMRQTThumbnailProgress_Complete, nullptr, [this](const Notification& n) { urlFinished(n); });
    VMR_LOG_VERBOSE(Application, "%@ set to play movie %@", name(), recording_ ? recording_->filename() : QString());
}

RecordingLayer::~RecordingLayer()
{
    // Observers go first so that no new callback starts. removeRecordingObservers needs recording_
    // still set, and resetting alive_ then disarms timers and calls that are already queued.
    NotificationCenter::defaultCenter().removeObserver(completeToken_);
    removeRecordingObservers();
    alive_.reset();
    setCurrentThumbImage(QImage());
    recording_ = nullptr;
}

Layer* RecordingLayer::imageLayer() const { return image_.get(); }
Layer* RecordingLayer::needleLayer() const { return needleLayer_.get(); }

void RecordingLayer::deleteRecording()
{
    // After recordingNowTrashed the pointer is null, so another click on the close button does
    // nothing.
    if (controller_ && recording_)
        controller_(recording_);
}

void RecordingLayer::removeProgressViewIfNecessary()
{
    // Only a tile that was showing progress is refreshed; the others keep their picture and label.
    if (progress_) {
        removeProgressView();
        showFirstFrame();
    }
}

QSizeF RecordingLayer::imageLayerSize() const { return image_->bounds().size(); }

void RecordingLayer::showDuration()
{
    // For a missing movie the label keeps its text, so a message such as "Not found" is not
    // replaced by a length.
    if (recording_ && recording_->exists())
        label_->setString(hms(recording_->duration()));
}

void RecordingLayer::setPositionToZero()
{
    // Position 0 also stands for "no needle": drawNeedle paints nothing for it. The picture stays
    // at the frame last scrubbed to.
    position_ = 0;
    showDuration();
    needleLayer_->update();
}

bool RecordingLayer::canShowNeedle() const
{
    // While one of these steps runs, the picture and label may be showing its progress, and
    // scrubbing would write over them.
    return recording_ && !recording_->hasCompressorStage() && !recording_->hasUploaderStage() &&
           !recording_->hasMuxerStage() && !recording_->creatingThumbnails();
}

bool RecordingLayer::mouseMoved(const QMouseEvent& event)
{
    // Every path returns false, including the one that scrubs.
    if (!recording_)
        return false;
    if (!eventWithinLayerFrame(event)) {
        // Moves outside reach this point again and again; the test resets the tile only once, when
        // the mouse has just left it.
        if (position_ != 0)
            setPositionToZero();
        return false;
    }
    if (!canShowNeedle() || bounds().width() <= 0)
        return false;
    // A mouse at x 30 in a tile 120 wide gives 0.25, which for a recording of 40 s picks the
    // picture and the time at 10 s.
    const float position = float(mouseLocationInLayerCoords(event).x() / bounds().width());
    VMRError error;
    const QImage image = recording_->frameForTimeInPercent(position, &error);
    // Without a thumbnail for this place the tile stays entirely as it was: needle, label and
    // picture change together or not at all.
    if (image.isNull())
        return false;
    position_ = position;
    setCurrentThumbImage(image);
    // An image can come together with an error, for instance a placeholder for a missing movie;
    // the message then takes the place of the time.
    if (!error.isNull())
        label_->setString(error.localizedDescription());
    else
        label_->setString(hms(recording_->duration(), position));
    needleLayer_->update();
    return false;
}

void RecordingLayer::showFirstFrame()
{
    // Asked again here because the call may come from a timer, and the tile may have moved out of
    // view or lost its recording since.
    if (!visibleInView() || !recording_)
        return;
    try {
        VMRError error;
        QImage image = recording_->frameForTimeInPercent(0, &error);
        // An error ends the attempt with its message in the label. removeProgressView writes the
        // length there, so the message has to be set after it.
        if (!error.isNull()) {
            if (image.isNull()) {
                removeProgressView();
                image = RecordingImageCache::cautionImage();
            }
            setCurrentThumbImage(image);
            label_->setString(error.localizedDescription());
            return;
        }
        // A null image is passed on as well and clears an outdated picture. As the current picture
        // is then null, the next setFrame of a visible tile tries again.
        setCurrentThumbImage(image);
        if (image.isNull()) {
            // No picture yet (a tile made at a start, before its thumbnails): its length all the same.
            if (!progress_)
                showDuration();
            return;
        }
        const auto cache = RecordingServices::current()->imageCache;
        // The service may be another kind of image cache. The cast then gives null and the picture
        // is treated as final.
        auto* full = dynamic_cast<RecordingImageCache*>(cache.get());
        if (full && !full->thumbnailingCompleteForRecording(recording_)) {
            // The pictures of an earlier run, the rest still to come: the length meanwhile.
            if (!progress_ && label_->string().isEmpty())
                showDuration();
            return;
        }
        removeProgressView();
        // Needed besides removeProgressView, which returns early and leaves the label alone when
        // there was no progress view.
        showDuration();
    } catch (const std::exception&) {
        label_->setString(QStringLiteral("Not found"));
    }
}

QImage RecordingLayer::currentThumbImage() const
{
    // Returns a QImage that shares its pixels with the member, so the lock is held only briefly
    // and the caller's picture stays valid when the member is replaced.
    std::lock_guard lock(thumbLock_);
    return currentThumbImage_;
}

void RecordingLayer::setCurrentThumbImage(const QImage& image)
{
    {
        std::lock_guard lock(thumbLock_);
        // The cache key identifies the pixel data, so setting the same picture again causes no
        // repaint.
        if (image.cacheKey() == currentThumbImage_.cacheKey() && image.isNull() == currentThumbImage_.isNull())
            return;
        currentThumbImage_ = image;
    }
    // Called after the lock is released, since drawImage takes the same thumbLock_ and the mutex
    // cannot be locked twice by one thread.
    if (image_)
        image_->update();
}

void RecordingLayer::setFrame(const QRectF& frame)
{
    Layer::setFrame(frame);
    // Layout can set frames many times, so pictures are fetched only for tiles that are in view
    // and have none yet. The fetch is put off to the event loop and then by a further delay.
    if (visibleInView() && currentThumbImage().isNull()) {
        std::weak_ptr<int> alive = alive_;
        QTimer::singleShot(0, [this, alive] {
            if (!alive.expired())
                showFirstFrameAfterBreifDelay();
        });
    }
}

void RecordingLayer::showFirstFrameAfterBreifDelay()
{
    std::weak_ptr<int> alive = alive_;
    // Half a second gives a moving tile time to settle; showFirstFrame checks its visibility again
    // before anything is read.
    QTimer::singleShot(500, [this, alive] {
        if (!alive.expired())
            showFirstFrame();
    });
}

// Tests the left side only: a tile 120 wide counts as visible at x = -120 and no longer at x =
// -121.
bool RecordingLayer::visibleInView() const { return frame().x() >= -frame().width(); }

void RecordingLayer::updateProgressView(float fraction, const QString& description, const QString& imagePath)
{
    // Only a call with a description creates the progress view. One without can update an existing
    // view but never brings back one that was removed.
    if (!description.isEmpty() && !progress_) {
        progress_ = std::make_shared<ProgressBarWithImage>();
        image_->update();
    }
    if (!progress_)
        return;
    progress_->setProgress(std::clamp(fraction, 0.0f, 1.0f));
    if (!description.isEmpty() && description != label_->string())
        label_->setString(description);
    // The path is set only when it differs from the present one, and an empty path clears a
    // picture set earlier.
    if (!imagePath.isEmpty() && imagePath != progress_->imagePath())
        progress_->setImagePath(imagePath);
    else if (imagePath.isEmpty() && !progress_->imagePath().isEmpty())
        progress_->setImagePath(QString());
    image_->update();
}

void RecordingLayer::removeProgressView()
{
    if (!progress_)
        return;
    // Reset before the repaint, because drawImage chooses between progress and thumbnail by this
    // pointer.
    progress_.reset();
    showDuration();
    image_->update();
}

// Judged by the label, so a progress text or an error message counts as shown too, not just a
// picture.
bool RecordingLayer::firstFrameShown() const { return !label_->string().isEmpty(); }

void RecordingLayer::setRecordingNumber(long number) { number_->setString(stringWithFormat("%ld", number)); }

void RecordingLayer::recordingNowTrashed()
{
    // Its failure popup goes with the tile it points at.
    if (recording_)
        NotificationCenter::defaultCenter().postNotification(kHideUploadError, this, {}, QVariant::fromValue<ManagedObject*>(recording_));
    // The observers must be removed while recording_ is still set, since the ids belong to that
    // object. After this the tile may outlive its recording.
    removeRecordingObservers();
    recording_ = nullptr;
}

void RecordingLayer::removeRecordingObservers()
{
    if (recording_)
        for (quint64 id : observed_)
            recording_->removeObserver(id);
    // Clearing the ids makes a second call harmless, as happens when the destructor runs after
    // recordingNowTrashed.
    observed_.clear();
}

void RecordingLayer::showUploadMenu()
{
    if (recording_)
        NotificationCenter::defaultCenter().postNotification(kShowUploadMenuNotification, this, {},
                                                             QVariant::fromValue(static_cast<void*>(recording_)));
}

void RecordingLayer::showOnWeb()
{
    if (recording_)
        recording_->showOnWebOrShowError();
}

void RecordingLayer::urlFinished(const Notification& notification)
{
    // The request thread posts this; the recording is looked at on the main thread, where it lives.
    const QString path = notification.object.toUrl().path();
    std::weak_ptr<int> alive = alive_;
    performOnMainThread([this, alive, path] {
        // The cache posts a URL made with fromLocalFile, so the recording's file name goes through
        // the same conversion before the paths are compared. The recording may have been trashed
        // while this call was queued.
        if (alive.expired() || !recording_ || path != QUrl::fromLocalFile(recording_->filename()).path())
            return;
        // Also reached when the request failed, since the notice means only that it has returned.
        // Clearing the flag lets canShowNeedle allow scrubbing again.
        recording_->setCreatingThumbnails(false);
        // The first frame asked for before the thumbnails existed can be shown now.
        if (currentThumbImage().isNull() || !progress_)
            showFirstFrame();
    }, false);
}

void RecordingLayer::copyLinkToClipboard()
{
    if (recording_ && linkCopier_)
        linkCopier_({recording_});
}

QString RecordingLayer::tooltipString() const
{
    return recording_ ? QFileInfo(recording_->filename()).fileName() : tooltip();
}

void RecordingLayer::setLinkButtonImage()
{
    // Loaded on first use and shared by all tiles.
    static const QImage failed = applicationImage(QStringLiteral("uploadfailed"));
    static const QImage published = applicationImage(QStringLiteral("published"));
    // An error takes precedence over a published address: with both present the failure picture is
    // shown.
    if (recording_ && !recording_->lastErrorMessage().isEmpty()) {
        linkButton_->setImage(failed);
        linkButton_->setImageScale(0.65f);
    } else {
        linkButton_->setImage(published);
        linkButton_->setImageScale(0.7f);
    }
}

void RecordingLayer::setLinkButtonEnabled()
{
    const bool hasURL = recording_ && !recording_->uploadURL().isEmpty();
    const bool hasError = recording_ && !recording_->lastErrorMessage().isEmpty();
    // An error alone is enough, because the click then leads to showOnWebOrShowError, which can
    // show it.
    linkButton_->setEnabled(hasURL || hasError);
    VMR_LOG_VERBOSE(Application, "%@, upload URL:%d, Last upload message: %d - enabled? %d", name(), int(hasURL),
                    int(hasError), int(hasURL || hasError));
    std::weak_ptr<int> alive = alive_;
    // The repaint is left to the main thread, and alive guards against the tile being gone by
    // then.
    performOnMainThread([this, alive] {
        if (!alive.expired())
            linkButton_->update();
    }, false);
}

void RecordingLayer::drawInContext(QPainter& painter)
{
    painter.save();
    QPainterPath clip;
    // The radius of 4 is the card's corner radius of 5 less its border of 1, so the gradient
    // follows the inside of the border.
    clip.addRoundedRect(bounds(), 4, 4);
    painter.setClipPath(clip, Qt::IntersectClip);
    // 90 degrees: from the bottom edge (the start colour) to the top.
    QLinearGradient g(QPointF(bounds().x(), bounds().y()), QPointF(bounds().x(), bounds().y() + bounds().height()));
    g.setColorAt(0, grey(0.9));
    g.setColorAt(1, grey(0.2));
    painter.fillPath(clip, g);
    painter.restore();
}

void RecordingLayer::drawImage(QPainter& painter, Layer& layer)
{
    if (progress_) {
        progress_->drawLayer(painter, layer);
        return;
    }
    // Held for the whole drawing, because thumb is a reference to the member and not a copy.
    std::lock_guard lock(thumbLock_);
    const QRectF b = layer.bounds();
    const QImage& thumb = currentThumbImage_;
    if (thumb.isNull() || thumb.width() <= 0 || thumb.height() <= 0) {
        painter.save();
        // Without a picture the area is erased to transparent instead of being painted over, so an
        // earlier thumbnail does not remain.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.fillRect(b, Qt::transparent);
        painter.restore();
        return;
    }
    QRectF target;
    // A picture too large in either direction is fitted into the layer. A smaller one keeps its
    // size and is centred: 160 wide in a layer of 200 starts at 100 - 80 = 20.
    if (thumb.width() > b.width() || thumb.height() > b.height())
        target = Utils::centerSizeWithinRect(QSizeF(thumb.size()), b);
    else
        target = QRectF(b.width() * 0.5 - thumb.width() * 0.5, b.height() * 0.5 - thumb.height() * 0.5, thumb.width(), thumb.height());
    drawImageUpright(painter, target, thumb);
}

double RecordingLayer::needleX(double width, float position) { return double(int(width)) * position + 0.5; }

void RecordingLayer::drawNeedle(QPainter& painter, Layer& layer)
{
    if (position_ == 0)
        return;
    const QRectF b = layer.bounds();
    const double x = needleX(b.width(), position_);
    // A half-transparent white band 3 wide goes under the red line and keeps it visible on dark
    // and on red pictures; for x = 30.5 it runs from 29 to 32.
    painter.fillRect(QRectF(x - 1.5, 0, 3, b.height()), QColor::fromRgbF(1, 1, 1, 0.5));
    painter.setPen(QPen(Qt::red, 1));
    painter.drawLine(QPointF(x, 0), QPointF(x, b.height()));
}
