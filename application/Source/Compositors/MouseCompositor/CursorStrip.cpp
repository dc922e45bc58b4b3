/*
 * Turns a cursor picture's size and the elapsed time into the part to draw and the place to put
 * it. The layout feeds frameIndex, whose index goes on to sourceRect; both must use the same
 * layout. The one-bit pair is separate: test first, then convert.
 */
#include "CursorStrip.h"

#include <algorithm>
#include <cmath>

namespace CursorStrip {

Layout layoutFor(int width, int height)
{
    Layout l;
    l.frameHeight = height;
    if (width <= 0 || height <= 0)
        return l;
    // Whole division drops the remainder: 32 x 320 gives 10 frames of 32 rows, while 32 x 70 gives
    // 2 and stays one still picture 70 rows high.
    const int n = height / width;
    if (n > 2) {
        l.frames = n;
        l.frameHeight = width;
    }
    return l;
}

int frameIndex(double elapsedSeconds, int frames)
{
    if (frames <= 1)
        return 0;
    // The small addend keeps a product such as 2.9999999999 from falling back a frame. With 4
    // frames, 0 s gives index 3 (the top) and 0.1 s gives index 0.
    const long long k = (long long)std::floor(std::fabs(elapsedSeconds) * kFramesPerSecond + 1e-9);
    return frames - 1 - int(k % frames);
}

QRect sourceRect(const Layout& layout, int width, int index, int pictureHeight)
{
    const int w = std::min(width, kOverlaySide);
    const int h = std::min(layout.frameHeight, kOverlaySide);
    // index counts from the bottom of the picture; the frame's lowest row is then
    // pictureHeight - index * frameHeight - 1.
    const int frameBottom = pictureHeight - index * layout.frameHeight;
    QRect r(0, frameBottom - h, w, h);
    return r.intersected(QRect(0, 0, width, pictureHeight));
}

QPointF overlayOrigin(const QPointF& pointer, const QPointF& hotSpot, int frameHeight)
{
    // Pointer (500, 400), hot spot (4, 6) and 32 rows give (496, 374).
    return QPointF(pointer.x() - hotSpot.x(), pointer.y() - (frameHeight - hotSpot.y()));
}

bool isOneBitCursor(const unsigned char* bytes, int rowBytes, int width, int rows, int components)
{
    if (!bytes || width <= 0 || rows <= 0 || components <= 0)
        return false;
    for (int y = 0; y < rows; ++y) {
        const unsigned char* row = bytes + y * rowBytes;
        for (int i = 0; i < width * components; ++i) {
            if (components >= 4 && i % components == 3 && row[i] != 0)
                return false;
            if (i > 0 && i % 3 == 0)
                continue;
            if (row[i] != 0 && row[i] != 255)
                return false;
        }
    }
    return true;
}

void convertOneBitCursor(unsigned char* bytes, int rowBytes, int width, int rows, int components)
{
    if (components < 4)
        return;
    for (int y = 0; y < rows; ++y) {
        unsigned char* px = bytes + y * rowBytes;
        for (int x = 0; x < width; ++x, px += components)
            if (px[0] == 255 && px[1] == 255 && px[2] == 255) {
                px[0] = px[1] = px[2] = 0;
                px[3] = 255;
            }
    }
}

} // namespace CursorStrip
