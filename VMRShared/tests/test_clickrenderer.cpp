/*
 * Checks how a click animation is turned into frames by an OpenGL renderer. A time between 0 and 1
 * is rounded to a step, the step picks the cache entry, and a frame is drawn only when no usable
 * entry exists. Changing the colour input empties that cache, since stored frames show the old
 * colour. Tests that draw share a fixture with a 64 x 48 left-click renderer and are skipped
 * without OpenGL, while the rounding tests run anywhere.
 */
#include "GLRenderers.h"
#include "QuartzRenderer.h"
#include "TestSupport.h"
#include "VMRException.h"

#include <QColor>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QString kLeftClick = QStringLiteral(":/clicks/LeftClick.glsl");
const QString kRightClick = QStringLiteral(":/clicks/RightClick.glsl");

class ClickRenderer : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the bodies can use
    // renderer without a null check.
    void SetUp() override
    {
        if (!GLRenderers::available())
            GTEST_SKIP() << "needs OpenGL through EGL (Mesa)";
        renderer = QuartzRenderer::initWithPatch(kLeftClick, 64, 48);
        ASSERT_TRUE(renderer);
    }
    std::unique_ptr<QuartzRenderer> renderer;
};

} // namespace

// The time is multiplied by 60 and rounded with halves going up: 0.5 / 60 becomes step 1, a hair
// less stays at 0. Times outside 0 to 1 land on the end steps, giving 0 to 60.
TEST(ClickRendererSteps, ProgressIsClampedAndRoundedToSixtyOneSteps)
{
    const struct {
        double t;
        int step;
    } cases[] = {
        {0.0, 0}, {1.0, 60}, {1.2, 60}, {-0.3, 0}, {0.5 / 60, 1}, {0.5 / 60 - 1e-9, 0}, {0.5, 30}, {59.5 / 60, 60},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuartzRenderer::quantize(c.t), c.step) << c.t;
    // Data and images of one step have different keys, so both can be cached at once without one
    // replacing the other.
    EXPECT_EQ(QuartzRenderer::quantizeDataAsString(17.0 / 60), QStringLiteral("17"));
    EXPECT_EQ(QuartzRenderer::quantizeCIImageAsString(17.0 / 60), QStringLiteral("ciimage_17"));
}

// A missing name is a caller's mistake and raises; a patch that cannot be read or compiled gives a
// null renderer. The first part needs no OpenGL and therefore runs before the availability check.
TEST(ClickRendererSteps, CreationFailures)
{
    try {
        QuartzRenderer::initWithPatch(QString(), 10, 10);
        FAIL() << "a renderer needs a patch";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("QuartzRenderer"));
        EXPECT_EQ(e.reason(), QStringLiteral("Cannot instantiate a quartz renderer with a nil patch name"));
    }
    if (!GLRenderers::available())
        return;
    EXPECT_FALSE(QuartzRenderer::initWithPatch(QStringLiteral("/nonexistent/Click.glsl"), 10, 10));
    QTemporaryDir dir;
    QFile broken(dir.path() + QStringLiteral("/Broken.glsl"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // The undeclared identifier makes the shader fail to compile although the file itself is
    // readable.
    broken.write("#version 120\nvoid main() { gl_FragColor = nonsense; }\n");
    broken.close();
    EXPECT_FALSE(QuartzRenderer::initWithPatch(broken.fileName(), 10, 10));
}

TEST_F(ClickRenderer, ColourInputChangesOnlyOnANewValueAndEmptiesTheCache)
{
    EXPECT_EQ(renderer->inputKeys(), QStringList{QStringLiteral("color")});
    EXPECT_TRUE(renderer->hasInputValue(QStringLiteral("color")));
    EXPECT_FALSE(renderer->hasInputValue(QStringLiteral("size")));
    const QVariant start = renderer->valueForInputKey(QStringLiteral("color"));
    ASSERT_EQ(start.metaType().id(), QMetaType::QColor);

    renderer->setPerformImageCaching(true);
    // Puts one entry in the cache, so the calls below show which of them empty it. The refused
    // ones, with an equal value, an unknown key or a wrong type, return false.
    ASSERT_FALSE(renderer->dataForImageForTime(0.2).isNull());
    ASSERT_EQ(renderer->cachedEntryCount(), 1);

    EXPECT_FALSE(renderer->setValue(start, QStringLiteral("color"))) << "same value";
    EXPECT_EQ(renderer->cachedEntryCount(), 1);
    EXPECT_FALSE(renderer->setValue(QStringLiteral("#00ff00"), QStringLiteral("nosuchinput")));
    EXPECT_FALSE(renderer->setValue(3.5, QStringLiteral("color"))) << "a number is no colour";
    EXPECT_TRUE(renderer->setValue(QColor(Qt::green), QStringLiteral("color")));
    EXPECT_EQ(renderer->cachedEntryCount(), 0);
    EXPECT_EQ(renderer->valueForInputKey(QStringLiteral("color")).value<QColor>(), QColor(Qt::green));
}

// Frames show the animation in the input's colour, fading out by the end of the second.
TEST_F(ClickRenderer, FramesAreArgbRowsInTheInputColour)
{
    ASSERT_TRUE(renderer->setValue(QColor(0, 255, 0), QStringLiteral("color")));
    const QByteArray first = renderer->dataForImageForTime(0.25);
    ASSERT_EQ(first.size(), 64 * 48 * 4);
    int lit = 0;
    for (qsizetype i = 0; i < first.size(); i += 4) {
        // Four bytes per pixel in the order alpha, red, green, blue. With a pure green input, red
        // and blue must stay 0, and premultiplied green cannot exceed alpha.
        const auto a = uint8_t(first[i]), r = uint8_t(first[i + 1]), g = uint8_t(first[i + 2]), b = uint8_t(first[i + 3]);
        if (a == 0)
            continue;
        ++lit;
        EXPECT_EQ(r, 0);
        EXPECT_EQ(b, 0);
        EXPECT_LE(int(g), int(a)) << "premultiplied";
    }
    EXPECT_GT(lit, 50);

    const QByteArray last = renderer->dataForImageForTime(1.0);
    ASSERT_EQ(last.size(), first.size());
    EXPECT_EQ(last.count('\0'), last.size()) << "faded out at the end";

    // The image is the frame the right way up.
    const QImage image = renderer->bitmapImageForTime(0.25);
    ASSERT_EQ(image.size(), QSize(64, 48));
    const QRgb top = image.pixel(32, 5);
    // Data rows run from the bottom up, image rows from the top down. Image row 5 is therefore
    // data row 48 - 1 - 5 = 42, and pixel 32 starts at byte 42 x 256 + 128 = 10880.
    const auto* row = reinterpret_cast<const uint8_t*>(first.constData()) + (48 - 1 - 5) * 64 * 4 + 32 * 4;
    EXPECT_EQ(qAlpha(top), row[0]);
    EXPECT_EQ(qGreen(top), row[2]);

    EXPECT_TRUE(QuartzRenderer::initWithPatch(kRightClick, 32, 32));
}

TEST_F(ClickRenderer, CachingRendersEachStepOnce)
{
    // Off (as made): every request renders.
    renderer->dataForImageForTime(0.5);
    renderer->dataForImageForTime(0.5);
    EXPECT_EQ(renderer->renderCount(), 2);

    renderer->setPerformImageCaching(true);
    const QByteArray a = renderer->dataForImageForTime(0.5);
    // 0.5 is step 30 and this time works out at 30.1, which rounds to 30 as well, so the stored
    // frame is returned.
    const QByteArray b = renderer->dataForImageForTime(0.5 + 0.1 / 60); // same step
    EXPECT_EQ(a, b);
    EXPECT_EQ(renderer->renderCount(), 3);
    renderer->dataForImageForTime(0.75);
    EXPECT_EQ(renderer->renderCount(), 4);

    // Images are cached beside the data, and built from a cached frame without a render.
    renderer->bitmapImageForTime(0.5);
    renderer->bitmapImageForTime(0.5);
    EXPECT_EQ(renderer->renderCount(), 4);
    // The three entries are the data of steps 30 and 45 and the image of step 30.
    EXPECT_EQ(renderer->cachedEntryCount(), 3);
    renderer->killImageCache();
    EXPECT_EQ(renderer->cachedEntryCount(), 0);
}
