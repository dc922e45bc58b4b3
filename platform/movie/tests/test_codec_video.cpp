#include "StandardPaths.h"
// Video compression and decompression sessions: round trips per codec, the H.264 sample format
// QuickTime needs, frame reordering, multipass and the errors callers see.

#include "AVCConfiguration.h"
#include "CodecAtoms.h"
#include "CodecRegistry.h"
#include "PixelConverter.h"
#include "VideoCompressionSession.h"
#include "VideoDecompressionSession.h"
#include "VMRException.h"

#include "TestSupport.h"
#include "support/MovieTestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>

using codec::fourCC;
using codec::PixelFormat;

namespace {

constexpr int kW = 96;
constexpr int kH = 64;
constexpr int kFrameDuration = 20; // time scale 600: 30 fps

// A smooth gradient with a square that moves a few pixels per frame: enough motion for
// inter-frame coding, no noise that lossy codecs would have to spend bits on.
ImageBuffer testPicture(int index, int w = kW, int h = kH, bool alpha = false)
{
    ImageBuffer img(PixelFormat::BGRA, w, h);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = img.data() + y * img.stride();
        for (int x = 0; x < w; ++x) {
            uint8_t* p = row + x * 4;
            p[0] = uint8_t(40 + x * 160 / w);           // B
            p[1] = uint8_t(30 + y * 180 / h);           // G
            p[2] = uint8_t(60 + (x + y) % 128);
            p[3] = alpha ? uint8_t(100 + (x * 3 + y) % 156) : 255;
            const int sx = 8 + index * 3, sy = 10 + index * 2;
            if (x >= sx && x < sx + 20 && y >= sy && y < sy + 16) {
                p[0] = 200;
                p[1] = 60;
                p[2] = 220;
            }
        }
    }
    return img;
}

double psnrBGR(const ImageBuffer& a, const uint8_t* b, int bStride)
{
    double se = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            for (int c = 0; c < 3; ++c) {
                const double d = double(a.data()[y * a.stride() + x * 4 + c]) - double(b[y * bStride + x * 4 + c]);
                se += d * d;
            }
    const double mse = se / (double(a.width()) * a.height() * 3);
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Encoded {
    QList<EncodedSample> samples;
    QByteArray extensions;
    VideoFormatDescription description;
};

Encoded encodeFrames(VideoCompressionSettings s, int frames, const std::set<int>& forceKeys = {}, bool alpha = false)
{
    Encoded out;
    VideoCompressionSession session(s, [&](const EncodedSample& e) { out.samples.append(e); });
    // Source frames are handed over in the session's source format.
    std::unique_ptr<PixelConverter> toSource;
    ImageBuffer source;
    if (s.sourceFormat != PixelFormat::BGRA) {
        toSource = std::make_unique<PixelConverter>(PixelFormat::BGRA, s.sourceFormat, s.width, s.height);
        source = ImageBuffer(s.sourceFormat, s.width, s.height);
    }
    for (int i = 0; i < frames; ++i) {
        ImageBuffer pic = testPicture(i, s.width, s.height, alpha);
        if (toSource) {
            toSource->convert(pic, source);
            session.encodeFrame(source.planes(), i * kFrameDuration, kFrameDuration, forceKeys.count(i) > 0);
        } else {
            session.encodeFrame(pic.data(), pic.stride(), i * kFrameDuration, kFrameDuration, forceKeys.count(i) > 0);
        }
    }
    session.completeFrames();
    out.extensions = session.sampleDescriptionExtensions();
    out.description = session.formatDescription();
    return out;
}

// Decoded frames by display time, as BGRA (or the format asked for).
std::map<int64_t, QByteArray> decodeAll(const Encoded& enc, codec::FourCC type, PixelFormat format = PixelFormat::BGRA,
                                        int depth = 24, int width = kW, int height = kH)
{
    std::map<int64_t, QByteArray> frames;
    VideoDecompressionSettings ds;
    ds.codec = type;
    ds.width = width;
    ds.height = height;
    ds.depth = depth;
    ds.extensions = enc.extensions;
    ds.outputFormat = format;
    VideoDecompressionSession dec(ds, [&](const DecodedFrame& f) {
        EXPECT_EQ(f.width, width);
        EXPECT_EQ(f.height, height);
        frames[f.displayTime] = QByteArray(reinterpret_cast<const char*>(f.data()), f.stride() * f.height);
    });
    for (const EncodedSample& s : enc.samples)
        dec.decodeSample(s);
    dec.flush();
    return frames;
}

// The H.264 stream as a raw Annex B file in dir (parameter sets first), for ffmpeg's tools;
// empty when it cannot be written.
QString annexBDump(const Encoded& enc, const QTemporaryDir& dir)
{
    const AVCConfiguration config = AVCConfiguration::parse(codec::atoms::findPayload(enc.extensions, fourCC("avcC")));
    QByteArray stream;
    for (const QByteArray& ps : config.sps + config.pps)
        stream += QByteArray("\0\0\0\1", 4) + ps;
    for (const EncodedSample& e : enc.samples)
        stream += codec::h264::toAnnexB(e.data, config.lengthSize);
    const QString path = dir.filePath(QStringLiteral("dump.h264"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(stream) != stream.size())
        return {};
    return path;
}

int strideOf(PixelFormat f, int width = kW, int height = kH)
{
    return ImageBuffer(f, width, height).stride();
}

VideoCompressionSettings settingsFor(codec::FourCC type, PixelFormat source = PixelFormat::BGRA)
{
    VideoCompressionSettings s;
    s.width = kW;
    s.height = kH;
    s.codec = type;
    s.sourceFormat = source;
    s.quality = codec::kCodecQualityHigh;
    s.timeScale = 600;
    s.keyFrameInterval = 10;
    s.threadCount = 1;
    return s;
}

struct RoundTripCase {
    const char* type;
    PixelFormat source;
    double minPSNR; // INFINITY: must come back bit for bit
    bool alpha;
};

class CodecRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(CodecRoundTrip, DecodedFramesMatchTheSource)
{
    const RoundTripCase c = GetParam();
    const codec::FourCC type = codec::fourCCFromString(QString::fromLatin1(c.type));
    VideoCompressionSettings s = settingsFor(type, c.source);
    s.preserveAlpha = c.alpha;
    constexpr int kFrames = 6;
    const Encoded enc = encodeFrames(s, kFrames, {}, c.alpha);
    ASSERT_EQ(enc.samples.size(), kFrames);
    EXPECT_TRUE(enc.samples.first().sync);
    EXPECT_EQ(enc.description.codecType, type);
    EXPECT_EQ(enc.description.depth, c.alpha ? 32 : 24);
    EXPECT_EQ(enc.description.compressorName, CodecRegistry::find(type)->name);

    const auto frames = decodeAll(enc, type, PixelFormat::BGRA, enc.description.depth);
    ASSERT_EQ(frames.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        const auto it = frames.find(i * kFrameDuration);
        ASSERT_NE(it, frames.end()) << "frame " << i;
        const ImageBuffer want = testPicture(i, kW, kH, c.alpha);
        const auto* got = reinterpret_cast<const uint8_t*>(it->second.constData());
        const double psnr = psnrBGR(want, got, strideOf(PixelFormat::BGRA));
        int alphaError = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                alphaError = std::max(alphaError, std::abs(int(want.data()[y * want.stride() + x * 4 + 3])
                                                           - int(got[y * strideOf(PixelFormat::BGRA) + x * 4 + 3])));
        EXPECT_LE(alphaError, std::isinf(c.minPSNR) ? 0 : 2) << c.type << " alpha, frame " << i;
        if (std::isinf(c.minPSNR))
            EXPECT_TRUE(std::isinf(psnr)) << c.type << " frame " << i << " PSNR " << psnr;
        else
            EXPECT_GE(psnr, c.minPSNR) << c.type << " frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecRoundTrip,
                         testing::Values(RoundTripCase{"avc1", PixelFormat::BGRA, 30, false},
                                         RoundTripCase{"avc1", PixelFormat::YUV420P, 30, false},
                                         RoundTripCase{"rle ", PixelFormat::BGRA, INFINITY, false},
                                         RoundTripCase{"rle ", PixelFormat::ARGB, INFINITY, true},
                                         RoundTripCase{"apcn", PixelFormat::BGRA, 32, false},
                                         RoundTripCase{"apch", PixelFormat::UYVY422, 32, false},
                                         RoundTripCase{"ap4h", PixelFormat::BGRA, 38, true},
                                         RoundTripCase{"jpeg", PixelFormat::BGRA, 28, false},
                                         RoundTripCase{"png ", PixelFormat::RGBA, INFINITY, false},
                                         RoundTripCase{"png ", PixelFormat::BGRA, INFINITY, true},
                                         RoundTripCase{"2vuy", PixelFormat::YUYV422, 32, false}),
                         [](const testing::TestParamInfo<RoundTripCase>& info) {
                             QString name = QString::fromLatin1(info.param.type).trimmed() + QLatin1Char('_')
                                 + codec::pixelFormatName(info.param.source);
                             return name.toStdString();
                         });

// A frame packed into memory that ends with its last byte (as a pixel buffer that ends where its
// mapping ends): nothing is read past it.
struct FrameAtTheEnd {
    movietest::GuardedBytes bytes;
    codec::ConstPixelPlanes planes;
    FrameAtTheEnd(const ImageBuffer& img)
        : bytes(size_t(codec::imageByteCount(img.format(), codec::minimumStride(img.format(), img.width()), img.height())))
    {
        const int stride = codec::minimumStride(img.format(), img.width());
        const codec::PixelPlanes to = codec::planesOf(img.format(), bytes.data(), stride, img.height());
        const codec::ConstPixelPlanes from = img.planes();
        const bool planar = img.format() == PixelFormat::YUV420P;
        for (int i = 0; i < (planar ? 3 : 1); ++i) {
            const int rows = i == 0 ? img.height() : (img.height() + 1) / 2;
            for (int y = 0; y < rows; ++y)
                memcpy(to.data[i] + y * to.stride[i], from.data[i] + y * from.stride[i], size_t(to.stride[i]));
        }
        planes = to;
    }
};

// Every way a source format reaches an encoder (ARGB to the 24-bit Animation picture starts a
// byte in and reads a byte past the end when the picture fills whole blocks of 32 bytes), with
// widths that leave the last row unaligned where the codec allows them: frames ending where their memory ends are encoded to
// the very samples the same pixels give from roomier memory.
TEST(CodecRoundTrip, FramesEndingWithTheirMemoryAreEncodedAsAnyOthers)
{
    struct Case {
        const char* type;
        PixelFormat source;
        int width;
        bool alpha;
    };
    const Case cases[] = {
        {"rle ", PixelFormat::ARGB, 96, false}, {"rle ", PixelFormat::ARGB, 95, false}, {"rle ", PixelFormat::ARGB, 95, true},
        {"rle ", PixelFormat::BGRA, 95, false},
        {"rle ", PixelFormat::RGBA, 95, false}, {"avc1", PixelFormat::BGRA, 96, false}, {"avc1", PixelFormat::ARGB, 96, false},
        {"avc1", PixelFormat::YUV420P, 96, false}, {"avc1", PixelFormat::UYVY422, 96, false},
        {"jpeg", PixelFormat::ARGB, 96, false}, {"png ", PixelFormat::RGBA, 95, false}, {"png ", PixelFormat::ARGB, 95, false},
        {"2vuy", PixelFormat::YUYV422, 96, false}, {"apch", PixelFormat::ARGB, 96, false},
    };
    constexpr int kFrames = 3, kHeight = 63;
    for (const Case& c : cases) {
        const codec::FourCC type = codec::fourCCFromString(QString::fromLatin1(c.type));
        VideoCompressionSettings s = settingsFor(type, c.source);
        s.width = c.width;
        s.height = type == fourCC("avc1") || type == fourCC("jpeg") ? kHeight + 1 : kHeight;
        s.preserveAlpha = c.alpha;
        const Encoded usual = encodeFrames(s, kFrames, {}, c.alpha);
        QList<EncodedSample> samples;
        VideoCompressionSession session(s, [&](const EncodedSample& e) { samples.append(e); });
        PixelConverter toSource(PixelFormat::BGRA, c.source, s.width, s.height);
        for (int i = 0; i < kFrames; ++i) {
            ImageBuffer source(c.source, s.width, s.height);
            toSource.convert(testPicture(i, s.width, s.height, c.alpha), source);
            const FrameAtTheEnd frame(source);
            session.encodeFrame(frame.planes, i * kFrameDuration, kFrameDuration);
        }
        session.completeFrames();
        ASSERT_EQ(samples.size(), usual.samples.size()) << c.type << " from " << codec::pixelFormatName(c.source).toStdString();
        for (qsizetype i = 0; i < samples.size(); ++i)
            EXPECT_EQ(samples[i].data, usual.samples[i].data)
                << c.type << " from " << codec::pixelFormatName(c.source).toStdString() << ", sample " << i;
    }
}

TEST(CodecRoundTrip, UncompressedYCbCrComesBackExactly)
{
    VideoCompressionSettings s = settingsFor(fourCC("2vuy"), PixelFormat::UYVY422);
    ImageBuffer src(PixelFormat::UYVY422, kW, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW * 2; ++x)
            src.data()[y * src.stride() + x] = uint8_t(16 + (x * 7 + y * 13) % 220);
    Encoded enc;
    {
        VideoCompressionSession session(s, [&](const EncodedSample& e) { enc.samples.append(e); });
        session.encodeFrame(src.data(), src.stride(), 0, kFrameDuration);
        session.completeFrames();
        enc.extensions = session.sampleDescriptionExtensions();
    }
    ASSERT_EQ(enc.samples.size(), 1);
    EXPECT_EQ(enc.samples[0].data.size(), kW * kH * 2); // rows packed without padding, as QuickTime stores them
    const auto frames = decodeAll(enc, fourCC("2vuy"), PixelFormat::UYVY422);
    ASSERT_EQ(frames.size(), 1u);
    const QByteArray& got = frames.begin()->second;
    for (int y = 0; y < kH; ++y)
        ASSERT_EQ(0, memcmp(got.constData() + y * src.stride(), src.data() + y * src.stride(), kW * 2)) << "row " << y;
}

// --- colours ---

// 4:2:2 frames made with one matrix come back as the screen's colours through a decoder that
// honours the stream's and the sample description's tags (ours, as ffmpeg does): the session
// tags them with the matrix it is told, in the stream (H.264 VUI, ProRes frame header) and in
// the 'colr' atom, and converts RGB frames with it.
TEST(CodecColour, FramesComeBackInTheirColoursThroughTheMatrixTheSessionTags)
{
    struct Band {
        uint8_t r, g, b;
    };
    // A macroblock wide each: pure red, green and blue, a skin tone, a mid grey, and white.
    constexpr Band kBands[6] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {224, 172, 140}, {128, 128, 128}, {255, 255, 255}};
    struct Case {
        const char* type;
        PixelFormat source;
        codec::YCbCrMatrix matrix;
        bool live; // the live H.264 encoder (x264 driven directly) or avcodec's
    } cases[] = {
        {"avc1", PixelFormat::UYVY422, codec::YCbCrMatrix::BT601, true},
        {"avc1", PixelFormat::UYVY422, codec::YCbCrMatrix::BT601, false},
        {"avc1", PixelFormat::UYVY422, codec::YCbCrMatrix::BT709, true},
        {"avc1", PixelFormat::BGRA, codec::YCbCrMatrix::BT601, false},
        {"apch", PixelFormat::UYVY422, codec::YCbCrMatrix::BT601, false},
        {"apch", PixelFormat::UYVY422, codec::YCbCrMatrix::BT709, false},
        {"2vuy", PixelFormat::YUYV422, codec::YCbCrMatrix::BT601, false},
    };
    ImageBuffer screen(PixelFormat::BGRA, kW, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            uint8_t* p = screen.data() + y * screen.stride() + x * 4;
            const Band b = kBands[x / 16];
            p[0] = b.b, p[1] = b.g, p[2] = b.r, p[3] = 255;
        }
    for (const Case& c : cases) {
        const bool bt601 = c.matrix == codec::YCbCrMatrix::BT601;
        const std::string name = std::string(c.type) + " from " + codec::pixelFormatName(c.source).toStdString()
            + (bt601 ? ", BT.601" : ", BT.709") + (c.live ? ", live" : "");
        const codec::FourCC type = codec::fourCCFromString(QString::fromLatin1(c.type));
        VideoCompressionSettings s = settingsFor(type, c.source);
        s.ycbcrMatrix = c.matrix;
        s.maxFrameDelay = c.live ? 0 : -1;
        s.allowFrameReordering = !c.live;
        Encoded enc;
        {
            VideoCompressionSession session(s, [&](const EncodedSample& e) { enc.samples.append(e); });
            ImageBuffer source(c.source, kW, kH);
            if (c.source == PixelFormat::BGRA)
                std::memcpy(source.data(), screen.data(), size_t(screen.byteCount()));
            else
                PixelConverter(PixelFormat::BGRA, kW, kH, c.source, kW, kH, c.matrix).convert(screen, source);
            for (int i = 0; i < 2; ++i)
                session.encodeFrame(source.planes(), i * kFrameDuration, kFrameDuration);
            session.completeFrames();
            enc.extensions = session.sampleDescriptionExtensions();
        }
        EXPECT_EQ(codec::atoms::findPayload(enc.extensions, fourCC("colr")).toHex().toStdString(),
                  bt601 ? "6e636c63000100010006" : "6e636c63000100010001")
            << name << ": nclc, BT.709 primaries and transfer, the matrix";
        const auto frames = decodeAll(enc, type);
        ASSERT_EQ(frames.size(), 2u) << name;
        const auto* got = reinterpret_cast<const uint8_t*>(frames.begin()->second.constData());
        const int stride = strideOf(PixelFormat::BGRA);
        for (int band = 0; band < 6; ++band) {
            const uint8_t* p = got + (kH / 2) * stride + (band * 16 + 8) * 4;
            const Band want = kBands[band];
            const int error = std::max({std::abs(p[2] - want.r), std::abs(p[1] - want.g), std::abs(p[0] - want.b)});
            EXPECT_LE(error, 4) << name << ", band " << band << ": " << int(p[2]) << ", " << int(p[1]) << ", "
                                << int(p[0]);
        }
    }
}

// --- H.264 as QuickTime stores it ---

TEST(H264Samples, AreLengthPrefixedWithAValidAvcC)
{
    VideoCompressionSettings s = settingsFor(fourCC("avc1"));
    const Encoded enc = encodeFrames(s, 12, {7});

    const QList<codec::atoms::Atom> atoms = codec::atoms::parse(enc.extensions);
    ASSERT_EQ(atoms.size(), 3);
    EXPECT_EQ(atoms[0].type, fourCC("avcC"));
    EXPECT_EQ(atoms[1].type, fourCC("colr"));
    EXPECT_EQ(atoms[1].payload.toHex(), QByteArray("6e636c63000100010001")); // nclc, BT.709 x3
    EXPECT_EQ(atoms[2].type, fourCC("pasp"));
    EXPECT_EQ(atoms[2].payload.toHex(), QByteArray("0000000100000001"));

    const AVCConfiguration config = AVCConfiguration::parse(atoms[0].payload);
    EXPECT_EQ(config.version, 1);
    EXPECT_EQ(config.profile, 100); // High
    EXPECT_EQ(config.lengthSize, 4);
    ASSERT_EQ(config.sps.size(), 1);
    ASSERT_EQ(config.pps.size(), 1);
    EXPECT_EQ(codec::h264::nalType(config.sps[0]), 7);
    EXPECT_EQ(codec::h264::nalType(config.pps[0]), 8);
    EXPECT_EQ(uint8_t(config.sps[0][1]), config.profile);
    EXPECT_EQ(config.chromaFormat, 1);
    EXPECT_EQ(config.payload(), atoms[0].payload); // what we parse is what we wrote

    ASSERT_EQ(enc.samples.size(), 12);
    for (int i = 0; i < enc.samples.size(); ++i) {
        const EncodedSample& e = enc.samples[i];
        QList<QByteArray> units;
        ASSERT_TRUE(codec::h264::splitLengthPrefixed(e.data, 4, &units)) << "sample " << i;
        ASSERT_FALSE(units.isEmpty());
        bool idr = false;
        for (const QByteArray& u : units) {
            const int t = codec::h264::nalType(u);
            EXPECT_TRUE(t != 7 && t != 8 && t != 9) << "parameter sets and delimiters stay in avcC";
            idr = idr || t == 5;
        }
        EXPECT_EQ(idr, e.sync) << "sample " << i;
    }
    EXPECT_TRUE(enc.samples[0].sync);
    for (const EncodedSample& e : enc.samples) {
        if (e.displayTime == 7 * kFrameDuration) {
            EXPECT_TRUE(e.sync) << "a forced key frame is a sync sample";
        }
    }
}

TEST(H264Samples, AnnexBDumpReadsBackInFFprobe)
{
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    if (ffprobe.isEmpty())
        GTEST_SKIP() << "no ffprobe";
    const Encoded enc = encodeFrames(settingsFor(fourCC("avc1")), 8);
    QTemporaryDir dir;
    const QString path = annexBDump(enc, dir);
    ASSERT_FALSE(path.isEmpty());

    QProcess p;
    p.start(ffprobe, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                      QStringLiteral("-show_entries"),
                      QStringLiteral("stream=codec_name,profile,width,height,pix_fmt,color_primaries,color_space,nb_read_frames"),
                      QStringLiteral("-of"), QStringLiteral("default=nw=1"), path});
    ASSERT_TRUE(p.waitForFinished(30000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    for (const char* want : {"codec_name=h264", "profile=High", "width=96", "height=64", "pix_fmt=yuv420p",
                             "color_space=bt709", "color_primaries=bt709", "nb_read_frames=8"})
        EXPECT_TRUE(out.contains(QLatin1String(want))) << want << " in\n" << out.toStdString();
}

TEST(H264Samples, ReorderedFramesCarryConsistentDisplayOffsets)
{
    VideoCompressionSettings s = settingsFor(fourCC("avc1"));
    s.keyFrameInterval = 30;
    constexpr int kFrames = 24;
    const Encoded enc = encodeFrames(s, kFrames);
    ASSERT_EQ(enc.samples.size(), kFrames);

    std::set<int64_t> shown;
    bool anyOffset = false;
    for (int i = 0; i < kFrames; ++i) {
        const EncodedSample& e = enc.samples[i];
        EXPECT_GE(e.displayOffset(), 0) << "sample " << i;
        anyOffset = anyOffset || e.displayOffset() > 0;
        shown.insert(e.displayTime);
        if (i + 1 < kFrames) {
            EXPECT_EQ(e.decodeTime + e.duration, enc.samples[i + 1].decodeTime) << "decode times run on, sample " << i;
        }
        EXPECT_GT(e.duration, 0);
    }
    EXPECT_TRUE(anyOffset) << "B-frames were expected";
    ASSERT_EQ(shown.size(), size_t(kFrames));
    EXPECT_EQ(*shown.begin(), 0);
    EXPECT_EQ(*shown.rbegin(), (kFrames - 1) * kFrameDuration);
    // The media's decode span covers its display span.
    const EncodedSample& last = enc.samples.last();
    EXPECT_EQ(last.decodeTime + last.duration - enc.samples.first().decodeTime, kFrames * kFrameDuration);

    // The decoder gives every frame back in display order with its own duration.
    std::vector<int64_t> order;
    VideoDecompressionSettings ds;
    ds.width = kW;
    ds.height = kH;
    ds.extensions = enc.extensions;
    VideoDecompressionSession dec(ds, [&](const DecodedFrame& f) {
        order.push_back(f.displayTime);
        EXPECT_EQ(f.duration, kFrameDuration);
    });
    for (const EncodedSample& e : enc.samples)
        dec.decodeSample(e);
    dec.flush();
    ASSERT_EQ(order.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i)
        EXPECT_EQ(order[i], i * kFrameDuration);
}

TEST(H264Samples, WithoutReorderingDecodeAndDisplayTimesAgree)
{
    VideoCompressionSettings s = settingsFor(fourCC("avc1"));
    s.allowFrameReordering = false;
    const Encoded enc = encodeFrames(s, 10);
    ASSERT_EQ(enc.samples.size(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(enc.samples[i].decodeTime, i * kFrameDuration);
        EXPECT_EQ(enc.samples[i].displayOffset(), 0);
        EXPECT_EQ(enc.samples[i].duration, kFrameDuration);
    }
}

TEST(H264Samples, EncodingGoesOnAfterCompleteFrames)
{
    VideoCompressionSettings s = settingsFor(fourCC("avc1"));
    s.keyFrameInterval = 100;
    QList<EncodedSample> samples;
    VideoCompressionSession session(s, [&](const EncodedSample& e) { samples.append(e); });
    for (int i = 0; i < 16; ++i) {
        const ImageBuffer pic = testPicture(i);
        session.encodeFrame(pic.data(), pic.stride(), i * kFrameDuration, kFrameDuration);
        if (i == 7) {
            session.completeFrames();
            EXPECT_EQ(samples.size(), 8) << "every frame so far is out";
        }
    }
    session.completeFrames();
    ASSERT_EQ(samples.size(), 16);
    int64_t previous = INT64_MIN;
    int syncAfterPause = 0;
    for (const EncodedSample& e : samples) {
        EXPECT_GT(e.decodeTime, previous);
        EXPECT_GE(e.displayOffset(), 0);
        previous = e.decodeTime;
        if (e.displayTime == 8 * kFrameDuration)
            syncAfterPause = e.sync;
    }
    EXPECT_TRUE(syncAfterPause) << "the run after completeFrames starts with a key frame";
    Encoded enc{samples, session.sampleDescriptionExtensions(), {}};
    EXPECT_EQ(decodeAll(enc, fourCC("avc1")).size(), 16u);
}

// A slot that shows the picture before it again (a still screen) is handed over as a repeat. A
// live stream sends it as a picture of skipped macroblocks: the encoder's frames after it must
// still decode (their frame numbers count the repeats), and the repeat must show exactly what
// the slot before showed. Other streams encode the picture again.
TEST(H264Samples, RepeatedPicturesShowThePictureBeforeThemAndTheFramesAfterThemDecode)
{
    struct Step {
        int picture; // -1: the picture before again
        bool forceKey = false;
        bool completeBefore = false;
    };
    std::vector<Step> longRun; // past the 16 frame numbers of the stream, repeats between
    for (int i = 0; i < 30; ++i) {
        longRun.push_back({i});
        for (int r = 0; r < i % 4; ++r)
            longRun.push_back({-1});
    }
    struct Case {
        const char* name;
        int maxFrameDelay;
        int threads;
        std::vector<Step> steps;
        bool exact; // repeats decode to the very picture before them
        int width = kW, height = kH;
        int quality = codec::kCodecQualityHigh;
        bool screenRate = true; // false: x264's own rate factor
    } cases[] = {
        {"live, one thread", 8, 1, longRun, true},
        {"live, frame threads", 8, 3, longRun, true},
        {"live, a forced key frame, completing and a repeat first thing after it", 8, 3,
         {{0}, {-1}, {-1}, {1, true}, {-1}, {2}, {-1, false, true}, {-1}, {3}, {-1}, {4, true}, {5}, {-1}},
         true},
        // The encoder is told which macroblocks did not change: the moving square must not be
        // taken for one of them.
        {"live, a larger picture at normal quality", 8, 2, longRun, true, 320, 176, codec::kCodecQualityNormal},
        {"live, a forced key frame, x264's rate factor", 8, 2,
         {{0}, {-1}, {1}, {2, true}, {-1}, {3}, {4}, {-1}, {5}}, true, 320, 176, codec::kCodecQualityNormal, false},
        {"live, one thread, x264's rate factor", 8, 1, longRun, true, kW, kH, codec::kCodecQualityHigh, false},
        {"not live: reordered, repeats encoded again", -1, 1, longRun, false},
    };
    struct Unset {
        ~Unset() { qunsetenv("GLIMTRA_H264_RATE_CONTROL"); }
    } unsetAfter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.screenRate)
            qunsetenv("GLIMTRA_H264_RATE_CONTROL");
        else
            qputenv("GLIMTRA_H264_RATE_CONTROL", "x264");
        VideoCompressionSettings s = settingsFor(fourCC("avc1"));
        s.keyFrameInterval = 250;
        s.width = c.width;
        s.height = c.height;
        s.quality = c.quality;
        s.maxFrameDelay = c.maxFrameDelay;
        s.threadCount = c.threads;
        Encoded enc;
        std::map<int64_t, int> shows; // slot time -> source picture
        std::map<int64_t, int64_t> repeatOf;
        {
            VideoCompressionSession session(s, [&](const EncodedSample& e) { enc.samples.append(e); });
            int current = -1;
            int64_t t = 0;
            for (const Step& step : c.steps) {
                if (step.completeBefore)
                    session.completeFrames();
                const bool repeat = step.picture < 0;
                if (!repeat)
                    current = step.picture;
                else if (!step.completeBefore) // after completing, the encoder starts afresh with a key frame
                    repeatOf[t] = t - kFrameDuration;
                const ImageBuffer pic = testPicture(current, c.width, c.height);
                ASSERT_TRUE(session.encodeFrame(pic.planes(), t, kFrameDuration, step.forceKey, repeat));
                shows[t] = current;
                t += kFrameDuration;
            }
            session.completeFrames();
            enc.extensions = session.sampleDescriptionExtensions();
        }
        ASSERT_EQ(enc.samples.size(), qsizetype(c.steps.size()));
        int64_t previous = INT64_MIN;
        for (const EncodedSample& e : enc.samples) {
            EXPECT_GT(e.decodeTime, previous);
            EXPECT_LE(e.decodeTime, e.displayTime);
            EXPECT_EQ(e.duration, kFrameDuration);
            previous = e.decodeTime;
        }

        const std::map<int64_t, QByteArray> decoded = decodeAll(enc, fourCC("avc1"), PixelFormat::BGRA, 24, c.width, c.height);
        ASSERT_EQ(decoded.size(), c.steps.size());
        for (const auto& [t, picture] : shows) {
            ASSERT_TRUE(decoded.count(t)) << "slot " << t;
            const QByteArray& got = decoded.at(t);
            EXPECT_GT(psnrBGR(testPicture(picture, c.width, c.height), reinterpret_cast<const uint8_t*>(got.constData()),
                              strideOf(PixelFormat::BGRA, c.width, c.height)),
                      28.0)
                << "slot " << t << " shows picture " << picture;
            if (c.exact && repeatOf.count(t))
                EXPECT_TRUE(got == decoded.at(repeatOf.at(t))) << "slot " << t << " repeats the one before exactly";
        }

        // ffmpeg's own decoder takes the stream without a complaint.
        const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        if (ffmpeg.isEmpty())
            continue;
        QTemporaryDir dir;
        const QString path = annexBDump(enc, dir);
        ASSERT_FALSE(path.isEmpty());
        QProcess p;
        p.start(ffmpeg, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-xerror"), QStringLiteral("-i"), path,
                         QStringLiteral("-f"), QStringLiteral("framemd5"), QStringLiteral("-")});
        ASSERT_TRUE(p.waitForFinished(60000));
        const QString errors = QString::fromUtf8(p.readAllStandardError());
        EXPECT_EQ(p.exitCode(), 0) << errors.toStdString();
        EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
        int frames = 0;
        for (const QByteArray& line : p.readAllStandardOutput().split('\n'))
            frames += !line.isEmpty() && !line.startsWith('#');
        EXPECT_EQ(frames, int(c.steps.size()));
    }
}

// A screen-like picture: a window of text lines scrolled by `scroll` rows, a pointer at (px, py).
ImageBuffer screenPicture(int w, int h, int scroll, int px, int py)
{
    ImageBuffer img(PixelFormat::BGRA, w, h);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = img.data() + y * img.stride();
        for (int x = 0; x < w; ++x) {
            uint8_t* p = row + x * 4;
            p[0] = uint8_t(50 + x * 100 / w);
            p[1] = uint8_t(70 + y * 90 / h);
            p[2] = uint8_t(90 + (x / 8 + y / 8) % 2 * 40);
            p[3] = 255;
            if (x >= 40 && x < 200 && y >= 37 && y < 101) { // the window
                const int line = (y - 37 + scroll) % 9, ch = (x * 7 + (y - 37 + scroll) / 9 * 13) % 11;
                const uint8_t v = line < 6 && ch < 6 ? 20 : 235;
                p[0] = p[1] = p[2] = v;
            }
            if (x >= px && x < px + 9 && y >= py && y < py + 13 && x - px <= y - py) { // the pointer
                p[0] = 10;
                p[1] = 240;
                p[2] = 250;
            }
        }
    }
    return img;
}

// Rows [top, bottom) in which two pictures of one format differ, one band of whole rows per run.
std::vector<codec::ChangedArea> differingRows(const ImageBuffer& a, const ImageBuffer& b, int bytesPerRow)
{
    std::vector<codec::ChangedArea> rows;
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.data() + y * a.stride(), b.data() + y * b.stride(), size_t(bytesPerRow)) == 0)
            continue;
        if (!rows.empty() && rows.back().bottom == y)
            rows.back().bottom = y + 1;
        else
            rows.push_back(codec::ChangedArea{y, y + 1});
    }
    return rows;
}

// A live H.264 stream as a recording opens it: one key frame for a long run, frames held back.
VideoCompressionSettings liveSettings(PixelFormat source, int width, int height, int threads = 1)
{
    VideoCompressionSettings s = settingsFor(fourCC("avc1"), source);
    s.width = width;
    s.height = height;
    s.keyFrameInterval = 250;
    s.quality = codec::kCodecQualityNormal;
    s.maxFrameDelay = 8;
    s.threadCount = threads;
    return s;
}

TEST(H264Live, FrameThreadsFollowThePixelsASecondWithinTheCoresAndTheDelay)
{
    // Fewer threads than the work needs leave the encoder behind the screen; more than the
    // cores or than the frames it may hold back cannot run or break the delay.
    struct Case {
        int width, height;
        double rate;
        int cores, maxFrameDelay, threads;
    } cases[] = {
        {1920, 1080, 30, 16, 8, 2},
        {1920, 1080, 29.97, 16, 8, 2},
        {1920, 1080, 60, 16, 8, 4},
        {2560, 1440, 30, 16, 8, 4},  // more than two above full HD
        {2560, 1440, 60, 16, 8, 8},
        {3840, 2160, 60, 16, 8, 9},  // at most the delay allows
        {3840, 2160, 30, 16, 2, 3},
        {2560, 1440, 30, 3, 8, 3},   // at most the cores
        {1280, 720, 30, 16, 8, 2},   // never fewer than two
        {640, 480, 10, 16, 8, 2},
        {1920, 1080, 30, 1, 8, 1},   // one core, one thread
        {1920, 1080, 30, 16, 0, 1},  // no delay, no frame threads
        {2560, 1440, 0, 16, 8, 4},   // no rate given: taken as 30
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.rate << ", " << c.cores
                                        << " cores, delay " << c.maxFrameDelay);
        EXPECT_EQ(codec::liveFrameThreads(c.width, c.height, c.rate, c.cores, c.maxFrameDelay), c.threads);
    }
}

TEST(H264Samples, FourTwoTwoRowsSplitIntoLumaAndTheRoundedMeanOfTheirChroma)
{
    // A live stream converts its 4:2:2 source itself, a pair of rows at a time: the luma as it
    // is, each chroma sample the mean of the two rows' rounded up, in both byte orders, for
    // widths that fill whole vector steps, end within one or are narrower than one, with and
    // without the second luma row.
    struct Case {
        int width;
        bool uyvy, secondRow;
    } cases[] = {{2, true, true}, {14, false, true}, {16, true, true}, {18, false, false},
                 {46, true, false}, {328, false, true}, {1926, true, true}, {1920, false, true}};
    uint32_t seed = 7;
    auto next = [&] { return uint8_t((seed = seed * 1103515245u + 12345u) >> 16); };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << (c.uyvy ? " UYVY" : " YUYV") << (c.secondRow ? "" : ", one row"));
        std::vector<uint8_t> src0(size_t(c.width) * 2), src1(size_t(c.width) * 2);
        for (size_t i = 0; i < src0.size(); ++i) {
            src0[i] = next();
            src1[i] = next();
        }
        src0[0] = 255; // a sum whose halving rounds
        src1[0] = 0;
        const int lumaAt = c.uyvy ? 1 : 0, chromaAt = c.uyvy ? 0 : 1;
        const size_t cw = size_t(c.width) / 2;
        std::vector<uint8_t> y0(c.width + 1, 0xaa), y1(c.width + 1, 0xaa), u(cw + 1, 0xaa), v(cw + 1, 0xaa);
        codec::split422Rows(src0.data(), src1.data(), c.width, c.uyvy, y0.data(), c.secondRow ? y1.data() : nullptr,
                            u.data(), v.data());
        for (int x = 0; x < c.width; ++x) {
            ASSERT_EQ(y0[x], src0[2 * x + lumaAt]) << "luma " << x;
            ASSERT_EQ(y1[x], c.secondRow ? src1[2 * x + lumaAt] : 0xaa) << "second luma " << x;
        }
        for (size_t x = 0; x < cw; ++x) {
            ASSERT_EQ(u[x], (src0[4 * x + chromaAt] + src1[4 * x + chromaAt] + 1) / 2) << "Cb " << x;
            ASSERT_EQ(v[x], (src0[4 * x + chromaAt + 2] + src1[4 * x + chromaAt + 2] + 1) / 2) << "Cr " << x;
        }
        // Nothing past the row is written.
        EXPECT_EQ(y0[c.width], 0xaa);
        EXPECT_EQ(y1[c.width], 0xaa);
        EXPECT_EQ(u[cw], 0xaa);
        EXPECT_EQ(v[cw], 0xaa);
    }
}

TEST(H264Samples, AMacroblockChangedInOnePlaneOnlyIsEncoded)
{
    // A live stream told which rows (and columns) changed compares each macroblock of them in all three planes:
    // a change in the luma alone or in one chroma plane alone, inside the picture or in its
    // last, narrower column and shorter row, reaches the movie (a macroblock taken for unchanged
    // would show the picture before).
    struct Case {
        const char* name;
        int plane, mbx, mby;
        uint8_t value;
    } cases[] = {
        {"luma", 0, 3, 2, 180}, {"Cb", 1, 5, 1, 200}, {"Cr", 2, 2, 3, 60},
        {"luma, last column", 0, 20, 4, 30}, {"Cb, last row", 1, 7, 11, 40}, {"Cr, last corner", 2, 20, 11, 210},
    };
    constexpr int w = 328, h = 184; // the last macroblock column 8 pixels wide, the last row 8 high
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageBuffer before(PixelFormat::UYVY422, w, h), after(PixelFormat::UYVY422, w, h);
        for (int y = 0; y < h; ++y) {
            uint8_t* a = before.data() + ptrdiff_t(y) * before.stride();
            uint8_t* b = after.data() + ptrdiff_t(y) * after.stride();
            for (int x = 0; x < w; x += 2) {
                const uint8_t px[4] = {128, 100, 128, 100}; // Cb Y0 Cr Y1
                std::memcpy(a + 2 * x, px, 4);
                std::memcpy(b + 2 * x, px, 4);
                if (x / 16 != c.mbx || y / 16 != c.mby)
                    continue;
                if (c.plane == 0)
                    b[2 * x + 1] = b[2 * x + 3] = c.value;
                else
                    b[2 * x + (c.plane == 1 ? 0 : 2)] = c.value;
            }
        }
        // Told the macroblock's rows, or its rows and the column span of one pixel in it.
        for (const bool columns : {false, true}) {
            SCOPED_TRACE(columns ? "rows and columns" : "rows");
            Encoded enc;
            VideoCompressionSession session(liveSettings(PixelFormat::UYVY422, w, h), [&](const EncodedSample& e) { enc.samples.append(e); });
            const std::vector<codec::ChangedArea> rows = {{c.mby * 16, c.mby * 16 + 16}}; // every column
            const std::vector<codec::ChangedArea> areas = {{c.mby * 16, c.mby * 16 + 16, c.mbx * 16 + 3, c.mbx * 16 + 4}};
            auto encode = [&](const ImageBuffer& picture, int i) {
                return session.encodeFrame(picture.planes(), i * kFrameDuration, kFrameDuration, false, false,
                                           columns ? &areas : &rows);
            };
            ASSERT_TRUE(session.encodeFrame(before.planes(), 0, kFrameDuration));
            for (int i = 1; i < 6; ++i)
                ASSERT_TRUE(encode(before, i));
            ASSERT_TRUE(encode(after, 6));
            session.completeFrames();
            enc.extensions = session.sampleDescriptionExtensions();
            const auto decoded = decodeAll(enc, fourCC("avc1"), PixelFormat::UYVY422, 24, w, h);
            ASSERT_EQ(decoded.size(), 7u);
            const QByteArray& got = decoded.at(6 * kFrameDuration);
            // The macroblock's middle (or, in the narrow column, its middle of four pixels).
            const int x = std::min(c.mbx * 16 + 6, w - 4) & ~1, y = std::min(c.mby * 16 + 8, h - 4);
            const auto* p = reinterpret_cast<const uint8_t*>(got.constData()) + ptrdiff_t(y) * strideOf(PixelFormat::UYVY422, w, h) + 2 * x;
            const int shown = c.plane == 0 ? p[1] : p[c.plane == 1 ? 0 : 2];
            EXPECT_NEAR(shown, c.value, 12);
        }
    }
}

TEST(H264Samples, ChangedRowsGiveTheWholePicturesStream)
{
    // A live stream told which rows changed converts only those macroblock rows: its samples, and
    // so its decoded pictures, are exactly those of the same pictures sent whole. Sizes that are
    // not whole macroblocks, bands that start on odd rows or reach past the picture, a frame with
    // no change at all, one without a list, a forced key frame and completing on the way.
    struct Step {
        int scroll, px, py;
        enum { Exact, None, Wide, Empty } list = Exact;
        bool forceKey = false;
        bool completeBefore = false;
    };
    const std::vector<Step> steps = {
        {0, 10, 10},  {1, 14, 12},  {2, 19, 15, Step::Wide}, {2, 19, 15, Step::Empty}, {3, 25, 17},
        {4, 31, 20, Step::None},    {5, 37, 160},            {6, 300, 170},            {7, 301, 171, Step::Exact, true},
        {8, 302, 173}, {9, 305, 176, Step::Exact, false, true}, {10, 306, 100},        {10, 310, 101},
    };
    struct Case {
        const char* name;
        PixelFormat source;
        int width, height, threads;
        bool bands; // the session converts band by band (from RGB it converts whole pictures)
    } cases[] = {
        {"4:2:2 source, one thread", PixelFormat::UYVY422, 328, 184, 1, true},
        {"4:2:2 source, frame threads", PixelFormat::UYVY422, 320, 176, 3, true},
        {"BGRA source", PixelFormat::BGRA, 328, 184, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ImageBuffer> pictures;
        PixelConverter toSource(PixelFormat::BGRA, c.source, c.width, c.height);
        for (const Step& step : steps) {
            ImageBuffer src(c.source, c.width, c.height);
            toSource.convert(screenPicture(c.width, c.height, step.scroll, step.px, step.py), src);
            pictures.push_back(std::move(src));
        }
        const int bytesPerRow = c.width * (c.source == PixelFormat::BGRA ? 4 : 2);
        // Whole pictures, the true lists, and lists that say nothing changed (which a session that
        // converts bands takes at their word).
        Encoded runs[3];
        for (int banded = 0; banded < 3; ++banded) {
            VideoCompressionSession session(liveSettings(c.source, c.width, c.height, c.threads), [&](const EncodedSample& e) { runs[banded].samples.append(e); });
            for (size_t i = 0; i < steps.size(); ++i) {
                const Step& step = steps[i];
                if (step.completeBefore)
                    session.completeFrames();
                std::vector<codec::ChangedArea> rows;
                if (i > 0)
                    rows = differingRows(pictures[i], pictures[i - 1], bytesPerRow);
                if (banded == 2)
                    rows.clear();
                else if (step.list == Step::Wide) {
                    for (auto& r : rows)
                        r = {r.top - 21, r.bottom + 300};
                }
                if (step.list == Step::Empty) {
                    ASSERT_TRUE(rows.empty());
                }
                const bool given = banded && i > 0 && step.list != Step::None;
                ASSERT_TRUE(session.encodeFrame(pictures[i].planes(), int64_t(i) * kFrameDuration, kFrameDuration,
                                                step.forceKey, false, given ? &rows : nullptr));
            }
            session.completeFrames();
            runs[banded].extensions = session.sampleDescriptionExtensions();
        }
        ASSERT_EQ(runs[0].samples.size(), qsizetype(steps.size()));
        ASSERT_EQ(runs[1].samples.size(), runs[0].samples.size());
        for (qsizetype i = 0; i < runs[0].samples.size(); ++i) {
            EXPECT_EQ(runs[1].samples[i].displayTime, runs[0].samples[i].displayTime);
            EXPECT_TRUE(runs[1].samples[i].data == runs[0].samples[i].data) << "sample " << i;
        }
        bool lieTaken = false;
        for (qsizetype i = 0; i < runs[2].samples.size() && i < runs[0].samples.size(); ++i)
            lieTaken |= runs[2].samples[i].data != runs[0].samples[i].data;
        EXPECT_EQ(lieTaken, c.bands);
        const auto whole = decodeAll(runs[0], fourCC("avc1"), PixelFormat::UYVY422, 24, c.width, c.height);
        const auto banded = decodeAll(runs[1], fourCC("avc1"), PixelFormat::UYVY422, 24, c.width, c.height);
        ASSERT_EQ(whole.size(), steps.size());
        EXPECT_TRUE(whole == banded);
        // And the pictures are those sent, not merely the same twice.
        PixelConverter toBGRA(PixelFormat::UYVY422, PixelFormat::BGRA, c.width, c.height);
        for (size_t i = 0; i < steps.size(); ++i) {
            const QByteArray& got = whole.at(int64_t(i) * kFrameDuration);
            ImageBuffer bgra(PixelFormat::BGRA, c.width, c.height);
            toBGRA.convert(reinterpret_cast<const uint8_t*>(got.constData()), strideOf(PixelFormat::UYVY422, c.width, c.height),
                           bgra.data(), bgra.stride());
            const Step& st = steps[i];
            EXPECT_GT(psnrBGR(screenPicture(c.width, c.height, st.scroll, st.px, st.py), bgra.data(), bgra.stride()), 28.0)
                << "picture " << i;
        }
    }
}

TEST(H264Samples, ChangedColumnsGiveTheWholePicturesStream)
{
    // A live stream told which columns changed in each band converts and compares only the
    // macroblocks they touch: its samples, and so its decoded pictures, are exactly those of the
    // same pictures sent whole. Each step paints areas of a 4:2:2 picture (both bytes of each
    // pixel, so luma and chroma change) and tells the areas given. A picture whose last
    // macroblock column and row are narrower; spans at the left and right edges and in the
    // corner, odd and unaligned ones (a single pixel), two or three spans in one band, spans
    // that overlap, spans reaching past the picture, one with all the columns, whole rows in the
    // old form, bands in which every macroblock changes (from their first rows, or from rows
    // further down), an empty list, no list.
    using Area = codec::ChangedArea;
    constexpr int all = Area::kAllColumns;
    using Areas = std::vector<Area>;
    struct Step {
        const char* name;
        Areas painted;
        enum { Painted, Given, Rows, None } list = Painted;
        Areas given = {}; // for Given
    };
    const std::vector<Step> steps = {
        {"the first picture", {}},
        {"at the left edge", {{3, 20, 0, 5}}},
        {"at the right edge", {{40, 57, 317, 328}}},
        {"a single odd pixel", {{61, 62, 33, 34}}},
        {"unaligned", {{90, 107, 17, 47}, {131, 140, 161, 162}}},
        {"two spans in one band", {{100, 110, 5, 20}, {97, 99, 250, 300}}},
        {"three spans over two bands", {{150, 158, 40, 41}, {155, 170, 120, 137}, {160, 161, 327, 328}}},
        {"the corner", {{180, 184, 321, 328}}},
        {"overlapping", {{20, 40, 100, 140}, {30, 50, 120, 160}}},
        {"past the picture", {{0, 10, 0, 3}, {170, 184, 300, 328}}, Step::Given, {{-5, 10, -7, 3}, {170, 400, 300, 1000}}},
        {"all the columns", {{64, 70, 200, 210}}, Step::Given, {{64, 70, 0, all}}},
        {"whole rows", {{5, 9, 70, 90}, {120, 121, 0, 4}}, Step::Rows},
        {"macroblock-aligned", {{0, 16, 16, 32}, {16, 32, 304, 320}}},
        {"every macroblock of a band", {{32, 48, 0, 328}}},
        {"the lower rows of two bands", {{56, 64, 0, 328}, {76, 80, 0, 328}}, Step::Given, {{48, 80, 0, 328}}},
        {"nothing", {}},
        {"no list", {{44, 80, 60, 200}}, Step::None},
        {"after no list", {{45, 46, 61, 62}}},
    };
    struct Case {
        const char* name;
        int width, height, threads;
    } cases[] = {
        {"one thread", 328, 184, 1},
        {"frame threads", 328, 184, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ImageBuffer> pictures;
        {
            PixelConverter toSource(PixelFormat::BGRA, PixelFormat::UYVY422, c.width, c.height);
            ImageBuffer picture(PixelFormat::UYVY422, c.width, c.height);
            toSource.convert(screenPicture(c.width, c.height, 0, 10, 10), picture);
            for (size_t i = 0; i < steps.size(); ++i) {
                for (const Area& a : steps[i].painted) {
                    for (int y = a.top; y < a.bottom; ++y)
                        for (int b = 2 * a.left; b < 2 * a.right; ++b)
                            picture.data()[ptrdiff_t(y) * picture.stride() + b] = uint8_t(40 + 37 * i + 11 * b + 5 * y);
                }
                ImageBuffer copy(PixelFormat::UYVY422, c.width, c.height);
                for (int y = 0; y < c.height; ++y)
                    std::memcpy(copy.data() + ptrdiff_t(y) * copy.stride(), picture.data() + ptrdiff_t(y) * picture.stride(),
                                size_t(c.width) * 2);
                pictures.push_back(std::move(copy));
            }
        }
        // Whole pictures, the areas as the steps give them, and areas moved off the pixels that
        // changed (which the session takes at their word).
        Encoded runs[3];
        for (int run = 0; run < 3; ++run) {
            VideoCompressionSession session(liveSettings(PixelFormat::UYVY422, c.width, c.height, c.threads), [&](const EncodedSample& e) { runs[run].samples.append(e); });
            for (size_t i = 0; i < steps.size(); ++i) {
                const Step& step = steps[i];
                const int64_t t = int64_t(i) * kFrameDuration;
                if (run == 0 || i == 0 || step.list == Step::None) {
                    ASSERT_TRUE(session.encodeFrame(pictures[i].planes(), t, kFrameDuration));
                    continue;
                }
                if (step.list == Step::Rows) {
                    Areas rows; // the bands with every column
                    for (const Area& a : step.painted)
                        rows.push_back(Area{a.top, a.bottom});
                    ASSERT_TRUE(session.encodeFrame(pictures[i].planes(), t, kFrameDuration, false, false, &rows));
                    continue;
                }
                Areas areas = step.list == Step::Given ? step.given : step.painted;
                if (run == 2) {
                    for (Area& a : areas) {
                        a.left = (a.left + 48) % c.width;
                        a.right = a.left + 1;
                    }
                }
                ASSERT_TRUE(session.encodeFrame(pictures[i].planes(), t, kFrameDuration, false, false, &areas));
            }
            session.completeFrames();
            runs[run].extensions = session.sampleDescriptionExtensions();
        }
        ASSERT_EQ(runs[0].samples.size(), qsizetype(steps.size()));
        ASSERT_EQ(runs[1].samples.size(), runs[0].samples.size());
        for (qsizetype i = 0; i < runs[0].samples.size(); ++i)
            EXPECT_TRUE(runs[1].samples[i].data == runs[0].samples[i].data) << steps[size_t(i)].name;
        bool lieTaken = false;
        for (qsizetype i = 0; i < runs[2].samples.size() && i < runs[0].samples.size(); ++i)
            lieTaken |= runs[2].samples[i].data != runs[0].samples[i].data;
        EXPECT_TRUE(lieTaken);
        const auto whole = decodeAll(runs[0], fourCC("avc1"), PixelFormat::UYVY422, 24, c.width, c.height);
        const auto banded = decodeAll(runs[1], fourCC("avc1"), PixelFormat::UYVY422, 24, c.width, c.height);
        ASSERT_EQ(whole.size(), steps.size());
        EXPECT_TRUE(whole == banded);
    }
}

TEST(H264Samples, TwoPassEmitsOnlyInTheSecondPass)
{
    VideoCompressionSettings s = settingsFor(fourCC("avc1"));
    s.multipass = true;
    s.averageBitRate = 300000;
    QList<EncodedSample> samples;
    VideoCompressionSession session(s, [&](const EncodedSample& e) { samples.append(e); });
    ASSERT_TRUE(session.supportsMultipass());
    const ImageBuffer pic = testPicture(0);
    EXPECT_THROW(session.encodeFrame(pic.data(), pic.stride(), 0, kFrameDuration), VMRException);

    int passes = 0;
    while (!session.multipassComplete()) {
        session.beginPass();
        ++passes;
        const bool output = session.outputFramesInThisPass();
        for (int i = 0; i < 10; ++i) {
            const ImageBuffer p = testPicture(i);
            session.encodeFrame(p.data(), p.stride(), i * kFrameDuration, kFrameDuration);
        }
        session.endPass();
        EXPECT_EQ(samples.size(), output ? 10 : 0) << "pass " << passes;
        ASSERT_LE(passes, 2);
    }
    EXPECT_EQ(passes, 2);
    Encoded enc{samples, session.sampleDescriptionExtensions(), {}};
    EXPECT_EQ(decodeAll(enc, fourCC("avc1")).size(), 10u);
}

TEST(H264Samples, TwoPassStatsFilesAreRemoved)
{
    const QStringList before = QDir(StandardPaths::temporaryDirectory()).entryList({QStringLiteral("glimtra-2pass-*")});
    {
        VideoCompressionSettings s = settingsFor(fourCC("avc1"));
        s.multipass = true; // no bit rate: the second pass aims at the first pass's size
        VideoCompressionSession session(s, nullptr);
        for (int pass = 0; pass < 2; ++pass) {
            session.beginPass();
            for (int i = 0; i < 5; ++i) {
                const ImageBuffer p = testPicture(i);
                session.encodeFrame(p.data(), p.stride(), i * kFrameDuration, kFrameDuration);
            }
            session.endPass();
        }
        EXPECT_TRUE(session.multipassComplete());
        EXPECT_EQ(session.samplesEmitted(), 5);
    }
    EXPECT_EQ(QDir(StandardPaths::temporaryDirectory()).entryList({QStringLiteral("glimtra-2pass-*")}), before);
}

TEST(AnimationSamples, KeyFramesFollowTheIntervalAndForcedKeys)
{
    VideoCompressionSettings s = settingsFor(fourCC("rle "));
    s.keyFrameInterval = 4;
    const Encoded enc = encodeFrames(s, 10, {6});
    ASSERT_EQ(enc.samples.size(), 10);
    std::vector<int> sync;
    for (int i = 0; i < 10; ++i)
        if (enc.samples[i].sync)
            sync.push_back(i);
    EXPECT_EQ(sync, (std::vector<int>{0, 4, 6})) << "the interval counts from the forced key frame";
    // Delta frames are smaller than key frames of the same picture.
    EXPECT_LT(enc.samples[1].data.size(), enc.samples[0].data.size());
    EXPECT_EQ(decodeAll(enc, fourCC("rle ")).size(), 10u);
}

// --- Errors ---

TEST(CompressionErrors, AreNamedExceptionsWithClearReasons)
{
    struct Case {
        const char* what;
        VideoCompressionSettings settings;
        const char* name;
        const char* reasonPart;
    };
    auto with = [](auto change) {
        VideoCompressionSettings s = settingsFor(fourCC("avc1"));
        change(s);
        return s;
    };
    const Case cases[] = {
        {"unknown codec", with([](auto& s) { s.codec = fourCC("zzzz"); }), "CodecNotAvailable", "'zzzz'"},
        {"decoder-only code", with([](auto& s) { s.codec = fourCC("mp4a"); }), "InvalidArgument", "not a video codec"},
        {"odd width", with([](auto& s) { s.width = 95; }), "InvalidArgument", "even width"},
        {"odd height for 4:2:0", with([](auto& s) { s.height = 63; }), "InvalidArgument", "even height"},
        {"empty frame", with([](auto& s) { s.width = 0; }), "InvalidArgument", "Bad frame size 0x64"},
        {"H.264 frame beyond its largest level", with([](auto& s) { s.width = s.height = 8000; }), "InvalidArgument",
         "too large for H.264"},
        {"side beyond every encoder", with([](auto& s) { s.codec = fourCC("jpeg"); s.width = 16386; }), "InvalidArgument",
         "at most 16384 x 16384"},
        {"quality", with([](auto& s) { s.quality = 2000; }), "InvalidArgument", "Bad quality 2000"},
        {"time scale", with([](auto& s) { s.timeScale = 0; }), "InvalidArgument", "Bad time scale 0"},
        {"pixel format", with([](auto& s) { s.sourceFormat = PixelFormat(fourCC("abcd")); }), "InvalidArgument",
         "'abcd'"},
    };
    for (const Case& c : cases) {
        try {
            VideoCompressionSession session(c.settings, nullptr);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QLatin1String(c.name)) << c.what;
            EXPECT_TRUE(e.reason().contains(QLatin1String(c.reasonPart))) << c.what << ": " << e.reason().toStdString();
        }
    }
}

TEST(CompressionErrors, FramesOutOfOrderOrWithoutDurationAreRefused)
{
    QList<EncodedSample> samples;
    VideoCompressionSession session(settingsFor(fourCC("jpeg")), [&](const EncodedSample& e) { samples.append(e); });
    const ImageBuffer pic = testPicture(0);
    EXPECT_FALSE(session.encodeFrame(pic.data(), pic.stride(), 0, 0)) << "a zero duration drops the frame";
    EXPECT_TRUE(session.encodeFrame(pic.data(), pic.stride(), 100, kFrameDuration));
    EXPECT_THROW(session.encodeFrame(pic.data(), pic.stride(), 100, kFrameDuration), VMRException);
    session.completeFrames();
    ASSERT_EQ(samples.size(), 1);
    EXPECT_EQ(samples[0].displayTime, 100);
}

// A frame that cannot hold the session's picture (rows narrower than its width, planes missing)
// is refused with a reason before a byte of it is read, and the session goes on with the frames
// that fit.
TEST(CompressionErrors, FramesThatDoNotHoldThePictureAreRefused)
{
    struct Case {
        const char* what;
        const char* type;
        PixelFormat source;
        std::function<codec::ConstPixelPlanes(const ImageBuffer&)> planes;
        const char* reasonPart;
    };
    auto narrower = [](int by) {
        return [by](const ImageBuffer& img) {
            codec::ConstPixelPlanes p = img.planes();
            p.stride[0] = codec::minimumStride(img.format(), img.width()) - by;
            return p;
        };
    };
    auto without = [](int plane) {
        return [plane](const ImageBuffer& img) {
            codec::ConstPixelPlanes p = img.planes();
            p.data[plane] = nullptr;
            return p;
        };
    };
    const Case cases[] = {
        {"rows of a narrower BGRA picture", "avc1", PixelFormat::BGRA, narrower(4), "rows of 380 bytes"},
        {"rows of a narrower ARGB picture", "rle ", PixelFormat::ARGB, narrower(1), "needs plane 0 with rows of 384"},
        {"4:2:2 rows a pixel pair short", "2vuy", PixelFormat::UYVY422, narrower(4), "rows of 188 bytes"},
        {"no chroma plane", "avc1", PixelFormat::YUV420P, without(2), "plane 2"},
    };
    for (const Case& c : cases) {
        QList<EncodedSample> samples;
        VideoCompressionSession session(settingsFor(codec::fourCCFromString(QString::fromLatin1(c.type)), c.source),
                                        [&](const EncodedSample& e) { samples.append(e); });
        ImageBuffer source(c.source, kW, kH);
        PixelConverter(PixelFormat::BGRA, c.source, kW, kH).convert(testPicture(0), source);
        try {
            session.encodeFrame(c.planes(source), 0, kFrameDuration);
            ADD_FAILURE() << c.what << ": taken";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QLatin1String("InvalidArgument")) << c.what;
            EXPECT_TRUE(e.reason().contains(QLatin1String(c.reasonPart))) << c.what << ": " << e.reason().toStdString();
        }
        EXPECT_TRUE(session.encodeFrame(source.planes(), kFrameDuration, kFrameDuration)) << c.what;
        session.completeFrames();
        EXPECT_EQ(samples.size(), 1) << c.what;
    }
}

TEST(DecompressionErrors, AreNamedExceptions)
{
    VideoDecompressionSettings ds;
    ds.width = kW;
    ds.height = kH;
    try {
        VideoDecompressionSession dec(ds, nullptr);
        ADD_FAILURE() << "H.264 without avcC";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("InvalidArgument"));
        EXPECT_TRUE(e.reason().contains(QStringLiteral("avcC")));
    }
    ds.codec = fourCC("zzzz");
    try {
        VideoDecompressionSession dec(ds, nullptr);
        ADD_FAILURE() << "unknown codec";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("CodecNotAvailable"));
    }
    ds.codec = fourCC("png ");
    VideoDecompressionSession dec(ds, nullptr);
    try {
        dec.decodeSample(QByteArray("not a png at all"), 0, 0, 20, true);
        dec.flush();
        ADD_FAILURE() << "garbage decoded";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("DecompressionSession"));
        EXPECT_TRUE(e.reason().contains(QStringLiteral("failed: "))) << e.reason().toStdString();
    }
}

// --- Thumbnails ---

TEST(Decompression, ScalesToTheRequestedSizeAndSkipsFramesNotAskedFor)
{
    const Encoded enc = encodeFrames(settingsFor(fourCC("avc1")), 8);
    VideoDecompressionSettings ds;
    ds.width = kW;
    ds.height = kH;
    ds.extensions = enc.extensions;
    ds.outputFormat = PixelFormat::ARGB;
    ds.outputWidth = 48;
    ds.outputHeight = 32;
    std::vector<int64_t> shown;
    VideoDecompressionSession dec(ds, [&](const DecodedFrame& f) {
        EXPECT_EQ(f.width, 48);
        EXPECT_EQ(f.height, 32);
        EXPECT_EQ(f.format, PixelFormat::ARGB);
        EXPECT_EQ(f.data()[0], 255) << "alpha first";
        shown.push_back(f.displayTime);
    });
    for (const EncodedSample& e : enc.samples)
        dec.decodeSample(e, e.displayTime == 5 * kFrameDuration);
    dec.flush();
    EXPECT_EQ(shown, (std::vector<int64_t>{5 * kFrameDuration}));
}

} // namespace
