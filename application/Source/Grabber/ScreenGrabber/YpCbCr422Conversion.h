#pragma once
// The grabber's RGB-to-4:2:2 conversion on the processor, for renderers that are the processor
// themselves (a software rasteriser runs the 4:2:2 program fragment by fragment, several times
// slower than this).

#include <cstddef>
#include <cstdint>

namespace YpCbCr422Conversion {

// Rows of 2 x texels pixels in bytes B, G, R, A into rows of texels '2vuy' texels (bytes Cb Y0
// Cr Y1), BT.601 limited range: Y' of each pixel of a pair, and the averages of the pair's Cb
// and of its Cr, rounded to the nearest code value, as the grabber's plain 4:2:2 program makes
// them (alpha is ignored).
void bgraTo2vuy(const uint8_t* bgra, ptrdiff_t bgraBytesPerRow, uint8_t* out, ptrdiff_t outBytesPerRow, int texels,
                int rows);

} // namespace YpCbCr422Conversion
