// Gradient views and layers: where the edge lines and the gradient go, the presets, the icon
// and text layer's geometry, and redraw requests.

#include "GradientLayer.h"
#include "GradientView.h"
#include "GradientWithImage.h"
#include "IconAndText.h"
#include "LCDPanel.h"
#include "TextLayer.h"
#include "test_controls_support.h"

#include "CALayer+Additions.h"

#include <QFontMetricsF>

#include <gtest/gtest.h>

using namespace controlstest;

namespace {

// A gradient of two clearly different colours, red at the top and blue at the bottom.
Gradient redToBlue() { return Gradient(QColor(255, 0, 0), QColor(0, 0, 255)); }

// One row of the edge test: which edge flags are on, and the rectangle the gradient is expected to
// fill in y-up coordinates, so a bottom edge raises y while a top edge only shortens the height.
struct EdgeCase {
    const char* name;
    bool top, bottom, sides;
    QRectF expected;
};

TEST(GradientView, EdgeFlagsTakeOnePointOffEachEdgeAndTheGradientFillsTheRest)
{
    // On 100 x 20, "bottom only" starts the gradient at y 1 with height 19, while "top only" keeps
    // y 0 with the same height 19. Telling these two apart is what catches a flipped y axis.
    const EdgeCase cases[] = {
        {"none", false, false, false, QRectF(0, 0, 100, 20)},
        {"all three", true, true, true, QRectF(1, 1, 98, 18)},
        {"bottom only", false, true, false, QRectF(0, 1, 100, 19)},
        {"top only", true, false, false, QRectF(0, 0, 100, 19)},
        {"sides only", false, false, true, QRectF(1, 0, 98, 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GradientView view;
        view.resize(100, 20);
        // Both stops have the same colour, so the gradient is flat and each pixel can be compared
        // exactly instead of within a tolerance.
        view.setGradient(Gradient(QColor(200, 10, 10), QColor(200, 10, 10)));
        view.setEdgeColor(QColor(0, 255, 0));
        view.setDrawTopEdge(c.top);
        view.setDrawBottomEdge(c.bottom);
        view.setSideEdges(c.sides);
        QRectF filled;
        const QImage img = drawYUp(QSize(100, 20), [&](QPainter& p) { filled = view.drawUsingRect(p, QRectF(0, 0, 100, 20)); });
        EXPECT_EQ(filled, c.expected);
        // Every pixel inside the answer is gradient, every pixel outside it edge colour.
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 100; ++x) {
                // The pixel's centre is tested, so no sample lies on the border of the rectangle,
                // where QRectF::contains() would still answer true. With x from 1 to 99, pixel 0
                // (centre 0.5) is outside, pixel 98 (98.5) inside and pixel 99 (99.5) outside.
                const bool inside = c.expected.contains(QPointF(x + 0.5, y + 0.5));
                // The fatal form ends the test at the first wrong pixel; otherwise one misplaced
                // edge could report up to a hundred failures.
                ASSERT_EQ(at(img, x, y), inside ? QColor(200, 10, 10) : QColor(0, 255, 0)) << x << "," << y;
            }
    }
}

TEST(GradientView, GradientRunsFromTheFirstStopAtTheTopAndRoundsCorners)
{
    GradientView view;
    view.resize(60, 40);
    view.setGradient(redToBlue());
    QImage img = render(view);
    // Row 1 has its centre at 1.5 of 40, so a linear run from red still holds about 245 of 255
    // there. The bottom check mirrors this at 38.5 of 40.
    EXPECT_GT(img.pixelColor(30, 1).red(), 240);  // top row (widget y-down)
    EXPECT_GT(img.pixelColor(30, 38).blue(), 240); // bottom row
    EXPECT_GT(img.pixelColor(0, 0).red(), 240); // square corner filled

    view.setCornerRadius(8);
    img = render(view, Qt::white);
    // The pixel's centre is 7.5 left of and 7.5 above the arc's centre at (8, 8), about 10.6 away
    // and so beyond the radius of 8. The white background must show through.
    EXPECT_EQ(img.pixelColor(0, 0), QColor(Qt::white)); // outside the rounded corner
    // At 8.5 of 40 the red has already fallen to about 201, so this limit leaves little room if
    // the pixel or the height is changed.
    EXPECT_GT(img.pixelColor(8, 8).red(), 200);
}

TEST(GradientView, PresetsSetEdgesAndRedrawOnlyWhenSomethingChanged)
{
    GradientView view;
    view.coloriseAsToolbar();
    EXPECT_FALSE(view.drawTopEdge());
    EXPECT_TRUE(view.drawBottomEdge());
    EXPECT_FALSE(view.drawSideEdges());
    EXPECT_EQ(view.edgeColor(), QColor::fromRgbF(0.25f, 0.25f, 0.25f));
    view.coloriseForTableView();
    EXPECT_TRUE(view.drawTopEdge());
    EXPECT_TRUE(view.drawBottomEdge());
    view.coloriseAsBlackButtonBar();
    // QColor keeps its components as integers, so the value read back is a rounded 15/255 and
    // needs a tolerance.
    EXPECT_NEAR(view.edgeColor().redF(), 15.0 / 255, 1e-3);
    EXPECT_TRUE(view.drawTopEdge());
    EXPECT_FALSE(view.drawBottomEdge());

    view.setGradient(redToBlue());
    // The presets and the first setGradient() may already have asked for redraws, so the checks
    // below count from here and not from zero.
    const int before = view.displayRequests();
    // This is a second, separately built Gradient with equal stops. The request is saved only if
    // the view compares gradients by value.
    view.setGradient(redToBlue());
    EXPECT_EQ(view.displayRequests(), before);
    view.setDrawSideEdges(true); // only stores
    view.setCornerRadius(3);
    EXPECT_EQ(view.displayRequests(), before);
    // The top edge is already on from coloriseAsBlackButtonBar(), so the one request counted here
    // comes from calling the setter, not from a new value.
    view.setDrawTopEdge(true);
    EXPECT_EQ(view.displayRequests(), before + 1);
}

TEST(GradientWithImage, UnknownPictureLeavesOnlyTheGradientAndAPictureIsCentredFromTheOrigin)
{
    GradientWithImage view;
    view.resize(40, 40);
    view.setGradient(Gradient(Qt::white, Qt::white));
    // A name that finds no picture must leave a null image, and drawing must still work: the white
    // gradient alone covers the black background.
    view.setPdfImageName(QStringLiteral("no such picture"));
    EXPECT_TRUE(view.image().isNull());
    EXPECT_EQ(render(view, Qt::black).pixelColor(20, 20), QColor(Qt::white));

    QImage red(10, 10, QImage::Format_ARGB32);
    red.fill(Qt::red);
    view.setImage(red);
    const QImage img = render(view, Qt::black);
    EXPECT_EQ(img.pixelColor(20, 20), QColor(Qt::red));
    // Pixel 14 is the last one left of the picture, so it would turn red if the picture were
    // scaled up or placed one pixel too far left.
    EXPECT_EQ(img.pixelColor(14, 20), QColor(Qt::white)); // picture spans 15..24
}

TEST(GradientLayer, WithoutBezelOnlyTheInnerGradientInsetByOneIsDrawn)
{
    GradientLayer layer;
    layer.setBounds(QRectF(0, 0, 60, 40));
    layer.setCornerRadius(0);
    // A default-constructed QColor is invalid, which here stands for "no bezel"; the outer ring of
    // one pixel must then stay transparent rather than be filled by the inner gradient.
    layer.setBezelColor(QColor());
    layer.setGradientStart(Qt::red);
    layer.setGradientEnd(Qt::red);
    const QImage img = drawYUp(QSize(60, 40), [&](QPainter& p) { layer.drawInContext(p); });
    EXPECT_TRUE(isClear(at(img, 0, 20)));
    // Row 39 is the top row in y-up coordinates, and row 38 below it is the first that the inset
    // gradient reaches.
    EXPECT_TRUE(isClear(at(img, 30, 39)));
    EXPECT_EQ(at(img, 1, 20), QColor(Qt::red));
    EXPECT_EQ(at(img, 30, 38), QColor(Qt::red));

    layer.setBezelColor(Qt::green);
    layer.setBezelEndColor(Qt::green);
    const QImage withBezel = drawYUp(QSize(60, 40), [&](QPainter& p) { layer.drawInContext(p); });
    EXPECT_EQ(at(withBezel, 0, 20), QColor(Qt::green));
}

TEST(IconAndText, IconSquareAndTextColumnFollowTheHeight)
{
    IconAndText layer;
    layer.setFrame(QRectF(0, 0, 200, 20));
    layer.setTextValue(QStringLiteral("Low disk space"));
    // Laid out by hand, because the sublayers' frames are read directly afterwards without any
    // drawing in between.
    layer.layoutSublayers();
    const auto border = CALayerAdditions::sublayerWithName(layer, QStringLiteral("iconWithBorder"));
    ASSERT_TRUE(border);
    // A height of 20 less 2 on both sides gives the square of 16. The text column starts at x 20,
    // equal to the height, and takes the remaining 200 - 20 = 180.
    EXPECT_EQ(border->frame(), QRectF(2, 2, 16, 16));
    const auto icon = CALayerAdditions::sublayerWithName(*border, QStringLiteral("icon"));
    ASSERT_TRUE(icon);
    // This frame is relative to the bordered square, so in the whole layer the icon covers 5 to 15
    // in both directions.
    EXPECT_EQ(icon->frame(), QRectF(3, 3, 10, 10));
    const auto text = std::dynamic_pointer_cast<TextLayer>(CALayerAdditions::sublayerWithName(layer, QStringLiteral("text")));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->frame().x(), 20);
    EXPECT_EQ(text->frame().width(), 180);
    EXPECT_EQ(text->string(), QStringLiteral("Low disk space"));
    EXPECT_GT(text->fontSize(), 4);

    // The icon draws its image fitted into its own bounds.
    QImage green(8, 8, QImage::Format_ARGB32);
    green.fill(Qt::green);
    layer.setImage(green);
    const QImage img = drawYUp(QSize(200, 20), [&](QPainter& p) { layer.render(p); });
    EXPECT_EQ(at(img, 10, 10), QColor(Qt::green));
    // The point (3, 3) lies within the bordered square but outside the icon, so it shows that the
    // image is not stretched over the square.
    EXPECT_TRUE(isClear(at(img, 3, 3)));
}

TEST(LCDPanel, CachedDrawingIsRebuiltOncePerSizeOrFace)
{
    LCDPanel panel;
    panel.resize(80, 30);
    render(panel);
    render(panel);
    // The first render builds the cached drawing and the second must reuse it, hence one build for
    // two renders.
    EXPECT_EQ(panel.cacheBuilds(), 1);
    panel.resize(90, 30);
    render(panel);
    render(panel);
    EXPECT_EQ(panel.cacheBuilds(), 2);
    const QImage plain = render(panel);
    panel.setGlass(true);
    const QImage glass = render(panel);
    // The extra plain render above added nothing, as size and face were unchanged; only the switch
    // to glass brings the count from 2 to 3.
    EXPECT_EQ(panel.cacheBuilds(), 3);
    // The plain face is lighter at the top than the glass face.
    EXPECT_GT(plain.pixelColor(45, 4).red(), glass.pixelColor(45, 4).red() - 1);
    EXPECT_EQ(glass.pixelColor(45, 8), QColor(210, 215, 185)); // glass face above its band
}

} // namespace

// A text layer sized to its text as measured (a caption, a tile's name: fractional widths) shows
// the whole text, not an ellipsis in its place.
TEST(TextLayer, ALayerAsWideAsItsMeasuredTextShowsItWhole)
{
    // Texts of different lengths give different measured widths, so the check does not depend on
    // one width that happens to round well.
    for (const char* text : {"1 link copied to clipboard", "3 links copied to clipboard", "Thumbnailing..."}) {
        SCOPED_TRACE(text);
        TextLayer layer;
        layer.setFontSize(18);
        layer.setForegroundColor(Qt::white);
        layer.setString(QString::fromLatin1(text));
        const double width = QFontMetricsF(layer.effectiveFont()).horizontalAdvance(layer.string());
        // Only the layer's width varies; the image keeps one size, with 60 spare pixels that hold
        // the frame made 40 wider. The two images can therefore be compared whole, as long as the
        // text starts at the same x for both widths.
        auto drawn = [&](double w) {
            layer.setFrame(QRectF(0, 0, w, 24));
            return drawYUp(QSize(int(width) + 60, 24), [&](QPainter& p) { layer.render(p); }, Qt::black);
        };
        EXPECT_TRUE(drawn(width) == drawn(width + 40)) << "the text is cut at its measured width " << width;
    }
}
