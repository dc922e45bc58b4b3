#pragma once
// Value types that the grabber, the texture grabbers, the compositor registry and the frames
// pass between them. Plain values; thread-safe.

#include <cstdint>

class KeyedArchiver;
class KeyedUnarchiver;

// How one display's part of the capture area is painted: the source rectangle in texture
// pixels and the destination rectangle in output pixels.
struct RenderCoords {
    int32_t texLeft = 0;
    int32_t texRight = 0;
    int32_t texBottom = 0;
    int32_t texTop = 0;
    int32_t vertLeft = 0;
    int32_t vertRight = 0;
    int32_t vertBottom = 0;
    int32_t vertTop = 0;
    bool operator==(const RenderCoords&) const = default;
};

// The mapping between output pixels and screen pixels of one frame. The grabber makes it for
// every frame.
struct OutputToCapture {
    float coeff = 0;      // screen pixels per output pixel; 0 when the capture rectangle is empty
    int32_t offset_x = 0; // letterbox margins in output pixels, added to every output position
    int32_t offset_y = 0;
    bool yuv = false;     // rectangles are aliased to even x for the two-pixel 4:2:2 layout
};

// The eight coordinates under "tl", "tr", "tt", "tb", "vl", "vr", "vt", "vb", in that order;
// every archiver of render coordinates uses these two. A missing key reads as 0.
void EncodeRenderCoords(const RenderCoords& coords, KeyedArchiver& coder);
RenderCoords DecodeRenderCoords(KeyedUnarchiver& coder);
