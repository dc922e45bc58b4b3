/*
 * Saves a RenderCoords to a keyed archive as 32-bit integers and reads it back; both functions
 * must spell the keys alike, or a coordinate is lost on reading.
 */
#include "ScreenGrabberTypes.h"

#include "KeyedArchiver.h"

void EncodeRenderCoords(const RenderCoords& c, KeyedArchiver& coder)
{
    coder.encodeInt32(c.texLeft, QStringLiteral("tl"));
    coder.encodeInt32(c.texRight, QStringLiteral("tr"));
    coder.encodeInt32(c.texTop, QStringLiteral("tt"));
    coder.encodeInt32(c.texBottom, QStringLiteral("tb"));
    coder.encodeInt32(c.vertLeft, QStringLiteral("vl"));
    coder.encodeInt32(c.vertRight, QStringLiteral("vr"));
    coder.encodeInt32(c.vertTop, QStringLiteral("vt"));
    coder.encodeInt32(c.vertBottom, QStringLiteral("vb"));
}

RenderCoords DecodeRenderCoords(KeyedUnarchiver& coder)
{
    // A member added to the struct keeps its default here until it gets a key in both functions.
    RenderCoords c;
    c.texLeft = coder.decodeInt32(QStringLiteral("tl"));
    c.texRight = coder.decodeInt32(QStringLiteral("tr"));
    c.texTop = coder.decodeInt32(QStringLiteral("tt"));
    c.texBottom = coder.decodeInt32(QStringLiteral("tb"));
    c.vertLeft = coder.decodeInt32(QStringLiteral("vl"));
    c.vertRight = coder.decodeInt32(QStringLiteral("vr"));
    c.vertTop = coder.decodeInt32(QStringLiteral("vt"));
    c.vertBottom = coder.decodeInt32(QStringLiteral("vb"));
    return c;
}
