/*
 * Connects the Qt events of one display to the selection controller and to the layers that show
 * the area. In draw mode, mouse events go to selectionBoxLayer_, which changes the frame of
 * selectionLayer_; updateSelectionArea() then reads that frame back and reports to the controller.
 * In pick mode the flow is reversed: a search of the controller's window list yields an area, and
 * setSelectionArea() writes it to the layer. The layers are built when the first area or
 * instruction text arrives. shutdown() drops them and clears the controller pointer, which the
 * event handlers check before they act.
 */
#include "DrawSelectionWindow.h"

#include "CALayer+CALayer_ConstraintsHelper.h"
#include "DrawSelectionController.h"
#include "DrawSelectionLayer.h"
#include "Log.h"
#include "NSApplication+Identification.h"
#include "OverlayWindows.h"
#include "ScreenCoordinates.h"
#include "ScreenCursor.h"
#include "ScreenDisplays.h"
#include "ScreenShmGrabber.h"
#include "VMRException.h"
#include "SelectionLayer.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace {

// Keys by X keysym, so that the layout's key codes do not matter.
constexpr quint32 kKeyReturn = 0xff0d;
constexpr quint32 kKeyKeypadEnter = 0xff8d;
constexpr quint32 kKeyEscape = 0xff1b;
constexpr quint32 kKeySpace = 0x0020;

// Prefers the native keysym and falls back to Qt's key code. Keys outside the fallback table give
// 0, which matches no case in keyPressEvent().
quint32 keySymOf(const QKeyEvent* event)
{
    if (event->nativeVirtualKey())
        return event->nativeVirtualKey();
    switch (event->key()) { // platforms without native keysyms (offscreen)
    case Qt::Key_Return: return kKeyReturn;
    case Qt::Key_Enter: return kKeyKeypadEnter;
    case Qt::Key_Escape: return kKeyEscape;
    case Qt::Key_Space: return kKeySpace;
    default: return 0;
    }
}

bool isModifierKey(const QKeyEvent* event)
{
    const int k = event->key();
    return k == Qt::Key_Shift || k == Qt::Key_Meta || k == Qt::Key_Super_L || k == Qt::Key_Super_R;
}

// The modifiers once the key event has taken effect (Qt reports them as they were before).
Qt::KeyboardModifiers modifiersAfter(const QKeyEvent* event, bool down)
{
    // Anything but Shift is taken for Meta here, so call this only for keys that isModifierKey()
    // accepts.
    const Qt::KeyboardModifier own = event->key() == Qt::Key_Shift ? Qt::ShiftModifier : Qt::MetaModifier;
    Qt::KeyboardModifiers m = event->modifiers();
    m.setFlag(own, down);
    return m;
}

// Height of the main display, the axis about which y is flipped between the y-down and y-up
// systems. It is read at each call, so a changed display layout is picked up.
double mainHeight() { return ScreenDisplays::mainDisplayBounds().height(); }

QPointF screenPointOf(const QPointF& xGlobal) { return ScreenCoordinates::flippedPoint(xGlobal, mainHeight()); }

QPointF pointerLocation() { return screenPointOf(QPointF(ScreenCursor::pointerLocation())); }

// The screen's pixels in the global rectangle; null when they cannot be read.
QImage screenPicture(const QRect& rect)
{
    try {
        ScreenShmGrabber grabber;
        const GrabbedPixels px = grabber.grab(rect);
        // QImage only wraps the memory it is given. copy() gives the picture its own pixels, which
        // outlive the grabber that is destroyed on return.
        return QImage(px.data, px.rect.width(), px.rect.height(), px.bytesPerRow, QImage::Format_RGB32).copy();
    } catch (const VMRException& e) {
        VMR_LOG_WARN(Application, "The screen under the selection cannot be shown: %@", e.reason());
        return {};
    }
}

} // namespace

DrawSelectionWindow::DrawSelectionWindow(const QRectF& screenFrame, DrawSelectionController* controller,
                                         const QString& name)
    : controller_(controller), screenFrame_(screenFrame), name_(name)
{
    // A window that bypasses the window manager is not given the keyboard by it, so pointerMoved()
    // activates the window itself.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(name);
    setGeometry(ScreenCoordinates::flippedRect(screenFrame, mainHeight()).toRect());
    // Without tracking, Qt sends move events only while a button is held, and the hover branch of
    // mouseMoveEvent() would not run.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // Taken before the window is first shown, so that it is not in the picture.
    if (!OverlayWindows::compositingManagerRunning())
        backdrop_ = screenPicture(geometry());
}

void DrawSelectionWindow::paintEvent(QPaintEvent* event)
{
    // The picture goes down first so that the layers, painted by the base class, come out on top
    // of it.
    if (!backdrop_.isNull()) {
        QPainter p(this);
        p.drawImage(rect(), backdrop_);
    }
    LayerHostView::paintEvent(event);
}

DrawSelectionWindow::~DrawSelectionWindow() { shutdown(); }

// Makes the content layer with the selected area, the selection box over it and the instruction
// panel last. The area layer is only a frame holder that the box follows, so both must be in the
// tree before setSelectedLayer(), which converts between their coordinates. The layout at the end
// gives the constrained layers their first real size.
void DrawSelectionWindow::buildLayers()
{
    contentLayer_ = Layer::layer();
    contentLayer_->setName(QStringLiteral("content"));
    setRootLayer(contentLayer_);
    selectionLayer_ = Layer::layer();
    selectionLayer_->setName(QStringLiteral("selection"));
    selectionBoxLayer_ = SelectionLayer::layer();
    selectionBoxLayer_->setName(QStringLiteral("selectionBox"));
    CALayerCALayer_ConstraintsHelper::constrainToSuperlayer(*selectionBoxLayer_);
    selectionBoxLayer_->setDarkenAroundSelectionArea(true);
    selectionBoxLayer_->setCanDrawSelectionArea(true);
    // The box works in window coordinates while the controller clamps in screen coordinates;
    // constrainFrame() converts both ways.
    selectionBoxLayer_->setConstrainFrame([this](const QRectF& r) { return constrainFrame(r); });
    contentLayer_->addSublayer(selectionLayer_);
    contentLayer_->addSublayer(selectionBoxLayer_);
    instructions_ = DrawSelectionLayer::layer();
    contentLayer_->addSublayer(instructions_);
    selectionBoxLayer_->setSelectedLayer(selectionLayer_);
    contentLayer_->layoutSublayers();
    VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "Setup %@ to have selection layer", name_);
}

void DrawSelectionWindow::setSelectionArea(const QRectF& area, bool animate)
{
    (void)animate; // layers change at once here
    if (!contentLayer_)
        buildLayers();
    // The area is stored exactly as given, without the minimum size that updateSelectionArea()
    // applies.
    selectionArea_ = area;
    // Only the origin changes between the two systems: on a display whose frame starts at x =
    // 1920, an area at x = 2000 gets a layer at x = 80.
    selectionLayer_->setFrame(QRectF(toWindow(area.topLeft()), area.size()));
    contentLayer_->layoutSublayers();
    selectionBoxLayer_->trackSelectedLayer();
    VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "Setting selection area on %@ to %@", name_, QVariant(area));
    update();
}

// Call after the box has changed the layer's frame. The origin is kept and a short side is raised
// to the minimum, so a frame of 10 x 200 is reported as 32 x 200. The layer itself is not resized
// here.
void DrawSelectionWindow::updateSelectionArea()
{
    if (!selectionLayer_)
        return;
    const QRectF f = selectionLayer_->frame();
    selectionArea_ = QRectF(f.topLeft() + screenFrame_.topLeft(),
                            QSizeF(std::max(f.width(), SelectionLayer::kMinimumSide),
                                   std::max(f.height(), SelectionLayer::kMinimumSide)));
    if (controller_)
        controller_->selectionModified(this);
}

// Brings the title, cursor, colours and outline in line with the controller's present mode. It
// ends in a pointer update, so in pick mode it can also select a different window.
void DrawSelectionWindow::refresh()
{
    if (!contentLayer_ || !controller_)
        return;
    const bool picking = controller_->selectionMethod() == DrawSelectionController::WindowPick;
    instructions_->setMajorModeTitle(picking ? QCoreApplication::translate("text", "select window")
                                             : QCoreApplication::translate("text", "draw the area"));
    pointerMoved();
    selectionBoxLayer_->trackSelectedLayer();
    update();
}

void DrawSelectionWindow::setOverlayOpacity()
{
    if (!instructions_)
        return;
    // The panel's frame is in content coordinates, so the pointer is converted to them before the
    // test. Under the pointer the panel fades to 0.1, which keeps the area beneath it visible.
    const QPointF p = contentLayer_->convertPointFromLayer(toWindow(pointerLocation()), nullptr);
    instructions_->setOpacity(instructions_->frame().contains(p) ? 0.1f : 1.0f);
}

void DrawSelectionWindow::setDetailedInstructions(const QString& text)
{
    if (!contentLayer_)
        buildLayers();
    instructions_->setDetailedInstructions(text);
    // The icon follows the controller's mode at this moment, so the mode has to be changed before
    // the new text is passed in.
    instructions_->setIconIsInPointMode(controller_ && controller_->selectionMethod() == 0);
    refresh();
}

void DrawSelectionWindow::setKeepAspectRatio(bool keep)
{
    if (!selectionBoxLayer_)
        return;
    selectionBoxLayer_->setKeepAspectRatio(keep);
    // Ending the lock forgets the united area, so the next Shift begins with the window then under
    // the pointer.
    if (!keep)
        unionRect_ = QRectF();
    refresh();
}

bool DrawSelectionWindow::keepAspectRatio() const { return selectionBoxLayer_ && selectionBoxLayer_->keepAspectRatio(); }

void DrawSelectionWindow::setSelectEntireDesktop(bool whole)
{
    selectEntireDesktop_ = whole;
    refresh();
}

// Uses the pointer's real position rather than an event's, so refresh() can call it after a key
// press or a mode change, when no mouse event is at hand.
void DrawSelectionWindow::pointerMoved()
{
    if (!contentLayer_ || !controller_)
        return;
    const QPointF p = pointerLocation();
    const QPointF q = toWindow(p);
    const bool picking = controller_->selectionMethod() == DrawSelectionController::WindowPick;
    // The window whose display holds the pointer makes itself visible and takes the keyboard. The
    // others leave that to the controller and, when snapping to one screen, hide their content.
    if (NSPointInRect(p, screenFrame_)) {
        contentLayer_->setOpacity(1);
        if (!isActiveWindow()) {
            raise();
            activateWindow();
            VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "Mouse at %@, %@ now key", QVariant(p), name_);
        }
    } else {
        controller_->selectRightWindow();
        if (DrawSelectionController::snapToSingleScreen())
            contentLayer_->setOpacity(0); // only the screen with the pointer shows the overlay
    }
    setOverlayOpacity();
    selectionBoxLayer_->setShowSelectionHandles(!picking);
    if (picking) {
        selectionBoxLayer_->setLineColor(Qt::green);
        selectionBoxLayer_->setLineWidth(2);
        // The search may move the area, so it comes before the hover and cursor tests that depend
        // on the area's frame.
        findWindowUnder(p);
    } else {
        selectionBoxLayer_->setLineColor(Qt::white);
        selectionBoxLayer_->setLineWidth(1);
    }
    selectionBoxLayer_->trackMouseMovement(q);
    Qt::CursorShape shape = Qt::ArrowCursor;
    // Handles are tested before the area because they overlap its edges; otherwise the open hand
    // would hide the resize cursor there.
    if (!picking && selectionBoxLayer_->isOverSelectionHandle(q))
        shape = SelectionLayer::cursorForHandle(selectionBoxLayer_->findCornerLayerUnderPoint(q));
    else if (selectionBoxLayer_->isOverSelectedLayer(q))
        shape = picking ? Qt::PointingHandCursor : Qt::OpenHandCursor;
    setCursor(shape);
}

// Walks the list front to back and stops at the first window containing the point, so a covered
// window is not chosen through the one above it. When nothing matches, the area and the captured
// names stay as they were.
void DrawSelectionWindow::findWindowUnder(const QPointF& p)
{
    const double h = mainHeight();
    const QString ownName = NSApplicationIdentification::applicationName();
    for (const WindowInfo& w : controller_->windowList()) {
        // Windows above the floating level and windows without a size cannot be picked.
        if (w.level > kWindowLevelFloating || w.frame.isEmpty())
            continue;
        // Window frames are listed y-down and are flipped here to compare with the y-up pointer.
        QRectF rect = ScreenCoordinates::flippedRect(QRectF(w.frame), h);
        const QString name = !w.title.isEmpty() ? w.title : !w.ownerName.isEmpty() ? w.ownerName : QStringLiteral("Unknown");
        const bool desktop = w.level == kWindowLevelDesktop || name == QLatin1String("Desktop") ||
                             (!ownName.isEmpty() && name == ownName);
        // The widening happens before the hit test, so with Command held a desktop entry matches
        // on whichever display the pointer is.
        if (desktop && selectEntireDesktop_)
            rect = DrawSelectionController::allScreensFrame();
        if (!NSPointInRect(p, rect))
            continue;
        QRectF result = rect;
        if (keepAspectRatio()) {
            // Under the lock each window hit is added to what was gathered before: frames spanning
            // x 0 to 100 and 200 to 300, both 100 high, give one area 300 wide, gap included.
            unionRect_ = unionRect_.isEmpty() ? rect : unionRect_.united(rect);
            result = unionRect_;
        }
        controller_->setCapturedWindowName(name);
        controller_->setCapturedApplicationName(w.ownerName);
        // An unchanged area is not set again; otherwise each small pointer movement would copy it
        // to all the other windows.
        if (!result.isEmpty() && result != selectionArea_) {
            setSelectionArea(result, true);
            controller_->selectionModified(this);
        }
        return;
    }
}

// Shifts the frame to screen coordinates, lets the controller clamp it and shifts it back. Without
// a controller the frame passes unchanged.
QRectF DrawSelectionWindow::constrainFrame(const QRectF& frame) const
{
    if (!controller_)
        return frame;
    const QRectF onScreen(frame.topLeft() + screenFrame_.topLeft(), frame.size());
    const QRectF c = controller_->constrainFrameWithinAll(onScreen);
    return QRectF(c.topLeft() - screenFrame_.topLeft(), c.size());
}

QPointF DrawSelectionWindow::eventToSelectionCoords(const QMouseEvent* event) const
{
    const QPointF inContent = viewToLayerPoint(event->position());
    return selectionBoxLayer_ ? selectionBoxLayer_->convertPointFromLayer(inContent, nullptr) : inContent;
}

void DrawSelectionWindow::modifiersFrom(Qt::KeyboardModifiers modifiers)
{
    if (controller_)
        controller_->setModifiers(modifiers & Qt::ShiftModifier, modifiers & Qt::MetaModifier);
}

void DrawSelectionWindow::keyPressEvent(QKeyEvent* event)
{
    if (!controller_)
        return;
    const quint32 key = keySymOf(event);
    VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "Got %d", int(key));
    // Modifiers are handled first and return, so they do not reach the commands below.
    if (isModifierKey(event)) {
        modifiersFrom(modifiersAfter(event, true));
        return;
    }
    switch (key) {
    case kKeyReturn:
    case kKeyKeypadEnter:
        controller_->endSelectionDrawing(this, true);
        break;
    case kKeyEscape:
        controller_->endSelectionDrawing(this, false);
        break;
    case kKeySpace:
        controller_->setSelectionMethod(controller_->selectionMethod() == DrawSelectionController::WindowPick
                                            ? DrawSelectionController::Draw
                                            : DrawSelectionController::WindowPick);
        break;
    default:
        break;
    }
}

void DrawSelectionWindow::keyReleaseEvent(QKeyEvent* event)
{
    if (isModifierKey(event))
        modifiersFrom(modifiersAfter(event, false));
}

void DrawSelectionWindow::mousePressEvent(QMouseEvent* event)
{
    if (!controller_ || !selectionBoxLayer_)
        return;
    if (controller_->selectionMethod() == DrawSelectionController::WindowPick) {
        // Searches again at the click's own position, because the pointer may have moved since the
        // last hover update. The names and area must be current before the selection ends.
        findWindowUnder(screenPointOf(event->globalPosition()));
        controller_->endSelectionDrawing(this, true);
        return;
    }
    // Recorded before the drag starts, since the clamp used while moving an area depends on the
    // display of the last mouse-down.
    controller_->setPointOfMouseDown(screenPointOf(event->globalPosition()));
    selectionBoxLayer_->mouseDown(eventToSelectionCoords(event));
    setCursor(selectionBoxLayer_->cursor());
}

void DrawSelectionWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (!controller_ || !selectionBoxLayer_)
        return;
    // No button held means hovering. With a button down, the lines below continue the drag
    // instead, without a window search.
    if (event->buttons() == Qt::NoButton) {
        pointerMoved();
        return;
    }
    selectionBoxLayer_->trackMouseMovement(eventToSelectionCoords(event));
    setOverlayOpacity();
    // Must follow trackMouseMovement(), which writes the layer frame that is read here.
    updateSelectionArea();
    update();
}

void DrawSelectionWindow::mouseReleaseEvent(QMouseEvent* event)
{
    if (!controller_ || !selectionBoxLayer_)
        return;
    // mouseUp() is true only when a drag was under way, so a release without one does not report a
    // new area.
    if (selectionBoxLayer_->mouseUp(eventToSelectionCoords(event)))
        updateSelectionArea();
    refresh();
}

// Also runs from the destructor. The controller pointer marks whether the layers still have to be
// released, so a second call only hides the window again. The view lets go of its root layer
// before the members are dropped.
void DrawSelectionWindow::shutdown()
{
    hide();
    if (controller_) {
        setRootLayer(nullptr);
        instructions_.reset();
        selectionBoxLayer_.reset();
        selectionLayer_.reset();
        contentLayer_.reset();
        controller_ = nullptr;
    }
}
