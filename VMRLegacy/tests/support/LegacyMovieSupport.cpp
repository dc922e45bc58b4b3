/*
 * Gives the movie tests their log capture and fills movies with encoded picture and sound. Both
 * writers take the same path: make a track, register a sample description built from the encoder's
 * own data, begin edits, then feed generated input. The encoder's callback only collects its
 * output in a vector, which is emptied into the movie after each step and once more after the
 * encoder has been told to finish.
 */
#include "support/LegacyMovieSupport.h"

#include "AudioEncoder.h"
#include "CapturedLogLines.h"
#include "LogPackage.h"
#include "Logging.h"
#include "LoggingGlobals.h"
#include "VMRMovie.h"
#include "VideoCompressionSession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <cmath>
#include <mutex>
#include <vector>

namespace legacytest {

namespace {

// The static initializer runs once, on the first call, and later calls share its result. A test
// must call one of the two functions below before the code it watches, or the log levels are not
// yet raised.
std::shared_ptr<testsupport::CapturedLogLines> captured()
{
    static const auto output = [] {
        auto o = testsupport::CapturedLogLines::install();
        vmr_loggingEnabled = true;
        legacyLogLevel = LOG_FLAG_ERROR | LOG_FLAG_WARN | LOG_FLAG_INFO | LOG_FLAG_VERBOSE;
        additionalApplicationLogLevel |= kLoggingDebug;
        return o;
    }();
    return output;
}

} // namespace

QStringList capturedLogLines()
{
    return captured()->take();
}

void clearCapturedLogLines()
{
    captured()->clear();
}

QByteArray movingPicture(int width, int height, int n)
{
    QByteArray pic(width * height * 4, Qt::Uninitialized);
    auto* p = reinterpret_cast<uint8_t*>(pic.data());
    // The bar moves 4 pixels a frame and starts again at the left: with width 64, frame 17 gives
    // 68 % 64 = 4. Near the right edge it is cut off, not wrapped.
    const int bar = (n * 4) % width;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* px = p + (y * width + x) * 4;
            const bool inBar = x >= bar && x < bar + width / 8;
            px[0] = uint8_t(inBar ? 255 : x * 255 / width);
            px[1] = uint8_t(inBar ? 255 : y * 255 / height);
            // Red rises by 8 a frame and repeats after 32 frames; outside the bar it is what tells
            // one frame from the next.
            px[2] = uint8_t(inBar ? 0 : (n * 8) & 0xFF);
            px[3] = 255;
        }
    return pic;
}

VideoWriter writeH264(VMRMovie& movie, int width, int height, int frames, int firstFrame)
{
    VideoWriter w;
    movie.newVideoTrack(3000, QSizeF(width, height), &w.track, &w.media);
    VideoCompressionSettings s;
    s.width = width;
    s.height = height;
    s.sourceFormat = codec::PixelFormat::BGRA;
    s.codec = codec::fourCC("avc1");
    s.timeScale = 3000;
    s.keyFrameInterval = 10;
    std::vector<EncodedSample> samples;
    // The callback stores samples because the sample description they need is built from this
    // session and does not exist yet.
    VideoCompressionSession session(s, [&](const EncodedSample& e) { samples.push_back(e); });
    const VideoFormatDescription f = session.formatDescription();
    SampleDescription d = SampleDescription::video(fourCC("avc1"), width, height, f.compressorName, f.depth);
    d.extensions = session.sampleDescriptionExtensions();
    w.description = w.media->addSampleDescription(d);
    movie.beginEdits(w.media);
    // An encoder may hold frames back, so one call can find no sample or several. Clearing the
    // vector keeps a sample from being added twice.
    auto flushSamples = [&] {
        for (const EncodedSample& e : samples) {
            movie.addMediaSample(w.media, e.data.constData(), e.data.size(), e.duration, e.displayOffset(),
                                 w.description, 1, e.sync ? 0 : SampleFlag::NotSync);
            ++w.frames;
        }
        samples.clear();
    };
    for (int i = 0; i < frames; ++i) {
        const QByteArray pic = movingPicture(width, height, firstFrame + i);
        // Times start at 0 whatever firstFrame is; it changes only the picture. 100 units of 3000
        // make 1/30 second.
        session.encodeFrame(reinterpret_cast<const uint8_t*>(pic.constData()), width * 4, int64_t(i) * 100, 100);
        flushSamples();
    }
    // Makes the encoder give out the frames it still holds, so the last flush must come after it.
    session.completeFrames();
    flushSamples();
    return w;
}

SoundWriter writeAACTone(VMRMovie& movie, double seconds, double frequency)
{
    SoundWriter w;
    constexpr int kRate = 48000;
    movie.newAudioTrack(kRate, &w.track, &w.media);
    codec::PCMFormat in;
    in.sampleRate = kRate;
    in.channels = 2;
    in.type = codec::SampleType::Float32;
    in.interleaved = true;
    std::vector<EncodedAudioPacket> packets;
    AudioEncoder enc(in, {}, [&](const EncodedAudioPacket& p) { packets.push_back(p); });
    w.description = w.media->addSampleDescription(
        SampleDescription::compressedSound(fourCC("mp4a"), kRate, 2, 1024, enc.waveAtom()));
    movie.beginEdits(w.media);
    const int total = int(seconds * kRate);
    std::vector<float> chunk(2 * 1000);
    // Chunks of 1000 frames do not line up with packets of 1024, so the first call cannot fill a
    // packet. The last chunk may be shorter.
    for (int done = 0; done < total;) {
        const int n = std::min(1000, total - done);
        // The phase counts from the start of the tone through done + i, so the sine runs on
        // without a jump between chunks.
        for (int i = 0; i < n; ++i)
            chunk[size_t(2 * i)] = chunk[size_t(2 * i + 1)] =
                float(0.3 * std::sin(2 * M_PI * frequency * (done + i) / kRate));
        const void* buffers[1] = {chunk.data()};
        enc.encode(buffers, n);
        done += n;
        for (const EncodedAudioPacket& p : packets)
            movie.addMediaSample(w.media, p.data.constData(), p.data.size(), p.duration, 0, w.description, 1, 0);
        w.packets += int(packets.size());
        packets.clear();
    }
    // Delivers the packets still held in the encoder. They arrive after the loop's last pass and
    // have to be added separately.
    enc.finish();
    for (const EncodedAudioPacket& p : packets)
        movie.addMediaSample(w.media, p.data.constData(), p.data.size(), p.duration, 0, w.description, 1, 0);
    w.packets += int(packets.size());
    return w;
}

} // namespace legacytest
