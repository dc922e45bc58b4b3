#pragma once
// One interactive capture-area selection: a full-screen window over every display, the mode
// (window pick or draw), the names of the window last picked and the clamp of moved areas to
// the displays. Modifier keys come from the selection windows themselves and from the shared
// event tap. The result goes to the receiver once (CaptureSettingTarget).
//
// Use: make it with the receiver, set the mode, call drawSelection() with the area to show;
// the receiver calls shutdown() from endDrawCaptureArea (or destroys the controller).
// Rectangles and points are in the y-up screen coordinates of the rest of the application.
// Main thread.

#include "WindowList.h"

#include <QList>
#include <QRectF>
#include <QString>
#include <memory>

class CaptureSettingTarget;
class DrawSelectionWindow;
class EventCaptureObserver;

class DrawSelectionController {
public:
    enum SelectionMethod { WindowPick = 0, Draw = 3 };

    explicit DrawSelectionController(CaptureSettingTarget* controller);
    ~DrawSelectionController();
    DrawSelectionController(const DrawSelectionController&) = delete;
    DrawSelectionController& operator=(const DrawSelectionController&) = delete;

    // Opens the windows showing the area.
    void drawSelection(const QRectF& area);
    int selectionMethod() const { return selectionMethod_; }
    // Any value but 0 is draw mode. Rewrites the instructions of every window.
    void setSelectionMethod(int method);
    static QString instructionText(int method);

    QList<DrawSelectionWindow*> windows() const;
    CaptureSettingTarget* controller() const { return controller_; }
    QString capturedWindowName() const { return capturedWindowName_; }
    void setCapturedWindowName(const QString& name) { capturedWindowName_ = name; }
    QString capturedApplicationName() const { return capturedApplicationName_; }
    void setCapturedApplicationName(const QString& name) { capturedApplicationName_ = name; }
    QPointF pointOfMouseDown() const { return pointOfMouseDown_; }
    void setPointOfMouseDown(const QPointF& p) { pointOfMouseDown_ = p; }

    // The windows to pick from, front to back, as they were when the selection opened.
    const QList<WindowInfo>& windowList() const { return windowList_; }
    // The user default "snapToSingleScreen", read at every call.
    static bool snapToSingleScreen();
    // The frames of the displays and their union (y up).
    static QList<QRectF> screenFrames();
    static QRectF allScreensFrame();
    // Moves an area inside the display of the last mouse-down (snapping to one screen) or inside
    // the displays it touches; the right and top edges win when it is larger.
    QRectF constrainFrameWithinAll(const QRectF& rect) const;

    void selectRightWindow();
    // Copies that window's area to every other window.
    void selectionModified(DrawSelectionWindow* window);
    // Modifier state from any source: Shift locks the aspect (unites windows when picking),
    // Command (Super) takes the whole desktop when picking over it.
    void setModifiers(bool shift, bool command);
    void endSelectionDrawing(DrawSelectionWindow* window, bool saveCaptureArea);
    // Closes the windows and forgets the receiver; safe to call more than once.
    void shutdown();

private:
    CaptureSettingTarget* controller_ = nullptr;
    QList<std::shared_ptr<DrawSelectionWindow>> windows_;
    std::shared_ptr<EventCaptureObserver> tapObserver_;
    QList<WindowInfo> windowList_;
    QString capturedWindowName_;
    QString capturedApplicationName_;
    QPointF pointOfMouseDown_;
    int selectionMethod_ = Draw;
    bool shift_ = false;
    bool command_ = false;
    bool ended_ = false;
};
