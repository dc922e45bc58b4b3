// The selection rectangle with its eight handles: new areas, handle drags, moves under a
// clamping owner, the aspect lock and the outline that is stroked.
#include "SelectionLayer.h"

#include <gtest/gtest.h>

namespace {

struct SelectionFixture : ::testing::Test {
    std::shared_ptr<Layer> root = Layer::layer();
    std::shared_ptr<Layer> area = Layer::layer();
    std::shared_ptr<SelectionLayer> box = SelectionLayer::layer();
    void SetUp() override
    {
        root->setFrame(QRectF(0, 0, 1000, 800));
        root->addSublayer(area);
        root->addSublayer(box);
        box->setFrame(QRectF(0, 0, 1000, 800));
        area->setFrame(QRectF(100, 100, 400, 200));
        box->setSelectedLayer(area);
        box->setCanDrawSelectionArea(true);
    }
    QPointF handlePoint(int i) const { return box->currentSelectedCorners().at(i); }
    void drag(const QPointF& from, const QPointF& to)
    {
        box->mouseDown(from);
        box->trackMouseMovement((from + to) / 2);
        box->trackMouseMovement(to);
        EXPECT_TRUE(box->mouseUp(to));
    }
};

} // namespace

TEST(SelectionLayerTable, OppositeHandlesAnchorsAndCursors)
{
    for (int i = 0; i < SelectionLayer::kHandleCount; ++i) {
        const int o = SelectionLayer::oppositeHandle(i);
        EXPECT_EQ(o, (i + 4) % 8);
        // Opposite handles sit mirrored through the area's centre.
        EXPECT_EQ(SelectionLayer::handleAnchor(i) + SelectionLayer::handleAnchor(o), QPointF(1, 1)) << i;
        EXPECT_EQ(SelectionLayer::cursorForHandle(i), SelectionLayer::cursorForHandle(o)) << i;
    }
    EXPECT_EQ(SelectionLayer::cursorForHandle(0), Qt::SizeBDiagCursor);
    EXPECT_EQ(SelectionLayer::cursorForHandle(2), Qt::SizeFDiagCursor);
    EXPECT_EQ(SelectionLayer::cursorForHandle(1), Qt::SizeVerCursor);
    EXPECT_EQ(SelectionLayer::cursorForHandle(7), Qt::SizeHorCursor);
}

TEST_F(SelectionFixture, NewAreaDrawnUpAndLeftKeepsItsTopLeftAndTheMinimumSize)
{
    // y grows upwards: up and to the left of the press is a smaller x and a larger y.
    drag(QPointF(700, 500), QPointF(650, 560));
    EXPECT_EQ(area->frame(), QRectF(700, 500 - 32, 32, 32));
    EXPECT_FALSE(box->isDrawingSelection());
    EXPECT_FALSE(box->isDraggingHandle());

    drag(QPointF(700, 700), QPointF(900, 550)); // down and right: the top-left stays at the press
    EXPECT_EQ(area->frame(), QRectF(700, 550, 200, 150));
}

TEST_F(SelectionFixture, HandleDragsKeepTheOppositeHandleAndMiddleHandlesOneSide)
{
    struct Case { int handle; QPointF by; QRectF expected; };
    const Case cases[] = {
        {2, {50, -30}, QRectF(100, 70, 450, 230)},  // bottom-right: top-left stays
        {6, {-20, 40}, QRectF(80, 100, 420, 240)},  // top-left: bottom-right stays
        {3, {60, 90}, QRectF(100, 100, 460, 200)},  // right-middle: the width only
        {5, {70, 25}, QRectF(100, 100, 400, 225)},  // top-middle: the height only
        {7, {-30, -80}, QRectF(70, 100, 430, 200)}, // left-middle: the right edge stays
        {0, {500, 500}, QRectF(468, 268, 32, 32)},  // crossing over stops at the minimum size
    };
    for (const Case& c : cases) {
        area->setFrame(QRectF(100, 100, 400, 200));
        box->trackSelectedLayer();
        const QPointF at = handlePoint(c.handle);
        ASSERT_EQ(box->findCornerLayerUnderPoint(at), c.handle);
        drag(at, at + c.by);
        EXPECT_EQ(area->frame(), c.expected) << "handle " << c.handle;
    }
}

TEST_F(SelectionFixture, MoveTakesTheClampedOriginAndKeepsTheSize)
{
    box->setConstrainFrame([](const QRectF& r) { return QRectF(std::min(r.x(), 550.0), r.y(), 1, 1); });
    box->mouseDown(QPointF(300, 200));
    EXPECT_EQ(box->cursor(), Qt::ClosedHandCursor);
    box->trackMouseMovement(QPointF(600, 250));
    box->mouseUp(QPointF(600, 250));
    EXPECT_EQ(area->frame(), QRectF(400, 150, 400, 200)); // x 400 is under the clamp
    drag(QPointF(500, 200), QPointF(900, 200));
    EXPECT_EQ(area->frame(), QRectF(550, 150, 400, 200));
    EXPECT_EQ(box->cursor(), Qt::OpenHandCursor);
    EXPECT_FALSE(box->mouseUp(QPointF(0, 0))); // no drag in progress
}

TEST_F(SelectionFixture, AspectLockHidesMiddleHandlesAndClosesTheOutline)
{
    const QList<QLineF> gapped = box->outlineSegments();
    ASSERT_EQ(gapped.size(), 8);
    EXPECT_NEAR(gapped[0].p1().x() - handlePoint(0).x(), box->spacing(), 1.0); // stops short of the handle

    box->setKeepAspectRatio(true);
    EXPECT_DOUBLE_EQ(box->aspectRatio(), 2.0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(box->handle(i)->opacity(), i % 2 ? 0.0f : 1.0f) << i;
    const QList<QLineF> closed = box->outlineSegments();
    ASSERT_EQ(closed.size(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(closed[i].p2(), closed[(i + 1) % 4].p1()) << "gap after segment " << i;
    EXPECT_EQ(box->findCornerLayerUnderPoint(handlePoint(3)), -1); // a hidden handle is not grabbed

    // A corner drag keeps the ratio: the top-right handle 100 to the right grows the height by 50.
    drag(handlePoint(4), handlePoint(4) + QPointF(100, 0));
    EXPECT_EQ(area->frame(), QRectF(100, 100, 500, 250));
    drag(handlePoint(2), handlePoint(2) + QPointF(-100, 0)); // bottom-right in: the top stays
    EXPECT_EQ(area->frame(), QRectF(100, 150, 400, 200));
}

TEST_F(SelectionFixture, LockWhileDrawingANewAreaHasNoRatioToKeep)
{
    box->setKeepAspectRatio(true);
    drag(QPointF(700, 500), QPointF(800, 300)); // the new area has no height to take a ratio from
    EXPECT_EQ(area->frame(), QRectF(700, 300, 100, 200));
}

TEST_F(SelectionFixture, LockTakenDuringADragStartsFromTheCurrentFrame)
{
    const QPointF at = handlePoint(4);
    box->mouseDown(at);
    box->trackMouseMovement(at + QPointF(100, 100)); // 500 x 300, ratio 5:3
    box->setKeepAspectRatio(true);
    EXPECT_DOUBLE_EQ(box->aspectRatio(), 500.0 / 300.0);
    box->trackMouseMovement(at + QPointF(150, 100));
    box->mouseUp(at + QPointF(150, 100));
    EXPECT_EQ(area->frame(), QRectF(100, 100, 550, 330));
}

TEST_F(SelectionFixture, WithoutHandlesTheOutlineHasNoGapsAndNothingShows)
{
    box->setShowSelectionHandles(false);
    const QList<QLineF> lines = box->outlineSegments();
    ASSERT_EQ(lines.size(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(lines[i].p2(), lines[(i + 1) % 8].p1()) << i;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(box->handle(i)->opacity(), 0.0f);
    // The darkened parts cover everything but the area.
    double dark = 0;
    for (const QRectF& r : box->darkenedRects())
        dark += r.width() * r.height();
    EXPECT_NEAR(dark, 1000.0 * 800 - 400.0 * 200, 1000.0 + 800); // within the half-pixel outline
}

TEST_F(SelectionFixture, HoverLightsTheHandleAndSetsItsCursor)
{
    box->trackMouseMovement(handlePoint(6));
    EXPECT_EQ(box->cursor(), Qt::SizeFDiagCursor);
    EXPECT_EQ(box->handle(6)->backgroundColor(), QColor(Qt::white));
    box->trackMouseMovement(QPointF(900, 700));
    EXPECT_FALSE(box->handle(6)->backgroundColor().isValid());
}
