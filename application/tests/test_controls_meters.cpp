// Meters and progress painters: the level bar's fill, the level meter's lit columns and peak,
// the progress bar's height, the pie's done quarter and the spinner's frames.

#include "BundleResources.h"
#include "LevelMeter.h"
#include "Progress.h"
#include "Spinner.h"
#include "VMRException.h"
#include "VerticalProgress.h"
#include "test_controls_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace controlstest;

namespace {

TEST(VerticalProgress, FillGrowsFromTheBottomInsideTheOutline)
{
    VerticalProgress bar;
    bar.resize(20, 100);
    bar.setEdgeColor(Qt::black);
    bar.setPercentage(0);
    QImage img = render(bar);
    EXPECT_EQ(img.pixelColor(10, 50), QColor(Qt::white)); // only the outline
    EXPECT_LT(img.pixelColor(0, 50).red(), 200);

    bar.setPercentage(1.0f);
    img = render(bar);
    EXPECT_LT(img.pixelColor(10, 3).red(), 160);  // up to 2 points below the top
    EXPECT_LT(img.pixelColor(10, 96).red(), 160);

    bar.setPercentage(0.5f);
    img = render(bar);
    EXPECT_EQ(img.pixelColor(10, 30), QColor(Qt::white));
    EXPECT_LT(img.pixelColor(10, 70).red(), 160);
}

TEST(LevelMeter, LightsColumnsUpToTheValueAndMarksThePeak)
{
    const QRectF bounds(0, 0, 102, 12);
    auto draw = [&](LevelMeter& m) {
        return drawYUp(QSize(102, 12), [&](QPainter& p) { m.drawWithFrame(p, bounds, bounds); }, Qt::black);
    };
    LevelMeter meter;
    meter.setFloatValue(50);
    const QImage half = draw(meter);
    meter.setFloatValue(0);
    const QImage none = draw(meter);
    EXPECT_EQ(meter.cacheBuilds(), 1);

    // Column 11 (odd, lit green) of the 100-wide highlight area starting at x = 1.
    const QColor lit = at(half, 12, 6), unlit = at(none, 12, 6);
    EXPECT_GT(lit.green(), unlit.green() + 40);
    // Past the half, both show the unlit meter.
    EXPECT_EQ(at(half, 80, 6), at(none, 80, 6));

    meter.setCriticalValue(90);
    const QImage peak = draw(meter);
    EXPECT_NE(at(peak, 90, 6), at(none, 90, 6)); // the two-point marker at 90 % of the width
    EXPECT_EQ(at(peak, 70, 6), at(none, 70, 6));

    meter.setEnabled(false);
    meter.setFloatValue(50);
    const QImage disabled = draw(meter);
    meter.setCriticalValue(0);
    meter.setFloatValue(0);
    const QImage disabledEmpty = draw(meter);
    EXPECT_EQ(at(disabled, 90, 6), at(disabledEmpty, 90, 6)); // no peak marker
    EXPECT_EQ(at(disabled, 12, 6), at(disabledEmpty, 12, 6)); // no lit columns
    EXPECT_LT(at(disabled, 12, 6).green(), at(none, 12, 6).green()); // the unlit meter at half opacity

    // A new size rebuilds the cache once.
    const QRectF wider(0, 0, 150, 12);
    drawYUp(QSize(150, 12), [&](QPainter& p) { meter.drawWithFrame(p, wider, wider); });
    drawYUp(QSize(150, 12), [&](QPainter& p) { meter.drawWithFrame(p, wider, wider); });
    EXPECT_EQ(meter.cacheBuilds(), 2);
}

TEST(LevelMeter, ColumnColoursRunFromGreenThroughAmberToRed)
{
    EXPECT_EQ(LevelMeter::columnColor(1, 100, true).rgb(), QColor(56, 215, 73).rgb());
    EXPECT_EQ(LevelMeter::columnColor(85, 100, true).rgb(), QColor(232, 118, 25).rgb());
    EXPECT_EQ(LevelMeter::columnColor(95, 100, true).rgb(), QColor(210, 29, 3).rgb());
    EXPECT_EQ(LevelMeter::columnColor(10, 100, false).rgb(), QColor(33, 58, 36).rgb());
    EXPECT_NEAR(LevelMeter::columnColor(1, 100, true).alphaF(), 0.9, 0.01);
    EXPECT_NEAR(LevelMeter::columnColor(2, 100, true).alphaF(), 0.4, 0.01);
}

TEST(ProgressBarWithImage, BarIsAtLeastTwentyHighElseATenth)
{
    for (const auto& [height, bar] : {std::pair{100, 20}, std::pair{300, 30}}) {
        SCOPED_TRACE(height);
        auto layer = Layer::layer();
        layer->setBounds(QRectF(0, 0, 100, height));
        ProgressBarWithImage painter;
        painter.setProgress(0.5f);
        const QImage img = drawYUp(QSize(100, height), [&](QPainter& p) { painter.drawLayer(p, *layer); });
        // The bar is inset by 3 from its band; nothing above it without a picture.
        EXPECT_FALSE(isClear(at(img, 50, bar - 4)));
        EXPECT_TRUE(isClear(at(img, 50, bar - 2)));
        EXPECT_TRUE(isClear(at(img, 50, bar + 5)));
        EXPECT_TRUE(isClear(at(img, 5, bar / 2))); // inset by a tenth of the width
        // Done part lighter than the rest.
        EXPECT_GT(at(img, 30, bar / 2).red(), at(img, 80, bar / 2).red());
    }
}

TEST(ProgressSlice, QuarterShowsTheDiscFromTwelveToThreeOClock)
{
    auto layer = Layer::layer();
    layer->setBounds(QRectF(0, 0, 100, 100));
    ProgressSlice pie;
    pie.setProgress(0.25f);
    const QImage img = drawYUp(QSize(100, 100), [&](QPainter& p) { pie.drawLayer(p, *layer); });
    const QColor done = at(img, 65, 65);  // upper right: the disc's blue
    const QColor todo = at(img, 35, 65);  // upper left: the white interior
    const QColor todo2 = at(img, 65, 35); // lower right
    EXPECT_GT(done.blue(), done.red() + 40);
    EXPECT_GT(todo.red(), 230);
    EXPECT_GT(todo2.red(), done.red() + 60);
    EXPECT_TRUE(isClear(at(img, 5, 5)));

    pie.setProgress(1.0f);
    const QImage full = drawYUp(QSize(100, 100), [&](QPainter& p) { pie.drawLayer(p, *layer); });
    EXPECT_GT(at(full, 35, 65).blue(), at(full, 35, 65).red() + 40);
}

TEST(Spinner, StripOfSquareFramesStartsAtFrameOneAndWraps)
{
    QImage strip(160, 16, QImage::Format_ARGB32);
    for (int i = 0; i < 10; ++i)
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                strip.setPixelColor(i * 16 + x, y, QColor(i * 20, 0, 0));
    QTemporaryDir dir;
    ASSERT_TRUE(strip.save(dir.filePath(QStringLiteral("spinner.tif")), "TIFF"));
    BundleResources::setMainBundleResourcePath(dir.path());
    Spinner spinner;
    BundleResources::setMainBundleResourcePath(QString());
    EXPECT_EQ(spinner.numSegments(), 10);
    EXPECT_EQ(spinner.nextImage().pixelColor(3, 3), QColor(20, 0, 0));
    for (int i = 2; i < 10; ++i)
        spinner.nextRect();
    EXPECT_EQ(spinner.nextRect(), QRect(0, 0, 16, 16));
}

TEST(Spinner, StripNarrowerThanOneFrameStillHasOneFrame)
{
    QImage strip(10, 16, QImage::Format_ARGB32);
    strip.fill(Qt::blue);
    Spinner spinner(strip);
    EXPECT_EQ(spinner.numSegments(), 1);
    EXPECT_EQ(spinner.nextRect(), QRect(0, 0, 16, 16));
}

TEST(Spinner, MissingStripRaisesNoImg)
{
    QTemporaryDir dir;
    BundleResources::setMainBundleResourcePath(dir.path());
    try {
        Spinner spinner;
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("NoImg"));
        EXPECT_EQ(e.reason(), QStringLiteral("No spinner image can be found in resources"));
    }
    BundleResources::setMainBundleResourcePath(QString());
}

} // namespace
