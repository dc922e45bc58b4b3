#include "DemoMovie.h"

#include "AudioEncoder.h"
#include "VMRMovie.h"
#include "VideoCompressionSession.h"

#include <QFile>
#include <QProcess>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kFrameRate = 30;
constexpr int kSampleRate = 48000;
constexpr double kToneHz = 440.0;

// A gradient that drifts, with a white bar sweeping across and a frame counter in binary.
void drawFrame(std::vector<uint8_t>& bgra, int n)
{
    const int bar = (n * 6) % kWidth;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &bgra[size_t((y * kWidth + x) * 4)];
            const bool inBar = x >= bar && x < bar + 24;
            const bool bit = y < 12 && x < 32 * 8 && ((n >> (x / 8)) & 1);
            p[0] = uint8_t(inBar || bit ? 255 : (x + n * 2) & 0xFF);
            p[1] = uint8_t(inBar || bit ? 255 : y * 255 / kHeight);
            p[2] = uint8_t(inBar || bit ? 255 : (n * 4) & 0xFF);
            p[3] = 255;
        }
}

// Records seconds of picture and tone into the movie's new tracks; their edits stay begun.
// perSecond runs after each second of media (the demo's checkpoints hook in there).
struct Recorder {
    VMRMovie& movie;
    Track* videoTrack = nullptr;
    Media* video = nullptr;
    Track* soundTrack = nullptr;
    Media* sound = nullptr;
    int videoFrames = 0;
    int audioPackets = 0;

    void record(double seconds, const std::function<void(int second)>& perSecond = {})
    {
        movie.newVideoTrack(kFrameRate * 100, QSizeF(kWidth, kHeight), &videoTrack, &video);
        movie.newAudioTrack(kSampleRate, &soundTrack, &sound);

        VideoCompressionSettings vs;
        vs.width = kWidth;
        vs.height = kHeight;
        vs.sourceFormat = codec::PixelFormat::BGRA;
        vs.codec = codec::fourCC("avc1");
        vs.timeScale = kFrameRate * 100;
        vs.expectedFrameRate = kFrameRate;
        vs.keyFrameInterval = kFrameRate;
        int vdesc = 0;
        VideoCompressionSession vsession(vs, [&](const EncodedSample& e) {
            movie.addMediaSample(video, e.data.constData(), e.data.size(), e.duration, e.displayOffset(), vdesc, 1,
                                 e.sync ? 0 : SampleFlag::NotSync);
            ++videoFrames;
        });
        SampleDescription vd = SampleDescription::video(fourCC("avc1"), kWidth, kHeight,
                                                        vsession.formatDescription().compressorName);
        vd.extensions = vsession.sampleDescriptionExtensions();
        vdesc = video->addSampleDescription(vd);

        codec::PCMFormat pcm;
        pcm.sampleRate = kSampleRate;
        pcm.channels = 2;
        pcm.type = codec::SampleType::Float32;
        int sdesc = 0;
        AudioEncoder aenc(pcm, {}, [&](const EncodedAudioPacket& p) {
            movie.addMediaSample(sound, p.data.constData(), p.data.size(), p.duration, 0, sdesc, 1, 0);
            ++audioPackets;
        });
        sdesc = sound->addSampleDescription(
            SampleDescription::compressedSound(fourCC("mp4a"), kSampleRate, 2, 1024, aenc.waveAtom()));

        movie.beginEdits(video);
        movie.beginEdits(sound);
        std::vector<uint8_t> frame(size_t(kWidth * kHeight * 4));
        constexpr int kAudioPerFrame = kSampleRate / kFrameRate;
        std::vector<float> tone(size_t(kAudioPerFrame * 2));
        const int frames = int(seconds * kFrameRate);
        for (int n = 0; n < frames; ++n) {
            drawFrame(frame, n);
            vsession.encodeFrame(frame.data(), kWidth * 4, int64_t(n) * 100, 100);
            for (int i = 0; i < kAudioPerFrame; ++i) {
                const double t = double(n * kAudioPerFrame + i) / kSampleRate;
                tone[size_t(2 * i)] = tone[size_t(2 * i + 1)] = float(0.25 * std::sin(2 * M_PI * kToneHz * t));
            }
            const void* buffers[1] = {tone.data()};
            aenc.encode(buffers, kAudioPerFrame);
            if ((n + 1) % kFrameRate == 0 && perSecond)
                perSecond((n + 1) / kFrameRate);
        }
        vsession.completeFrames();
        aenc.finish();
    }
};

QString ffprobeView(const QString& path)
{
    QProcess p;
    p.start(QStringLiteral("ffprobe"),
            {"-v", "error", "-show_entries",
             "format=format_name,duration:stream=index,codec_type,codec_name,codec_tag_string,width,height,time_base,"
             "nb_frames,duration,sample_rate,channels",
             "-of", "default=noprint_wrappers=0", path});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QStringLiteral("ffprobe failed: ") + QString::fromUtf8(p.readAllStandardError());
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

void show(const QString& title, const QString& path, QStringList& written)
{
    const QString view = ffprobeView(path);
    std::printf("== %s: ffprobe %s\n%s\n", qPrintable(title), qPrintable(path), qPrintable(view));
    const QString text = path + QStringLiteral(".ffprobe.txt");
    QFile f(text);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(view.toUtf8());
        written << text;
    }
}

// Each track shows its whole medium from its first frame's display time; then the header.
void finishTracks(VMRMovie& movie)
{
    MovieFile* m = movie.qtEditableMovie();
    for (Track* t : m->tracks()) {
        if (movie.mediaBeingEdited(t->media()))
            movie.endEdits(t->media());
        MediaSample first;
        if (t->media()->sample(1, &first, 1, false).ok())
            (void)m->insertMediaIntoTrack(t, 0, first.displayOffset, t->media()->duration());
    }
    (void)m->updateMovieInStorage();
}

} // namespace

QStringList demoMovie(const QString& out)
{
    QStringList written;
    const QString path = out + QStringLiteral("/glimtra-demo.mov");
    QFile::remove(path);
    try {
        auto movie = VMRMovie::createNewMovie(path, kFrameRate);
        Recorder r{*movie};
        r.record(4.0);
        finishTracks(*movie);
        std::printf("Wrote %d video frames and %d AAC packets\n", r.videoFrames, r.audioPackets);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Could not write the demo movie: %s\n", e.what());
        return written;
    }
    written << path;
    show(QStringLiteral("recorded movie"), path, written);
    return written;
}
