// Placing the camera picture and the watermarks on the live preview: selecting, moving,
// deleting with undo, and dropping image files.
#include "PreviewView.h"

#include "LayerProperties.h"
#include "Log.h"
#include "LoggingGlobals.h"
#include "ObjectContext.h"
#include "Preset.h"
#include "VMRUndoManager.h"
#include "Watermark.h"

#include <QDragEnterEvent>
#include <QFocusEvent>
#include <QImageReader>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>

#include <algorithm>
#include <cmath>

// The rectangle must already be relative to the video area, as the origin of videoFrame_ is not
// subtracted here. In a 640 by 360 video, (64, 36, 320, 180) becomes (0.1, 0.1, 0.5, 0.5). Without
// a video size the result is empty, and the caller then stores nothing.
QRectF PreviewView::convertToPercentages(const QRectF& r) const
{
    const double W = videoFrame_.width(), H = videoFrame_.height();
    if (W <= 0 || H <= 0)
        return QRectF();
    return QRectF(r.x() / W, r.y() / H, r.width() / W, r.height() / H);
}

// Stored fractions count from the bottom left with y up, so the view's top edge is the video's
// bottom minus offset and height. With videoFrame_ at (0, 20, 640, 360), (0.1, 0.1, 0.5, 0.5)
// gives x 64 and y 380 - 36 - 180 = 164, at 320 by 180.
QRectF PreviewView::positionToFrame(const QRectF& rel) const
{
    const QRectF& v = videoFrame_;
    const double w = v.width() * rel.width(), h = v.height() * rel.height();
    return QRectF(v.x() + v.width() * rel.x(), v.bottom() - v.height() * rel.y() - h, w, h);
}

// Gives pixels from the video's bottom left corner, y up, not fractions; performDrop does the
// division.
QPointF PreviewView::toVideoArea(const QPointF& p) const
{
    return QPointF(p.x() - videoFrame_.x(), videoFrame_.bottom() - p.y());
}

QString PreviewView::layerAt(const QPointF& p) const
{
    if (!preset_)
        return {};
    const QList<Watermark*> marks = preset_->watermarks();
    for (auto it = marks.crbegin(); it != marks.crend(); ++it) // the topmost first
        if ((*it)->properties() && positionToFrame((*it)->properties()->framePosition()).contains(p))
            return (*it)->url();
    // The camera is tried last, so a watermark lying over it gets the click.
    if (positionToFrame(preset_->cameraPosition()).contains(p)) {
        if (!preset_->captureCameraEnabled()) {
            VMR_LOG_VERBOSE(Application, "Hit camera layer, but it's turned off");
            return {};
        }
        return kCameraLayer;
    }
    return {};
}

// Reverses positionToFrame and stores the result in the selected layer, so both must flip y alike.
// With videoFrame_ at (0, 20, 640, 360), a box at (64, 164, 320, 180) has its bottom at 344, and
// 380 - 344 = 36 is 0.1 of the height.
QRectF PreviewView::updatePositionOfWatermarkOnPreset(const QRectF& frameInView)
{
    // View rectangle (y down) into the video area (y up), then into fractions.
    const QRectF inArea(frameInView.x() - videoFrame_.x(), videoFrame_.bottom() - frameInView.bottom(),
                        frameInView.width(), frameInView.height());
    const QRectF rel = convertToPercentages(inArea);
    if (!preset_ || rel.isEmpty())
        return rel;
    if (selected_ == kCameraLayer) {
        preset_->setCameraPosition(rel);
    } else if (Watermark* w = preset_->watermarkWithURL(selected_); w && w->properties()) {
        w->properties()->setFramePosition(rel);
    } else {
        return rel;
    }
    preset_->setDirty(true);
    return rel;
}

// An empty rectangle stands for nothing to show: no selection, a layer that is gone, a camera
// switched off or a video without size. syncSelection, handleAt and focusInEvent rely on this.
QRectF PreviewView::selectedFrame() const
{
    if (!preset_ || selected_.isEmpty())
        return {};
    if (selected_ == kCameraLayer)
        return preset_->captureCameraEnabled() ? positionToFrame(preset_->cameraPosition()) : QRectF();
    const Watermark* w = preset_->watermarkWithURL(selected_);
    return w && w->properties() ? positionToFrame(w->properties()->framePosition()) : QRectF();
}

void PreviewView::syncSelection()
{
    if (!selected_.isEmpty() && selectedFrame().isEmpty()) {
        hideSelectLayer();
        selected_.clear();
        update();
    }
}

PreviewView::Handle PreviewView::handleAt(const QPointF& p) const
{
    const QRectF box = selectedFrame();
    if (box.isEmpty() || !selectionShown_)
        return NoHandle;
    // The order must match the values of Handle, because the index is cast to it, and resizedFrame
    // lists its corners the same way. Where the circles overlap on a tiny box, the earlier corner
    // wins.
    const QPointF corners[] = {box.bottomLeft(), box.bottomRight(), box.topRight(), box.topLeft()};
    const double reach = kHandleWidth / 2 + 2; // a little slack around the circle
    for (int i = 0; i < 4; ++i) {
        const QPointF d = p - corners[i];
        if (d.x() * d.x() + d.y() * d.y() <= reach * reach)
            return Handle(i);
    }
    return NoHandle;
}

void PreviewView::setShiftIsBeingHeld(bool held)
{
    // A repeated key press, or the same press told twice, must not flip the lock back, since the
    // lock is toggled rather than set.
    if (held == shiftIsBeingHeld_)
        return;
    shiftIsBeingHeld_ = held;
    aspectLock_ = !aspectLock_;
    update();
}

// The corner opposite the handle stays put. With the lock on, (100, 100, 200, 100) pulled by its
// bottom right corner by (50, 0) first measures 250 by 100; 2.5 is above the aspect of 2, so the
// height grows to 125.
QRectF PreviewView::resizedFrame(const QRectF& start, Handle handle, const QPointF& offset) const
{
    const QPointF corners[] = {start.bottomLeft(), start.bottomRight(), start.topRight(), start.topLeft()};
    if (handle == NoHandle || start.isEmpty())
        return start;
    // Opposite corners are two apart in the list: handle 1, the bottom right, is anchored at index
    // 3, the top left.
    const QPointF anchor = corners[(handle + 2) % 4];
    const QPointF moved = corners[handle] + offset;
    constexpr double kSmallest = 4; // a box never collapses out of reach
    double w = std::max(kSmallest, std::abs(moved.x() - anchor.x()));
    double h = std::max(kSmallest, std::abs(moved.y() - anchor.y()));
    // The lock enlarges one side and never shrinks the other, so the smallest size still holds.
    if (aspectLock_) {
        const double aspect = start.width() / start.height();
        if (w / h > aspect)
            h = w / aspect;
        else
            w = h * aspect;
    }
    // Dragging past the anchor turns the box over instead of giving a negative size. Without the
    // lock, an anchor at x 100 and a moved corner at 50 give x 50 and width 50.
    const double x = moved.x() < anchor.x() ? anchor.x() - w : anchor.x();
    const double y = moved.y() < anchor.y() ? anchor.y() - h : anchor.y();
    return QRectF(x, y, w, h);
}

bool PreviewView::performDrop(const QStringList& paths, const QPointF& drop)
{
    if (paths.isEmpty() || !preset_)
        return false;
    const double W = videoFrame_.width(), H = videoFrame_.height();
    if (W <= 0 || H <= 0)
        return false;
    for (const QString& path : paths) {
        QImageReader reader(path);
        const QSize size = reader.size();
        // A file whose size the reader cannot tell is skipped too, as the width is a divisor
        // below.
        if (!reader.canRead() || size.isEmpty()) {
            VMR_LOG_INFO(Application, "Not an image, not added as a watermark: %@", path);
            continue;
        }
        const double aspect = double(size.height()) / size.width();
        // The width is a fifth of the video's, and the height is scaled by the video's own shape.
        // A 200 by 100 image in a 640 by 360 video gets 0.2 * 0.5 / 0.5625 = 0.178, which is 128
        // by 64 pixels.
        const double h = 0.2 * aspect / (H / W); // keeps the image's shape on screen
        // Half the size is taken off each way, so the image is centred on the drop point.
        const QRectF rel(drop.x() / W - 0.1, drop.y() / H - h / 2, 0.2, h);
        preset_->addWatermarkWithFile(path, rel);
    }
    return true;
}

QVariantMap PreviewView::currentLayerOptions() const
{
    if (!preset_ || selected_.isEmpty())
        return {};
    if (selected_ == kCameraLayer)
        return preset_->cameraLayerProperties() ? preset_->cameraLayerProperties()->options() : QVariantMap();
    const Watermark* w = preset_->watermarkWithURL(selected_);
    return w && w->properties() ? w->properties()->options() : QVariantMap();
}

// Call this after selected_ changes: it hides the box and the panel for an empty selection, and
// otherwise fills the panel from the selected layer.
void PreviewView::showSelectedLayer()
{
    if (selected_.isEmpty()) {
        hideSelectLayer();
        return;
    }
    aspectLock_ = !shiftIsBeingHeld_; // on, unless Shift is down as the selection starts
    selectionShown_ = true;
    layerProps_->showOptions(currentLayerOptions(), this, this, selected_);
    update();
}

void PreviewView::hideSelectLayer()
{
    selectionShown_ = false; // the view keeps selected_ to give it back with the focus
    layerProps_->hideOptions();
    update();
}

// The layer is found by the reference and not by selected_, so the options go to the layer they
// were sent for even if the selection differs.
void PreviewView::propertiesChanged(LayerPropertiesController*, const QVariantMap& options, const QString& reference)
{
    if (!preset_ || reference.isEmpty())
        return;
    if (reference == kCameraLayer) {
        if (LayerProperties* p = preset_->cameraLayerProperties())
            p->setOptions(options);
    } else if (Watermark* w = preset_->watermarkWithURL(reference); w && w->properties()) {
        w->properties()->setOptions(options);
    }
}

void PreviewView::deleteSelected()
{
    if (!preset_ || selected_.isEmpty() || !selectionShown_)
        return;
    if (selected_ == kCameraLayer) {
        // The call is a toggle, so without this check deleting a camera already off would switch
        // it on.
        if (preset_->captureCameraEnabled())
            preset_->toggleCameraEnabled();
        hideSelectLayer();
        selected_.clear();
        update();
        return;
    }
    if (Watermark* w = preset_->watermarkWithURL(selected_))
        deleteWatermarkWithID(w->objectID());
}

void PreviewView::deleteWatermarkWithID(const ObjectID& id)
{
    if (!preset_)
        return;
    for (Watermark* w : preset_->watermarks()) {
        if (!(w->objectID() == id))
            continue;
        hideSelectLayer();
        selected_.clear();
        // The momento has to be taken while the watermark still exists, before the context deletes
        // it.
        if (VMRUndoManager* undo = preset_->undoManager())
            undo->registerUndoWithTarget(this, QStringLiteral("undoDeletionOfWatermark:"), w->createMomento());
        ObjectContext* context = preset_->managedObjectContext();
        context->deleteObject(w);
        context->processPendingChanges();
        VMRError e;
        if (!context->save(&e))
            VMR_LOG_ERROR(Application, "Could not save the removal of a watermark: %@", e.description());
        update();
        return;
    }
}

// Recreates the watermark from its momento and registers its deletion as the reverse step, just as
// deleteWatermarkWithID registers this method.
void PreviewView::undoDeletionOfWatermark(const QVariantMap& momento)
{
    if (!preset_)
        return;
    Watermark* w = preset_->addWatermarkFromWatermarkMomento(momento);
    if (!w)
        return;
    ObjectContext* context = preset_->managedObjectContext();
    context->processPendingChanges();
    VMRError e;
    if (!context->save(&e))
        VMR_LOG_ERROR(Application, "Could not save the restored watermark: %@", e.description());
    if (VMRUndoManager* undo = preset_->undoManager())
        undo->registerUndoWithTarget(this, QStringLiteral("deleteWatermarkWithID:"), w->objectID().uriRepresentation());
    update();
}

void PreviewView::mousePressEvent(QMouseEvent* event)
{
    if (recording_) {
        QWidget::mousePressEvent(event);
        return;
    }
    // A layer may have gone since the last press, so a stale selection is dropped before its
    // handles are tested. Handles come before layers because they reach outside the box, where
    // another layer may lie.
    syncSelection();
    const QPointF p = event->position();
    dragStart_ = p;
    // Over a handle of the selected box: keep the selection and resize.
    if (const Handle h = handleAt(p); h != NoHandle) {
        resizing_ = h;
        dragFrame_ = selectedFrame();
        dragging_ = false;
        return;
    }
    resizing_ = NoHandle;
    // A press on empty space leaves selected_ empty, and showSelectedLayer then hides the old box.
    selected_ = layerAt(p);
    dragging_ = !selected_.isEmpty();
    if (dragging_) {
        VMR_LOG_INFO(Application, "Selecting %@", selected_);
        dragFrame_ = selectedFrame();
    }
    showSelectedLayer();
    update();
}

// Each move is applied to the frame kept at the press with the whole offset since then, so
// rounding does not build up and a box turned over by a resize can turn back.
void PreviewView::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF p = event->position();
    if (resizing_ != NoHandle && !selected_.isEmpty()) {
        updatePositionOfWatermarkOnPreset(resizedFrame(dragFrame_, resizing_, p - dragStart_));
        update();
        return;
    }
    if (dragging_ && !selected_.isEmpty()) {
        updatePositionOfWatermarkOnPreset(dragFrame_.translated(p - dragStart_));
        update();
        return;
    }
    if (!showing_ || event->buttons() != Qt::NoButton)
        return;
    // The pointer shape: resizing over a handle, the open hand over the selected box.
    const Handle h = handleAt(p);
    // These two corners lie on the diagonal rising to the right, the other two on the falling one.
    if (h == BottomLeft || h == TopRight)
        setCursor(Qt::SizeBDiagCursor);
    else if (h != NoHandle)
        setCursor(Qt::SizeFDiagCursor);
    else if (selectedFrame().contains(p))
        setCursor(Qt::OpenHandCursor);
    else
        setCursor(Qt::ArrowCursor);
}

void PreviewView::mouseReleaseEvent(QMouseEvent* event)
{
    const QPointF offset = event->position() - dragStart_;
    if (resizing_ != NoHandle && !selected_.isEmpty())
        updatePositionOfWatermarkOnPreset(resizedFrame(dragFrame_, resizing_, offset));
    else if (dragging_ && !selected_.isEmpty())
        updatePositionOfWatermarkOnPreset(dragFrame_.translated(offset));
    // The flags are cleared after the last position is stored, since they decide whether it is a
    // move or a resize.
    dragging_ = false;
    resizing_ = NoHandle;
    if (!selected_.isEmpty())
        layerProps_->updateOptions(currentLayerOptions());
    update();
}

void PreviewView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace)
        deleteSelected();
    else if (event->key() == Qt::Key_Shift)
        setShiftIsBeingHeld(true); // also told by the event tap while the view has no focus
    else
        QWidget::keyPressEvent(event);
}

// A selection hidden when the focus left comes back, unless its layer has gone or been switched
// off meanwhile.
void PreviewView::focusInEvent(QFocusEvent* event)
{
    if (!selected_.isEmpty() && !selectionShown_ && !selectedFrame().isEmpty())
        showSelectedLayer();
    QWidget::focusInEvent(event);
}

// Once hidden, the selection offers no handles and ignores the delete keys, though selected_ is
// kept.
void PreviewView::focusOutEvent(QFocusEvent* event)
{
    // The panel's own window or a menu taking the focus keeps the selection.
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason)
        hideSelectLayer();
    QWidget::focusOutEvent(event);
}

void PreviewView::keyReleaseEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Shift)
        setShiftIsBeingHeld(false);
    else
        QWidget::keyReleaseEvent(event);
}

void PreviewView::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls() && (event->possibleActions() & Qt::CopyAction)) {
        // The copy action is forced so that the source does not treat the drop as a move. accept()
        // keeps that choice, while acceptProposedAction() would put the proposed action back.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
}

void PreviewView::dragMoveEvent(QDragMoveEvent* event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void PreviewView::dropEvent(QDropEvent* event)
{
    // Web addresses are left out here; if no local file remains, performDrop refuses and the drop
    // is not accepted.
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    if (performDrop(paths, toVideoArea(event->position())))
        event->acceptProposedAction();
}
