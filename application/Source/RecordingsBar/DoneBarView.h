#pragma once
// The strip of finished recordings along the bottom of the main window: one tile per recording of
// the recordings controller, laid out in pages between a left and a right page button. It keeps
// the tiles in step with the recordings store, shows the controller's selection as tile borders,
// selects by click, Shift/Ctrl-click and rubber band, opens on double click, previews the
// selection with the space bar, drags recordings out as movie files (with Control held: their
// published links as text), takes movie files dropped on it, and deletes with the close buttons.
//
// Hosting: make the bar, then its controller with the bar's hooks, and put the bar in a layout:
//     auto* bar = new DoneBarView;
//     RecordingsController* controller = DoneBarView::makeController(context, bar); // the bar's
//     previewWindow->setDoneBarView(bar);
// A controller set with setRecordingsController() instead must outlive the bar (or be unset
// first).
//
// Main thread.

#include "GradientView.h"
#include "RecordingsBarServices.h"
#include "RecordingsLayoutManager.h"

#include <QImage>
#include <QList>
#include <QMenu>
#include <QPointer>
#include <QPointF>
#include <QRect>
#include <QUrl>

#include <functional>
#include <memory>

class ButtonWithResizeHandle;
class HostedMediaService;
class LayerActions;
class Layer;
class LayerButton;
class LayerHostView;
class ObjectContext;
class QMenu;
class QMimeData;
class QTimer;
class Recording;
class RecordingLayer;
class QAction;
class RecordingsController;
class UploadController;
class VMRQuickLook;
struct Notification;

class DoneBarView : public GradientView, public RecordingsLayoutParent, public DoneBarService {
    Q_OBJECT
public:
    // What the bar asks of the desktop; the defaults do the real thing.
    struct Hooks {
        // Deletes a recording (the close button, Delete). Default: refuses while the recording
        // works, else removes its thumbnails and its record and saves the store.
        std::function<void(Recording*)> deleteRecording;
        // Opens a movie with its default application.
        std::function<void(const QUrl&)> openFile;
        // Runs a drag of the data (the bar keeps ownership until it returns).
        std::function<void(QMimeData*, const QImage&)> startDrag;
    };

    static const QColor& selectedBorderColor();
    static const QColor& unselectedBorderColor();

    explicit DoneBarView(QWidget* parent = nullptr);
    DoneBarView(QWidget* parent, Hooks hooks);
    ~DoneBarView() override;

    // A controller over the context whose hooks reach this bar's tiles, its progress tick
    // started; set on the bar, which owns it.
    static RecordingsController* makeController(ObjectContext* context, DoneBarView* bar);
    void setRecordingsController(RecordingsController* controller);
    // What deleting a tile does from now on (see Hooks::deleteRecording).
    void setDeleteRecording(std::function<void(Recording*)> deleteRecording) { hooks_.deleteRecording = std::move(deleteRecording); }
    RecordingsController* recordingsController() const { return controller_; }

    // ---- tiles
    QList<RecordingLayer*> tiles() const;
    // Where a layer of the bar is on the screen.
    QRect screenRectOf(const Layer& layer) const;
    RecordingLayer* findRecordingLayerWithRecording(Recording* recording) const;
    RecordingLayer* lastRecordingLayer() const;
    void stackNewRecording(Recording* recording);
    void reloadAllRecordings();
    void reloadAndSelect();
    void reloadRecordingCache();
    void newQTProcessorStarted();
    Layer* rootLayer() const { return root_.get(); }
    RecordingsStripLayer* recordingsLayer() const { return strip_.get(); }
    LayerButton* leftButton() const;
    LayerButton* rightButton() const;
    Layer* selectionLayer() const { return selectionLayer_.get(); }

    // ---- DoneBarService
    void fileWasMovedBackFromTrash(const QString& path) override;
    void selectLastRecording() override;
    ManagedObject* stackNewRecordingForFile(const QString& path) override;

    // ---- paging
    int scrollPosition() const { return scrollPosition_; }
    void setScrollPosition(int page);
    void moveRightOne();
    void moveLeftOne();
    void showPageContainingItemAtIndex(long index);
    void scrollToSelection();
    int recordingsHeight() const override;
    void setRightScrollAvailable(bool available) override;
    bool rightScrollAvailable() const;

    // ---- selection and actions
    void selectRecordings();
    void deselectRecordings();
    void selectAll();
    void deleteRecordings();
    void openInQuicktime();
    QList<QUrl> selectedURLS() const;
    QString appropriateTooltip(const QPointF& viewPoint) const;
    // Fills the drag data when the Control state changed since the last fill, or always with
    // force: the selected finished recordings' files (text/uri-list) or, with Control, their
    // links as one comma-separated text.
    void populatePasteboardWithSourceData(bool force, bool controlHeld);
    QMimeData* draggingSourcePasteboard() const { return pasteboard_.get(); }
    QImage dragImageFor(const QList<Recording*>& recordings);
    QImage linkImageFor(const QList<Recording*>& recordings);
    QMenu* servicesMenu() const { return servicesMenu_; }

    // ---- publishing ----
    // The upload controller fills the services menu once it has found the services and starts
    // the uploads (not owned; unset it before it goes).
    void setUploadController(UploadController* controller);
    UploadController* uploadController() const { return uploadController_; }
    void performUpdateOfServices();
    // The main window's Upload menu, filled with the same services for the selected recordings
    // (not owned).
    void setMainUploadMenu(QMenu* menu);
    // An upload-service item (tag 301) is enabled when its service is ready and a recording is
    // selected; every other item is enabled.
    bool validateMenuItem(const QAction* item) const;
    // The selected recordings to the service: first the offer to mix their sound down to two
    // channels where a recording has more. A single recording published to the hosting service
    // gets the quick-edit popup when "allowQuickEdit" is set and the first-time prompt is off.
    void uploadRecordings(const QString& service);
    // The quick-edit popup for the hosting item the menu item (tag 302) stands for, when it is
    // still there.
    void showQuickEdit(const QAction* item);
    VMRQuickLook* ql() const { return ql_; }

    // y-down view point to the root layer's y-up coordinates.
    QPointF layerPoint(const QPointF& viewPoint) const;
    QRectF currentSelection(const QPointF& p) const;
    void selectDragRegion(const QPointF& p);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void setUp();
    void layoutRoot(Layer& root);
    void processMouseDown(const QMouseEvent& event);
    void mouseDragged(const QMouseEvent& event);
    void setFilters(const QList<RecordingLayer*>& layers, bool selected);
    void loadNextVideo();
    void showUploadMenu(Recording* recording);
    void openQuickEdit(const std::shared_ptr<HostedMediaService>& media);
    void defaultDelete(Recording* recording);
    QList<Recording*> draggableRecordings() const;
    QList<Recording*> arranged() const;
    void contentChanged();
    bool acceptsDrop(const QMimeData* data, QObject* source) const;

    Hooks hooks_;
    RecordingsController* controller_ = nullptr;
    std::unique_ptr<RecordingsController> ownedController_;
    LayerHostView* host_;
    std::shared_ptr<CALayerWithEvents> root_;
    std::shared_ptr<LayerButton> leftButton_;
    std::shared_ptr<ButtonWithResizeHandle> rightButton_;
    std::shared_ptr<RecordingsStripLayer> strip_;
    std::shared_ptr<Layer> selectionLayer_;
    std::unique_ptr<LayerActions> actions_;
    QList<Recording*> selectionAtStartOfDrag_;
    QPointF startDrag_;
    bool pressedOnTile_ = false;
    int videoLoadIndex_ = 0;
    int scrollPosition_ = 0;
    bool firstTimeLoad_ = true;
    bool lastControlHeld_ = false;
    bool pasteboardFilled_ = false;
    std::unique_ptr<QMimeData> pasteboard_;
    QMenu* servicesMenu_;
    QPointer<QMenu> mainUploadMenu_;
    UploadController* uploadController_ = nullptr;
    VMRQuickLook* ql_ = nullptr;
    QTimer* loadTimer_;
    QList<quint64> notificationTokens_;
    quint64 selectionObserver_ = 0;
    bool reloadQueued_ = false;
};
