// The recordings bar offscreen: the page layout of its tiles, the layer buttons' drawing, a
// tile's scrubbing and link button, the bar's selection, drags and paging, and the resume error
// details. Thumbnails come from a small cache of fixed pictures (the worker's are tested under a
// session).
#include "test_bar_support.h"

#include "DoneBarView.h"
#include "LayerButton.h"
#include "Progress.h"
#include "QTTimeAsDuration.h"
#include "RecordingLayer.h"
#include "RecordingsController.h"
#include "RecordingsLayoutManager.h"
#include "ResumeErrorDetailController.h"
#include "TextLayer.h"
#include "VMRQuickLook.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>

using namespace bartest;

namespace {

// Every position has a picture; a movie may be marked as still being thumbnailed.
class PictureCache : public RecordingImageCacheService {
public:
    // Recordings reported as still being thumbnailed; a test appends to it while the bar is up.
    QList<ManagedObject*> busy;
    bool pictures = true; // none before a movie's thumbnails are made
    void deleteAllCaches() override {}
    float sizeOfCacheInMb() override { return 0; }
    void binCacheFor(ManagedObject*) override {}
    bool creatingThumbnailsFor(ManagedObject* r) override { return busy.contains(r); }
    float percentCompletionFor(ManagedObject*) override { return 0; }
    void queueFillingOfCacheForPercent(float, ManagedObject*) override {}
    // Ignores the position and the recording. The null image stands for a cache miss. Dark cyan
    // has no red in it, which lets the scrubbing test tell the red needle from the picture by
    // comparing red with green.
    QImage retrieveFromCache(float, ManagedObject*) override
    {
        if (!pictures)
            return {};
        QImage image(64, 36, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        return image;
    }
};

// Stands in for the bar: a test can change the height between layouts, and right keeps the last
// answer the layout manager gave about scrolling further.
struct FixedParent : RecordingsLayoutParent {
    int height = 100;
    bool right = false;
    int recordingsHeight() const override { return height; }
    void setRightScrollAvailable(bool available) override { right = available; }
};

// Draws a layer tree into an image. Layers have y pointing up and images have it pointing down, so
// the painter is moved to the bottom edge and flipped. The image starts transparent, so the alpha
// of a pixel read back is what the layers themselves put there.
QImage render(Layer& layer, const QSize& size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.translate(0, size.height());
    p.scale(1, -1);
    layer.layoutSublayers();
    layer.render(p);
    return image;
}

// Installs the picture cache in setup but leaves the bar to the test, which first saves its
// recordings or changes the cache and then calls makeBar().
class BarTest : public BarStoreTest {
protected:
    void SetUp() override
    {
        BarStoreTest::SetUp();
        cache_ = std::make_shared<PictureCache>();
        installCache(cache_);
    }
    void TearDown() override
    {
        // The bar works on the store's context, so it has to go before the store does. Deleting
        // null is harmless for a test that made no bar.
        delete bar_;
        BarStoreTest::TearDown();
    }
    // A shown 800 x 100 bar over the store; its drags are kept instead of run.
    void makeBar()
    {
        DoneBarView::Hooks hooks;
        // Copies the contents out of the mime data instead of keeping the pointer, so the
        // expectations don't depend on how long the data lives.
        hooks.startDrag = [this](QMimeData* data, const QImage&) {
            dragFormats_ = data->formats();
            dragText_ = data->text();
            dragURLs_ = data->urls();
        };
        hooks.openFile = [this](const QUrl& url) { opened_.append(url); };
        bar_ = new DoneBarView(nullptr, hooks);
        bar_->resize(800, 100);
        bar_->show();
        controller_ = DoneBarView::makeController(context_.get(), bar_);
        // Lets queued work run, then forces a layout, so that the tiles have their frames before a
        // test works out pointer positions from them.
        QCoreApplication::processEvents();
        bar_->rootLayer()->layoutSublayers();
    }
    // A root-layer point (y-up) as the view's point.
    QPointF viewPoint(const QPointF& rootPoint) const { return QPointF(rootPoint.x(), bar_->height() - rootPoint.y()); }
    // A tile's frame is relative to the recordings layer, so that layer's origin is added before
    // the flip to view coordinates. With y pointing up, topLeft() is the corner with the smallest
    // x and y. In a bar 100 high, a root y of 30 becomes a view y of 70.
    QPointF centreOf(RecordingLayer* tile) const
    {
        return viewPoint(tile->frame().center() + bar_->recordingsLayer()->frame().topLeft());
    }
    // Delivers the event synchronously, so its effects can be checked on the next line. The
    // buttons argument is what is still held after the event: the left button for a press or a
    // drag, none for a release or a hover. A move has no button of its own, as Qt expects.
    void send(QEvent::Type type, const QPointF& at, Qt::MouseButtons buttons, Qt::KeyboardModifiers mods = {})
    {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent e(type, at, bar_->mapToGlobal(at), button, buttons, mods);
        QApplication::sendEvent(bar_, &e);
    }

    std::shared_ptr<PictureCache> cache_;
    DoneBarView* bar_ = nullptr;
    RecordingsController* controller_ = nullptr; // the bar's
    QStringList dragFormats_;
    QString dragText_;
    QList<QUrl> dragURLs_;
    QList<QUrl> opened_;
};

} // namespace

// At a height of 100 the tiles stand 100 apart, so 769 holds seven of them and ten tiles need two
// pages. The last page is filled up with earlier tiles instead of showing three tiles and a gap.
TEST(RecordingsLayout, PagesAreFilledFromTheRightAndTheLastPageShowsTheLastTiles)
{
    FixedParent parent;
    RecordingsLayoutManager layout(&parent);
    Layer strip;
    strip.setBounds(QRectF(0, 0, 769, 100)); // an 800 x 100 bar less its page buttons
    for (int i = 0; i < 10; ++i)
        strip.addSublayer(Layer::layer());
    const auto tiles = strip.sublayers();

    layout.layoutSublayersOfLayer(strip);
    EXPECT_EQ(layout.layersPerPage(), 7);
    EXPECT_EQ(layout.totalPages(), 2);
    // The seventh tile runs from 671 to 769, flush with the right edge, and the 71 left over stays
    // on the left. Tiles 7 to 9 don't fit, which is why scrolling right is available.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(tiles[i]->frame(), QRectF(71 + 100 * i, 2, 98, 96)) << i;
    EXPECT_TRUE(parent.right);
    // Tiles 3 to 6 are on both pages; for them the answer is the last page.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(layout.pageForRecordingAtIndex(i), i < 3 ? 0 : 1) << i;

    for (int page : {1, 5}) { // a page beyond the last lays out the last
        layout.setPage(page);
        layout.layoutSublayersOfLayer(strip);
        // Ten tiles less a page of seven makes tile 3 the leftmost, so tile 9 ends up at the right
        // edge.
        EXPECT_EQ(layout.leftMostRecordingOnPage(1), 3);
        EXPECT_EQ(tiles[3]->frame().x(), 71);
        EXPECT_EQ(tiles[9]->frame().x(), 671);
        EXPECT_FALSE(parent.right);
    }

    Layer few;
    few.setBounds(QRectF(0, 0, 769, 100));
    for (int i = 0; i < 3; ++i)
        few.addSublayer(Layer::layer());
    // The manager still holds the page from the loop above, so it is put back before a strip with
    // a single page is laid out.
    layout.setPage(0);
    layout.layoutSublayersOfLayer(few);
    EXPECT_EQ(layout.totalPages(), 1);
    const auto three = few.sublayers();
    // Three tiles take the rightmost places of a full page, at 471, 571 and 671, and the empty
    // room stays on the left.
    EXPECT_EQ(three[0]->frame().x(), 471);
    EXPECT_EQ(three[1]->frame().x(), 571);
    EXPECT_EQ(three[2]->frame().x(), 671);

    // No whole tile per page: laid out without failing.
    for (const auto& [height, width] : {std::pair{0, 769}, std::pair{100, 50}}) {
        // The first case has no height at all, the second a strip 50 wide where one tile needs
        // about 100. Both give zero tiles per page, a count that can't be divided by when a page
        // is looked up.
        parent.height = height;
        Layer narrow;
        narrow.setBounds(QRectF(0, 0, width, 100));
        narrow.addSublayer(Layer::layer());
        narrow.addSublayer(Layer::layer());
        layout.layoutSublayersOfLayer(narrow);
        EXPECT_EQ(layout.layersPerPage(), 0);
        EXPECT_GE(layout.pageForRecordingAtIndex(1), 0);
    }
}

TEST(LayerButtons, DisabledButtonsFadeTheCloseButtonDoesNotAndImagesShowOnlyOnTheBackground)
{
    auto button = LayerButton::layerWithText(QString());
    QImage red(8, 8, QImage::Format_RGB32);
    red.fill(Qt::red);
    button->setImage(red);
    button->setFrame(QRectF(0, 0, 20, 20));
    button->setDrawBackground(true);
    button->setBackgroundIsCircular(false);
    // The image takes the background's coverage (0.9); a disabled button draws at half that.
    const QColor enabled = render(*button, QSize(20, 20)).pixelColor(10, 10);
    // pixelColor() divides the alpha out of the premultiplied pixel, so red reads 255 although the
    // button isn't opaque. The alpha is 0.9 * 255 = 229.5, checked as 230 within 2.
    EXPECT_EQ(enabled.red(), 255);
    EXPECT_EQ(enabled.green(), 0);
    EXPECT_NEAR(enabled.alpha(), 230, 2);
    button->setEnabled(false);
    // Half of the enabled coverage: 0.9 * 0.5 * 255 = 114.75.
    EXPECT_NEAR(render(*button, QSize(20, 20)).pixelColor(10, 10).alpha(), 115, 2);

    // Enabled again first, so that the zero alpha below can only come from the missing background
    // and not from fading.
    button->setEnabled(true);
    button->setDrawBackground(false);
    EXPECT_EQ(render(*button, QSize(20, 20)).pixelColor(10, 10).alpha(), 0);

    // No frame is set on this button; the 15 x 15 checked at the end is the size it gives itself.
    // Pixel 7 is the middle one of 0 to 14.
    auto close = std::make_shared<CloseButtonLayer>();
    close->setEnabled(false);
    const QImage x = render(*close, QSize(15, 15));
    EXPECT_EQ(x.pixelColor(7, 7).alpha(), 255);          // the X's centre, at full opacity
    EXPECT_GT(x.pixelColor(7, 7).red(), 150);             // light stroke over the dark circle
    EXPECT_EQ(close->frame().size(), QSizeF(15, 15));
}

TEST_F(BarTest, ATileScrubsUnderThePointerUnlessItsRecordingIsBusy)
{
    Recording* r = recordingOfMovie(QStringLiteral("Take.mov"), 4.0);
    makeBar();
    ASSERT_EQ(bar_->tiles().size(), 1);
    RecordingLayer* tile = bar_->tiles().first();
    // The middle of the tile is half way through the movie, so the pointer gives a position near
    // 0.5 with no button held.
    send(QEvent::MouseMove, centreOf(tile), Qt::NoButton);
    EXPECT_NEAR(tile->position(), 0.5f, 0.01f);
    // The label shows the time under the pointer, counted in 600ths of a second: 4 s * 600 * 0.5 =
    // 1200 units, which is 2 s.
    EXPECT_EQ(tile->label()->string(), QTTimeAsDuration::formatQTTimeAsHMS(QTTime{int64_t(r->duration() * 600 * tile->position()), 600, 0}));
    EXPECT_EQ(tile->label()->string(), QStringLiteral("00:00:02"));
    EXPECT_FALSE(tile->currentThumbImage().isNull());
    // Half of 98.7 is 49.35, and the needle goes to 49.5, the middle of a pixel column, where a
    // line one unit wide doesn't smear over two columns.
    EXPECT_DOUBLE_EQ(RecordingLayer::needleX(98.7, 0.5f), 49.5);

    // The needle: red at its x, nothing where the position is 0.
    const QImage drawn = render(*bar_->rootLayer(), bar_->size());
    // The needle's x is relative to its tile, so the offsets of the tile and of the recordings
    // layer are added. The y-flip in viewPoint() matches the one in render(), so the result
    // indexes the drawn image directly.
    const QPointF needle(bar_->recordingsLayer()->frame().x() + tile->frame().x() + RecordingLayer::needleX(tile->bounds().width(), tile->position()),
                         tile->frame().center().y());
    const QPoint at = viewPoint(needle).toPoint();
    int reddest = 0;
    // Looks one column to either side because toPoint() rounds: an x of 49.5 becomes 50, while the
    // pixel that holds it is column 49.
    for (int dx = -1; dx <= 1; ++dx) {
        const QColor c = drawn.pixelColor(at + QPoint(dx, 0));
        reddest = std::max(reddest, c.red() - c.green());
    }
    EXPECT_GT(reddest, 100);
    const QColor away = drawn.pixelColor(at + QPoint(10, 0));
    EXPECT_LT(away.red(), away.green()); // the thumbnail's cyan beside it

    send(QEvent::MouseMove, QPointF(3, 50), Qt::NoButton); // left of every tile
    // Leaving the tile puts the position back to 0 and the label back to the whole length. The
    // busy check below needs this too, or it would find the 0.5 of the first move.
    EXPECT_EQ(tile->position(), 0.0f);
    EXPECT_EQ(tile->label()->string(), QStringLiteral("00:00:04"));

    cache_->busy.append(r);
    // The same move that gave 0.5 above now leaves the position at 0, since the cache reports the
    // recording as busy.
    send(QEvent::MouseMove, centreOf(tile), Qt::NoButton);
    EXPECT_EQ(tile->position(), 0.0f);
}

// A tile made before its movie's pictures (at a start) shows the length; its status while the
// pictures are made stands beside the recording's number.
TEST_F(BarTest, ATileWithoutPicturesShowsItsLengthAndItsStatusBesideItsNumber)
{
    recordingOfMovie(QStringLiteral("Take.mov"), 4.0);
    // Turned off before the bar is made, so the tile finds no picture from its creation on.
    cache_->pictures = false;
    makeBar();
    ASSERT_EQ(bar_->tiles().size(), 1);
    RecordingLayer* tile = bar_->tiles().first();
    // With only a null image to show, the label still has to fall back to the movie's length.
    tile->showFirstFrame();
    EXPECT_EQ(tile->label()->string(), QStringLiteral("00:00:04"));

    tile->updateProgressView(0.5f, QStringLiteral("Thumbnailing..."), QString());
    // The image is thrown away; the call is here because it lays the layers out again and draws
    // them, which brings the frames up to date with the new status text.
    render(*bar_->rootLayer(), bar_->size());
    // Measures room for two digits although this tile's number is 1, so the status must also clear
    // the numbers up to 99.
    const double numberEnd = tile->number()->frame().left() + QFontMetricsF(tile->number()->effectiveFont()).horizontalAdvance(QStringLiteral("99"));
    EXPECT_GE(tile->label()->frame().left(), numberEnd) << "the status runs over the number";

    // Assistive tools read the tile as it is drawn: its number and its status in full.
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(bar_);
    ASSERT_TRUE(bar);
    // The bar has one accessible child for its one tile. The child's name is the number and the
    // status joined by two spaces.
    ASSERT_EQ(bar->childCount(), 1);
    EXPECT_EQ(bar->child(0)->role(), QAccessible::ListItem);
    EXPECT_EQ(bar->child(0)->text(QAccessible::Name), QStringLiteral("1  Thumbnailing..."));
    // The half unit of slack below allows for a fractional text width.
    const double labelRoom = tile->label()->frame().width();
    EXPECT_GE(labelRoom + 0.5, QFontMetricsF(tile->label()->effectiveFont()).horizontalAdvance(QStringLiteral("Thumbnailing...")))
        << "the status is cut";
}

TEST_F(BarTest, TheLinkButtonShowsTheUploadErrorAndIsEnabledOnlyWithALinkOrAnError)
{
    Recording* r = recordingOfMovie(QStringLiteral("Take.mov"));
    makeBar();
    RecordingLayer* tile = bar_->findRecordingLayerWithRecording(r);
    ASSERT_TRUE(tile);
    // A new recording has neither a link nor an error, so the button starts disabled, with its
    // picture at the 0.7 scale.
    EXPECT_FALSE(tile->linkButton()->enabled());
    EXPECT_FLOAT_EQ(tile->linkButton()->imageScale(), 0.7f);
    r->setLastErrorMessage(QStringLiteral("The service refused the movie"));
    // The message is set on the recording, not on the tile; running the event loop lets the change
    // reach the tile before it is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(tile->linkButton()->enabled());
    EXPECT_FLOAT_EQ(tile->linkButton()->imageScale(), 0.65f);

    // An empty status shows no progress indicator, even with a fraction of 0.2.
    tile->updateProgressView(0.2f, QString(), QString());
    EXPECT_EQ(tile->progress(), nullptr);
    // A fraction above 1 is held at 1, so 1.7 draws as complete.
    tile->updateProgressView(1.7f, QStringLiteral("Uploading..."), QString());
    ASSERT_TRUE(tile->progress());
    EXPECT_FLOAT_EQ(tile->progress()->progress(), 1.0f);
    EXPECT_EQ(tile->label()->string(), QStringLiteral("Uploading..."));
}

TEST_F(BarTest, SelectionByClickBandAndBackgroundAndDragsOfFilesOrLinks)
{
    Recording* a = recordingOfMovie(QStringLiteral("A.mov"));
    Recording* b = recordingOfMovie(QStringLiteral("B.mov"));
    a->setUploadURL(QStringLiteral("u1"));
    b->setUploadURL(QStringLiteral("u2"));
    makeBar();
    const auto tiles = bar_->tiles();
    ASSERT_EQ(tiles.size(), 2);
    // Tiles follow the order in which the recordings were made; the checks below rely on tiles[0]
    // being a and tiles[1] being b.
    ASSERT_EQ(tiles[0]->recording(), a);

    send(QEvent::MouseButtonPress, centreOf(tiles[0]), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, centreOf(tiles[0]), Qt::NoButton);
    EXPECT_EQ(controller_->copyOfSelectedObjects(), QList<Recording*>{a});
    EXPECT_EQ(tiles[0]->borderWidth(), 3);
    EXPECT_EQ(tiles[0]->borderColor(), DoneBarView::selectedBorderColor());
    // Shift adds the second tile to the selection, where the plain click before it selected just
    // the one.
    send(QEvent::MouseButtonPress, centreOf(tiles[1]), Qt::LeftButton, Qt::ShiftModifier);
    send(QEvent::MouseButtonRelease, centreOf(tiles[1]), Qt::NoButton);
    EXPECT_EQ(controller_->copyOfSelectedObjects(), (QList<Recording*>{a, b}));

    // Control-drag of the two: their links, comma-separated.
    send(QEvent::MouseButtonPress, centreOf(tiles[0]), Qt::LeftButton, Qt::ControlModifier);
    // A move of 20 is far enough to start a drag. The press was on a tile already selected, and
    // both links are carried, not just that tile's.
    send(QEvent::MouseMove, centreOf(tiles[0]) + QPointF(20, 0), Qt::LeftButton, Qt::ControlModifier);
    send(QEvent::MouseButtonRelease, centreOf(tiles[0]) + QPointF(20, 0), Qt::NoButton);
    EXPECT_EQ(dragText_, QStringLiteral("u1, u2"));
    // A drag of links carries text and no file URLs.
    EXPECT_TRUE(dragURLs_.isEmpty());
    // A plain drag: the two movie files as a uri-list.
    send(QEvent::MouseButtonPress, centreOf(tiles[1]), Qt::LeftButton);
    // Starts on the second tile with both still selected, so a plain press on a selected tile must
    // not reduce the selection to it. The files come in the bar's order, a before b, not with the
    // pressed tile first.
    send(QEvent::MouseMove, centreOf(tiles[1]) + QPointF(20, 0), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, centreOf(tiles[1]) + QPointF(20, 0), Qt::NoButton);
    EXPECT_TRUE(dragFormats_.contains(QStringLiteral("text/uri-list")));
    EXPECT_EQ(dragURLs_, (QList<QUrl>{QUrl::fromLocalFile(a->filename()), QUrl::fromLocalFile(b->filename())}));

    // A press on the background clears; a small drag shows no band, a longer one selects what
    // it touches.
    const QPointF empty(40, 50);
    // The two tiles are packed at the right end of the bar, so a press at x 40 hits neither.
    send(QEvent::MouseButtonPress, empty, Qt::LeftButton);
    EXPECT_TRUE(controller_->copyOfSelectedObjects().isEmpty());
    send(QEvent::MouseMove, empty + QPointF(2, 2), Qt::LeftButton);
    EXPECT_EQ(bar_->selectionLayer(), nullptr);
    // The band now reaches from x 40 to the middle of the first tile and stops short of the
    // second, so it selects a alone, and does so before the button is released.
    send(QEvent::MouseMove, QPointF(centreOf(tiles[0]).x(), 60), Qt::LeftButton);
    ASSERT_NE(bar_->selectionLayer(), nullptr);
    EXPECT_EQ(controller_->copyOfSelectedObjects(), QList<Recording*>{a});
    send(QEvent::MouseButtonRelease, QPointF(centreOf(tiles[0]).x(), 60), Qt::NoButton);
    EXPECT_EQ(bar_->selectionLayer(), nullptr);

    // A double click opens the selection.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, centreOf(tiles[0]), bar_->mapToGlobal(centreOf(tiles[0])), Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(bar_, &dbl);
    EXPECT_EQ(opened_, QList<QUrl>{QUrl::fromLocalFile(a->filename())});

    // A file already in the bar is not added again; a new one gets its tile.
    EXPECT_EQ(bar_->stackNewRecordingForFile(a->filename()), nullptr);
    // Just writes the movie file, without a recording for it; the bar makes that itself when the
    // file is stacked.
    makeSoundMovie(path(QStringLiteral("Movies/C.mov")), {1}, 1.0, 1.0);
    EXPECT_NE(bar_->stackNewRecordingForFile(path(QStringLiteral("Movies/C.mov"))), nullptr);
    // The new tile is counted after the event loop has run, so that the bar has had a chance to
    // follow the store.
    QCoreApplication::processEvents();
    EXPECT_EQ(bar_->tiles().size(), 3);
}

TEST_F(BarTest, SpacePreviewsTheSelectionAndClosesThePreviewAgain)
{
    recordingOfMovie(QStringLiteral("A.mov"));
    makeBar();
    VMRQuickLook* ql = bar_->ql();
    // Where the bar has no preview panel there is nothing to test, so the test is skipped and not
    // failed.
    if (!ql)
        GTEST_SKIP() << "no preview panel on this display";
    auto space = [this] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QApplication::sendEvent(bar_, &press);
    };
    space(); // nothing selected: only the window
    EXPECT_FALSE(ql->open());
    // Selects everything the controller arranges, which here is the one recording; with a
    // selection the same key opens the preview, and pressed again it closes it.
    controller_->setSelectedObjects(controller_->copyOfArrangedObjects());
    space();
    EXPECT_TRUE(ql->open());
    space();
    EXPECT_FALSE(ql->open());
}

TEST_F(BarTest, AnEmptyBarCannotScrollAndTheLastRecordingIsSelectedOnItsPage)
{
    makeBar();
    // Setup cleared the captured lines, so this one was logged while the empty bar was being made.
    EXPECT_TRUE(logged(pipelinetest::capturedLogLines(), QStringLiteral("Cannot scroll to invalid index")));
    EXPECT_EQ(bar_->scrollPosition(), 0);
    EXPECT_FALSE(bar_->leftButton()->enabled());
    // With no recordings this must leave the selection empty and not reach for a tile that isn't
    // there.
    bar_->selectLastRecording();
    EXPECT_TRUE(controller_->copyOfSelectedObjects().isEmpty());
}

TEST(ResumeErrorDetails, TogglingTwiceRestoresTheWindowAndTheDamagedMovieIsNotKeptByDefault)
{
    ResumeErrorDetailController details;
    QWidget window;
    // The window becomes the view's parent and is declared after the controller, so at the end of
    // the test it is destroyed first and takes the view with it.
    details.view()->setParent(&window);
    window.setGeometry(100, 100, 440, 200);
    window.show();
    details.setError(QStringLiteral("The movie's index could not be rebuilt"));
    EXPECT_EQ(details.view()->height(), ResumeErrorDetailController::headingHeight());
    EXPECT_EQ(details.checkbox()->text(), QStringLiteral("Keep damaged movie file"));
    EXPECT_FALSE(details.keepMovieWhenDeleting());
    EXPECT_EQ(details.heading(), QStringLiteral("Show error detail"));

    const QRect before = window.geometry();
    details.disclosure()->click();
    EXPECT_EQ(details.heading(), QStringLiteral("Hide error detail"));
    // Opening adds the view's full height less 34: a full height of 134 would take the window from
    // 200 to 300. The top stays where it was, so the window grows downwards.
    EXPECT_EQ(window.geometry().height(), before.height() + details.originalRect().height() - 34);
    EXPECT_EQ(window.geometry().top(), before.top());
    details.disclosure()->click();
    EXPECT_EQ(window.geometry(), before);
    details.setSizeFromDisclosure(true); // already the closed size: the window stays
    EXPECT_EQ(window.geometry(), before);

    // 45000 units at 600 a second are 75 s, shown as 00:01:15. A length that can be recovered also
    // turns keeping the movie on.
    details.setupCheckboxWithLength(600 * 75, 600);
    EXPECT_EQ(details.checkbox()->text(), QStringLiteral("When deleting, keep the partial recording, 00:01:15"));
    EXPECT_TRUE(details.keepMovieWhenDeleting());
    // Takes back both effects of the length: the text is the one for a damaged file again, and the
    // movie is no longer kept.
    details.movieIsNotRecoverable();
    EXPECT_FALSE(details.keepMovieWhenDeleting());
    EXPECT_EQ(details.checkbox()->text(), QStringLiteral("Keep damaged movie file"));
}
