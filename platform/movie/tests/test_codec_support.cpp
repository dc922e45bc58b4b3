// The codec registry, pixel conversion and the atom helpers under the codec sessions.

#include "AVCConfiguration.h"
#include "CodecAtoms.h"
#include "CodecRegistry.h"
#include "PixelConverter.h"
#include "VMRException.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <random>

using codec::fourCC;
using codec::PixelFormat;

namespace {

// Looks up each listed code through the registry and compares the whole entry, so a changed
// display name or encoder name fails here as surely as a missing codec.
TEST(CodecRegistry, ListsTheInstalledCodecsByQuickTimeCode)
{
    struct Want {
        const char* type;
        const char* name;
        const char* encoder;
    };
    // A code is four characters long, so the trailing space in "rle " and "png " is part of it.
    const Want video[] = {{"avc1", "H.264", "libx264"},
                          {"rle ", "Animation", "qtrle"},
                          {"apcn", "Apple ProRes 422", "prores_ks"},
                          {"apch", "Apple ProRes 422 HQ", "prores_ks"},
                          {"ap4h", "Apple ProRes 4444", "prores_ks"},
                          {"jpeg", "Photo - JPEG", "mjpeg"},
                          {"png ", "PNG", "png"},
                          {"2vuy", "Component Y'CbCr 8-bit 4:2:2", "rawvideo"}};
    for (const Want& w : video) {
        const auto c = CodecRegistry::find(codec::fourCCFromString(QString::fromLatin1(w.type)));
        // The optional is dereferenced from here on, so an assert has to end the test first when
        // the code is unknown.
        ASSERT_TRUE(c.has_value()) << w.type;
        EXPECT_EQ(c->name, QString::fromUtf8(w.name));
        EXPECT_EQ(c->encoderName, QLatin1String(w.encoder));
        EXPECT_TRUE(c->canCompress && c->canDecompress) << w.type;
        EXPECT_EQ(c->mediaType, CodecMediaType::Video);
    }
    EXPECT_EQ(CodecRegistry::videoCompressors().first().type, fourCC("avc1")) << "H.264 heads the menu";
    EXPECT_EQ(CodecRegistry::find(fourCC("avc1"))->identifier(), QStringLiteral("'avc1'"));
    EXPECT_TRUE(CodecRegistry::find(fourCC("avc1"))->supportsFrameReordering);
    EXPECT_TRUE(CodecRegistry::find(fourCC("rle "))->lossless);
    EXPECT_EQ(CodecRegistry::findByName(QStringLiteral("Animation"))->type, fourCC("rle "));

    // For the audio codes only decoding is required; nothing is asked here about compressing to
    // them.
    for (const char* a : {"aac ", "mp4a", "lpcm", "twos", "sowt", "in24", "fl32"}) {
        const auto c = CodecRegistry::find(codec::fourCCFromString(QString::fromLatin1(a)));
        ASSERT_TRUE(c.has_value()) << a;
        EXPECT_EQ(c->mediaType, CodecMediaType::Audio) << a;
        EXPECT_TRUE(c->canDecompress) << a;
    }
}

TEST(CodecRegistry, UnknownCodesAreNotAvailable)
{
    EXPECT_FALSE(CodecRegistry::find(fourCC("zzzz")).has_value());
    EXPECT_FALSE(CodecRegistry::canCompress(fourCC("zzzz")));
    // A call that returns normally runs into ADD_FAILURE, and the whole reason text is compared,
    // so rewording the message means changing this test too.
    try {
        CodecRegistry::requireEncoder(fourCC("zzzz"));
        ADD_FAILURE();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("CodecNotAvailable"));
        EXPECT_EQ(e.reason(), QStringLiteral("The codec 'zzzz' is not available: no compressor is known for it"));
    }
}

// --- Pixel conversion ---

TEST(PixelConverter, RGBBecomesBT709VideoRange)
{
    struct Case {
        uint8_t b, g, r;
        int y, cb, cr;
    };
    // Video range puts luma in 16..235 and chroma in 16..240. For red, Y = 16 + 219 x 0.2126 =
    // 62.6, stored as 63, and Cr reaches its top value, 240. For blue, Y = 16 + 219 x 0.0722 =
    // 31.8, stored as 32.
    const Case cases[] = {
        {255, 255, 255, 235, 128, 128},
        {0, 0, 0, 16, 128, 128},
        {0, 0, 255, 63, 102, 240}, // red; BT.601 would give Y 81, Cb 90
        {255, 0, 0, 32, 240, 118}, // blue
    };
    for (const Case& c : cases) {
        ImageBuffer rgb(PixelFormat::BGRA, 16, 4);
        for (int i = 0; i < 16 * 4; ++i) {
            // Rows are reached through the stride, which may be wider than 16 x 4 bytes. For i =
            // 20 this is row 1, pixel 4, byte 16 of that row.
            uint8_t* p = rgb.data() + (i / 16) * rgb.stride() + (i % 16) * 4;
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 255;
        }
        ImageBuffer yuv(PixelFormat::UYVY422, 16, 4);
        PixelConverter(PixelFormat::BGRA, PixelFormat::UYVY422, 16, 4).convert(rgb, yuv);
        // UYVY takes 2 bytes a pixel, so byte 8 of row 1 is pixel 4, the start of a pair stored as
        // Cb Y0 Cr Y1. The picture is one flat colour, so sharing chroma between neighbours cannot
        // alter the values.
        const uint8_t* q = yuv.data() + yuv.stride() + 8; // a pixel pair inside the picture
        EXPECT_NEAR(q[1], c.y, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_NEAR(q[3], c.y, 1);
        EXPECT_NEAR(q[0], c.cb, 1);
        EXPECT_NEAR(q[2], c.cr, 1);

        ImageBuffer back(PixelFormat::BGRA, 16, 4);
        PixelConverter(PixelFormat::UYVY422, PixelFormat::BGRA, 16, 4).convert(yuv, back);
        const uint8_t* p = back.data() + back.stride() + 8;
        // The way back gets a wider tolerance because both conversions round, and one luma step in
        // video range is worth about 1.16 RGB levels (255 / 219).
        EXPECT_NEAR(p[0], c.b, 2);
        EXPECT_NEAR(p[1], c.g, 2);
        EXPECT_NEAR(p[2], c.r, 2);
    }
}

TEST(PixelConverter, ChannelOrderAndPackingChangesAreExact)
{
    constexpr int kW = 37, kH = 9; // odd width: the last row bytes and the padding differ
    std::mt19937 rng(5);
    ImageBuffer src(PixelFormat::BGRA, kW, kH);
    // Random bytes go into alpha and any row padding as well. Alpha has to survive the three
    // conversions; padding does not, since the rows below are compared over kW * 4 bytes only.
    for (qsizetype i = 0; i < src.byteCount(); ++i)
        src.data()[i] = uint8_t(rng());
    ImageBuffer argb(PixelFormat::ARGB, kW, kH), rgba(PixelFormat::RGBA, kW, kH), back(PixelFormat::BGRA, kW, kH);
    PixelConverter(PixelFormat::BGRA, PixelFormat::ARGB, kW, kH).convert(src, argb);
    PixelConverter(PixelFormat::ARGB, PixelFormat::RGBA, kW, kH).convert(argb, rgba);
    PixelConverter(PixelFormat::RGBA, PixelFormat::BGRA, kW, kH).convert(rgba, back);
    const uint8_t* s = src.data();
    const uint8_t* a = argb.data();
    // Checks the middle of the chain by itself, because two wrong channel orders could cancel out
    // in the round trip. BGRA to ARGB reverses the four bytes of a pixel.
    EXPECT_EQ((std::vector<int>{a[0], a[1], a[2], a[3]}), (std::vector<int>{s[3], s[2], s[1], s[0]}));
    for (int y = 0; y < kH; ++y)
        ASSERT_EQ(0, memcmp(back.data() + y * back.stride(), src.data() + y * src.stride(), kW * 4)) << "row " << y;

    // 4:2:2 stores one Cb and Cr for two pixels, so the width goes from 37 to an even 38.
    ImageBuffer uyvy(PixelFormat::UYVY422, 38, kH), yuyv(PixelFormat::YUYV422, 38, kH), uyvy2(PixelFormat::UYVY422, 38, kH);
    for (qsizetype i = 0; i < uyvy.byteCount(); ++i)
        uyvy.data()[i] = uint8_t(16 + rng() % 220);
    PixelConverter(PixelFormat::UYVY422, PixelFormat::YUYV422, 38, kH).convert(uyvy, yuyv);
    PixelConverter(PixelFormat::YUYV422, PixelFormat::UYVY422, 38, kH).convert(yuyv, uyvy2);
    EXPECT_EQ(yuyv.data()[0], uyvy.data()[1]) << "Y0 first in 'yuvs'";
    EXPECT_EQ(yuyv.data()[1], uyvy.data()[0]) << "then Cb";
    for (int y = 0; y < kH; ++y)
        ASSERT_EQ(0, memcmp(uyvy2.data() + y * uyvy2.stride(), uyvy.data() + y * uyvy.stride(), 38 * 2)) << "row " << y;
}

// With one flat colour, scaling by 3.2 each way (64 to 20, 48 to 15) has nothing to blend, so
// whatever error remains comes from the colour conversions. Checking every pixel also covers the
// picture's edges.
TEST(PixelConverter, PlanarAndScaledOutputsKeepTheColour)
{
    ImageBuffer src(PixelFormat::BGRA, 64, 48);
    for (int i = 0; i < 64 * 48; ++i) {
        uint8_t* p = src.data() + (i / 64) * src.stride() + (i % 64) * 4;
        p[0] = 40;
        p[1] = 150;
        p[2] = 220;
        p[3] = 255;
    }
    ImageBuffer planar(PixelFormat::YUV420P, 64, 48);
    PixelConverter(PixelFormat::BGRA, PixelFormat::YUV420P, 64, 48).convert(src, planar);
    ImageBuffer small(PixelFormat::BGRA, 20, 15);
    PixelConverter(PixelFormat::YUV420P, 64, 48, PixelFormat::BGRA, 20, 15).convert(planar, small);
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 20; ++x) {
            const uint8_t* p = small.data() + y * small.stride() + x * 4;
            ASSERT_NEAR(p[0], 40, 3) << x << "," << y;
            ASSERT_NEAR(p[1], 150, 3);
            ASSERT_NEAR(p[2], 220, 3);
        }
}

TEST(ImageBuffer, RowsAndPlanesAreAligned)
{
    // Odd sizes make the chroma planes round up: (101 + 1) / 2 = 51 samples by (33 + 1) / 2 = 17
    // rows.
    ImageBuffer planar(PixelFormat::YUV420P, 101, 33);
    const codec::PixelPlanes p = planar.planes();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p.data[i]) % codec::kRowAlignment, 0u) << "plane " << i;
        EXPECT_EQ(p.stride[i] % codec::kRowAlignment, 0) << "plane " << i;
    }
    EXPECT_GE(p.stride[1], 51);
    // The third plane starts right after the 17 rows of the second, with no gap between them.
    EXPECT_EQ(p.data[2] - p.data[1], qsizetype(p.stride[1]) * 17);
    EXPECT_THROW(ImageBuffer(PixelFormat::BGRA, 0, 10), VMRException);
    EXPECT_THROW(PixelConverter(PixelFormat::BGRA, PixelFormat::ARGB, 10, -1), VMRException);
}

// --- Atoms ---

TEST(CodecAtoms, MalformedInputIsReportedNotRead)
{
    // Starts as true, so the check below proves that parse itself reported the failure.
    bool ok = true;
    const QByteArray truncated = codec::atoms::pasp() + QByteArray::fromHex("00000020636f6c72"); // 'colr' says 32 bytes
    const QList<codec::atoms::Atom> atoms = codec::atoms::parse(truncated, &ok);
    EXPECT_FALSE(ok);
    // The complete atom ahead of the broken one is still returned; only the 'colr', whose 8 header
    // bytes are all there is of it, is left out.
    ASSERT_EQ(atoms.size(), 1);
    EXPECT_EQ(atoms[0].type, fourCC("pasp"));

    // fromHex skips the spaces. "00640028ff" begins with version 0 instead of 1, "016400" stops
    // after three bytes, and the last one announces an SPS of 0x0010 = 16 bytes with only two
    // following.
    for (const char* hex : {"", "00640028ff", "016400", "0164002aff e1 0010 6764"}) {
        const QByteArray bytes = QByteArray::fromHex(hex);
        EXPECT_THROW(AVCConfiguration::parse(bytes), VMRException) << hex;
    }
    // The only unit given is a PPS (0x68 & 0x1f = 8), and a configuration without an SPS must be
    // refused.
    EXPECT_THROW(AVCConfiguration::fromParameterSets({}, {QByteArray("\x68\x01", 2)}), VMRException);

    QList<QByteArray> units;
    // The 4-byte prefix promises 5 bytes, but 2 follow.
    EXPECT_FALSE(codec::h264::splitLengthPrefixed(QByteArray::fromHex("00000005 6588"), 4, &units))
        << "a length running past the sample";
}

TEST(CodecAtoms, AnnexBBecomesLengthPrefixedWithoutParameterSets)
{
    // AUD, SPS, PPS, IDR slice (3-byte start code, trailing zero), non-IDR slice.
    const QByteArray annexB =
        QByteArray::fromHex("00000001 0910 00000001 6764001f 00000001 68ee3c80 000001 658880 00 00000001 419a");
    QByteArray out;
    codec::h264::appendLengthPrefixed(reinterpret_cast<const uint8_t*>(annexB.constData()), annexB.size(), out);
    // Of the five units only types 5 and 1 remain. The IDR slice has length 3, which shows that
    // the zero byte before the next start code was not counted as part of it.
    EXPECT_EQ(out.toHex(), QByteArray("00000003658880") + QByteArray("00000002419a"));
    // Splitting alone filters nothing, so the delimiter and both parameter sets are counted here.
    EXPECT_EQ(codec::h264::annexBUnits(reinterpret_cast<const uint8_t*>(annexB.constData()), annexB.size()).size(), 5);
}

} // namespace
