#pragma once
// Vocabulary of the codec layer: four-character codes, pixel and PCM formats, plane views and the
// quality scale. Plain value types; none of them touches libavcodec, so callers never include its
// headers.

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace codec {

using FourCC = uint32_t;

// 'avc1' -> 0x61766331 (first character in the most significant byte, as in QuickTime files).
constexpr FourCC fourCC(const char (&s)[5])
{
    return (FourCC(uint8_t(s[0])) << 24) | (FourCC(uint8_t(s[1])) << 16) | (FourCC(uint8_t(s[2])) << 8)
        | FourCC(uint8_t(s[3]));
}

// The four characters of a code ("avc1", "rle "); bytes outside printable ASCII become '?'.
QString fourCCString(FourCC code);
// The code of a four-character text; 0 unless the text has exactly four Latin-1 characters.
FourCC fourCCFromString(QStringView text);

// QuickTime's spatial quality scale.
enum CodecQuality : int {
    kCodecQualityMin = 0,
    kCodecQualityLow = 256,
    kCodecQualityNormal = 512,
    kCodecQualityHigh = 768,
    kCodecQualityMax = 1023,
    kCodecQualityLossless = 1024,
};

// Pixel formats that frames are handed over in, named by their QuickTime/CoreVideo codes.
enum class PixelFormat : uint32_t {
    UYVY422 = fourCC("2vuy"), // Cb Y0 Cr Y1, 8-bit 4:2:2
    YUYV422 = fourCC("yuvs"), // Y0 Cb Y1 Cr, 8-bit 4:2:2
    BGRA = fourCC("BGRA"),    // bytes B G R A (QImage::Format_ARGB32 on little-endian machines)
    ARGB = fourCC("ARGB"),    // bytes A R G B
    RGBA = fourCC("RGBA"),    // bytes R G B A
    YUV420P = fourCC("y420"), // three planes Y, Cb, Cr; chroma halved both ways
};

// The matrix between R'G'B' and Y'CbCr (limited range) that Y'CbCr pixels were made with.
enum class YCbCrMatrix : uint8_t {
    BT709, // HD video: ITU-R BT.709
    BT601, // SD video: ITU-R BT.601 (SMPTE 170M)
};
// Its MatrixCoefficients code (ISO/IEC 23091-2), which H.264's VUI, the 'colr' atom and
// libavcodec's AVColorSpace all use.
constexpr int matrixCoefficients(YCbCrMatrix m)
{
    return m == YCbCrMatrix::BT601 ? 6 : 1;
}

QString pixelFormatName(PixelFormat format);
bool isYUV(PixelFormat format);
int planeCount(PixelFormat format);
// Bytes per pixel of a packed format's single plane (2 for 4:2:2, 4 for RGB); 1 for YUV420P's luma.
int bytesPerPixel(PixelFormat format);

// Row alignment that our own buffers use: enough for every SIMD path of libswscale.
constexpr int kRowAlignment = 64;

// Views of up to three image planes; the memory belongs to someone else.
struct ConstPixelPlanes {
    const uint8_t* data[3] = {nullptr, nullptr, nullptr};
    int stride[3] = {0, 0, 0};
};
struct PixelPlanes {
    uint8_t* data[3] = {nullptr, nullptr, nullptr};
    int stride[3] = {0, 0, 0};
    operator ConstPixelPlanes() const
    {
        return ConstPixelPlanes{{data[0], data[1], data[2]}, {stride[0], stride[1], stride[2]}};
    }
};

// Pixels of a picture that changed: rows [top, bottom) counted from the top, and in them the
// columns [left, right) (kAllColumns: up to the right edge).
struct ChangedArea {
    static constexpr int kAllColumns = 0x7fffffff;
    int top = 0, bottom = 0;
    int left = 0, right = kAllColumns;
    bool operator==(const ChangedArea&) const = default;
};

// Planes of one contiguous image: packed formats have one plane; YUV420P has its chroma planes
// right after the luma rows, each with stride (stride + 1) / 2 and (height + 1) / 2 rows.
ConstPixelPlanes planesOf(PixelFormat format, const uint8_t* base, int stride, int height);
PixelPlanes planesOf(PixelFormat format, uint8_t* base, int stride, int height);
// Smallest stride of a row of the first plane, rounded up to the alignment.
int minimumStride(PixelFormat format, int width, int alignment = 1);
// Bytes of a contiguous image laid out as planesOf() expects.
qsizetype imageByteCount(PixelFormat format, int stride, int height);

// Linear PCM sample layouts.
enum class SampleType { Int16, Int24, Int32, Float32, Float64 };

struct PCMFormat {
    double sampleRate = 44100.0;
    int channels = 2;
    SampleType type = SampleType::Float32;
    bool interleaved = true;
    bool bigEndian = false;

    int bytesPerSample() const;
    // Bytes of one frame in one buffer: all channels when interleaved, one channel when planar.
    int bytesPerFrameInBuffer() const { return interleaved ? bytesPerSample() * channels : bytesPerSample(); }
    int bufferCount() const { return interleaved ? 1 : channels; }
    bool isFloat() const { return type == SampleType::Float32 || type == SampleType::Float64; }
    int bitsPerChannel() const { return bytesPerSample() * 8; }

    // Core Audio format flags of the layout (1 float, 2 big-endian, 4 signed integer, 8 packed,
    // 0x20 non-interleaved).
    uint32_t formatFlags() const;
    // The QuickTime sound sample description code: 'twos', 'sowt', 'in24', 'in32', 'fl32', 'fl64'
    // for interleaved layouts that have one, else 'lpcm'.
    FourCC quickTimeFormat() const;
    // Layout from a sound description's code ('twos', 'sowt', 'in24', 'in32', 'fl32', 'fl64', 'raw ');
    // throws "InvalidArgument" for any other code ('lpcm' needs flags: use fromFormatFlags).
    static PCMFormat fromQuickTimeFormat(FourCC code, double sampleRate, int channels);
    static PCMFormat fromFormatFlags(uint32_t flags, int bitsPerChannel, double sampleRate, int channels);

    QString description() const;
    bool operator==(const PCMFormat&) const = default;
};

} // namespace codec

// One compressed video frame as a QuickTime media sample.
struct EncodedSample {
    QByteArray data;
    int64_t decodeTime = 0;  // time-scale units; may start before the first display time when frames are reordered
    int64_t displayTime = 0; // time-scale units
    int64_t duration = 0;    // decode duration: up to the next sample's decode time
    bool sync = false;       // a key frame: decoding can start here

    // Display offset (composition offset) of the sample; never negative.
    int64_t displayOffset() const { return displayTime - decodeTime; }
};
