// Watermark and window overlays: sizes within the preset's video, when the picture is built
// again, a deleted watermark, a missing file, and the window overlay following the preview.

#include "ArchivedValues.h"
#include "CompositedImage.h"
#include "LayerProperties.h"
#include "PixelBuffer.h"
#include "WIndowOverlayCompositor.h"
#include "WatermarkCompositor.h"
#include "Watermark.h"
#include "support/PresetFixture.h"

#include <gtest/gtest.h>

#include <QPainter>

namespace {

// Renders overlays by hand: each frame is one call of preRenderCallbackFrom on a CompositedImage,
// and the tests then read alpha and placement from the image and state from the compositor. The
// fixture gives a preset with 1280 by 720 video and writes one-colour PNG logos whose pixel size
// is known, so expected overlay sizes follow from the numbers in the test. Option changes pass
// through the watermark's properties, and pictureBuildCount tells a rebuilt picture from a reused
// one. The window overlay needs no preset, only a delegate that reports where the preview is.
class WatermarkOverlay : public preset_test::PresetStoreTest {
protected:
    QString logo(int w, int h)
    {
        QImage img(w, h, QImage::Format_ARGB32);
        img.fill(QColor(200, 40, 40));
        const QString path = dir_.path() + QStringLiteral("/logo-%1x%2.png").arg(w).arg(h);
        EXPECT_TRUE(img.save(path));
        return path;
    }
    Preset* preset()
    {
        Preset* p = newPreset();
        p->setVideoSize(QSizeF(1280, 720));
        return p;
    }
    // Reads the whole option map, changes one key and sets the map back, so the other options keep
    // their values.
    void setOption(Watermark* w, const QString& key, const QVariant& value)
    {
        QVariantMap o = w->properties()->options();
        o.insert(key, value);
        w->properties()->setOptions(o);
    }
};

TEST_F(WatermarkOverlay, TheOverlayIsTheImageWithinTheVideoWidthRoundedToSixteen)
{
    Preset* p = preset();
    WatermarkCompositor small(p->addWatermarkWithFile(logo(300, 100), QRectF(0.1, 0.1, 0.2, 0.1)));
    // 300 / 16 is 18.75, so the width becomes 19 x 16 = 304. The height of 100 is no multiple of
    // sixteen and stays. The rectangle, a fifth of 1280 or 256 wide, does not decide the size.
    EXPECT_EQ(small.size(), QSizeF(304, 100));
    EXPECT_TRUE(small.name().startsWith("Watermark-"));
    EXPECT_TRUE(small.onOutput());
    WatermarkCompositor big(p->addWatermarkWithFile(logo(2000, 1000), QRectF(0, 0, 1, 1)));
    // Each side is limited on its own: 2000 becomes 1280 and 1000 becomes 720, so the 2:1 shape is
    // not kept.
    EXPECT_EQ(big.size(), QSizeF(1280, 720));
    WatermarkCompositor missing(p->addWatermarkWithFile(dir_.path() + "/absent.png", QRectF(0, 0, 1, 1)));
    // A file that cannot be found gives an empty size; creating the compositor still succeeds.
    EXPECT_EQ(missing.size(), QSizeF(0, 0));
}

TEST_F(WatermarkOverlay, OnlyABorderChangeBuildsThePictureAgain)
{
    Preset* p = preset();
    Watermark* w = p->addWatermarkWithFile(logo(300, 100), QRectF(0.1, 0.2, 0.25, 0.125), 0.5);
    WatermarkCompositor overlay(w);
    CompositedImage image(304, 100, 1, true);
    overlay.forceChanged();
    overlay.preRenderCallbackFrom(image);
    EXPECT_EQ(overlay.pictureBuildCount(), 1);
    EXPECT_FLOAT_EQ(image.alpha(), 0.5f);
    // The logo is stretched over the whole picture.
    const QImage pic(static_cast<const uchar*>(image.pixelBuffer().baseAddress()), 304, 100,
                     int(image.pixelBuffer().bytesPerRow()), QImage::Format_ARGB32_Premultiplied);
    // Column 303 lies beyond the logo's own 300 columns, so finding its red there rules out
    // padding at the right edge.
    EXPECT_EQ(qRed(pic.pixel(303, 50)), 200);
    EXPECT_EQ(qAlpha(pic.pixel(0, 0)), 255);

    // Opacity is stored in percent and arrives as alpha, 80 giving 0.8, without touching the
    // picture.
    setOption(w, kOpacity, 80.0);
    overlay.preRenderCallbackFrom(image);
    EXPECT_EQ(overlay.pictureBuildCount(), 1);
    EXPECT_FLOAT_EQ(image.current()->alpha(), 0.8f);

    setOption(w, kBorderWidth, 3);
    overlay.preRenderCallbackFrom(image);
    // The second frame has no change to pick up, so the count goes from 1 to 2 and not to 3.
    overlay.preRenderCallbackFrom(image);
    EXPECT_EQ(overlay.pictureBuildCount(), 2);
    setOption(w, kBorderColor, ArchivedColor::variant(Qt::red));
    overlay.preRenderCallbackFrom(image);
    EXPECT_EQ(overlay.pictureBuildCount(), 3);
}

TEST_F(WatermarkOverlay, ADeletedWatermarkDisappearsAtTheNextFrame)
{
    Preset* p = preset();
    Watermark* w = p->addWatermarkWithFile(logo(300, 100), QRectF(0.1, 0.2, 0.25, 0.125));
    WatermarkCompositor overlay(w);
    CompositedImage image(304, 100, 1, true);
    overlay.preRenderCallbackFrom(image);
    // The overlay is not told here; it has to find out by itself when the next frame is rendered.
    context_->deleteObject(w);
    overlay.preRenderCallbackFrom(image);
    EXPECT_EQ(overlay.watermark(), nullptr);
    EXPECT_FLOAT_EQ(image.current()->alpha(), 0.0f);
    EXPECT_TRUE(image.current()->placement().isEmpty());
    overlay.preRenderCallbackFrom(image); // and stays away
    EXPECT_EQ(overlay.watermark(), nullptr);
}

struct MovablePreview : WindowOverlayDelegate {
    QRectF where;
    // Read afresh at each frame, so a test moves the preview just by assigning the field.
    QRectF getPreviewLocationInScreenCoords() override { return where; }
};

TEST(WindowOverlay, CoversThePreviewAndKeepsItsPlaceWhileTheWindowIsHidden)
{
    MovablePreview preview;
    WIndowOverlayCompositor overlay(&preview);
    EXPECT_EQ(overlay.name(), "WindowOverlay");
    EXPECT_FALSE(overlay.onOutput());
    EXPECT_EQ(overlay.order(), 0);
    const QSizeF size = overlay.size();
    CompositedImage image(int(size.width()), int(size.height()), 0, false);

    preview.where = QRectF(100, 50, 640, 360);
    overlay.preRenderCallbackFrom(image);
    EXPECT_EQ(image.current()->placement(), preview.where);
    EXPECT_EQ(overlay.lastRenderedLocation(), preview.where);
    // Rendering uses up the change: once the new place is applied, nothing is pending.
    EXPECT_FALSE(overlay.changed());

    preview.where = QRectF(); // main window hidden
    overlay.preRenderCallbackFrom(image);
    // An empty rectangle counts as no answer, so the last known place stays and the overlay does
    // not collapse to nothing.
    EXPECT_EQ(image.current()->placement(), QRectF(100, 50, 640, 360));

    preview.where = QRectF(300, 80, 640, 360);
    overlay.preRenderCallbackFrom(image);
    EXPECT_EQ(image.current()->placement(), preview.where);
    EXPECT_EQ(overlay.lastRenderedLocation(), preview.where);
}

} // namespace
