// The layer kit: geometry helpers, transforms, shadows in polar form, constraints, event routing
// and tool-tips, and what a hosted tree draws.

#include "CALayer+Additions.h"
#include "CALayer+CALayer_3DTransformAdditions.h"
#include "CALayer+CALayer_ConstraintsHelper.h"
#include "CALayer+CALayer_NoAnimation.h"
#include "CALayerWithEvents.h"
#include "CGCorners.h"
#include "LayerGeometry.h"
#include "LayerHostView.h"
#include "TestSupport.h"
#include "VMRException.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace {

using namespace CALayerAdditions;
using namespace CALayerCALayer_3DTransformAdditions;
using namespace CALayerCALayer_ConstraintsHelper;

// Draws the widget without showing it. DrawChildren alone leaves out the widget's own window
// background, so pixels that no layer paints keep the given colour and can be tested for.
QImage render(QWidget& w, QColor background = Qt::white)
{
    QImage img(w.size(), QImage::Format_ARGB32);
    img.fill(background);
    w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

// Pixel at a y-up point of a widget-sized image.
QColor upPixel(const QImage& img, int x, int y) { return img.pixelColor(x, img.height() - 1 - y); }

TEST(LayerGeometry, CornersOfARectangleAndTheirDescription)
{
    CGCorners c(QRectF(10, 20, 100, 50));
    // The order is fixed: the four corners from bottom left counter-clockwise, then the middles of
    // the bottom, right, top and left edges. Code that indexes allCorners() depends on it.
    const QPointF expected[8] = {{10, 20}, {110, 20}, {110, 70}, {10, 70}, {60, 20}, {110, 45}, {60, 70}, {10, 45}};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(c.allCorners()[i], expected[i]) << i;
    EXPECT_EQ(c.description(), QStringLiteral("bl:10x20, br: 110x20, tr: 110x70, tl: 10x70"));
}

TEST(LayerGeometry, HalfPixelRuleAndTruncation)
{
    // A fraction above a half goes to the next whole number, so 3.7 gives 4.0, while 3.2 gives
    // 3.5. The negative inputs from -2.0 to -2.7 all give -1.5, as if cut towards zero to -2
    // before the half is added.
    const std::pair<float, float> cases[] = {{3.0f, 3.5f}, {3.2f, 3.5f},   {3.5f, 3.5f},  {3.7f, 4.0f},
                                             {-2.3f, -1.5f}, {-2.0f, -1.5f}, {-2.7f, -1.5f}, {0.0f, 0.5f}};
    for (auto [in, out] : cases)
        EXPECT_FLOAT_EQ(RoundingOf(in), out) << in;

    CGCorners snapped(QRectF(3.0, 3.7, 0, 0));
    snapped.sitOnHalfPixelBoundary();
    // Each coordinate is snapped by itself, so one corner can end on a half in x and on a whole
    // number in y.
    EXPECT_EQ(snapped.bottomLeft(), QPointF(3.5, 4.0));

    CGCorners truncated(QRectF(-2.7, 2.7, 0, 0));
    truncated.integralizeCorners();
    // Truncation goes towards zero: -2.7 becomes -2, where rounding down would give -3.
    EXPECT_EQ(truncated.bottomLeft(), QPointF(-2, 2));
    CGIntegralPoint(nullptr); // harmless
}

TEST(LayerGeometry, CornersConvertIntoTheRootLayer)
{
    auto root = Layer::layer();
    root->setFrame(QRectF(0, 0, 400, 300));
    auto child = Layer::layer();
    child->setFrame(QRectF(100, 50, 200, 100));
    auto grandChild = Layer::layer();
    grandChild->setFrame(QRectF(10, 20, 30, 40));
    root->addSublayer(child);
    child->addSublayer(grandChild);
    const CGCorners c = visibleCorners(*grandChild);
    // The frame origins add up on the way to the root: 100 + 10 and 50 + 20. The second form stops
    // at the layer it is given, so the child's own origin is not added there.
    EXPECT_EQ(c.bottomLeft(), QPointF(110, 70));
    EXPECT_EQ(c.topRight(), QPointF(140, 110));
    EXPECT_EQ(visibleCornersInCoordSystemOfLayer(*grandChild, *child).bottomLeft(), QPointF(10, 20));
}

TEST(LayerTransforms, NewPropsAreAScaleJustAboveOne)
{
    auto layer = Layer::layer();
    // This is the bit pattern of the next float after 1.0. An ordinary float comparison with a
    // tolerance could not tell it from 1, hence the comparison of bits.
    EXPECT_EQ(std::bit_cast<uint32_t>(transformScaleX(*layer)), 0x3F800001u);
    EXPECT_EQ(transformScaleY(*layer), 1.0f);
    resetTransform(*layer);
    QMatrix4x4 pureScale;
    pureScale.scale(std::nextafter(1.0f, 2.0f), 1.0f, 1.0f);
    EXPECT_TRUE(qFuzzyCompare(layer->transform(), pureScale));

    setTransformDepth(*layer, 0);
    // The props hold -0.005 for a requested depth of 0, yet the getter reports 0 again; callers
    // must not read the raw depth as the one that was set.
    EXPECT_FLOAT_EQ(transformProps(*layer).depth(), -0.005f);
    EXPECT_NEAR(transformDepth(*layer), 0.0f, 1e-6);
}

TEST(LayerTransforms, RotationsAndScalesComposeIntoTheTransform)
{
    auto layer = Layer::layer();
    setTransformScale(*layer, 2, 3, 1);
    setTransformDegZRotation(*layer, 90);
    // Rotated first, then scaled: +x turns to +y and is then stretched by sy.
    const QPointF p = layer->transform().toTransform(0).map(QPointF(1, 0));
    // The unequal scales reveal the order: (1, 0) turns to (0, 1) and is stretched to (0, 3).
    // Scaling first would give (2, 0) and then (0, 2).
    EXPECT_NEAR(p.x(), 0, 1e-5);
    EXPECT_NEAR(p.y(), 3, 1e-5);
    setScale(*layer, 5);
    EXPECT_EQ(transformScaleX(*layer), 5.0f);
    EXPECT_EQ(transformScaleY(*layer), 5.0f);
    // The uniform setter changes x and y and leaves z as it was.
    EXPECT_EQ(transformScaleZ(*layer), 1.0f);
    EXPECT_EQ(LayerTransaction::depth(), 0); // every no-animation setter closed its transaction
}

TEST(LayerShadow, PolarFormKeepsAngleOrLength)
{
    auto layer = Layer::layer();
    // A zero offset has neither a length nor a direction, so this is the case where the polar form
    // has nothing to start from.
    layer->setShadowOffset(QSizeF(0, 0));
    setVmrShadowAbsolute(*layer, 0);
    EXPECT_NEAR(layer->shadowOffset().width(), 0.05, 1e-6); // raised to 0.05, along +x
    EXPECT_NEAR(layer->shadowOffset().height(), 0.0, 1e-9);

    layer->setShadowOffset(QSizeF(3, 0));
    // Setting the angle keeps the length: (3, 0) turned by 90 degrees becomes (0, 3).
    setVmrShadowAngle(*layer, 90);
    EXPECT_NEAR(layer->shadowOffset().width(), 0.0, 1e-6);
    EXPECT_NEAR(layer->shadowOffset().height(), 3.0, 1e-6);
    EXPECT_NEAR(vmrShadowAngle(*layer), 90.0f, 1e-4);

    // Setting the length keeps the angle, so at 90 degrees the growth from 3 to 10 shows in the
    // height alone.
    setVmrShadowAbsolute(*layer, 10);
    EXPECT_NEAR(layer->shadowOffset().height(), 10.0, 1e-5);
    EXPECT_NEAR(vmrShadowAbsolute(*layer), 10.0f, 1e-5);
}

// The caption size is the first point size, one at a time, whose text reaches 80 % of the box in
// height or width: one point less stays below both.
TEST(LayerAdditions, TextIsSizedToTheFirstPointSizeReachingEightyPercent)
{
    struct Case {
        QRectF bounds;
        QString text;
    };
    // The limits are 32 high or 320 wide for the first box, and 240 high or 96 wide for the
    // second. Each text is shaped so that a different limit is reached first.
    const Case cases[] = {
        {QRectF(0, 0, 400, 40), QStringLiteral("Hi")},            // height decides
        {QRectF(0, 0, 120, 300), QStringLiteral("A long caption")}, // width decides
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        auto layer = Layer::layer();
        layer->setBounds(c.bounds);
        const FontSizing sizing = fontSizingInfoFor(*layer, c.text);
        QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        // Measures with the general system font, the same face the sizing has to use for the exact
        // comparison of sizes below to hold.
        auto measure = [&](int points) {
            font.setPointSizeF(points);
            const QFontMetricsF m(font);
            return QSizeF(m.horizontalAdvance(c.text), m.height());
        };
        const QSizeF at = measure(sizing.fontHeight);
        EXPECT_EQ(sizing.textSize, at);
        EXPECT_TRUE(at.height() >= 0.8 * c.bounds.height() || at.width() >= 0.8 * c.bounds.width());
        // One point less is only a meaningful check when the search went past 6 points.
        ASSERT_GT(sizing.fontHeight, 6);
        const QSizeF below = measure(sizing.fontHeight - 1);
        EXPECT_TRUE(below.height() < 0.8 * c.bounds.height() && below.width() < 0.8 * c.bounds.width());
        EXPECT_EQ(fontAttributesToFit(*layer, c.text, false).font.pointSize(), sizing.fontHeight);
    }
}

TEST(LayerAdditions, AnchorAndNamesAndNoAnimationPairs)
{
    auto layer = Layer::layer();
    setAnchorPointy(*layer, 0.25f);
    EXPECT_EQ(anchorPointy(*layer), 0.25f);
    EXPECT_EQ(anchorPointx(*layer), 0.5f);
    layer->setBounds(QRectF(10, 20, 100, 40));
    // The expected point is 0.5 × (10 + 100) and 0.25 × (20 + 40): the bounds origin is scaled by
    // the anchor together with the size.
    EXPECT_EQ(anchorPosition(*layer), QPointF(55, 15));

    auto a = Layer::layer();
    a->setName(QStringLiteral("a"));
    auto b = Layer::layer();
    b->setName(QStringLiteral("b"));
    // Put first so that the search by name has to step over a layer without one.
    layer->addSublayer(Layer::layer()); // unnamed
    layer->addSublayer(a);
    layer->addSublayer(b);
    EXPECT_EQ(sublayerWithName(*layer, QStringLiteral("b")), b);
    EXPECT_EQ(sublayerWithName(*layer, QStringLiteral("c")), nullptr);

    // This call opens a transaction with zero duration that stays open until endNoAnimation. The
    // two must be paired, or the depth would not return to 0 and later changes would still run
    // inside it.
    CALayerCALayer_NoAnimation::noAnimationPlease(*layer);
    EXPECT_EQ(LayerTransaction::animationDuration(), 0.0);
    CALayerCALayer_NoAnimation::endNoAnimation(*layer);
    EXPECT_EQ(LayerTransaction::depth(), 0);
}

TEST(LayerConstraints, InsetReplacesAndCentringAdds)
{
    auto super = Layer::layer();
    super->setFrame(QRectF(0, 0, 200, 100));
    auto layer = Layer::layer();
    layer->setFrame(QRectF(0, 0, 20, 10));
    super->addSublayer(layer);

    constrainToCenter(*layer);
    // Called after the centring on purpose: if the old constraints survived, there would be more
    // than four and they would compete with the inset.
    constrainToSuperlayerWithInset(*layer, 5);
    EXPECT_EQ(layer->constraints().size(), 4); // the centring constraints are gone
    super->layoutSublayers();
    // An inset of 5 on each side leaves 200 - 10 by 100 - 10.
    EXPECT_EQ(layer->frame(), QRectF(5, 5, 190, 90));

    layer->setConstraints({});
    layer->setFrame(QRectF(0, 0, 20, 10));
    // The vertical offset comes before the horizontal one. The centred origin is (90, 45), so 7
    // and -3 give y = 52 and x = 87.
    constrainToCenterWithVerticalOffset(*layer, 7, -3);
    super->layoutSublayers();
    EXPECT_EQ(layer->frame(), QRectF(87, 52, 20, 10));

    layer->setConstraints({});
    // The first factor places the edge and the second, when given, sets the size, both as parts of
    // the superlayer: y = 25 and height 50. For x the right edge goes to 150 and the width stays
    // 20, so the origin is 130.
    setYPosition(*layer, LayerConstraint::MinY, 0.25f, 0.5f);
    setXPosition(*layer, LayerConstraint::MaxX, 0.75f);
    super->layoutSublayers();
    EXPECT_EQ(layer->frame(), QRectF(130, 25, 20, 50));
}

// A layer that counts what it is sent and answers as told.
class Recorder : public CALayerWithEvents {
public:
    // Returned from mouseDown: true takes the event and ends the walk, false lets it go on to the
    // next sublayer.
    bool answer = false;
    bool measure = true; // asks where the event fell (needs a hosting view)
    int downs = 0;
    QPointF lastLocation;
    bool lastWithin = false;
    // Runs after the location has been measured and before the answer is given, so a test can
    // change the tree in the middle of a walk.
    std::function<void()> onDown;
    bool mouseDown(const QMouseEvent& e) override
    {
        ++downs;
        if (measure) {
            lastLocation = mouseLocationInLayerCoords(e);
            lastWithin = eventWithinLayerFrame(e);
        }
        if (onDown)
            onDown();
        return answer;
    }
};

TEST(LayerEvents, PropagationStopsAtTheFirstTaker)
{
    auto root = CALayerWithEvents::layer();
    QMouseEvent event(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::LeftButton, {});
    root->addSublayer(Layer::layer()); // not event-aware: skipped
    EXPECT_FALSE(root->mouseDown(event));

    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    // These layers are in no view, and asking for the mouse location there throws.
    first->measure = second->measure = false;
    first->answer = true;
    root->addSublayer(first);
    root->addSublayer(second);
    // Sublayers are asked in the order they were added, so the answer of the first keeps the
    // second from being called.
    EXPECT_TRUE(root->mouseDown(event));
    EXPECT_EQ(first->downs, 1);
    EXPECT_EQ(second->downs, 0);

    try {
        (void)first->mouseLocationInLayerCoords(event);
        // Reached only when the call above returned normally; without this line a missing
        // exception would pass unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("NoView"));
        EXPECT_EQ(e.reason(), QStringLiteral("Can't find the location of the mouse - the layer is not hosted in a view"));
    }
}

TEST(LayerEvents, HostedTreeRoutesClicksWithLocations)
{
    LayerHostView view;
    view.resize(200, 100);
    auto root = CALayerWithEvents::layer();
    view.setRootLayer(root);
    auto first = std::make_shared<Recorder>();
    first->setFrame(QRectF(50, 20, 40, 30));
    auto second = std::make_shared<Recorder>();
    second->setFrame(QRectF(0, 0, 200, 100));
    root->addSublayer(first);
    root->addSublayer(second);
    view.show();

    // A first taker ends the walk.
    first->answer = true;
    // Widget points count down from the top and layer points up from the bottom, so a height of 30
    // is written as 100 - 30. The point (60, 30) less the frame origin (50, 20) gives (10, 10).
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(60, 100 - 30));
    EXPECT_EQ(first->downs, 1);
    EXPECT_EQ(second->downs, 0);
    EXPECT_EQ(first->lastLocation, QPointF(10, 10));
    EXPECT_TRUE(first->lastWithin);

    // A walk runs over a snapshot: removing the next layer during it does not hide it.
    first->answer = false;
    // The second layer is detached while the walk is still at the first. It must get its event all
    // the same, which a walk over the live list would not deliver.
    first->onDown = [&] { second->removeFromSuperlayer(); };
    second->measure = false; // once removed it is no longer in a view
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(150, 50));
    EXPECT_EQ(second->downs, 1);
    EXPECT_FALSE(first->lastWithin); // (150, 50) lies outside the first layer
}

TEST(LayerEvents, PointsClippedAwayByTheSuperlayerAreOutside)
{
    LayerHostView view;
    view.resize(300, 100);
    auto root = CALayerWithEvents::layer();
    view.setRootLayer(root);
    auto parent = CALayerWithEvents::layer();
    parent->setFrame(QRectF(0, 0, 100, 50));
    auto inner = std::make_shared<Recorder>();
    inner->setFrame(QRectF(80, 10, 40, 20)); // sticks out of its superlayer on the right
    root->addSublayer(parent);
    parent->addSublayer(inner);
    view.show();
    // The inner layer spans x from 80 to 120 in root terms, but its superlayer ends at 100. So x =
    // 90 lies inside both, and x = 110 lies in the inner frame alone.
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(90, 100 - 20)); // inside both
    EXPECT_TRUE(inner->lastWithin);
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(110, 100 - 20)); // inside inner only
    // The click outside is still delivered: routing does not test the position, so a handler that
    // cares must ask eventWithinLayerFrame itself.
    EXPECT_EQ(inner->downs, 2);
    EXPECT_FALSE(inner->lastWithin);
}

TEST(LayerEvents, ToolTipsComeFromTheFirstSublayerUnderThePoint)
{
    // Its text serves as the fallback, which shows when the root answers for itself rather than
    // through a sublayer.
    class Computed : public CALayerWithEvents {
    public:
        QString tooltipString() const override { return QStringLiteral("computed"); }
    };
    auto root = std::make_shared<Computed>();
    auto a = CALayerWithEvents::layer();
    a->setFrame(QRectF(0, 0, 10, 10));
    a->setTooltip(QStringLiteral("a"));
    auto plain = Layer::layer(); // no tool-tips of its own: passed over
    plain->setFrame(QRectF(20, 0, 10, 10));
    // Shares its frame with the plain layer before it, so a lookup at that place proves that the
    // plain one was passed over.
    auto silent = CALayerWithEvents::layer();
    silent->setFrame(QRectF(20, 0, 10, 10));
    root->addSublayer(a);
    root->addSublayer(plain);
    root->addSublayer(silent);
    EXPECT_EQ(root->toolTipForPoint(QPointF(5, 5)), QStringLiteral("a"));
    // An event-aware sublayer under the point settles the question even with no text set; the
    // fallback is for points that no such sublayer covers.
    EXPECT_TRUE(root->toolTipForPoint(QPointF(25, 5)).isNull()); // its own empty tip, not the fallback
    EXPECT_EQ(root->toolTipForPoint(QPointF(50, 50)), QStringLiteral("computed"));
}

TEST(LayerDrawing, ShadowFallsAtItsOffsetAndCornersAreRound)
{
    LayerHostView view;
    view.resize(100, 100);
    auto root = Layer::layer();
    root->setBackgroundColor(Qt::white);
    view.setRootLayer(root);
    auto box = Layer::layer();
    box->setFrame(QRectF(20, 20, 40, 40));
    box->setBackgroundColor(Qt::red);
    box->setCornerRadius(10);
    box->setShadowOpacity(1);
    // Without blur the shadow has hard edges, so single pixels can be compared with exact colours.
    box->setShadowRadius(0);
    box->setShadowOffset(QSizeF(10, -10)); // right and down, in y-up terms
    root->addSublayer(box);

    const QImage img = render(view);
    EXPECT_EQ(upPixel(img, 40, 40), QColor(Qt::red));
    // The shadow has the box's rounded shape. This pixel is about 7 from the centre (60, 20) of
    // its corner arc, within the radius of 10.
    EXPECT_EQ(upPixel(img, 65, 15), QColor(Qt::black));   // shadow: x 30..70, y 10..50
    EXPECT_EQ(upPixel(img, 25, 12), QColor(Qt::white));   // left of the shadow
    EXPECT_EQ(upPixel(img, 65, 55), QColor(Qt::white));   // above the shadow
    // The arc's centre is (30, 50), and this pixel is about 12 away from it, beyond the radius.
    // The shadow starts at x = 30, so it does not darken the spot either.
    EXPECT_EQ(upPixel(img, 21, 58), QColor(Qt::white));   // the box's rounded top-left corner
}

// A hosting view that counts its paints.
class CountingHost : public LayerHostView {
public:
    int paints = 0;

protected:
    // Counts and then hands on to the base class, because the layout and drawing done there are
    // what may ask for another paint.
    void paintEvent(QPaintEvent* e) override
    {
        ++paints;
        LayerHostView::paintEvent(e);
    }
};

TEST(LayerDrawing, AHostedTreeIsPaintedAgainOnlyWhenALayerChanges)
{
    CountingHost view;
    view.resize(100, 60);
    auto root = Layer::layer();
    view.setRootLayer(root);
    auto box = Layer::layer();
    box->setBackgroundColor(Qt::red);
    root->addSublayer(box);
    constrainToSuperlayerWithInset(*box, 5); // placed by the layout that every paint runs
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Runs the paints asked for so far, and those that they ask for in turn.
    const auto paintWhatIsAsked = [] {
        // A single round is not enough, since the layout inside a paint can move a layer and post
        // a new request. Four rounds also put a bound on a tree that would keep asking. Other
        // kinds of posted events are left alone.
        for (int i = 0; i < 4; ++i)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    };
    view.repaint();
    paintWhatIsAsked();
    // Later checks compare with this count and not with a fixed number, because showing the window
    // can cause a varying number of paints.
    const int settled = view.paints;
    ASSERT_GE(settled, 1);
    EXPECT_EQ(box->frame(), QRectF(5, 5, 90, 50));
    paintWhatIsAsked(); // the layout of a paint found every frame in place: nothing more to paint
    EXPECT_EQ(view.paints, settled);

    // Setting what a layer already has is no change.
    box->setBackgroundColor(Qt::red);
    // Each setter is handed the value it already holds, so a setter that asks for a paint without
    // comparing first would raise the count.
    box->setFrame(box->frame());
    box->setOpacity(1);
    box->setHidden(false);
    box->setContents(box->contents());
    root->setBounds(root->bounds());
    paintWhatIsAsked();
    EXPECT_EQ(view.paints, settled);

    box->setBackgroundColor(Qt::blue);
    paintWhatIsAsked();
    // Exactly one paint for one change. The count is read before grab(), which draws the view once
    // more.
    EXPECT_EQ(view.paints, settled + 1);
    EXPECT_EQ(upPixel(view.grab().toImage(), 50, 30), QColor(Qt::blue));
}

TEST(LayerDrawing, ImageFromFile)
{
    // An empty path and a missing file both give a null image and not an exception, so callers
    // have to test for isNull().
    EXPECT_TRUE(CreateCGImageFromFile(QString()).isNull());
    EXPECT_TRUE(CreateCGImageFromFile(QStringLiteral("/nonexistent.png")).isNull());
    QTemporaryDir dir;
    QImage red(4, 3, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(dir.filePath("red.png")));
    // Width and height differ, so swapped dimensions would show.
    EXPECT_EQ(CreateCGImageFromFile(dir.filePath("red.png")).size(), QSize(4, 3));
}

} // namespace
