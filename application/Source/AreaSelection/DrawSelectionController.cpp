/*
 * Lets the user choose a screen area through one window per display, all showing the same
 * selection. drawSelection opens the windows, selectionModified copies a change in one to the
 * others, and the shared event tap reports Shift and Command through the observer.
 * endSelectionDrawing gives the result to the target once, and shutdown lets everything go. Areas
 * and screen frames are y-up, while the pointer and window geometry are y-down, so values are
 * flipped by the main display's height wherever the two meet.
 */
#include "DrawSelectionController.h"

#include "CaptureSettingTarget.h"
#include "DrawSelectionWindow.h"
#include "EventCapture.h"
#include "Layer.h"
#include "Log.h"
#include "OverlayWindows.h"
#include "ScreenCoordinates.h"
#include "ScreenCursor.h"
#include "ScreenDisplays.h"
#include "UserDefaults.h"

#include <QCoreApplication>

namespace {

// Hands the shared tap's modifier changes to the selection while it lives.
class ModifierObserver : public EventCaptureObserver {
public:
    explicit ModifierObserver(DrawSelectionController* owner) : owner_(owner) {}
    // The observer is shared with the tap and may outlive the selection, so the back pointer is
    // cut instead of relying on the observer's destruction.
    void forget() { owner_ = nullptr; }
    const TapEvent* eventTapController(SimpleEventTap*, const TapEvent* event, uint32_t) override
    {
        if (!event || !owner_)
            return event;
        // Exceptions are caught here so that they do not travel into the tap that called. The
        // event is handed back unchanged in each case, so watching the keys does not swallow them.
        try {
            const bool shift = event->flags & kEventFlagShift;
            const bool command = event->flags & kEventFlagCommand;
            VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "eventTapController - shift held:%d cmd held: %d",
                                 int(shift), int(command));
            owner_->setModifiers(shift, command);
        } catch (const std::exception& e) {
            VMR_LOG_AREA_ERROR(Application, kLoggingDebug, "Error setting flags on windows, %@", QString::fromUtf8(e.what()));
        }
        return event;
    }

private:
    DrawSelectionController* owner_;
};

double mainHeight() { return ScreenDisplays::mainDisplayBounds().height(); }

} // namespace

DrawSelectionController::DrawSelectionController(CaptureSettingTarget* controller) : controller_(controller)
{
    tapObserver_ = std::make_shared<ModifierObserver>(this);
    EventCapture::defaultEventCapture().addObserver(tapObserver_);
}

DrawSelectionController::~DrawSelectionController()
{
    // Usually the second call, after the target's own; shutdown can be repeated because each step
    // tests or empties what it releases.
    shutdown();
    capturedWindowName_.clear();
    capturedApplicationName_.clear();
}

bool DrawSelectionController::snapToSingleScreen()
{
    return UserDefaults::standard().boolForKey(QStringLiteral("snapToSingleScreen"));
}

QList<QRectF> DrawSelectionController::screenFrames()
{
    QList<QRectF> frames;
    const double h = mainHeight();
    for (const DisplayDescription& d : ScreenDisplays::activeDisplays())
        frames.append(ScreenCoordinates::flippedRect(QRectF(d.bounds), h));
    return frames;
}

QRectF DrawSelectionController::allScreensFrame()
{
    // Starts as a null rectangle, which united() ignores, so the origin is not drawn into the
    // result.
    QRectF all;
    for (const QRectF& f : screenFrames())
        all = all.united(f);
    return all;
}

// The pointers are borrowed and should not be kept past shutdown, which gives up the windows.
QList<DrawSelectionWindow*> DrawSelectionController::windows() const
{
    QList<DrawSelectionWindow*> list;
    for (const auto& w : windows_)
        list.append(w.get());
    return list;
}

void DrawSelectionController::drawSelection(const QRectF& area)
{
    const QList<QRectF> frames = screenFrames();
    QPointF p = ScreenCoordinates::flippedPoint(QPointF(ScreenCursor::pointerLocation()), mainHeight());
    if (snapToSingleScreen()) {
        // Start with the pointer over the area, on the area's own screen.
        const QPointF centre = area.center();
        const QRect xArea = ScreenCoordinates::flippedRect(area, mainHeight()).toRect();
        // Both sides are compared in y-down coordinates, hence the flips. The pointer is moved
        // only when it is on a different display from the area.
        if (ScreenDisplays::displayForPoint(ScreenCoordinates::flippedPoint(p, mainHeight()).toPoint()) !=
            ScreenDisplays::displayForRect(xArea))
            OverlayWindows::warpPointer(ScreenCoordinates::flippedPoint(centre, mainHeight()).toPoint());
        // Set even when the pointer was not moved, so the window activated below is the one
        // holding the area's centre.
        p = centre;
    }
    // The windows to pick from are those open now, under the selection windows about to open.
    windowList_ = WindowList::windows(WindowList::OnScreenOnly);
    DrawSelectionWindow* underPointer = nullptr;
    for (int i = 0; i < frames.size(); ++i) {
        auto w = std::make_shared<DrawSelectionWindow>(frames[i], this, QStringLiteral("Screen %1").arg(i + 1));
        windows_.append(w);
        w->show();
        w->raise();
        VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "Allocated draw window %@ at %@, selection: %@", w->name(),
                             QVariant(frames[i]), QVariant(area));
        if (!underPointer && frames[i].contains(p))
            underPointer = w.get();
    }
    if (underPointer) {
        underPointer->raise();
        underPointer->activateWindow();
    }
    for (auto& w : windows_) {
        w->setSelectionArea(area);
        w->pointerMoved();
    }
    // The method is normally chosen before this call, when there were no windows to receive its
    // instructions. Setting it again gives them the text.
    setSelectionMethod(selectionMethod_);
}

QString DrawSelectionController::instructionText(int method)
{
    // The Space line names the mode to change to, so while picking it offers "draw", and while
    // drawing "point".
    const bool picking = method == WindowPick;
    auto tr = [](const char* text) { return QCoreApplication::translate("text", text); };
    QString text = tr("ESC - cancel selection.\nSpace - change to %1 mode.\nReturn - Confirm selection.")
                       .arg(picking ? tr("draw") : tr("point"));
    text += QStringLiteral("\n\n");
    if (picking)
        text += tr("Click the left mouse button to select area.") + QLatin1Char('\n') +
                tr("Hold the Command key and hover over a desktop \nselects all desktops.");
    else
        text += tr("Drag the handles around to change the size.") + QLatin1Char('\n') +
                tr("Hold SHIFT to lock aspect ratio before dragging. ") + QLatin1Char('\n') +
                tr("Click + Drag to draw a new selection area.");
    return text;
}

void DrawSelectionController::setSelectionMethod(int method)
{
    selectionMethod_ = method;
    const QString text = instructionText(method);
    for (auto& w : windows_)
        w->setDetailedInstructions(text);
}

// Moves the rectangle into the permitted bounds without changing its size. With snapping on, the
// bounds are the screen where the mouse went down; otherwise they are the union of the screens the
// rectangle touches.
QRectF DrawSelectionController::constrainFrameWithinAll(const QRectF& rect) const
{
    QRectF bounds;
    const QList<QRectF> frames = screenFrames();
    if (snapToSingleScreen()) {
        for (const QRectF& f : frames)
            if (NSPointInRect(pointOfMouseDown_, f)) {
                bounds = f;
                break;
            }
        if (bounds.isNull() && !frames.isEmpty())
            bounds = frames.first(); // the main display
    } else {
        for (const QRectF& f : frames)
            if (f.intersects(rect))
                bounds = bounds.united(f);
    }
    // With no screen to hold it, the rectangle is returned as it came.
    if (bounds.isEmpty())
        return rect;
    // The left edge is settled first, then the right. In bounds from 0 to 1920, a 400 wide
    // rectangle at 1800 would end at 2200, so x becomes 1520; one at -50 moves to 0. A rectangle
    // wider than the bounds lines up on the right and sticks out on the left: 2000 wide gives x =
    // -80. The y axis works the same way.
    double x = std::max(bounds.x(), rect.x());
    if (bounds.x() + bounds.width() < rect.width() + x)
        x = bounds.x() + bounds.width() - rect.width();
    double y = std::max(bounds.y(), rect.y());
    if (bounds.y() + bounds.height() < rect.height() + y)
        y = bounds.y() + bounds.height() - rect.height();
    return QRectF(x, y, rect.width(), rect.height());
}

void DrawSelectionController::selectRightWindow()
{
    // Needs no flip, because the pointer and geometry() both count y downwards.
    const QPoint p = ScreenCursor::pointerLocation();
    for (auto& w : windows_)
        if (w->geometry().contains(p)) {
            if (!w->isActiveWindow()) {
                w->raise();
                w->activateWindow();
            }
            return;
        }
}

void DrawSelectionController::selectionModified(DrawSelectionWindow* window)
{
    // The window that changed is left out, as it already has the new area.
    for (auto& w : windows_)
        if (w.get() != window)
            w->setSelectionArea(window->selectionArea());
}

void DrawSelectionController::setModifiers(bool shift, bool command)
{
    // Events that leave both keys as they were stop here, so the windows are updated only on a
    // real change.
    if (shift == shift_ && command == command_)
        return;
    shift_ = shift;
    command_ = command;
    for (auto& w : windows_) {
        w->setKeepAspectRatio(shift);
        w->setSelectEntireDesktop(command);
    }
}

void DrawSelectionController::endSelectionDrawing(DrawSelectionWindow* window, bool saveCaptureArea)
{
    if (ended_)
        return;
    // Set before the target is called, so a second end arriving during that call is ignored.
    ended_ = true;
    if (tapObserver_) {
        static_cast<ModifierObserver*>(tapObserver_.get())->forget();
        EventCapture::defaultEventCapture().removeObserver(tapObserver_.get());
    }
    for (auto& w : windows_)
        w->unsetCursor();
    // Copied before the target is told, because the target may call shutdown from inside the
    // callback and so empty windows_. For the same reason the callback is the last step. Without a
    // window the area is empty.
    const QRectF area = window ? window->selectionArea() : QRectF();
    if (controller_)
        controller_->endDrawCaptureArea(saveCaptureArea, area, this);
}

void DrawSelectionController::shutdown()
{
    if (tapObserver_) {
        static_cast<ModifierObserver*>(tapObserver_.get())->forget();
        EventCapture::defaultEventCapture().removeObserver(tapObserver_.get());
        // Resetting the pointer makes a second shutdown skip the removal.
        tapObserver_.reset();
    }
    for (auto& w : windows_)
        w->shutdown();
    // The end usually comes from inside a window's own key or mouse handler: the windows go
    // once the event loop is back.
    if (!windows_.isEmpty() && QCoreApplication::instance())
        QMetaObject::invokeMethod(QCoreApplication::instance(), [keep = windows_] { (void)keep; }, Qt::QueuedConnection);
    // Drops only this object's references; the copy held by the queued call keeps the windows
    // alive until it has run.
    windows_.clear();
    windowList_.clear();
    // After this a late endSelectionDrawing has no target to call.
    controller_ = nullptr;
}
