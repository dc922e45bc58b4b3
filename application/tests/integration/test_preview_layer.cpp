// The preview's video layer drawing through OpenGL (Mesa): the same picture from 4:2:2 and from
// 32-bit buffers, the right way up, the quad rebuilt only for new sizes, black without a buffer,
// and the buffer kept locked while the layer holds it.
#include "OpenGLPreviewLayer.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <cstring>

namespace {

// Eight vertical bars of grey levels over the top half, black below: one picture in each
// buffer format. Greys make the 4:2:2 form exact (no chroma).
std::shared_ptr<PixelBuffer> bars(uint32_t format, int w = 64, int h = 32)
{
    auto b = PixelBuffer::create(w, h, format);
    PixelBufferLock l(*b);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = l.data() + y * b->bytesPerRow();
        for (int x = 0; x < w; ++x) {
            const int grey = y < h / 2 ? 32 + (x * 8 / w) * 28 : 0;
            if (format == kPixelFormat422YpCbCr8) {
                row[x * 2 + 1] = uint8_t(16 + grey * 219 / 255); // Y, video range
                row[x * 2] = 128;                               // Cb or Cr
            } else if (format == kPixelFormat32BGRA) {
                row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = uint8_t(grey);
                row[x * 4 + 3] = 255;
            } else { // ARGB
                row[x * 4] = 255;
                row[x * 4 + 1] = row[x * 4 + 2] = row[x * 4 + 3] = uint8_t(grey);
            }
        }
    }
    return b;
}

// A pixel of the drawn picture, counted from the top.
int greyAt(const OpenGLPreviewLayer& layer, int x, int yFromTop)
{
    const QImage& img = layer.drawnImage();
    return qGray(img.pixel(x, img.height() - 1 - yFromTop));
}

} // namespace

TEST(OpenGLPreviewLayer, EveryBufferFormatDrawsTheSamePictureTheRightWayUp)
{
    for (uint32_t format : {kPixelFormat32BGRA, kPixelFormat32ARGB, kPixelFormat422YpCbCr8}) {
        SCOPED_TRACE(format);
        OpenGLPreviewLayer layer;
        layer.setFrame(QRectF(0, 0, 128, 64)); // scaled up twice
        layer.setYuv(format == kPixelFormat422YpCbCr8);
        layer.setPixelBuffer(bars(format));
        layer.display();
        ASSERT_TRUE(layer.usesOpenGL());
        ASSERT_EQ(layer.drawnImage().size(), QSize(128, 64));
        for (int bar = 0; bar < 8; ++bar) {
            const int expected = 32 + bar * 28;
            EXPECT_NEAR(greyAt(layer, bar * 16 + 8, 10), expected, 2) << "bar " << bar;
        }
        EXPECT_LE(greyAt(layer, 64, 54), 1) << "the black half is at the bottom";
    }
}

TEST(OpenGLPreviewLayer, TheQuadIsRebuiltForNewSizesOnlyAndNoBufferDrawsBlack)
{
    OpenGLPreviewLayer layer;
    layer.setFrame(QRectF(0, 0, 64, 32));
    layer.setPixelBuffer(bars(kPixelFormat32BGRA));
    layer.display();
    EXPECT_EQ(layer.displayListBuilds(), 1);
    EXPECT_NE(layer.texture(), 0u);

    auto white = bars(kPixelFormat32BGRA); // a new buffer of the same size, another picture
    {
        PixelBufferLock l(*white);
        std::memset(l.data(), 0xFF, size_t(white->dataSize()));
    }
    layer.setPixelBuffer(white);
    layer.display();
    EXPECT_EQ(layer.displayListBuilds(), 1);
    EXPECT_EQ(greyAt(layer, 32, 24), 255) << "the texture is refilled";

    layer.setFrame(QRectF(0, 0, 100, 50)); // the preview resized
    layer.display();
    layer.display();
    EXPECT_EQ(layer.displayListBuilds(), 2);
    EXPECT_EQ(layer.drawnImage().size(), QSize(100, 50));

    layer.setPixelBuffer(bars(kPixelFormat32BGRA, 32, 32)); // another buffer size
    layer.display();
    EXPECT_EQ(layer.displayListBuilds(), 3);

    layer.setPixelBuffer(nullptr);
    QImage shot(100, 50, QImage::Format_RGB32);
    shot.fill(Qt::white);
    {
        QPainter p(&shot);
        layer.render(p);
    }
    EXPECT_EQ(shot.pixel(50, 10) & 0xFFFFFF, 0u);
    EXPECT_EQ(shot.pixel(10, 40) & 0xFFFFFF, 0u);
}

TEST(OpenGLPreviewLayer, TheHeldBufferStaysLockedUntilItIsReplaced)
{
    OpenGLPreviewLayer layer;
    auto first = bars(kPixelFormat32BGRA);
    layer.setPixelBuffer(first);
    EXPECT_EQ(first->lockCount(), 1);
    auto second = bars(kPixelFormat32BGRA);
    layer.setPixelBuffer(second);
    EXPECT_EQ(first->lockCount(), 0);
    EXPECT_EQ(second->lockCount(), 1);
    layer.setPixelBuffer(nullptr);
    EXPECT_EQ(second->lockCount(), 0);
    {
        OpenGLPreviewLayer dropped;
        dropped.setPixelBuffer(second);
    }
    EXPECT_EQ(second->lockCount(), 0);
}
