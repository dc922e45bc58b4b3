/*
 * Converts between format descriptions and the numbers that files and buffers need: four-character
 * codes to text and back, pixel formats to strides, sizes and plane addresses, and PCM layouts to
 * QuickTime codes or Core Audio flags and back. For an image, minimumStride() gives the row
 * length, imageByteCount() the allocation, and planesOf() the addresses inside it; the last two
 * must be given the same stride and height. Nothing here allocates or owns pixel memory.
 */
#include "CodecTypes.h"

#include "VMRException.h"

namespace codec {

QString fourCCString(FourCC code)
{
    QString s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((code >> shift) & 0xFF);
        // Bytes from 0x80 up fail one of the two tests whether char is signed or not. Since they
        // turn into '?', different codes can give the same text, which suits messages but not
        // keys.
        s += (c >= 32 && c < 127) ? QChar(c) : QChar('?');
    }
    return s;
}

FourCC fourCCFromString(QStringView text)
{
    if (text.size() != 4)
        return 0;
    FourCC code = 0;
    for (QChar c : text) {
        // A larger value would spill into the bits of the neighbouring character once it is OR-ed
        // in.
        if (c.unicode() > 255)
            return 0;
        code = (code << 8) | c.unicode();
    }
    return code;
}

QString pixelFormatName(PixelFormat format)
{
    // Works because the enumerators are themselves four-character codes, so UYVY422 gives "2vuy".
    return fourCCString(FourCC(format));
}

bool isYUV(PixelFormat format)
{
    return format == PixelFormat::UYVY422 || format == PixelFormat::YUYV422 || format == PixelFormat::YUV420P;
}

int planeCount(PixelFormat format)
{
    return format == PixelFormat::YUV420P ? 3 : 1;
}

int bytesPerPixel(PixelFormat format)
{
    switch (format) {
    case PixelFormat::UYVY422:
    case PixelFormat::YUYV422:
        return 2;
    case PixelFormat::YUV420P:
        return 1;
    default:
        return 4;
    }
}

int minimumStride(PixelFormat format, int width, int alignment)
{
    int bytes = width * bytesPerPixel(format);
    // In 4:2:2 two pixels share one 4-byte group, so an odd width needs a whole group for its last
    // pixel: width 5 takes 3 groups, 12 bytes rather than 10.
    if (format == PixelFormat::UYVY422 || format == PixelFormat::YUYV422)
        bytes = ((width + 1) / 2) * 4;
    // Rounds up to the next multiple, which need not be a power of two. A BGRA row of 100 pixels
    // is 400 bytes, and 448 with alignment 64.
    if (alignment > 1)
        bytes = (bytes + alignment - 1) / alignment * alignment;
    return bytes;
}

qsizetype imageByteCount(PixelFormat format, int stride, int height)
{
    // Widened before multiplying, so large images do not overflow int.
    qsizetype n = qsizetype(stride) * height;
    // Both chroma planes round up, so odd sizes keep their last row and column. Stride 64 and
    // height 5 give 320 + 2 * 32 * 3 = 512 bytes.
    if (format == PixelFormat::YUV420P)
        n += 2 * qsizetype((stride + 1) / 2) * ((height + 1) / 2);
    return n;
}

// Computes addresses without checking the buffer, which must hold imageByteCount() bytes. Packed
// formats leave planes 1 and 2 null with stride 0. For YUV420P with stride 64 and height 5, Cb
// starts at 320 and Cr at 416.
PixelPlanes planesOf(PixelFormat format, uint8_t* base, int stride, int height)
{
    PixelPlanes p;
    p.data[0] = base;
    p.stride[0] = stride;
    if (format == PixelFormat::YUV420P) {
        const int cs = (stride + 1) / 2;
        const int ch = (height + 1) / 2;
        p.data[1] = base + qsizetype(stride) * height;
        p.data[2] = p.data[1] + qsizetype(cs) * ch;
        p.stride[1] = p.stride[2] = cs;
    }
    return p;
}

ConstPixelPlanes planesOf(PixelFormat format, const uint8_t* base, int stride, int height)
{
    // The cast selects the overload above; without it this function would call itself. Nothing is
    // written through the pointer, and the result converts back to const planes on return.
    return planesOf(format, const_cast<uint8_t*>(base), stride, height);
}

int PCMFormat::bytesPerSample() const
{
    switch (type) {
    case SampleType::Int16:
        return 2;
    case SampleType::Int24:
        return 3;
    case SampleType::Int32:
    case SampleType::Float32:
        return 4;
    case SampleType::Float64:
        return 8;
    }
    return 4;
}

uint32_t PCMFormat::formatFlags() const
{
    // Interleaved little-endian float gives 8 + 1 = 9; interleaved big-endian integers give 8 + 4
    // + 2 = 14.
    uint32_t flags = 8; // packed
    flags |= isFloat() ? 1 : 4;
    if (bigEndian)
        flags |= 2;
    if (!interleaved)
        flags |= 0x20;
    return flags;
}

FourCC PCMFormat::quickTimeFormat() const
{
    // Planar layouts are settled first, because the specific codes below stand for interleaved
    // samples. For 'lpcm' the code alone does not fix the layout, so formatFlags() and
    // bitsPerChannel() must travel with it.
    if (!interleaved)
        return fourCC("lpcm");
    switch (type) {
    case SampleType::Int16:
        return bigEndian ? fourCC("twos") : fourCC("sowt");
    case SampleType::Int24:
        return bigEndian ? fourCC("in24") : fourCC("lpcm");
    case SampleType::Int32:
        return bigEndian ? fourCC("in32") : fourCC("lpcm");
    case SampleType::Float32:
        return bigEndian ? fourCC("fl32") : fourCC("lpcm");
    case SampleType::Float64:
        return bigEndian ? fourCC("fl64") : fourCC("lpcm");
    }
    return fourCC("lpcm");
}

PCMFormat PCMFormat::fromQuickTimeFormat(FourCC code, double sampleRate, int channels)
{
    PCMFormat f;
    f.sampleRate = sampleRate;
    f.channels = channels;
    f.interleaved = true;
    // Big-endian is the starting point, and 'sowt' is the one accepted code that turns it off.
    f.bigEndian = true;
    if (code == fourCC("twos"))
        f.type = SampleType::Int16;
    else if (code == fourCC("sowt")) {
        f.type = SampleType::Int16;
        f.bigEndian = false;
    } else if (code == fourCC("in24"))
        f.type = SampleType::Int24;
    else if (code == fourCC("in32"))
        f.type = SampleType::Int32;
    else if (code == fourCC("fl32"))
        f.type = SampleType::Float32;
    else if (code == fourCC("fl64"))
        f.type = SampleType::Float64;
    else
        throw VMRException(QStringLiteral("InvalidArgument"),
                           stringWithFormat("'%@' is not a linear PCM sound format with a fixed layout",
                                            fourCCString(code)));
    return f;
}

PCMFormat PCMFormat::fromFormatFlags(uint32_t flags, int bitsPerChannel, double sampleRate, int channels)
{
    PCMFormat f;
    f.sampleRate = sampleRate;
    f.channels = channels;
    f.bigEndian = (flags & 2) != 0;
    f.interleaved = (flags & 0x20) == 0;
    // Flag 1 alone decides between float and integer, and the bit count then picks the width. A
    // width without a matching SampleType throws, so 16-bit float is refused while 16-bit integer
    // is accepted.
    if (flags & 1) {
        if (bitsPerChannel == 32)
            f.type = SampleType::Float32;
        else if (bitsPerChannel == 64)
            f.type = SampleType::Float64;
        else
            throw VMRException(QStringLiteral("InvalidArgument"),
                               stringWithFormat("Unsupported float sample size of %d bits", bitsPerChannel));
    } else {
        if (bitsPerChannel == 16)
            f.type = SampleType::Int16;
        else if (bitsPerChannel == 24)
            f.type = SampleType::Int24;
        else if (bitsPerChannel == 32)
            f.type = SampleType::Int32;
        else
            throw VMRException(QStringLiteral("InvalidArgument"),
                               stringWithFormat("Unsupported integer sample size of %d bits", bitsPerChannel));
    }
    return f;
}

QString PCMFormat::description() const
{
    // Indexed by the enum value, so the order must follow SampleType; a new sample type needs its
    // name at the same position.
    static const char* const names[] = {"int16", "int24", "int32", "float32", "float64"};
    return stringWithFormat("%.0f Hz, %d ch, %s%s, %s", sampleRate, channels, names[int(type)],
                            bigEndian ? " big-endian" : "", interleaved ? "interleaved" : "planar");
}

} // namespace codec
