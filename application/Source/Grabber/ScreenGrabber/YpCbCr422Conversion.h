#pragma once
// The 4:2:2 conversions on the processor, for renderers that are the processor themselves (a
// software rasteriser runs the 4:2:2 programs fragment by fragment, several times slower than
// these): the grabber's RGB to 4:2:2, and the preview's 4:2:2 back to RGB.

#include <cstddef>
#include <cstdint>

namespace YpCbCr422Conversion {

// Rows of 2 x texels pixels in bytes B, G, R, A into rows of texels '2vuy' texels (bytes Cb Y0
// Cr Y1), BT.601 limited range: Y' of each pixel of a pair, and the averages of the pair's Cb
// and of its Cr, rounded to the nearest code value, as the grabber's plain 4:2:2 program makes
// them (alpha is ignored).
void bgraTo2vuy(const uint8_t* bgra, ptrdiff_t bgraBytesPerRow, uint8_t* out, ptrdiff_t outBytesPerRow, int texels,
                int rows);

// One row of '2vuy' texels (bytes Cb Y0 Cr Y1, BT.601 limited range) into `pixels` pixels
// 0xFFRRGGBB (bytes B, G, R, A): each pixel from its own Y' and its texel's Cb and Cr, in steps
// of 1/256 rounded to the nearest and clamped to 0-255. An odd last pixel reads a whole texel.
void twoVuyToBgra(const uint8_t* texels, uint32_t* out, int pixels);

} // namespace YpCbCr422Conversion
