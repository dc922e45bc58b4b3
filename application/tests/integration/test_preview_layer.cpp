// The preview's video layer drawing through OpenGL (Mesa): the same picture from 4:2:2 and from
// 32-bit buffers, the right way up, and the same as the CPU paints; the quad rebuilt only for new
// sizes, black without a buffer, and the buffer kept locked while the layer holds it.
#include "GLRenderers.h"
#include "OpenGLPreviewLayer.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <algorithm>
#include <cstring>
#include <optional>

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
        layer.setDrawing(OpenGLPreviewLayer::Drawing::OpenGL);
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

// What the layer paints is the same picture whichever way it was drawn, and under a software
// renderer the CPU draws it unless told otherwise.
TEST(OpenGLPreviewLayer, TheCPUAndOpenGLPaintTheSamePicture)
{
    const std::optional<GLRendererInfo> renderer = GLRenderers::renderer(GLRenderers::defaultRendererID());
    EXPECT_EQ(OpenGLPreviewLayer().usesOpenGL(), !(renderer && renderer->software));
    for (uint32_t format : {kPixelFormat32BGRA, kPixelFormat422YpCbCr8}) {
        SCOPED_TRACE(format);
        QImage shots[2];
        for (int cpu = 0; cpu < 2; ++cpu) {
            OpenGLPreviewLayer layer;
            layer.setDrawing(cpu ? OpenGLPreviewLayer::Drawing::Processor : OpenGLPreviewLayer::Drawing::OpenGL);
            layer.setFrame(QRectF(0, 0, 128, 64)); // scaled up twice
            layer.setYuv(format == kPixelFormat422YpCbCr8);
            // Colours this time, in every format: 4:2:2 with its chroma.
            auto b = bars(format);
            {
                PixelBufferLock l(*b);
                for (int y = 0; y < 16; ++y)
                    for (int x = 0; x < 64; ++x) {
                        uint8_t* p = l.data() + y * b->bytesPerRow();
                        if (format == kPixelFormat422YpCbCr8)
                            p[(x & ~1) * 2 + ((x & 1) ? 2 : 0)] = uint8_t(64 + x * 2); // Cb, Cr
                        else
                            p[x * 4 + 2] = uint8_t(255 - x * 3); // red
                    }
            }
            layer.setPixelBuffer(b);
            ASSERT_EQ(layer.usesOpenGL(), cpu == 0);
            shots[cpu] = QImage(128, 64, QImage::Format_RGB32);
            shots[cpu].fill(Qt::white);
            QPainter p(&shots[cpu]);
            layer.render(p);
            // Painted again without a new buffer, the picture is not drawn again.
            const qint64 drawn = layer.drawnImage().cacheKey();
            layer.render(p);
            EXPECT_EQ(layer.drawnImage().cacheKey(), drawn) << (cpu ? "processor" : "OpenGL");
        }
        int worst = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 128; ++x) {
                const QRgb a = shots[0].pixel(x, y), c = shots[1].pixel(x, y);
                worst = std::max({worst, std::abs(qRed(a) - qRed(c)), std::abs(qGreen(a) - qGreen(c)), std::abs(qBlue(a) - qBlue(c))});
            }
        EXPECT_LE(worst, 2) << "the largest difference of a component";
        EXPECT_NE(shots[1].pixel(8, 8), shots[1].pixel(8, 56)) << "a picture was painted";
    }
}

// The preview's own numbers: a 4:2:2 picture of 1124 x 632 in rows padded to 1152 pixels, shown
// smaller in the window's layer tree (whose y axis points up). Both drawings put its edges where
// the other does.
TEST(OpenGLPreviewLayer, APaddedPictureShownSmallerLandsInTheSamePlaceBothWays)
{
    const int w = 1124, h = 632;
    auto b = PixelBuffer::create(w, h, kPixelFormat422YpCbCr8);
    {
        PixelBufferLock l(*b);
        for (int y = 0; y < h; ++y) {
            uint8_t* row = l.data() + y * b->bytesPerRow();
            for (int x = 0; x < w; ++x) {
                // Grey, with white bands along the left edge and the top, and a black one along the right.
                const bool white = x < 40 || y < 30, black = x >= w - 40;
                row[(x & ~1) * 2 + ((x & 1) ? 2 : 0)] = 128;
                row[x * 2 + 1] = uint8_t(white ? 235 : black ? 16 : 126);
            }
        }
    }
    QImage shots[2];
    for (int cpu = 0; cpu < 2; ++cpu) {
        OpenGLPreviewLayer layer;
        layer.setDrawing(cpu ? OpenGLPreviewLayer::Drawing::Processor : OpenGLPreviewLayer::Drawing::OpenGL);
        layer.setFrame(QRectF(0, 0, 804, 452));
        layer.setYuv(true);
        layer.setPixelBuffer(b);
        shots[cpu] = QImage(804, 452, QImage::Format_RGB32);
        shots[cpu].fill(Qt::red);
        QPainter p(&shots[cpu]);
        p.translate(0, 452);
        p.scale(1, -1);
        layer.render(p);
    }
    for (int cpu = 0; cpu < 2; ++cpu) {
        SCOPED_TRACE(cpu ? "processor" : "OpenGL");
        const QImage& s = shots[cpu];
        EXPECT_EQ(qGray(s.pixel(10, 200)), 255) << "the left band";
        EXPECT_EQ(qGray(s.pixel(400, 8)), 255) << "the top band";
        EXPECT_EQ(qGray(s.pixel(795, 200)), 0) << "the right band";
        EXPECT_NEAR(qGray(s.pixel(400, 300)), 128, 3) << "the grey";
    }
    int differing = 0;
    for (int y = 0; y < 452; ++y)
        for (int x = 0; x < 804; ++x)
            differing += std::abs(qGray(shots[0].pixel(x, y)) - qGray(shots[1].pixel(x, y))) > 2;
    EXPECT_LE(differing, 804 + 452) << "at most a row and a column of pixels take the other neighbour";
}

TEST(OpenGLPreviewLayer, TheQuadIsRebuiltForNewSizesOnlyAndNoBufferDrawsBlack)
{
    OpenGLPreviewLayer layer;
    layer.setDrawing(OpenGLPreviewLayer::Drawing::OpenGL);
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
