/*
 * Shows the recordings as pages of layer-drawn tiles between two arrow buttons, and turns pointer,
 * keyboard, menu and drop events into changes of the selection and the recordings. The recordings
 * controller holds the list and the selection: changes in its object context queue a reload that
 * matches the tiles to the list, and the borders are drawn from its selection, also after a click.
 * A timer then loads the first frames one by one. Layer coordinates run upwards, so event points
 * pass through layerPoint() first. The layers must exist before a controller is attached, and go
 * before the owned controller does.
 */
#include "DoneBarView.h"

#include "IndexedAccessibleChildren.h"
#include "LayerActions.h"
#include "LayerButton.h"
#include "LayerHostView.h"
#include "Log.h"
#include "MovieFile.h"
#include "NSManagedObjectContext+Additions.h"
#include "NotificationCenter.h"
#include "ObjectContext.h"
#include "Recording.h"
#include "RecordingImageCache.h"
#include "RecordingLayer.h"
#include "RecordingsMenu.h"
#include "TextLayer.h"
#include "RecordingServices.h"
#include "RecordingsController.h"
#include "ServerRunner.h"
#include "Utils.h"
#include "VMRDraggableLink.h"
#include "VMRQuickLook.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDrag>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPainter>
#include <QTimer>
#include <QToolTip>

namespace {

// A root layer whose sublayers the bar places itself.
class BarRootLayer : public CALayerWithEvents {
public:
    // Set by setUp() to call the bar's layoutRoot(); it runs ahead of the base class's pass, so
    // the sublayers have their new frames by then.
    std::function<void(Layer&)> layout;
    void layoutSublayers() override
    {
        if (layout)
            layout(*this);
        Layer::layoutSublayers();
    }
};

// A press may hit a part inside a tile, so the search climbs from the layer itself through its
// parents. Null means that no tile encloses it, as with the strip's background.
RecordingLayer* tileOf(Layer* layer)
{
    for (Layer* l = layer; l; l = l->superlayer())
        if (auto* tile = dynamic_cast<RecordingLayer*>(l))
            return tile;
    return nullptr;
}

bool controlIn(Qt::KeyboardModifiers m) { return m.testFlag(Qt::ControlModifier); }

} // namespace

const QColor& DoneBarView::selectedBorderColor()
{
    static const QColor c = QColor::fromRgbF(0.97f, 0.83f, 0.2f);
    return c;
}

const QColor& DoneBarView::unselectedBorderColor()
{
    static const QColor c = QColor::fromRgbF(0.75f, 0.75f, 0.75f);
    return c;
}

namespace {

// A tile as assistive tools see it: a list item named after its number and its label's text
// (the length, the work in progress or an error), described by its movie's name.
class TileAccessible : public QAccessibleInterface {
public:
    // Holds a place in the strip, not a tile: the tile is looked up at each call, so the interface
    // outlives reloads and speaks for whichever tile has that place now. With too few tiles, or
    // the bar gone, it turns invalid.
    TileAccessible(DoneBarView* bar, int index) : bar_(bar), index_(index) {}

    bool isValid() const override { return bar_ && tile(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return bar_ ? bar_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(bar_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override
    {
        const RecordingLayer* l = tile();
        if (!l)
            return {};
        // Number "3" and label "0:42" give "3  0:42". When one of the two is empty, trimmed()
        // removes the separator that is left over.
        if (t == QAccessible::Name)
            return QStringList{l->number()->string(), l->label()->string()}.join(QStringLiteral("  ")).trimmed();
        if (t == QAccessible::Description)
            return l->tooltipString();
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override { return tile() ? bar_->screenRectOf(*tile()) : QRect(); }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        // The tile's screen rectangle is cut with the bar's. A tile that lies wholly outside
        // leaves an empty rectangle and counts as offscreen, while invisible follows the bar
        // alone.
        const QRect shown = rect() & QRect(bar_->mapToGlobal(QPoint(0, 0)), bar_->size());
        s.invisible = !bar_->isVisible();
        s.offscreen = shown.isEmpty();
        return s;
    }

private:
    RecordingLayer* tile() const
    {
        const QList<RecordingLayer*> all = bar_ ? bar_->tiles() : QList<RecordingLayer*>{};
        // An index past the last tile is normal after deletions and gives null, which isValid()
        // reports.
        return index_ < all.size() ? all[index_] : nullptr;
    }
    QPointer<DoneBarView> bar_;
    int index_;
};

class DoneBarAccessible : public QAccessibleWidget {
public:
    explicit DoneBarAccessible(DoneBarView* bar) : QAccessibleWidget(bar, QAccessible::List) {}
    int childCount() const override { return int(bar()->tiles().size()); }
    QAccessibleInterface* child(int index) const override
    {
        // The factory runs when tiles_ needs an interface for that place. indexOfChild() asks the
        // same tiles_, so both answers agree on the numbering.
        return tiles_.child(index, childCount(), [this](int i) { return new TileAccessible(bar(), i); });
    }
    int indexOfChild(const QAccessibleInterface* child) const override { return tiles_.indexOf(child); }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        // x and y are screen coordinates, as Qt passes them, and so is each child's rect().
        for (int i = 0; i < childCount(); ++i)
            if (QAccessibleInterface* c = child(i); c && c->rect().contains(x, y))
                return c;
        return nullptr;
    }

private:
    DoneBarView* bar() const { return static_cast<DoneBarView*>(widget()); }
    // Mutable because child() is const but may have to make an interface.
    mutable IndexedAccessibleChildren tiles_;
};

// Qt tries the factory with the names of an object's class and its base classes. Null leaves the
// object to other factories and to Qt's own interfaces.
QAccessibleInterface* doneBarAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String("DoneBarView"))
        if (auto* bar = qobject_cast<DoneBarView*>(object))
            return new DoneBarAccessible(bar);
    return nullptr;
}

// Before any bar exists: the bar's interface is made, and kept, as soon as it is named.
const bool doneBarAccessibleInstalled = [] {
    // The constant exists for the side effect of its initialiser, which runs during static
    // initialisation.
    QAccessible::installFactory(&doneBarAccessible);
    return true;
}();

} // namespace

// Converting to the null layer gives coordinates in the root. In a bar 80 high, a layer from y 10
// to y 60 maps to view y 70 and 20; the height is then negative, and normalized() turns it into a
// top of 20 and a height of 50.
QRect DoneBarView::screenRectOf(const Layer& layer) const
{
    const QRectF b = layer.bounds();
    const QPointF a = layer.convertPointToLayer(b.topLeft(), nullptr), c = layer.convertPointToLayer(b.bottomRight(), nullptr);
    // The layers' y runs up from the bar's foot.
    const QRectF inView = QRectF(QPointF(a.x(), height() - a.y()), QPointF(c.x(), height() - c.y())).normalized();
    return QRect(mapToGlobal(inView.topLeft().toPoint()), inView.size().toSize());
}

DoneBarView::DoneBarView(QWidget* parent) : DoneBarView(parent, Hooks{}) {}

DoneBarView::DoneBarView(QWidget* parent, Hooks hooks)
    : GradientView(parent), hooks_(std::move(hooks)), host_(new LayerHostView(this)), actions_(std::make_unique<LayerActions>()),
      servicesMenu_(new QMenu(this)), loadTimer_(new QTimer(this))
{
    // A hook the caller left empty gets the built-in behaviour, so the rest of the class calls the
    // hooks without checking them.
    if (!hooks_.deleteRecording)
        hooks_.deleteRecording = [this](Recording* r) { defaultDelete(r); };
    if (!hooks_.openFile)
        hooks_.openFile = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    if (!hooks_.startDrag)
        hooks_.startDrag = [this](QMimeData* data, const QImage& image) {
            auto* drag = new QDrag(this);
            // QDrag takes ownership of its data, while the data passed in still belongs to the
            // bar's pasteboard_. The formats are therefore copied into an object of the drag's
            // own.
            auto* copy = new QMimeData;
            for (const QString& format : data->formats())
                copy->setData(format, data->data(format));
            drag->setMimeData(copy);
            if (!image.isNull()) {
                drag->setPixmap(QPixmap::fromImage(image));
                drag->setHotSpot(QPoint(image.width() / 2, image.height() / 2));
            }
            drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::CopyAction);
        };
    setUp();
}

DoneBarView::~DoneBarView()
{
    // The handlers capture this bar, so they are removed before anything they use is taken down.
    for (quint64 token : notificationTokens_)
        NotificationCenter::defaultCenter().removeObserver(token);
    if (controller_ && selectionObserver_)
        controller_->removeObserver(selectionObserver_);
    controller_ = nullptr;
    // The host is a child widget, deleted by the QWidget base class after this class's members
    // have gone. It has to let go of the layers now.
    host_->setRootLayer(nullptr);
    strip_.reset(); // the tiles go before the controller they report to
    root_.reset();
    ownedController_.reset();
}

void DoneBarView::setUp()
{
    ql_ = VMRQuickLook::quickLook();
    servicesMenu_->addAction(QStringLiteral("Looking for upload services..."));

    // Background: dark gradient, black top and bottom edges.
    setGradient(Gradient(QColor::fromRgbF(0.09f, 0.09f, 0.09f), QColor::fromRgbF(0.3f, 0.3f, 0.3f)));
    setEdgeColor(Qt::black);
    setDrawTopEdge(true);
    setDrawBottomEdge(true);
    setDrawSideEdges(false);

    auto root = std::make_shared<BarRootLayer>();
    root->setName(QStringLiteral("root"));
    // layoutRoot() uses both buttons and the strip unchecked, so no layout of the root may run
    // before the three are made below.
    root->layout = [this](Layer& l) { layoutRoot(l); };
    root_ = root;

    // The buttons refer to these actions by name, so the strings here and in
    // setSelectorAndTarget() have to match.
    actions_->setAction("moveLeftOne", [this] { moveLeftOne(); });
    actions_->setAction("moveRightOne", [this] { moveRightOne(); });
    leftButton_ = LayerButton::layerWithText(QString(QChar(0x25C0)));
    leftButton_->setName(QStringLiteral("leftButton"));
    leftButton_->setSelectorAndTarget("moveLeftOne", actions_.get());
    rightButton_ = LayerButton::layerWithText<ButtonWithResizeHandle>(QString(QChar(0x25BA)));
    rightButton_->setName(QStringLiteral("rightButton"));
    rightButton_->setSelectorAndTarget("moveRightOne", actions_.get());
    strip_ = std::make_shared<RecordingsStripLayer>(this);
    strip_->setName(QStringLiteral("recordingsLayer"));
    root_->addSublayer(strip_);
    root_->addSublayer(leftButton_);
    root_->addSublayer(rightButton_);

    // The layers draw over the gradient; the bar takes the pointer itself.
    host_->setAttribute(Qt::WA_TransparentForMouseEvents);
    host_->setRootLayer(root_);
    host_->setGeometry(rect());
    // Without tracking, moves with no button held would not arrive, and mouseMoveEvent() could not
    // pass them to the tiles.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    // A tile is as wide as the bar is high: high enough for the tiles' texts in full.
    setMinimumHeight(std::max(60, RecordingLayer::widthForTexts() + 2));
    setAccessibleName(tr("Recordings bar"));

    // Both arrows start disabled: the left one because page 0 is the first, the right one until
    // setRightScrollAvailable() says otherwise.
    setScrollPosition(0);
    setRightScrollAvailable(false);

    // loadNextVideo() starts the timer again for each further recording, so the chain ends by
    // itself when it doesn't.
    loadTimer_->setSingleShot(true);
    connect(loadTimer_, &QTimer::timeout, this, [this] { loadNextVideo(); });

    auto& center = NotificationCenter::defaultCenter();
    // These observers capture this bar; their tokens are kept so that the destructor can remove
    // them.
    notificationTokens_.append(center.addObserver(kShowUploadMenuNotification, nullptr, [this](const Notification& n) {
        showUploadMenu(static_cast<Recording*>(n.object.value<void*>()));
    }, true));
    notificationTokens_.append(center.addObserver(kVMRQTThumbnailCacheDestroyed, nullptr, [this](const Notification&) { reloadRecordingCache(); }, true));
    notificationTokens_.append(center.addObserver(kVMRNewVMRQuicktimeProcessorStarted, nullptr, [this](const Notification&) { newQTProcessorStarted(); }, true));
}

// Makes a controller that the bar owns; the pointer returned is borrowed and ends with the bar.
// Both hooks refer back to the bar, so the controller must not be used after it.
RecordingsController* DoneBarView::makeController(ObjectContext* context, DoneBarView* bar)
{
    RecordingsController::Hooks hooks;
    hooks.doneBar = bar;
    hooks.tileFor = [bar](Recording* r) -> RecordingTileService* { return bar->findRecordingLayerWithRecording(r); };
    auto controller = std::make_unique<RecordingsController>(context, std::move(hooks));
    controller->awakeFromNib(); // its progress tick keeps the tiles' progress bars going
    // The new controller is attached before the owned one is replaced. On a second call the former
    // controller is thus still alive when its selection observer is removed.
    bar->setRecordingsController(controller.get());
    bar->ownedController_ = std::move(controller);
    return bar->controller_;
}

void DoneBarView::setRecordingsController(RecordingsController* controller)
{
    if (controller_ && selectionObserver_)
        controller_->removeObserver(selectionObserver_);
    selectionObserver_ = 0;
    controller_ = controller;
    if (controller_) {
        // The key serves as the signal that the selection changed: its value is ignored, and
        // selectRecordings() reads the selection itself.
        selectionObserver_ = controller_->addObserver(QStringLiteral("selectionIncludesWeblinks"),
                                                      [this](const Observable::Change&) { selectRecordings(); },
                                                      Observable::ObserveOnMainThread);
        if (ObjectContext* context = controller_->managedObjectContext()) {
            auto changed = [this](const Notification& n) {
                // A save counts in any case, a change only when it inserted or deleted objects.
                // Editing a recording's attributes thus causes no reload until the context is
                // saved.
                if (n.name == kObjectContextDidSaveNotification || !n.userInfo.value(kInsertedObjectsKey).toList().isEmpty() ||
                    !n.userInfo.value(kDeletedObjectsKey).toList().isEmpty())
                    contentChanged();
            };
            auto& center = NotificationCenter::defaultCenter();
            notificationTokens_.append(center.addObserver(kObjectContextObjectsDidChangeNotification, context, changed, true));
            notificationTokens_.append(center.addObserver(kObjectContextDidSaveNotification, context, changed, true));
        }
    }
    // This runs for null as well: the arranged list is then empty, and the tiles are taken off the
    // strip.
    reloadAndSelect();
}

void DoneBarView::contentChanged()
{
    // Several changes in a row are one reload.
    if (reloadQueued_)
        return;
    reloadQueued_ = true;
    // A delay of 0 runs the reload once control is back in the event loop, after the code that is
    // making the changes has finished.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the reload, so that a change made while it runs can queue another one.
        reloadQueued_ = false;
        reloadAndSelect();
    });
}

// Empty without a controller, which lets the loops over it run without a check of their own.
QList<Recording*> DoneBarView::arranged() const { return controller_ ? controller_->copyOfArrangedObjects() : QList<Recording*>{}; }

// ---------------------------------------------------------------------------------------------
// Geometry

void DoneBarView::resizeEvent(QResizeEvent* event)
{
    GradientView::resizeEvent(event);
    host_->setGeometry(rect());
    // Laid out at once, because setScrollPosition() below clamps to a page count that has to fit
    // the new size.
    root_->layoutSublayers();
    setScrollPosition(scrollPosition_); // a page count from before the bar had a size is stale
}

// In a bar 800 wide the left button covers 0 to 15, the strip 15 to 784 and the right button 785
// to 800, which leaves a gap of 1 before the right button.
void DoneBarView::layoutRoot(Layer& root)
{
    const double w = root.bounds().width(), h = root.bounds().height();
    leftButton_->setFrame(QRectF(0, 0, 15, h));
    rightButton_->setFrame(QRectF(w - 15, 0, 15, h));
    strip_->setFrame(QRectF(15, 0, w - 31, h));
}

int DoneBarView::recordingsHeight() const { return int(root_->bounds().height()); }

void DoneBarView::setRightScrollAvailable(bool available)
{
    if (rightButton_->enabled() != available)
        rightButton_->setEnabled(available);
}

bool DoneBarView::rightScrollAvailable() const { return rightButton_->enabled(); }
LayerButton* DoneBarView::leftButton() const { return leftButton_.get(); }
LayerButton* DoneBarView::rightButton() const { return rightButton_.get(); }

QPointF DoneBarView::layerPoint(const QPointF& viewPoint) const { return host_->viewToLayerPoint(viewPoint); }

// ---------------------------------------------------------------------------------------------
// Tiles

QList<RecordingLayer*> DoneBarView::tiles() const
{
    // The order is that of the strip's sublayers, which the accessible indexes and
    // lastRecordingLayer() rely on. The pointers are borrowed and hold only while the tiles stay
    // on the strip.
    QList<RecordingLayer*> out;
    for (const auto& l : strip_->safeSublayers())
        if (auto* tile = dynamic_cast<RecordingLayer*>(l.get()))
            out.append(tile);
    return out;
}

RecordingLayer* DoneBarView::findRecordingLayerWithRecording(Recording* recording) const
{
    // Tiles whose recording has gone answer null too, so a null argument would otherwise match one
    // of them.
    if (!recording)
        return nullptr;
    for (RecordingLayer* tile : tiles())
        if (tile->recording() == recording)
            return tile;
    return nullptr;
}

RecordingLayer* DoneBarView::lastRecordingLayer() const
{
    const auto all = tiles();
    return all.isEmpty() ? nullptr : all.last();
}

// Adds a tile without looking for an existing one: callers must have made sure that the recording
// has none.
void DoneBarView::stackNewRecording(Recording* recording)
{
    // The number comes from the layers already on the strip: with 4 there, the new tile is
    // "recording-5" with number 5.
    const int n = int(strip_->safeSublayers().size());
    auto tile = std::make_shared<RecordingLayer>(recording, [this](Recording* r) { hooks_.deleteRecording(r); });
    tile->setLinkCopier([this](const QList<Recording*>& recordings) {
        if (controller_)
            controller_->copyLinksOf(recordings);
    });
    tile->setName(stringWithFormat("recording-%d", n + 1));
    tile->setRecordingNumber(n + 1);
    strip_->addSublayer(tile);
    strip_->layoutSublayers();
    host_->update();
}

// Brings the strip in line with the arranged recordings in steps: drop tiles without a recording,
// add the missing tiles, then remove those whose recording is no longer arranged. Tiles that still
// fit are kept, and their pictures with them.
void DoneBarView::reloadAllRecordings()
{
    const QList<Recording*> all = arranged();
    VMR_LOG_INFO(Application, "Resync all recordings, %ld now exist", long(all.size()));
    QList<Recording*> shown;
    for (const auto& l : strip_->safeSublayers()) {
        auto* tile = dynamic_cast<RecordingLayer*>(l.get());
        if (!tile)
            continue;
        if (tile->recording())
            shown.append(tile->recording());
        else
            l->removeFromSuperlayer(); // its movie went to the Trash
    }
    for (Recording* r : all) {
        if (r->isDeleted())
            continue;
        // Tiles are matched by file name, not by object. If a tile shows A for a movie, and A was
        // replaced by B for the same file, A is found but is no longer arranged: B gets a tile of
        // its own here, and A's is removed further down.
        Recording* existing = Recording::recordingWithName(r->filename(), shown);
        if (!existing || (existing != r && !all.contains(existing)))
            stackNewRecording(r);
    }
    // What remains in shown has a tile but is not arranged any more.
    for (Recording* r : all)
        shown.removeAll(r);
    for (Recording* gone : shown)
        if (RecordingLayer* tile = findRecordingLayerWithRecording(gone)) {
            // The tile is told before it leaves the strip, as it may be destroyed on removal.
            tile->recordingNowTrashed();
            tile->removeFromSuperlayer();
        }
    strip_->layoutSublayers();
    host_->update();
    // Loading starts over from the first recording; tiles that already show their frame are passed
    // over.
    videoLoadIndex_ = 0;
    loadTimer_->start(200);
}

// Handles one recording for each tick of the timer, so the event loop runs between two movies.
// After the first 200 ms the ticks are 50 ms apart: the last of 20 recordings has its turn after
// 1.15 s at the earliest.
void DoneBarView::loadNextVideo()
{
    const QList<Recording*> all = arranged();
    // The list is read again at each tick and may have become shorter. Returning without starting
    // the timer ends the chain.
    if (videoLoadIndex_ >= all.size())
        return;
    Recording* r = all.at(videoLoadIndex_++);
    if (RecordingLayer* tile = findRecordingLayerWithRecording(r); tile && !tile->firstFrameShown()) {
        tile->showFirstFrame();
        host_->update();
    }
    loadTimer_->start(50);
}

void DoneBarView::reloadAndSelect()
{
    reloadAllRecordings();
    // The first reload that finds nothing selected turns to the last recording's page; after that,
    // reloads don't choose a page. With no recordings the index is -1, which
    // showPageContainingItemAtIndex() turns away.
    if (controller_ && controller_->copyOfSelectedObjects().isEmpty() && firstTimeLoad_) {
        firstTimeLoad_ = false;
        showPageContainingItemAtIndex(long(arranged().size()) - 1);
    }
    selectRecordings();
}

// Unlike loadNextVideo(), this asks the tiles for their frame even if they show one already,
// because the cached pictures behind them are gone.
void DoneBarView::reloadRecordingCache()
{
    for (Recording* r : arranged())
        if (RecordingLayer* tile = findRecordingLayerWithRecording(r))
            tile->showFirstFrame();
    host_->update();
}

void DoneBarView::newQTProcessorStarted()
{
    // The old worker's requests are lost with it.
    if (auto* cache = dynamic_cast<RecordingImageCache*>(RecordingServices::current()->imageCache.get()))
        cache->deleteAllInMemoryCaches();
    // This follows the clearing, so that the tiles' new requests don't meet entries left from the
    // old worker.
    reloadRecordingCache();
}

void DoneBarView::fileWasMovedBackFromTrash(const QString& path)
{
    if (QFileInfo::exists(path))
        stackNewRecordingForFile(path);
}

// Answers null without a controller, for a file that already has a recording, and when no
// recording can be made from it. A failed save is logged, and the recording is returned with its
// tile in place.
ManagedObject* DoneBarView::stackNewRecordingForFile(const QString& path)
{
    if (!controller_ || Recording::recordingExistsWithName(path, arranged()))
        return nullptr;
    VMR_LOG_VERBOSE(Application, "Loading %@", path);
    ObjectContext* context = controller_->managedObjectContext();
    Recording* r = Recording::createWithMovie(path, context);
    if (!r)
        return nullptr;
    // Stacked right away, without waiting for the reload that the context's notification queues.
    // That reload finds this tile and adds no second one.
    stackNewRecording(r);
    VMRError error;
    if (!NSManagedObjectContextAdditions::lockedSave(context, &error))
        VMR_LOG_ERROR(Application, "Error adding new file and saving recording: %@", error.description());
    return r;
}

// The order matters: the tile, the selection and the image cache let go of the recording while it
// still exists, and only then is it deleted from the context and the context saved.
void DoneBarView::defaultDelete(Recording* recording)
{
    if (!controller_ || !recording)
        return;
    // A recording that is being worked on stays as it is, with a log line as the only sign.
    if (recording->isPerformingWork()) {
        VMR_LOG_INFO(Application, "Not deleting %@ while it is still being worked on", recording->filename());
        return;
    }
    if (RecordingLayer* tile = findRecordingLayerWithRecording(recording)) {
        tile->recordingNowTrashed();
        tile->removeFromSuperlayer();
    }
    // Taking the recording out of the selection now keeps the observer's selectRecordings() from
    // meeting a deleted object.
    QList<Recording*> selection = controller_->copyOfSelectedObjects();
    selection.removeAll(recording);
    controller_->setSelectedObjects(selection);
    if (const auto cache = RecordingServices::current()->imageCache)
        cache->binCacheFor(recording);
    recording->cleanupTransients();
    ObjectContext* context = controller_->managedObjectContext();
    context->deleteObject(recording);
    VMRError error;
    // A failed save is logged only; the tile has left the strip by then.
    if (!NSManagedObjectContextAdditions::lockedSave(context, &error))
        VMR_LOG_ERROR(Application, "Error saving after deleting a recording: %@", error.description());
    strip_->layoutSublayers();
    host_->update();
}

// ---------------------------------------------------------------------------------------------
// Paging

void DoneBarView::setScrollPosition(int page)
{
    // The strip is laid out first, so that totalPages() is current when the page is clamped. With
    // 3 pages, asking for page 7 gives 2; with no pages, min() gives -1 and max() makes it 0. The
    // clamped page is then handed back, so that the layout and the bar hold the same number.
    strip_->layoutManager().setPage(page);
    strip_->layoutSublayers();
    // The layout shows the last page for any page beyond it; the bar follows.
    scrollPosition_ = std::max(0, std::min(page, strip_->layoutManager().totalPages() - 1));
    strip_->layoutManager().setPage(scrollPosition_);
    leftButton_->setEnabled(scrollPosition_ > 0);
    host_->update();
}

// No upper check is needed: on the last page setScrollPosition() clamps the next number back to
// the same page.
void DoneBarView::moveRightOne() { setScrollPosition(scrollPosition_ + 1); }
void DoneBarView::moveLeftOne() { setScrollPosition(std::max(0, scrollPosition_ - 1)); }

void DoneBarView::showPageContainingItemAtIndex(long index)
{
    // -1 is what indexOf() answers for a recording that isn't arranged; it is logged, and the page
    // stays as it is.
    if (index < 0 || index >= long(arranged().size()) + 1 || index == long(-1)) {
        VMR_LOG_AREA_ERROR(Application, kLoggingDebug, "Cannot scroll to invalid index %d", int(index));
        return;
    }
    // The page of an index depends on the layout, so tiles that were just added have to be placed
    // first.
    strip_->layoutSublayers();
    const int page = strip_->layoutManager().pageForRecordingAtIndex(int(index));
    VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Setting scroll to page %d, position %2.2f, for index: %d", page,
                      strip_->layoutManager().positionWithinPageForIndex(int(index)), int(index));
    setScrollPosition(page);
}

void DoneBarView::selectLastRecording()
{
    RecordingLayer* last = lastRecordingLayer();
    if (!controller_)
        return;
    // If the last tile's recording has gone, the selection is cleared; the tile before it is not
    // tried.
    if (!last || !last->recording()) {
        controller_->setSelectedObjects({});
        return;
    }
    controller_->setSelectedObjects({last->recording()});
    scrollToSelection();
}

void DoneBarView::scrollToSelection()
{
    // Until a layout has been done there are no pages to turn to, so the method tries again every
    // 200 ms. The timer is tied to this bar and ends with it.
    if (!strip_->layoutManager().layoutDone()) {
        QTimer::singleShot(200, this, [this] { scrollToSelection(); });
        return;
    }
    const QList<Recording*> selection = controller_ ? controller_->copyOfSelectedObjects() : QList<Recording*>{};
    // Of several selected recordings the first decides the page. An empty selection gives -1, and
    // the page stays.
    showPageContainingItemAtIndex(selection.isEmpty() ? -1 : long(arranged().indexOf(selection.first())));
    selectRecordings();
}

// ---------------------------------------------------------------------------------------------
// Selection

void DoneBarView::setFilters(const QList<RecordingLayer*>& layers, bool selected)
{
    for (RecordingLayer* tile : layers) {
        // A tile whose recording has gone keeps the border it has.
        if (!tile->recording())
            continue;
        tile->setBorderWidth(selected ? 3 : 1);
        tile->setBorderColor(selected ? selectedBorderColor() : unselectedBorderColor());
    }
    host_->update();
}

// Draws the controller's selection and doesn't change it, so it may run as often as needed, also
// from the selection's own observer.
void DoneBarView::selectRecordings()
{
    const QList<Recording*> selection = controller_ ? controller_->copyOfSelectedObjects() : QList<Recording*>{};
    VMR_LOG_INFO(Application, "Selection changed - updating layers. %ld items selected", long(selection.size()));
    // All tiles are unmarked first, because nothing records which of them were marked before.
    setFilters(tiles(), false);
    QList<RecordingLayer*> chosen;
    for (Recording* r : selection)
        if (RecordingLayer* tile = findRecordingLayerWithRecording(r))
            chosen.append(tile);
    setFilters(chosen, true);
}

// Takes away the borders only. The controller keeps its selection, and selectRecordings() can draw
// it again.
void DoneBarView::deselectRecordings() { setFilters(tiles(), false); }

void DoneBarView::selectAll()
{
    // Only the controller is told; its observer brings the borders up to date.
    if (controller_)
        controller_->setSelectedObjects(arranged());
}

void DoneBarView::deleteRecordings()
{
    if (!controller_)
        return;
    // The loop runs over a copy of the selection, as the built-in deletion takes each recording
    // out of the selection on the way.
    for (Recording* r : controller_->copyOfSelectedObjects())
        hooks_.deleteRecording(r);
}

// The files go to the openFile hook, which by default hands them to the program the desktop has
// chosen for them.
void DoneBarView::openInQuicktime()
{
    for (const QUrl& url : selectedURLS())
        hooks_.openFile(url);
}

// Recordings without a file name are left out, so the list can be shorter than the selection, or
// empty while something is selected.
QList<QUrl> DoneBarView::selectedURLS() const
{
    QList<QUrl> out;
    if (controller_)
        for (Recording* r : controller_->copyOfSelectedObjects())
            if (!r->filename().isEmpty())
                out.append(QUrl::fromLocalFile(r->filename()));
    return out;
}

QString DoneBarView::appropriateTooltip(const QPointF& viewPoint) const
{
    const QPointF p = layerPoint(viewPoint);
    for (RecordingLayer* tile : tiles()) {
        // The point is converted into each tile's own coordinates, which both the bounds test and
        // toolTipForPoint() expect.
        const QPointF inTile = tile->convertPointFromLayer(p, nullptr);
        if (NSPointInRect(inTile, tile->bounds()))
            return tile->toolTipForPoint(inTile);
    }
    return {};
}

// Settles the selection and prepares one of two drags: a press on the background starts a
// selection band from startDrag_, a press on a tile sets pressedOnTile_ for dragging files out. A
// right click comes through here as well.
void DoneBarView::processMouseDown(const QMouseEvent& event)
{
    const QPointF p = layerPoint(event.position());
    if (!NSPointInRect(p, root_->bounds()) || !controller_)
        return;
    // A press that misses the strip changes neither the selection nor the drag state.
    Layer* hit = strip_->hitTest(p);
    if (!hit)
        return;
    RecordingLayer* tile = tileOf(hit);
    if (!tile) {
        VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Didn't click on a recording - clear selection");
        controller_->setSelectedObjects({});
        // A start point that isn't null is what makes mouseDragged() draw a band instead of
        // dragging files.
        startDrag_ = p;
        selectionAtStartOfDrag_ = {};
        pressedOnTile_ = false;
        return;
    }
    if (Recording* r = tile->recording()) {
        VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Selected %@", QFileInfo(r->filename()).fileName());
        QList<Recording*> selection = controller_->copyOfSelectedObjects();
        // With Shift, Control or Meta the recording is added, and one that is already selected
        // stays so. Without them, a press on a selected tile leaves the selection alone, so that
        // several recordings can be dragged together.
        if (event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::MetaModifier)) {
            if (!selection.contains(r))
                selection.append(r);
            controller_->setSelectedObjects(selection);
        } else if (!selection.contains(r)) {
            controller_->setSelectedObjects({r});
            VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Selecting individual object - selection now has %ld items", 1L);
        }
    }
    selectionAtStartOfDrag_ = {};
    // Resetting the start point rules out the band for this press.
    startDrag_ = QPointF();
    pressedOnTile_ = true;
    pasteboardFilled_ = false;
}

QRectF DoneBarView::currentSelection(const QPointF& p) const
{
    // Works for a drag in whatever direction: from (100, 50) to (40, 80) the band starts at (40,
    // 50) and is 60 wide and 30 high.
    return QRectF(std::min(startDrag_.x(), p.x()), std::min(startDrag_.y(), p.y()), std::abs(p.x() - startDrag_.x()),
                  std::abs(p.y() - startDrag_.y()));
}

void DoneBarView::selectDragRegion(const QPointF& p)
{
    const QRectF band = currentSelection(p);
    // Each move starts again from the selection at the press, not from the last result, so a tile
    // that the band has left is deselected again.
    QList<Recording*> selection = selectionAtStartOfDrag_;
    for (RecordingLayer* tile : tiles()) {
        if (!tile->recording())
            continue;
        // The tile's frame in the root's coordinates, where the band is.
        const QRectF inRoot = tile->frame().translated(strip_->frame().topLeft());
        // QRectF finds no intersection with a rectangle of zero width or height. Testing the point
        // as well catches a tile under a band that is still a line.
        if ((NSPointInRect(p, inRoot) || inRoot.intersects(band)) && !selection.contains(tile->recording()))
            selection.append(tile->recording());
    }
    controller_->setSelectedObjects(selection);
}

// Recordings whose compressor stage has not finished are left out, so a drag may carry fewer
// recordings than are selected.
QList<Recording*> DoneBarView::draggableRecordings() const
{
    QList<Recording*> out;
    if (controller_)
        for (Recording* r : controller_->copyOfSelectedObjects())
            if (!r->hasCompressorStage() || r->hasCompressorAndHasFinished())
                out.append(r);
    return out;
}

void DoneBarView::populatePasteboardWithSourceData(bool force, bool controlHeld)
{
    // Unless forced, data already filled is kept as long as the Control state is the same, since
    // that key decides between files and links.
    if (!force && pasteboardFilled_ && controlHeld == lastControlHeld_)
        return;
    QList<QUrl> files;
    QString links;
    for (Recording* r : draggableRecordings()) {
        if (!r->filename().isEmpty())
            files.append(QUrl::fromLocalFile(r->filename()));
        // Two published recordings give both addresses separated by a comma and a space; one that
        // isn't published adds nothing.
        if (!r->uploadURL().isEmpty())
            links = links.isEmpty() ? r->uploadURL() : links + QStringLiteral(", ") + r->uploadURL();
    }
    if (!files.isEmpty()) {
        pasteboard_ = std::make_unique<QMimeData>();
        // With Control held the receiver gets the addresses as plain text and no files at all.
        if (controlHeld) {
            VMR_LOG_VERBOSE(Application, "Populating pasteboard with urls: %@", links);
            pasteboard_->setText(links);
        } else {
            QStringList names;
            for (const QUrl& u : files)
                names.append(u.toLocalFile());
            VMR_LOG_VERBOSE(Application, "Populating pasteboard with files: %@", names.join(QStringLiteral(", ")));
            pasteboard_->setUrls(files);
        }
        pasteboardFilled_ = true;
    }
    lastControlHeld_ = controlHeld;
}

// Draws the posters half transparent in a row. The first recording's tile sets the size of each
// box, or 90 by 60 when it has no tile.
QImage DoneBarView::dragImageFor(const QList<Recording*>& recordings)
{
    if (recordings.isEmpty())
        return {};
    RecordingLayer* first = findRecordingLayerWithRecording(recordings.first());
    const QSizeF box = first ? first->imageLayerSize() : QSizeF(90, 60);
    const int w = std::max(1, int(box.width())), h = std::max(1, int(box.height()));
    const int n = int(recordings.size());
    // Three boxes of 90 with gaps of 10 between them make 3 * 90 + 10 * 2 = 290. The sides were
    // held to at least 1 above, since a QImage without width or height is null and can't be
    // painted on.
    QImage image(n * w + 10 * (n - 1), h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setOpacity(0.5);
    int offset = 0;
    for (Recording* r : recordings) {
        // The poster: the tile's first thumbnail.
        RecordingLayer* tile = findRecordingLayerWithRecording(r);
        const QImage poster = tile ? tile->currentThumbImage() : QImage();
        if (!poster.isNull())
            p.drawImage(Utils::centerSizeWithinRect(QSizeF(poster.size()), QRectF(offset, 0, w, h)), poster);
        // The offset moves on without a poster too, so a missing one leaves an empty box and the
        // others keep their places.
        offset += 10 + w;
    }
    return image;
}

QImage DoneBarView::linkImageFor(const QList<Recording*>& recordings)
{
    if (recordings.isEmpty())
        return {};
    // However many recordings are dragged, the picture shows the first one's link, or a note when
    // that one has none.
    Recording* r = recordings.first();
    if (!r->uploadURL().isEmpty())
        return VMRDraggableLink::createDragImage(QFileInfo(r->filename()).fileName(), QUrl(r->uploadURL()));
    return VMRDraggableLink::createDragImage(QStringLiteral("This file has not been published"), QUrl());
}

// Continues what processMouseDown() prepared: the band while startDrag_ is set, otherwise a drag
// of the recordings after a press on a tile.
void DoneBarView::mouseDragged(const QMouseEvent& event)
{
    const QPointF p = layerPoint(event.position());
    if (!startDrag_.isNull()) {
        selectDragRegion(p);
        if (!selectionLayer_) {
            // The band appears once the pointer has moved more than 3 in one direction, so a
            // slightly shaky click draws none. Once it exists, it stays however small it gets.
            if (std::abs(p.x() - startDrag_.x()) <= 3 && std::abs(p.y() - startDrag_.y()) <= 3)
                return;
            selectionLayer_ = Layer::layer();
            selectionLayer_->setCornerRadius(2);
            selectionLayer_->setBorderWidth(1);
            selectionLayer_->setBorderColor(QColor::fromRgbF(0.8f, 0.8f, 0.8f, 0.9f));
            selectionLayer_->setBackgroundColor(QColor::fromRgbF(0.4f, 0.4f, 0.4f, 0.3f));
            root_->addSublayer(selectionLayer_);
        }
        selectionLayer_->setFrame(currentSelection(p));
        host_->update();
        return;
    }
    if (!pressedOnTile_)
        return;
    const QList<Recording*> dragged = draggableRecordings();
    if (dragged.isEmpty())
        return;
    pressedOnTile_ = false; // one drag per press
    // The keyboard is asked directly too, as the event's modifiers can lag behind the keys held
    // now.
    const bool control = controlIn(event.modifiers()) || controlIn(QGuiApplication::queryKeyboardModifiers());
    // Forced, because the selection may have changed since the pasteboard was last filled.
    populatePasteboardWithSourceData(true, control);
    VMR_LOG_VERBOSE(Application, "mouseDragged: object count: %ld", long(dragged.size()));
    if (pasteboard_)
        hooks_.startDrag(pasteboard_.get(), control ? linkImageFor(dragged) : dragImageFor(dragged));
}

// ---------------------------------------------------------------------------------------------
// Events

void DoneBarView::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    // The layers come first: a press taken by an arrow or a control in a tile doesn't change the
    // selection.
    if (root_->mouseDown(*event)) {
        host_->update();
        return;
    }
    // The right button is left to contextMenuEvent(), which does its own selecting.
    if (event->button() == Qt::LeftButton)
        processMouseDown(*event);
}

void DoneBarView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt sends this event in place of the second press, so it is passed on as a press: two quick
    // clicks on an arrow turn two pages.
    if (root_->mouseDown(*event))
        return;
    openInQuicktime();
}

void DoneBarView::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() != Qt::NoButton) {
        // While a button is held, the bar drags only if no layer takes the move for itself.
        if (!root_->mouseDragged(*event))
            mouseDragged(*event);
    } else {
        root_->mouseMoved(*event);
    }
    host_->update();
}

void DoneBarView::leaveEvent(QEvent* event)
{
    // The pointer may leave straight out of a tile, with no move over the bar's background
    // between: the tiles are told of a move far outside all of them, so none keeps its needle.
    const QPointF away(-1e6, -1e6);
    const QMouseEvent outside(QEvent::MouseMove, away, away, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    root_->mouseMoved(outside);
    host_->update();
    GradientView::leaveEvent(event);
}

void DoneBarView::mouseReleaseEvent(QMouseEvent* event)
{
    // The layers are told of the release wherever it happens, so one that took the press can
    // finish.
    root_->mouseUp(*event);
    if (NSPointInRect(layerPoint(event->position()), root_->bounds()) && selectionLayer_) {
        selectionLayer_->removeFromSuperlayer();
        selectionLayer_.reset();
    }
    // Ends both kinds of drag: the next move starts nothing without a new press.
    startDrag_ = QPointF();
    pressedOnTile_ = false;
    host_->update();
}

void DoneBarView::keyPressEvent(QKeyEvent* event)
{
    // The space bar toggles the preview: it closes an open one, and otherwise shows the selected
    // files, if there are some.
    if (event->text() == QLatin1String(" ")) {
        if (ql_ && ql_->open()) {
            ql_->close();
        } else {
            const QList<QUrl> urls = selectedURLS();
            if (ql_ && !urls.isEmpty())
                ql_->showURLS(urls);
            // Brings the bar's window back to the front, so that the next space arrives here and
            // can close the preview.
            if (window())
                window()->activateWindow();
        }
        return;
    }
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        deleteRecordings();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    // Other keys go to the base class, which passes them on to the parent widget if it doesn't use
    // them.
    GradientView::keyPressEvent(event);
}

void DoneBarView::contextMenuEvent(QContextMenuEvent* event)
{
    // A right click selects like a left click.
    QMouseEvent press(QEvent::MouseButtonPress, event->pos(), event->globalPos(), Qt::LeftButton, Qt::LeftButton, event->modifiers());
    processMouseDown(press);
    auto* menu = new QMenu(this);
    // The menu is shown without waiting for it, so it has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("Open"), this, [this] { openInQuicktime(); });
    menu->addAction(QStringLiteral("Show in Folder"), this, [this] {
        // Opens the folder that holds the file, once for each selected recording.
        for (const QUrl& url : selectedURLS())
            hooks_.openFile(QUrl::fromLocalFile(QFileInfo(url.toLocalFile()).path()));
    });
    menu->addSeparator();
    QAction* showOnWeb = menu->addAction(tr("Open in browser"));
    QAction* copyLink = menu->addAction(tr("Copy Link"));
    // The tile under the pointer copies its link; elsewhere the selection's links are copied.
    RecordingLayer* clicked = nullptr;
    const QPointF p = layerPoint(event->pos());
    for (RecordingLayer* tile : tiles())
        if (NSPointInRect(tile->convertPointFromLayer(p, nullptr), tile->bounds()))
            clicked = tile;
    std::function<void()> copyVia;
    if (Recording* r = clicked ? clicked->recording() : nullptr)
        copyVia = [this, r] {
            // The recording may have been deleted while the menu was open, so the captured pointer
            // is looked up among the arranged recordings before it is used.
            if (RecordingLayer* tile = arranged().contains(r) ? findRecordingLayerWithRecording(r) : nullptr)
                tile->copyLinkToClipboard();
        };
    QAction* abortWork = menu->addAction(tr("Abort Work in Progress"));
    RecordingsMenu::connect(showOnWeb, copyLink, abortWork, controller_, copyVia);
    RecordingsMenuTarget target(controller_);
    // The states are worked out once, as the menu is made. An item for which the target gives no
    // answer is disabled.
    for (QAction* item : {showOnWeb, copyLink, abortWork})
        item->setEnabled(target.validateUserInterfaceItem(item).value_or(false));
    menu->addSeparator();
    menu->addAction(QStringLiteral("Delete"), this, [this] { deleteRecordings(); });
    menu->popup(event->globalPos());
}

bool DoneBarView::acceptsDrop(const QMimeData* data, QObject* source) const
{
    // source is set only for drags that begin inside this program; those from this kind of widget
    // are refused, recognised by class name.
    if (source && QLatin1String(source->metaObject()->className()) == QLatin1String("ILMediaBrowserImageView"))
        return false;
    if (!data || !data->hasUrls())
        return false;
    // One local file is enough to accept the drop; dropEvent() passes over the other addresses.
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            return true;
    return false;
}

void DoneBarView::dragEnterEvent(QDragEnterEvent* event)
{
    // A source that doesn't allow copying is turned away, since a drop here is taken as a copy.
    if (acceptsDrop(event->mimeData(), event->source()) && (event->possibleActions() & Qt::CopyAction)) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void DoneBarView::dragMoveEvent(QDragMoveEvent* event)
{
    // Qt asks again as the pointer moves and the modifiers change, so the test has to be the same
    // as on entering.
    if (acceptsDrop(event->mimeData(), event->source()) && (event->possibleActions() & Qt::CopyAction)) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void DoneBarView::dropEvent(QDropEvent* event)
{
    if (!acceptsDrop(event->mimeData(), event->source())) {
        event->ignore();
        return;
    }
    // A file that already has a recording adds nothing, as stackNewRecordingForFile() checks for
    // it.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            stackNewRecordingForFile(url.toLocalFile());
    // Reported as a copy even if a move was proposed, so that the source doesn't remove the file
    // that the new recording refers to.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

bool DoneBarView::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        // The text depends on the spot within a tile, so it is looked up at each request. An empty
        // one hides a tooltip left from another spot.
        const QString tip = appropriateTooltip(help->pos());
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, this);
        return true;
    }
    return GradientView::event(event);
}

void DoneBarView::focusInEvent(QFocusEvent* event)
{
    GradientView::focusInEvent(event);
    // The borders were taken away when the focus left, while the controller kept the selection;
    // they are drawn again from it.
    selectRecordings();
}

void DoneBarView::focusOutEvent(QFocusEvent* event)
{
    GradientView::focusOutEvent(event);
    // Changes the borders only, so menus and uploads still act on the same selection.
    deselectRecordings();
}

