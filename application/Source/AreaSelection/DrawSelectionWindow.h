#pragma once
// One display's capture-area selection window: a full-screen window above all others (not
// managed by the window manager) with the selection rectangle and the instruction panel. It
// takes the keyboard (Return and keypad Enter confirm, Escape cancels, Space changes the mode)
// and the mouse (draw, move and resize the area; in window-pick mode, outline the window under
// the pointer and take it with a click). Areas are y-up screen coordinates; the layers use the
// window's own y-up coordinates. Without a compositing manager a translucent window paints black
// where it is clear, so the window then shows the picture of its display taken as it opens,
// under the selection: the user still sees what is picked, and the whole window keeps taking the
// pointer (a window shaped to the outline would let every click outside it fall through).
// Main thread.

#include "LayerHostView.h"

#include <QImage>
#include <QRectF>

class DrawSelectionController;
class DrawSelectionLayer;
class SelectionLayer;

class DrawSelectionWindow : public LayerHostView {
public:
    // screenFrame: the display's frame, y up.
    DrawSelectionWindow(const QRectF& screenFrame, DrawSelectionController* controller, const QString& name);
    ~DrawSelectionWindow() override;

    QString name() const { return name_; }
    QString description() const { return name_; }
    QRectF screenFrame() const { return screenFrame_; }

    QRectF selectionArea() const { return selectionArea_; }
    void setSelectionArea(const QRectF& area, bool animate = false);
    // Layer frame of the area -> selectionArea (at least 32 x 32), then the others follow.
    void updateSelectionArea();
    void refresh();
    void setOverlayOpacity();
    void setDetailedInstructions(const QString& text);
    void setKeepAspectRatio(bool keep);
    bool keepAspectRatio() const;
    void setSelectEntireDesktop(bool whole);
    bool selectEntireDesktop() const { return selectEntireDesktop_; }
    QRectF unionRect() const { return unionRect_; }

    // The pointer moved (or the state changed): cursor, front window, window search, hover.
    void pointerMoved();
    // The delegate call of the selection rectangle: window coordinates in and out.
    QRectF constrainFrame(const QRectF& frame) const;

    std::shared_ptr<SelectionLayer> selectionBoxLayer() const { return selectionBoxLayer_; }
    std::shared_ptr<DrawSelectionLayer> instructions() const { return instructions_; }
    // The picture shown under the selection where no compositing manager runs.
    const QImage& backdrop() const { return backdrop_; }

    bool canBecomeKeyWindow() const { return true; }
    bool canBecomeMainWindow() const { return true; }
    bool accessibilityIsIgnored() const { return true; }
    void shutdown();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void buildLayers();
    QPointF toWindow(const QPointF& screenPoint) const { return screenPoint - screenFrame_.topLeft(); }
    QPointF eventToSelectionCoords(const QMouseEvent* event) const;
    void modifiersFrom(Qt::KeyboardModifiers modifiers);
    void findWindowUnder(const QPointF& screenPoint);

    DrawSelectionController* controller_ = nullptr;
    QRectF screenFrame_;
    QString name_;
    QRectF selectionArea_;
    std::shared_ptr<Layer> contentLayer_;
    std::shared_ptr<Layer> selectionLayer_;
    std::shared_ptr<SelectionLayer> selectionBoxLayer_;
    std::shared_ptr<DrawSelectionLayer> instructions_;
    QImage backdrop_; // the display as it was; null with a compositing manager
    bool selectEntireDesktop_ = false;
    QRectF unionRect_;
};
