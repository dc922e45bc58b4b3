#pragma once
// The main window's frame around the live preview: the preview view, the middle gradient bar
// with the status text, and the recordings bar below. Pointer movements over the window go to
// the preview (for its pointer shapes) and then to the recordings bar; the quick-look panel
// takes its items from the recordings bar while the window controls it; copying a link and
// validating menu items go to the recordings controller. Main thread.

#include <QWidget>

#include <optional>

class EtchedText;
class GradientView;
class PreviewPanel;
class PreviewPanelDataSource;
class PreviewView;
class QAction;
class QToolBar;
class QVBoxLayout;

// What the window asks of the recordings controller.
class PreviewWindowRecordings {
public:
    virtual ~PreviewWindowRecordings() = default;
    virtual void copyLinkToClipboard() = 0;
    // Whether the controller enables the item; nothing when the item is not the controller's.
    virtual std::optional<bool> validateUserInterfaceItem(QAction* item) = 0;
};

class PreviewWindow : public QWidget {
    Q_OBJECT
public:
    // The toolbar's icon size below which it counts as the small size mode.
    static constexpr int kRegularToolbarIconSize = 32;

    explicit PreviewWindow(QWidget* parent = nullptr);

    PreviewView* previewView() const { return previewView_; }
    GradientView* middleGradient() const { return middleGradient_; }
    EtchedText* statusText() const { return statusText_; }
    // The recordings bar (the window does not own it before it is set; then it is a child, or
    // a child of the layout's widget where one is given: a bar below the window and its
    // neighbours). Pointer movements over the window reach it either way.
    QWidget* doneBarView() const { return doneBarView_; }
    void setDoneBarView(QWidget* bar, QVBoxLayout* placeIn = nullptr);
    // Where the recordings bar's quick-look items come from.
    void setDoneBarQuickLookSource(PreviewPanelDataSource* source) { ql_ = source; }
    void setRecordingsController(PreviewWindowRecordings* controller) { recordingsController_ = controller; }
    void setToolbar(QToolBar* toolbar) { toolbar_ = toolbar; }

    // A pointer movement at a point of the window: the preview, then the recordings bar.
    void mouseMoved(const QPointF& windowPoint);
    // The quick-look panel's control.
    bool acceptsPreviewPanelControl(PreviewPanel*) const { return true; }
    void beginPreviewPanelControl(PreviewPanel* panel);
    void endPreviewPanelControl(PreviewPanel* panel);
    void copyLinkToClipboard();
    // Sets the item's state (the small-icons item: on exactly in the small size mode) and
    // answers whether it is enabled: the recordings controller's answer when it has one.
    bool validateUserInterfaceItem(QAction* item);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    PreviewView* previewView_ = nullptr;
    GradientView* middleGradient_ = nullptr;
    EtchedText* statusText_ = nullptr;
    QWidget* doneBarView_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    PreviewPanelDataSource* ql_ = nullptr;
    PreviewWindowRecordings* recordingsController_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    bool forwarding_ = false;
};
