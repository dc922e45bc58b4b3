// Audio conversion, AAC encoding and decoding, and the sound description atoms.

#include "AudioConverter.h"
#include "AudioDecoder.h"
#include "AudioEncoder.h"
#include "CodecAtoms.h"
#include "CodecRegistry.h"
#include "VMRException.h"

#include "TestSupport.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using codec::fourCC;
using codec::PCMFormat;
using codec::SampleType;

namespace {

PCMFormat pcm(SampleType type, int channels, bool interleaved = true, bool bigEndian = false, double rate = 44100)
{
    PCMFormat f;
    f.type = type;
    f.channels = channels;
    f.interleaved = interleaved;
    f.bigEndian = bigEndian;
    f.sampleRate = rate;
    return f;
}

// Holds frames of one layout, one buffer per channel when planar.
struct PCMBuffers {
    // The layout of the bytes below; convertAll hands it to the converter as the source format.
    PCMFormat format;
    // The number of valid frames. convertAll lowers it to what was really produced while the
    // buffers keep their full size, so readers must go by this and not by the size of bytes.
    int frames = 0;
    std::vector<std::vector<uint8_t>> bytes;
    // Points into the vectors of bytes. Moving the struct keeps these pointers good, but a copy
    // would still point at the buffers of the original, so pass it by reference.
    std::vector<void*> ptrs;

    PCMBuffers(const PCMFormat& f, int n) : format(f), frames(n)
    {
        bytes.assign(size_t(f.bufferCount()), std::vector<uint8_t>(size_t(n) * f.bytesPerFrameInBuffer()));
        for (auto& b : bytes)
            ptrs.push_back(b.data());
    }
    void* const* out() { return ptrs.data(); }
    const void* const* in() const { return const_cast<void* const*>(ptrs.data()); }
};

std::vector<int16_t> randomSamples(size_t n, unsigned seed)
{
    // A fixed seed makes the same samples in each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-32768, 32767);
    std::vector<int16_t> v(n);
    for (auto& s : v)
        s = int16_t(dist(rng));
    // These two writes need n to be at least 2.
    v[0] = -32768; // the extremes must survive too
    v[1] = 32767;
    return v;
}

// Converts all of src with a fresh converter, flushing at the end.
PCMBuffers convertAll(const PCMBuffers& src, const PCMFormat& to, const std::vector<double>& matrix = {})
{
    AudioConverter conv(src.format, to, 1000, matrix); // a chunk smaller than the input: calls get split
    // The extra 4096 frames leave room for what the converter still holds back when flush() is
    // called.
    PCMBuffers out(to, conv.maxOutputFrames(src.frames) + 4096);
    int n = conv.convert(src.in(), src.frames, out.out(), out.frames);
    std::vector<void*> tail(out.ptrs.size());
    for (;;) {
        // Flushed frames go right behind the n frames already written, in each buffer. The
        // pointers are worked out anew in each round because n grows.
        for (size_t b = 0; b < tail.size(); ++b)
            tail[b] = out.bytes[b].data() + size_t(n) * to.bytesPerFrameInBuffer();
        // The space offered shrinks by what has been written, so flush() is never told of more
        // room than there is. A result of 0 means that nothing is left.
        const int t = conv.flush(tail.data(), out.frames - n);
        if (t == 0)
            break;
        n += t;
    }
    out.frames = n;
    return out;
}

TEST(AudioConverter, LosslessLayoutChangesAreExact)
{
    // Three times the chunk size convertAll gives its converter, so the input has to be split.
    constexpr int kFrames = 3000;
    const std::vector<int16_t> samples = randomSamples(size_t(kFrames) * 2, 7);
    PCMBuffers src(pcm(SampleType::Int16, 2), kFrames);
    memcpy(src.bytes[0].data(), samples.data(), samples.size() * 2);

    struct Case {
        const char* what;
        PCMFormat via;
    };
    // Each of these types can hold any 16-bit sample exactly; float32 has 24 bits of precision.
    // The way there and back must therefore return the same bytes, without any tolerance.
    const Case cases[] = {
        {"float32 planar", pcm(SampleType::Float32, 2, false)},
        {"float64 interleaved", pcm(SampleType::Float64, 2)},
        {"int24 big-endian ('in24')", pcm(SampleType::Int24, 2, true, true)},
        {"int24 little-endian planar", pcm(SampleType::Int24, 2, false)},
        {"int32", pcm(SampleType::Int32, 2)},
        {"int16 big-endian ('twos')", pcm(SampleType::Int16, 2, true, true)},
        {"float32 big-endian ('fl32')", pcm(SampleType::Float32, 2, true, true)},
    };
    for (const Case& c : cases) {
        const PCMBuffers mid = convertAll(src, c.via);
        ASSERT_EQ(mid.frames, kFrames) << c.what;
        const PCMBuffers back = convertAll(mid, src.format);
        ASSERT_EQ(back.frames, kFrames) << c.what;
        EXPECT_EQ(0, memcmp(back.bytes[0].data(), samples.data(), samples.size() * 2)) << c.what;
    }
}

TEST(AudioConverter, ByteOrderAndPackingAreTheStoredOnes)
{
    PCMBuffers src(pcm(SampleType::Int32, 1), 2);
    // Going to 24 bits drops the low byte: 0x12345600 becomes 0x123456 and -0x100 becomes -1,
    // ffffff. At 16 bits the second value is expected as ffff too, which is what cutting off the
    // low bits gives; rounding to the nearest would give 0000.
    const int32_t in[2] = {0x12345600, -0x100};
    memcpy(src.bytes[0].data(), in, sizeof in);
    struct Case {
        PCMFormat to;
        const char* hex;
    };
    const Case cases[] = {
        {pcm(SampleType::Int24, 1, true, true), "123456ffffff"},
        {pcm(SampleType::Int24, 1, true, false), "563412ffffff"},
        {pcm(SampleType::Int16, 1, true, true), "1234ffff"},
        {pcm(SampleType::Int16, 1, true, false), "3412ffff"},
    };
    for (const Case& c : cases) {
        const PCMBuffers out = convertAll(src, c.to);
        ASSERT_EQ(out.frames, 2);
        // Only the two frames produced are compared, since the buffer behind them is larger.
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(out.bytes[0].data()), 2 * c.to.bytesPerFrameInBuffer()).toHex(),
                  QByteArray(c.hex))
            << c.to.description().toStdString();
    }
}

TEST(AudioConverter, MixesChannels)
{
    constexpr int kFrames = 500;
    const std::vector<int16_t> mono = randomSamples(kFrames, 3);
    PCMBuffers src(pcm(SampleType::Int16, 1), kFrames);
    memcpy(src.bytes[0].data(), mono.data(), mono.size() * 2);

    const PCMBuffers stereo = convertAll(src, pcm(SampleType::Int16, 2, false));
    ASSERT_EQ(stereo.frames, kFrames);
    EXPECT_EQ(0, memcmp(stereo.bytes[0].data(), mono.data(), mono.size() * 2)) << "mono goes to both sides";
    EXPECT_EQ(0, memcmp(stereo.bytes[1].data(), mono.data(), mono.size() * 2));

    // A matrix that keeps only the right channel of a stereo pair.
    PCMBuffers pair(pcm(SampleType::Int16, 2), kFrames);
    auto* p = reinterpret_cast<int16_t*>(pair.bytes[0].data());
    // The left side is a constant that the random right side does not follow, so any of it leaking
    // into the mix would change the result.
    for (int i = 0; i < kFrames; ++i) {
        p[2 * i] = 1000;
        p[2 * i + 1] = mono[size_t(i)];
    }
    // One weight for each input channel: 0 for left, 1 for right.
    const PCMBuffers right = convertAll(pair, pcm(SampleType::Int16, 1), {0.0, 1.0});
    ASSERT_EQ(right.frames, kFrames);
    EXPECT_EQ(0, memcmp(right.bytes[0].data(), mono.data(), mono.size() * 2));

    // Two channels into one need two weights, so a matrix with a single one must be refused.
    EXPECT_THROW(AudioConverter(pcm(SampleType::Int16, 2), pcm(SampleType::Int16, 1), 1024, {1.0}), VMRException);
}

// Strongest frequency bin of a signal, by a plain DFT over a few candidates.
double energyAt(const std::vector<float>& x, double freq, double rate)
{
    // Correlates the signal with a cosine and a sine of one frequency, so the phase of the tone
    // does not matter.
    double re = 0, im = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double ph = 2 * M_PI * freq * double(i) / rate;
        re += x[i] * std::cos(ph);
        im += x[i] * std::sin(ph);
    }
    // The squared amplitude over 4, when the signal holds whole periods: a sine of amplitude 0.5
    // gives 0.0625. The tests get the amplitude back as twice the square root.
    return (re * re + im * im) / double(x.size() * x.size());
}

std::vector<float> sine(int frames, double freq, double rate, double amp)
{
    std::vector<float> v(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        v[size_t(i)] = float(amp * std::sin(2 * M_PI * freq * i / rate));
    return v;
}

TEST(AudioConverter, ResamplingKeepsLengthAndPitch)
{
    constexpr int kFrames = 48000;
    // One second of sound, so the output should have as many frames as its sample rate says.
    const std::vector<float> s = sine(kFrames, 1000, 48000, 0.5);
    PCMBuffers src(pcm(SampleType::Float32, 1, true, false, 48000), kFrames);
    memcpy(src.bytes[0].data(), s.data(), s.size() * 4);
    const PCMBuffers out = convertAll(src, pcm(SampleType::Float32, 1, true, false, 44100));
    // The resampler may round at either end, hence a tolerance of 2 frames.
    EXPECT_NEAR(out.frames, 44100, 2);
    std::vector<float> y(size_t(out.frames));
    memcpy(y.data(), out.bytes[0].data(), y.size() * 4);
    const double at1k = energyAt(y, 1000, 44100);
    EXPECT_NEAR(std::sqrt(at1k) * 2, 0.5, 0.02) << "amplitude at 1 kHz";
    // 1000 * 48000 / 44100 is about 1088, the pitch that a wrongly applied rate ratio would give.
    EXPECT_LT(energyAt(y, 1088, 44100), at1k / 1000) << "no energy where a wrong rate would put it";
}

// --- AAC ---

struct AACRun {
    QList<EncodedAudioPacket> packets;
    // Frames the encoder puts ahead of the input; a decoder has to drop them to line up with the
    // source.
    int priming = 0;
    // Frames added behind the input to fill the last packet.
    int64_t remainder = 0;
    int64_t inputFrames = 0;
    AudioFormatDescription description;
};

AACRun encodeSine(const PCMFormat& in, int frames, double freq)
{
    AACRun run;
    // The source: a sine in the given layout, made through the converter from float.
    const std::vector<float> s = sine(frames, freq, in.sampleRate, 0.5);
    // The sine is made once as mono float, and the converter brings it into the layout asked for;
    // with two channels both sides carry the same signal.
    PCMBuffers mono(pcm(SampleType::Float32, 1, true, false, in.sampleRate), frames);
    memcpy(mono.bytes[0].data(), s.data(), s.size() * 4);
    const PCMBuffers src = convertAll(mono, in);

    AudioEncoder enc(in, {}, [&](const EncodedAudioPacket& p) { run.packets.append(p); });
    // Uneven calls: the encoder must cut its own 1024-frame packets.
    int done = 0;
    // Calls alternate between 700 and 1500 frames, neither of which fits the packet size. The last
    // call takes what is left: for 44100 frames, 20 pairs make 44000 and the final call brings
    // 100.
    for (int step = 700; done < src.frames; step = step == 700 ? 1500 : 700) {
        const int n = std::min(step, src.frames - done);
        std::vector<const void*> ptrs;
        for (const auto& b : src.bytes)
            ptrs.push_back(b.data() + size_t(done) * in.bytesPerFrameInBuffer());
        enc.encode(ptrs.data(), n);
        done += n;
    }
    // Must come before the figures below are read: it closes the stream, and the padding depends
    // on where the input ended.
    enc.finish();
    run.priming = enc.primingFrames();
    run.remainder = enc.remainderFrames();
    run.inputFrames = enc.inputFrames();
    run.description = enc.formatDescription();
    return run;
}

TEST(AAC, SineSurvivesEncodeAndDecodeInTimeAndPitch)
{
    constexpr int kFrames = 44100;
    const AACRun run = encodeSine(pcm(SampleType::Int16, 2), kFrames, 1000);
    EXPECT_EQ(run.inputFrames, kFrames);
    EXPECT_EQ(run.priming, 1024);
    ASSERT_FALSE(run.packets.isEmpty());
    // The priming lies before time zero, so the first real input frame has time 0.
    EXPECT_EQ(run.packets.first().presentationTime, -run.priming);
    for (int i = 0; i < run.packets.size(); ++i) {
        EXPECT_EQ(run.packets[i].duration, 1024);
        EXPECT_EQ(run.packets[i].presentationTime, -run.priming + i * 1024);
    }
    // With these numbers, 1024 + 44100 = 45124 frames need 45 packets, which hold 46080, so the
    // remainder is 956.
    EXPECT_EQ(run.packets.size() * 1024, run.priming + kFrames + run.remainder);
    EXPECT_GE(run.remainder, 0);
    EXPECT_LT(run.remainder, 1024);

    AudioDecoderSettings ds;
    ds.sampleRate = 44100;
    ds.channels = 2;
    ds.magicCookie = run.description.wave; // the form a QuickTime sound description holds
    ds.output = pcm(SampleType::Float32, 2, false);
    // The decoder drops this many frames from the start, so left begins with the first source
    // frame.
    ds.discardFrames = run.priming;
    std::vector<float> left;
    // The output is planar, so b[0] holds the left channel alone.
    AudioDecoder dec(ds, [&](const void* const* b, int n) {
        const auto* l = static_cast<const float*>(b[0]);
        left.insert(left.end(), l, l + n);
    });
    for (const EncodedAudioPacket& p : run.packets)
        dec.decodePacket(p.data);
    dec.flush();
    // Only the priming has been dropped so far; the padding at the end is still there, 44100 + 956
    // = 45056 frames in all. The resize below cuts it off.
    ASSERT_EQ(int64_t(left.size()), kFrames + run.remainder);
    left.resize(kFrames);

    // Priming dropped: the decoded sine lines up with the source (no lag), at its pitch and level.
    const std::vector<float> want = sine(kFrames, 1000, 44100, 0.5);
    double best = -1;
    int bestLag = 0;
    // Finds the shift at which the decoded signal matches the source best. One period of 1 kHz is
    // 44.1 frames, so a range of 40 to either side stays within a period of lag 0 and cannot reach
    // a second, equally good match there.
    for (int lag = -40; lag <= 40; ++lag) {
        double c = 0;
        // Leaves out both ends, where the codec starts and stops, and keeps i + lag inside the
        // vector for every lag tried.
        for (int i = 2000; i < 40000; ++i)
            c += double(want[size_t(i)]) * left[size_t(i + lag)];
        if (c > best) {
            best = c;
            bestLag = lag;
        }
    }
    EXPECT_EQ(bestLag, 0);
    // A stretch from the middle, away from the edges. The level may be off by 0.05 because the
    // codec is lossy.
    std::vector<float> middle(left.begin() + 4096, left.begin() + 4096 + 32768);
    EXPECT_NEAR(std::sqrt(energyAt(middle, 1000, 44100)) * 2, 0.5, 0.05);
    // The third harmonic, which clipping or similar distortion would raise. The tone itself
    // measures about 0.0625, over 6000 times this limit.
    EXPECT_LT(energyAt(middle, 3000, 44100), 1e-5);
}

TEST(AAC, SoundDescriptionAtomsCarryTheCookie)
{
    const AACRun run = encodeSine(pcm(SampleType::Float32, 1, false, false, 48000), 4800, 440);
    const AudioFormatDescription& f = run.description;
    EXPECT_EQ(f.formatID, fourCC("aac "));
    EXPECT_EQ(f.sampleDescriptionType, fourCC("mp4a"));
    EXPECT_EQ(f.framesPerPacket, 1024);
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.sampleRate, 48000);

    // AudioSpecificConfig: AAC LC (2), 48 kHz (index 3), mono (1) (then, maybe, an explicit
    // "no SBR" extension).
    ASSERT_GE(f.magicCookie.size(), 2);
    // The first 16 bits, high byte first, hold 5 bits of object type, 4 of rate index and 4 of
    // channels. LC at 48 kHz in mono gives 0x1188, which the shifts below take apart into 2, 3 and
    // 1.
    const uint16_t asc = uint16_t((uint8_t(f.magicCookie[0]) << 8) | uint8_t(f.magicCookie[1]));
    EXPECT_EQ(asc >> 11, 2);
    EXPECT_EQ((asc >> 7) & 0xF, 3);
    EXPECT_EQ((asc >> 3) & 0xF, 1);

    const QList<codec::atoms::Atom> top = codec::atoms::parse(f.wave);
    ASSERT_EQ(top.size(), 1);
    EXPECT_EQ(top[0].type, fourCC("wave"));
    bool ok = false;
    const QList<codec::atoms::Atom> inner = codec::atoms::parse(top[0].payload, &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(inner.size(), 3); // and the terminator
    EXPECT_EQ(inner[0].type, fourCC("frma"));
    EXPECT_EQ(inner[0].payload, QByteArray("mp4a"));
    EXPECT_EQ(inner[1].type, fourCC("mp4a"));
    EXPECT_EQ(inner[2].type, fourCC("esds"));
    // The terminator is 8 zero bytes; parse() does not list it as an atom, so it is checked on the
    // raw payload.
    EXPECT_TRUE(top[0].payload.endsWith(QByteArray(8, '\0')));
    // f.esds is the whole atom with its header, while parse() gives the payload only, so the
    // header is put back before comparing.
    EXPECT_EQ(codec::atoms::make(fourCC("esds"), inner[2].payload), f.esds);

    // The config must be found in each form a cookie can take: bare, inside an 'esds' atom, inside
    // 'wave', and in 'wave' with another atom behind it.
    for (const QByteArray& cookie : {f.magicCookie, f.esds, f.wave, f.wave + codec::atoms::pasp()})
        EXPECT_EQ(codec::atoms::audioSpecificConfig(cookie), f.magicCookie) << cookie.toHex().toStdString();
}

TEST(AAC, AdtsStreamReadsBackInFFprobe)
{
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    if (ffprobe.isEmpty())
        GTEST_SKIP() << "no ffprobe";
    const AACRun run = encodeSine(pcm(SampleType::Int24, 2, true, true), 22050, 500);
    // ADTS headers from the cookie's profile, rate index and channels.
    const uint8_t a = uint8_t(run.description.magicCookie[0]), b = uint8_t(run.description.magicCookie[1]);
    // The rate index straddles the two bytes, 3 bits in the first and 1 in the second. For 44.1
    // kHz stereo LC the bytes are 12 10, which gives object 2, rate index 4 and 2 channels.
    const int object = a >> 3, rateIndex = ((a & 7) << 1) | (b >> 7), channels = (b >> 3) & 0xF;
    QByteArray stream;
    for (const EncodedAudioPacket& p : run.packets) {
        // The length field of ADTS counts its own 7-byte header as well as the packet.
        const int len = int(p.data.size()) + 7;
        // The profile is stored as the object type minus one, and the 13-bit length is spread over
        // three bytes as 2, 8 and 3 bits. For this stream the third byte is 0x40 | 0x10 = 0x50.
        const uint8_t h[7] = {0xFF, 0xF1, uint8_t(((object - 1) << 6) | (rateIndex << 2) | (channels >> 2)),
                              uint8_t(((channels & 3) << 6) | (len >> 11)), uint8_t((len >> 3) & 0xFF),
                              uint8_t(((len & 7) << 5) | 0x1F), 0xFC};
        stream += QByteArray(reinterpret_cast<const char*>(h), 7) + p.data;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("dump.aac"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(stream);
    file.close();
    QProcess p;
    p.start(ffprobe, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_packets"),
                      QStringLiteral("-show_entries"),
                      QStringLiteral("stream=codec_name,profile,sample_rate,channels,nb_read_packets"),
                      QStringLiteral("-of"), QStringLiteral("default=nw=1"), path});
    ASSERT_TRUE(p.waitForFinished(30000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    // The packet count must match exactly: one wrong length would make the reader lose its place
    // in the stream.
    for (const QString& want : {QStringLiteral("codec_name=aac"), QStringLiteral("profile=LC"),
                                QStringLiteral("sample_rate=44100"), QStringLiteral("channels=2"),
                                QStringLiteral("nb_read_packets=%1").arg(run.packets.size())})
        EXPECT_TRUE(out.contains(want)) << want.toStdString() << " in\n" << out.toStdString();
}

TEST(AAC, ErrorsAreNamed)
{
    struct Case {
        const char* what;
        std::function<void()> run;
        const char* name;
    };
    // The callbacks are null because each constructor has to throw before there is any output to
    // deliver.
    const Case cases[] = {
        {"unsupported rate", [] { AudioEncoder(pcm(SampleType::Int16, 2, true, false, 44000), {}, nullptr); },
         "InvalidArgument"},
        {"too many channels", [] { AudioEncoder(pcm(SampleType::Int16, 12), {}, nullptr); }, "InvalidArgument"},
        {"PCM is not an encoder format",
         [] {
             // 'twos' is a known sound format, but not one that can be encoded to.
             AudioEncoderSettings s;
             s.format = fourCC("twos");
             AudioEncoder(pcm(SampleType::Int16, 2), s, nullptr);
         },
         "CodecNotAvailable"},
        {"no cookie", [] { AudioDecoder(AudioDecoderSettings{}, nullptr); }, "InvalidArgument"},
        {"unknown format",
         [] {
             AudioDecoderSettings s;
             s.format = fourCC("qdm2");
             AudioDecoder(s, nullptr);
         },
         "CodecNotAvailable"},
    };
    for (const Case& c : cases) {
        try {
            c.run();
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QLatin1String(c.name)) << c.what << ": " << e.reason().toStdString();
        }
    }
}

TEST(PCMDecoding, StoredPCMCodesComeBackAsAskedFor)
{
    // 'twos' bytes: big-endian 16-bit stereo.
    const QByteArray stored = QByteArray::fromHex("7fff8000" "00010002");
    // Read in stereo, the bytes are two frames of 4 bytes: 7fff and 8000, then 0001 and 0002.
    // Planar output puts 32767 and 1 on the left, -32768 and 2 on the right.
    AudioDecoderSettings ds;
    ds.format = fourCC("twos");
    ds.channels = 2;
    ds.output = pcm(SampleType::Int16, 2, false);
    std::vector<int16_t> l, r;
    AudioDecoder dec(ds, [&](const void* const* b, int n) {
        l.insert(l.end(), static_cast<const int16_t*>(b[0]), static_cast<const int16_t*>(b[0]) + n);
        r.insert(r.end(), static_cast<const int16_t*>(b[1]), static_cast<const int16_t*>(b[1]) + n);
    });
    dec.decodePacket(stored);
    dec.flush();
    EXPECT_EQ(l, (std::vector<int16_t>{32767, 1}));
    EXPECT_EQ(r, (std::vector<int16_t>{-32768, 2}));
    // A stereo frame takes 4 bytes here, so 3 bytes cannot be split into frames and must be
    // refused.
    EXPECT_THROW(dec.decodePacket(QByteArray(3, '\0')), VMRException) << "not whole frames";
}

TEST(PCMFormat, QuickTimeCodesAndFlags)
{
    struct Case {
        const char* code;
        SampleType type;
        bool bigEndian;
    };
    const Case cases[] = {{"twos", SampleType::Int16, true}, {"sowt", SampleType::Int16, false},
                          {"in24", SampleType::Int24, true}, {"fl32", SampleType::Float32, true}};
    for (const Case& c : cases) {
        const codec::FourCC code = codec::fourCCFromString(QString::fromLatin1(c.code));
        const PCMFormat f = PCMFormat::fromQuickTimeFormat(code, 48000, 2);
        EXPECT_EQ(f.type, c.type) << c.code;
        EXPECT_EQ(f.bigEndian, c.bigEndian) << c.code;
        // The mapping has to work in both directions: the format must give back the code it came
        // from, and the flags with the bit depth must rebuild the same format.
        EXPECT_EQ(f.quickTimeFormat(), code) << c.code;
        EXPECT_EQ(PCMFormat::fromFormatFlags(f.formatFlags(), f.bitsPerChannel(), 48000, 2), f) << c.code;
    }
    // The bits are those of Core Audio's linear PCM: 1 float, 2 big-endian, 4 signed integer, 8
    // packed, 0x20 non-interleaved.
    EXPECT_EQ(pcm(SampleType::Float32, 2).formatFlags(), 1u | 8u);
    EXPECT_EQ(pcm(SampleType::Int16, 2, false, true).formatFlags(), 2u | 4u | 8u | 0x20u);
    // Planar little-endian float has no code of its own here and falls back to 'lpcm'. That code
    // alone does not say which sample type is meant, so the way back throws.
    EXPECT_EQ(pcm(SampleType::Float32, 2, false).quickTimeFormat(), fourCC("lpcm"));
    EXPECT_THROW(PCMFormat::fromQuickTimeFormat(fourCC("lpcm"), 48000, 2), VMRException);
}

} // namespace
