#include "CVPixelBufferCompositor.h"
#include "FontSizingInfo.h"
#include "PixelBufferPool.h"
#include "TestSupport.h"
#include "VMRColorSpaces.h"
#include "VMRException.h"

#include <QDir>
#include <QFontMetricsF>
#include <QImage>
#include <QTemporaryDir>
#include <QPainter>
#include <gtest/gtest.h>

namespace {

// The four bytes of the pixel at (x, y) of a buffer, y counted from the top row in memory.
std::array<uint8_t, 4> bytesAt(PixelBuffer& buffer, int x, int y)
{
    PixelBufferLock lock(buffer);
    const uint8_t* p = lock.data() + y * buffer.bytesPerRow() + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

QImage solid(int w, int h, QColor c)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(c);
    return image;
}

} // namespace

TEST(PixelBufferPool, KnownFormatsAndDefaultPool)
{
    const QList<QVariantMap>& formats = PixelBufferPool::pixelFormats();
    ASSERT_EQ(formats.size(), 4);
    const std::pair<uint32_t, const char*> expected[] = {
        {kPixelFormat32BGRA, "32bit BGRA (Matrox)"},
        {kPixelFormat422YpCbCr8_yuvs, "YUV 4:2:2 byte ordering 16-unsigned = 'YUY2'"},
        {kPixelFormat422YpCbCr8, "UYVY 4:2:2 byte ordering   16"},
        {32, "32 bit argb    (Mac)"},
    };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(formats[i].value(kPixelFormatKey).toLongLong(), qint64(expected[i].first)) << i;
        EXPECT_EQ(formats[i].value(kPixelFormatNameKey).toString(), QString::fromLatin1(expected[i].second)) << i;
    }

    auto pool = PixelBufferPool::initWithWidthAndHeight(64, 48);
    ASSERT_TRUE(pool);
    std::shared_ptr<PixelBuffer> buffer = pool->getBuffer();
    EXPECT_EQ(buffer->width(), 64);
    EXPECT_EQ(buffer->height(), 48);
    EXPECT_EQ(buffer->pixelFormat(), kPixelFormat32BGRA) << "the layout that is painted in place";
    EXPECT_FALSE(pool->pixelBufferAttributes().isEmpty());

    pool->releaseBufferPool();
    EXPECT_TRUE(pool->pixelBufferAttributes().isEmpty());
    try {
        pool->getBuffer();
        FAIL() << "no pool, no buffer";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("NoBuffer"));
    }
    EXPECT_FALSE(PixelBufferPool::initWithWidthAndHeight(0, 10));
}

// A red square drawn at the buffer's origin lands in its bottom rows (images are y-up), with
// the bytes of each buffer format, and the buffer is unlocked afterwards.
TEST(CVPixelBufferCompositor, FilterResultLandsAtTheBottomLeftInEachFormat)
{
    struct Case {
        uint32_t format;
        std::array<uint8_t, 4> red; // in memory
    } cases[] = {
        {kPixelFormat32BGRA, {0, 0, 255, 255}},
        {kPixelFormat32ARGB, {255, 255, 0, 0}},
    };
    CVPixelBufferCompositor compositor;
    for (const Case& c : cases) {
        SCOPED_TRACE(PixelFormats::name(c.format).toStdString());
        auto buffer = PixelBuffer::create(8, 6, c.format);
        {
            PixelBufferLock lock(*buffer);
            memset(lock.data(), 0, size_t(buffer->dataSize()));
        }
        compositor.drawFilterResultIntoBuffer(solid(4, 4, Qt::red), *buffer, QRectF(0, 0, 2, 2));
        EXPECT_EQ(buffer->lockCount(), 0);
        EXPECT_EQ(bytesAt(*buffer, 0, 5), c.red);
        EXPECT_EQ(bytesAt(*buffer, 1, 4), c.red);
        EXPECT_EQ(bytesAt(*buffer, 0, 3)[c.format == kPixelFormat32BGRA ? 2 : 1], 0) << "above the square";
        EXPECT_EQ(bytesAt(*buffer, 2, 5)[c.format == kPixelFormat32BGRA ? 2 : 1], 0) << "right of the square";

        // What the buffer holds reads back as an image the right way up.
        const QImage back = CVPixelBufferCompositor::imageOfBuffer(*buffer);
        EXPECT_EQ(back.pixelColor(0, 5), QColor(Qt::red));
        EXPECT_EQ(back.pixelColor(0, 0).red(), 0);
    }
}

// Overlays draw every frame: a pool's 'BGRA' buffer is painted in place, and a buffer drawn
// again gets its context back (same image, same paint engine), so a draw makes and copies nothing.
// An 'ARGB' buffer goes through the compositor's one scratch image.
TEST(CVPixelBufferCompositor, DrawingAgainIntoABufferMakesAndCopiesNothing)
{
    CVPixelBufferCompositor compositor;
    auto pool = PixelBufferPool::initWithWidthAndHeight(16, 8);
    ASSERT_TRUE(pool);
    std::shared_ptr<PixelBuffer> buffers[2] = {pool->getBuffer(), pool->getBuffer()};
    qint64 drawnOn[2][3] = {}; // the image's serial number: a new image gets a new one
    for (int frame = 0; frame < 3; ++frame) {
        for (int b = 0; b < 2; ++b) {
            PixelBuffer& buffer = *buffers[b];
            auto context = compositor.allocBitmapContext(buffer);
            EXPECT_EQ(context->image().constBits(), buffer.baseAddress()) << "painted in place";
            drawnOn[b][frame] = context->image().cacheKey() >> 32;
            {
                QPainter p(&context->image());
                p.fillRect(QRect(0, 0, 16, 8), frame % 2 ? Qt::blue : Qt::green);
            }
            EXPECT_EQ(context->image().constBits(), buffer.baseAddress()) << "the painter did not detach";
            compositor.releaseBitmapContext(std::move(context), buffer);
            EXPECT_EQ(buffer.lockCount(), 0);
            EXPECT_EQ(CVPixelBufferCompositor::imageOfBuffer(buffer).pixelColor(3, 3),
                      QColor(frame % 2 ? Qt::blue : Qt::green));
        }
    }
    for (int b = 0; b < 2; ++b)
        EXPECT_TRUE(drawnOn[b][0] == drawnOn[b][1] && drawnOn[b][1] == drawnOn[b][2]) << "buffer " << b;
    EXPECT_NE(drawnOn[0][0], drawnOn[1][0]);

    auto argb = PixelBuffer::create(16, 8, kPixelFormat32ARGB);
    const uchar* scratch = nullptr;
    for (int frame = 0; frame < 2; ++frame) {
        auto context = compositor.allocBitmapContext(*argb);
        if (frame == 0)
            scratch = context->image().constBits();
        EXPECT_EQ(context->image().constBits(), scratch);
        QPainter(&context->image()).fillRect(QRect(0, 0, 16, 8), Qt::red);
        compositor.releaseBitmapContext(std::move(context), *argb);
    }
    EXPECT_EQ(bytesAt(*argb, 5, 5), (std::array<uint8_t, 4>{255, 255, 0, 0}));
}

TEST(CVPixelBufferCompositor, ContextOnAFormatWithoutRgbPixelsRaisesAndLeavesTheBufferUnlocked)
{
    CVPixelBufferCompositor compositor;
    for (uint32_t format : {kPixelFormat422YpCbCr8, kPixelFormat422YpCbCr8_yuvs}) {
        auto buffer = PixelBuffer::create(8, 4, format);
        try {
            compositor.allocBitmapContext(*buffer);
            FAIL() << "a 4:2:2 buffer has no bitmap context";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QStringLiteral("Compressor"));
            EXPECT_EQ(e.reason(), QStringLiteral("Unable to allocate a bitmap context for this pixmap"));
        }
        EXPECT_EQ(buffer->lockCount(), 0);
    }
    // A context keeps the buffer locked until it is released.
    auto buffer = PixelBuffer::create(8, 4, kPixelFormat32BGRA);
    auto context = compositor.allocBitmapContext(*buffer);
    EXPECT_EQ(buffer->lockCount(), 1);
    compositor.releaseBitmapContext(std::move(context), *buffer);
    EXPECT_EQ(buffer->lockCount(), 0);
}

// A source copy puts the image's pixels, alpha included, in place of what the context holds,
// where the default blends them over it; both land at the y-up point and leave the rest.
TEST(CVPixelBufferCompositor, ReplaceCopiesTheImagesPixelsWhereSourceOverBlends)
{
    CVPixelBufferCompositor compositor;
    QImage picture(2, 2, QImage::Format_ARGB32_Premultiplied);
    picture.setPixel(0, 0, qRgba(128, 0, 0, 128)); // half-transparent red
    picture.setPixel(1, 0, qRgba(0, 0, 0, 0));
    picture.setPixel(0, 1, qRgba(0, 0, 0, 0));
    picture.setPixel(1, 1, qRgba(10, 20, 30, 255));
    const QRgb blue = qRgba(0, 0, 255, 255);
    for (BitmapDrawMode mode : {BitmapDrawMode::Replace, BitmapDrawMode::SourceOver}) {
        const bool replace = mode == BitmapDrawMode::Replace;
        SCOPED_TRACE(replace ? "replace" : "source over");
        QImage context(4, 4, QImage::Format_ARGB32_Premultiplied);
        context.fill(blue);
        // Bottom left at (1, 1) y-up: rows 1 and 2 from the top, columns 1 and 2.
        compositor.drawImageAtPointIn(context, picture, QPointF(1, 1), QRectF(0, 0, 2, 2), mode);
        EXPECT_EQ(context.pixel(2, 2), qRgba(10, 20, 30, 255));
        if (replace) {
            EXPECT_EQ(context.pixel(1, 1), qRgba(128, 0, 0, 128));
            EXPECT_EQ(context.pixel(2, 1), qRgba(0, 0, 0, 0));
        } else {
            EXPECT_EQ(qAlpha(context.pixel(1, 1)), 255);
            EXPECT_EQ(qRed(context.pixel(1, 1)), 128);
            EXPECT_GT(qBlue(context.pixel(1, 1)), 120) << "blended over the blue";
            EXPECT_EQ(context.pixel(2, 1), blue);
        }
        for (QPoint outside : {QPoint(0, 0), QPoint(3, 3), QPoint(0, 2), QPoint(3, 1)})
            EXPECT_EQ(context.pixel(outside), blue) << outside.x() << "," << outside.y();
    }

    // Past the context's corner only the part inside is replaced, whether the picture has the
    // context's own layout or another one.
    picture.setPixel(0, 1, qRgba(0, 40, 0, 255));
    for (QImage::Format format : {QImage::Format_ARGB32_Premultiplied, QImage::Format_ARGB32}) {
        SCOPED_TRACE(int(format));
        QImage context(4, 4, QImage::Format_ARGB32_Premultiplied);
        context.fill(blue);
        // Bottom left at (3, 3) y-up: the picture's lower-left pixel lands in the top-right corner.
        compositor.drawImageAtPointIn(context, picture.convertToFormat(format), QPointF(3, 3), QRectF(0, 0, 2, 2),
                                      BitmapDrawMode::Replace);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(context.pixel(x, y), x == 3 && y == 0 ? qRgba(0, 40, 0, 255) : blue) << x << "," << y;
    }
}

TEST(CVPixelBufferCompositor, SavesAPngThatReadsBackMakingTheFolder)
{
    QTemporaryDir dir;
    auto buffer = PixelBuffer::create(5, 3, kPixelFormat32ARGB);
    {
        PixelBufferLock lock(*buffer);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) {
                uint8_t* p = lock.data() + y * buffer->bytesPerRow() + x * 4;
                p[0] = 255;
                p[1] = uint8_t(x * 50);
                p[2] = uint8_t(y * 100);
                p[3] = 7;
            }
    }
    const QString path = dir.path() + QStringLiteral("/new/folder/frame.png");
    ASSERT_TRUE(CVPixelBufferCompositor::saveCVPixelBuffer(*buffer, path));
    const QImage image(path);
    ASSERT_EQ(image.size(), QSize(5, 3));
    EXPECT_EQ(image.pixelColor(4, 2), QColor(200, 200, 7));
    EXPECT_EQ(image.pixelColor(0, 0), QColor(0, 0, 7));

    // An existing file is replaced.
    {
        PixelBufferLock lock(*buffer);
        memset(lock.data(), 255, size_t(buffer->dataSize()));
    }
    ASSERT_TRUE(CVPixelBufferCompositor::saveCVPixelBuffer(*buffer, path));
    EXPECT_EQ(QImage(path).pixelColor(0, 0), QColor(255, 255, 255));
}

TEST(FontSizingInfo, StopsAtTheFirstSizeThatReachesEightyPercent)
{
    const QString text = QStringLiteral("Hi");
    auto info = FontSizingInfo::sizingForSizeAndString(100, 20, text);
    const int size = info->fontHeight();
    ASSERT_GE(size, 10); // 5 + one step at least
    EXPECT_EQ((size - 5) % 5, 0);
    EXPECT_EQ(info->font().pointSizeF(), size);
    const QSizeF reached = FontSizingInfo::sizeOfText(text, info->font());
    EXPECT_EQ(info->textSize(), reached);
    EXPECT_TRUE(reached.height() >= 16 || reached.width() >= 80);
    if (size > 10) {
        QFont smaller = info->font();
        smaller.setPointSizeF(size - 5);
        const QSizeF below = FontSizingInfo::sizeOfText(text, smaller);
        EXPECT_TRUE(below.height() < 16 && below.width() < 80);
    }

    // An increment below 1 counts as 1.
    info->sizeUsingWidthHeight(100, 20, 0);
    EXPECT_GE(info->fontHeight(), 6);
    EXPECT_LE(info->fontHeight(), size);
}

TEST(VMRColorSpaces, GenericSpaceAndProfileDescriptions)
{
    EXPECT_EQ(VMRColorSpaces::genericColorSpace(), QColorSpace(QColorSpace::SRgb));
    if (VMRColorSpaces::systemProfile().isEmpty()) {
        EXPECT_EQ(VMRColorSpaces::currentColorSpace(), VMRColorSpaces::genericColorSpace());
    }

    QColorSpace space(QColorSpace::SRgb);
    space.setDescription(QStringLiteral("Studio display"));
    EXPECT_EQ(VMRColorSpaces::cmProfileDescription(space.iccProfile()), QStringLiteral("Studio display"));
    EXPECT_TRUE(VMRColorSpaces::cmProfileDescription(QByteArray()).isNull());
}
