/*
 * Records a generated picture and tone into a movie with periodic checkpoints, once in a child
 * process that gets killed and once to the end with flattening, and prints what ffprobe reads from
 * each file. In record() one thread produces and encodes the samples while the calling thread runs
 * the checkpoint timer. A request only raises a flag in a MediumWriter; the flag is served after
 * that medium's next sample write, and the Session writes the header once the round completes with
 * a change. Final checkpoints must wait until the recording thread has been joined.
 */
#include "DemoMovie.h"

#include "AudioEncoder.h"
#include "MediaCheckpointer.h"
#include "Threads.h"
#include "VMRMovie.h"
#include "VideoCompressionSession.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kFrameRate = 30;
constexpr int kSampleRate = 48000;
constexpr double kToneHz = 440.0;
constexpr double kCheckpointInterval = 1.0; // seconds
// Counted from the moment the child process has started, so its start-up has to fit in the 600 ms
// left over after two checkpoint intervals.
constexpr int kKillAfterMs = 2600;          // the killed writer gets two checkpoints in
constexpr double kCompleteSeconds = 4.0;

// A gradient that drifts, a white bar sweeping across and the frame number in binary.
void drawFrame(std::vector<uint8_t>& bgra, int n)
{
    // The bar moves 6 pixels a frame and starts over at the left: frame 53 puts it at 318, frame
    // 54 at 4. Near the right edge it is cut off, not wrapped.
    const int bar = (n * 6) % kWidth;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &bgra[size_t((y * kWidth + x) * 4)];
            // Each bit of the frame number is 8 pixels wide in the top 12 rows, lowest bit
            // leftmost, so frame 5 lights pixels 0 to 7 and 16 to 23.
            const bool white = (x >= bar && x < bar + 24) || (y < 12 && x < 32 * 8 && ((n >> (x / 8)) & 1));
            p[0] = uint8_t(white ? 255 : (x + n * 2) & 0xFF);
            p[1] = uint8_t(white ? 255 : y * 255 / kHeight);
            p[2] = uint8_t(white ? 255 : (n * 4) & 0xFF);
            p[3] = 255;
        }
}

// One medium's writer as the checkpointer sees it: asked to checkpoint, it does so at its next
// write on the recording thread and reports.
class MediumWriter : public MediaCheckpointOperations {
public:
    MediumWriter(VMRMovie& movie, Track* track, Media* media, QString name)
        : movie_(movie), track_(track), media_(media), name_(std::move(name))
    {
    }
    void acceptCheckpointer(MediaCheckpointer* c) override { checkpointer_ = c; }
    void releaseCheckpointer() override { checkpointer_ = nullptr; }
    int checkpointStarting() override { return 1; }
    // Only raises the flag, so the checkpoint itself never runs in the caller's context. Requests
    // that arrive before the next write merge into one.
    void checkpointYourMediaPlease() override { requested_ = true; }
    void checkpointEnded() override {}
    QString description() const override { return name_; }

    // On the recording thread, after a write.
    void checkpointIfAsked()
    {
        // Reads and clears the flag in one step; a request that arrives during the checkpoint
        // below raises it again and is served at the following write.
        if (!requested_.exchange(false))
            return;
        const int64_t before = position_;
        position_ = movie_.checkPointMediaOnTrack(media_, track_, before, false);
        // The pointer is read once, so the test and the call use the same value even if
        // releaseCheckpointer() clears the member in between. An unmoved position is reported as
        // no change.
        if (MediaCheckpointer* c = checkpointer_)
            c->mediaFinishedCheckpointing(this, position_ != before);
    }
    // Passes true where checkpointIfAsked() passes false, and reports to no checkpointer. record()
    // calls it after the join, when no more samples are being added.
    void finalCheckpoint() { position_ = movie_.checkPointMediaOnTrack(media_, track_, position_, true); }
    int64_t position() const { return position_; }

private:
    VMRMovie& movie_;
    Track* track_;
    Media* media_;
    QString name_;
    std::atomic<MediaCheckpointer*> checkpointer_{nullptr};
    std::atomic<bool> requested_{false};
    std::atomic<int64_t> position_{0};
};

// The session: writes the header when a round changed something.
class Session : public MediaCheckpointerDelegate {
public:
    Session(VMRMovie& movie, const MediumWriter& video, const MediumWriter& sound, bool print)
        : movie_(movie), video_(video), sound_(sound), print_(print)
    {
    }
    void checkpointCompleted(bool changed) override
    {
        if (!changed)
            return;
        // Taken before the header is written, so a checkpoint that lands during the write is not
        // counted in the printed line.
        const int64_t v = video_.position(), s = sound_.position();
        if (movie_.stopEditsAndUpdateStorage(true)) {
            ++rounds;
            if (print_) {
                // Video positions advance 100 units a frame, so 3000 prints as 30 frames. Sound
                // positions are in units of the sample rate and need no division.
                std::printf("checkpoint %lld %lld\n", (long long)(v / 100), (long long)s);
                // Standard output is a pipe to the parent and therefore buffered; without the
                // flush the kill would lose the lines.
                std::fflush(stdout);
            }
        }
    }
    std::atomic<int> rounds{0};

private:
    VMRMovie& movie_;
    const MediumWriter& video_;
    const MediumWriter& sound_;
    bool print_;
};

// Records in real time on a thread of its own while this thread runs the checkpoint timer, for
// seconds (forever for 0), then makes the final checkpoints. Answers the checkpoint rounds.
int record(const QString& path, double seconds, bool print)
{
    auto movie = VMRMovie::createNewMovie(path, kFrameRate);
    Track* vt = nullptr;
    Media* vm = nullptr;
    Track* st = nullptr;
    Media* sm = nullptr;
    movie->newVideoTrack(kFrameRate * 100, QSizeF(kWidth, kHeight), &vt, &vm);
    movie->newAudioTrack(kSampleRate, &st, &sm);
    // The writers and the session hold plain references and pointers into the movie, so the movie
    // is declared first and destroyed last.
    auto video = std::make_shared<MediumWriter>(*movie, vt, vm, QStringLiteral("video writer"));
    auto sound = std::make_shared<MediumWriter>(*movie, st, sm, QStringLiteral("sound writer"));
    auto session = std::make_shared<Session>(*movie, *video, *sound, print);
    MediaCheckpointer checkpointer;
    checkpointer.addMediaForCheckpointing(video);
    checkpointer.addMediaForCheckpointing(sound);

    std::atomic<bool> done{false};
    QEventLoop loop;
    NamedThread recorder(QStringLiteral("demo-recorder"), [&] {
        VideoCompressionSettings vs;
        vs.width = kWidth;
        vs.height = kHeight;
        vs.sourceFormat = codec::PixelFormat::BGRA;
        vs.codec = codec::fourCC("avc1");
        vs.timeScale = kFrameRate * 100;
        vs.expectedFrameRate = kFrameRate;
        vs.keyFrameInterval = kFrameRate;
        // The encoder callbacks capture these by reference because the sample descriptions need
        // the encoders to exist first. Both are filled in before the first frame is encoded.
        int vdesc = 0, sdesc = 0;
        VideoCompressionSession vsession(vs, [&](const EncodedSample& e) {
            movie->addMediaSample(vm, e.data.constData(), e.data.size(), e.duration, e.displayOffset(), vdesc, 1,
                                  e.sync ? 0 : SampleFlag::NotSync);
            video->checkpointIfAsked();
        });
        SampleDescription vd = SampleDescription::video(fourCC("avc1"), kWidth, kHeight,
                                                        vsession.formatDescription().compressorName);
        vd.extensions = vsession.sampleDescriptionExtensions();
        vdesc = vm->addSampleDescription(vd);
        codec::PCMFormat pcm;
        pcm.sampleRate = kSampleRate;
        pcm.channels = 2;
        pcm.type = codec::SampleType::Float32;
        AudioEncoder aenc(pcm, {}, [&](const EncodedAudioPacket& p) {
            movie->addMediaSample(sm, p.data.constData(), p.data.size(), p.duration, 0, sdesc, 1, 0);
            sound->checkpointIfAsked();
        });
        sdesc = sm->addSampleDescription(
            SampleDescription::compressedSound(fourCC("mp4a"), kSampleRate, 2, 1024, aenc.waveAtom()));
        movie->beginEdits(vm);
        movie->beginEdits(sm);

        std::vector<uint8_t> frame(size_t(kWidth * kHeight * 4));
        // Divides evenly, 48000 / 30 = 1600, so each picture is matched by exactly its own
        // duration of sound and the two tracks do not drift apart.
        constexpr int kAudioPerFrame = kSampleRate / kFrameRate;
        std::vector<float> tone(size_t(kAudioPerFrame * 2));
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; seconds <= 0 || n < int(seconds * kFrameRate); ++n) {
            drawFrame(frame, n);
            // Times are in 1/3000 s, the time scale of the video track: frame 3 starts at 300 and
            // lasts 100.
            vsession.encodeFrame(frame.data(), kWidth * 4, int64_t(n) * 100, 100);
            for (int i = 0; i < kAudioPerFrame; ++i) {
                // Time comes from the running sample number, not the place in the buffer, so the
                // sine continues without a jump: frame 2 begins at sample 3200.
                const double t = double(n * kAudioPerFrame + i) / kSampleRate;
                tone[size_t(2 * i)] = tone[size_t(2 * i + 1)] = float(0.25 * std::sin(2 * M_PI * kToneHz * t));
            }
            const void* buffers[1] = {tone.data()};
            aenc.encode(buffers, kAudioPerFrame);
            // Each deadline is measured from the common start, so encoding time and rounding do
            // not add up: frame 0 ends at 33 ms, frame 29 at 1000 ms.
            std::this_thread::sleep_until(start + std::chrono::milliseconds((n + 1) * 1000 / kFrameRate));
        }
        vsession.completeFrames();
        aenc.finish();
        done = true;
        // Queued, so quit() runs on the thread that owns the loop. If the recorder finishes
        // between the test of done and exec(), the waiting event still ends the loop.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    checkpointer.startCheckpointTimer(kCheckpointInterval, session);
    if (!done)
        loop.exec();
    // The join comes before the final checkpoints because they touch the positions and media that
    // the recording thread uses.
    recorder.join();
    checkpointer.stopCheckpointTimer();
    // The last checkpoint of each medium ends its edits; then the header.
    video->finalCheckpoint();
    sound->finalCheckpoint();
    movie->stopEditsAndUpdateStorage(false);
    return session->rounds;
}

QString ffprobeView(const QString& path)
{
    // Failure, including ffprobe not being installed, comes back as text in place of the view, so
    // callers print it like any other result. With -count_frames the frames are decoded and
    // counted, not taken from the header.
    QProcess p;
    p.start(QStringLiteral("ffprobe"),
            {"-v", "error", "-count_frames", "-show_entries",
             "format=format_name,duration:stream=index,codec_type,codec_name,codec_tag_string,width,height,time_base,"
             "nb_read_frames,duration,duration_ts,sample_rate,channels",
             "-of", "default=noprint_wrappers=0", path});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QStringLiteral("ffprobe failed: ") + QString::fromUtf8(p.readAllStandardError());
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

QString probeValue(const QString& view, int streamIndex, const QString& key)
{
    // The piece before the first marker belongs to no stream, so stream 0 is piece 1. A stream
    // that is absent gives an empty string.
    const QStringList blocks = view.split(QStringLiteral("[STREAM]"));
    if (streamIndex + 1 >= blocks.size())
        return QString();
    // The equals sign belongs to the match: without it, "duration" would also match a
    // "duration_ts=" line.
    for (const QString& line : blocks[streamIndex + 1].split(u'\n'))
        if (line.startsWith(key + u'='))
            return line.mid(key.size() + 1);
    return QString();
}

QString show(const QString& title, const QString& path, QStringList& written)
{
    const QString view = ffprobeView(path);
    std::printf("== %s: ffprobe %s\n%s\n", qPrintable(title), qPrintable(path), qPrintable(view));
    // Only this text file is added to the list here; the callers add the movie itself.
    const QString text = path + QStringLiteral(".ffprobe.txt");
    QFile f(text);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(view.toUtf8());
        written << text;
    }
    return view;
}

// A writer of our own, killed mid-way; its file must open up to its last checkpoint.
void killedRecording(const QString& out, QStringList& written)
{
    const QString path = out + QStringLiteral("/glimtra-demo-killed.mov");
    // A file left from an earlier run must not pass for the result of this one.
    QFile::remove(path);
    QProcess writer;
    // Runs this same executable again; main() sees the argument and goes straight to
    // recordUntilKilled().
    writer.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kRecordUntilKilled), path});
    if (!writer.waitForStarted(10000)) {
        std::fprintf(stderr, "Could not start the writer: %s\n", qPrintable(writer.errorString()));
        return;
    }
    QThread::msleep(kKillAfterMs);
    writer.kill(); // SIGKILL, mid-recording
    writer.waitForFinished(5000);
    long long frames = 0, sound = 0;
    int rounds = 0;
    // Each complete line overwrites the counts, so they end up holding the last checkpoint the
    // child announced.
    for (const QByteArray& line : writer.readAllStandardOutput().split('\n'))
        if (line.startsWith("checkpoint ")) {
            const QList<QByteArray> f = line.split(' ');
            if (f.size() == 3) {
                ++rounds;
                frames = f[1].toLongLong();
                sound = f[2].toLongLong();
            }
        }
    written << path;
    const QString view = show(QStringLiteral("writer killed after %1 ms").arg(kKillAfterMs), path, written);
    // The video track is created first and is stream 0. The sound's duration_ts is in units of its
    // sample rate, which makes it comparable with the printed sound position.
    std::printf("The killed writer completed %d checkpoints; the last one held %lld video frames and %lld sound "
                "frames. ffprobe reads %s video frames and %s sound frames from its file.\n\n",
                rounds, frames, sound, qPrintable(probeValue(view, 0, QStringLiteral("nb_read_frames"))),
                qPrintable(probeValue(view, 1, QStringLiteral("duration_ts"))));
}

QString atomOrder(const QString& path)
{
    QStringList types;
    for (const MovieFile::FileAtom& a : MovieFile::scanAtoms(path))
        types << fourCCString(a.type);
    return types.join(QStringLiteral(" | "));
}

// A complete recording, flattened: the header moves before the data.
void flattenedRecording(const QString& out, QStringList& written)
{
    const QString path = out + QStringLiteral("/glimtra-demo-flat.mov");
    QFile::remove(path);
    const int rounds = record(path, kCompleteSeconds, false);
    std::printf("Recorded %.0f s with %d checkpoints; top-level atoms as recorded: %s\n", kCompleteSeconds, rounds,
                qPrintable(atomOrder(path)));
    auto movie = VMRMovie::openMovieForReadWrite(path);
    auto flat = movie->flatten(nullptr, false);
    // Lets go of the flattened movie before its file is scanned and probed below.
    flat.reset();
    // The recorded file was kept as the backup; the demo needs only the flattened one.
    QFile::remove(out + QStringLiteral("/glimtra-demo-flat-backup.mov"));
    std::printf("Flattened; top-level atoms now: %s\n", qPrintable(atomOrder(path)));
    written << path;
    show(QStringLiteral("complete movie, flattened"), path, written);
}

} // namespace

int recordUntilKilled(const QString& path)
{
    try {
        // Zero seconds means the frame loop has no end, so normally only the kill stops it. An
        // exception caught here becomes exit code 2.
        record(path, 0, true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    return 0;
}

QString showMovie(const QString& title, const QString& path, QStringList& written)
{
    return show(title, path, written);
}

QStringList demoMovie(const QString& out)
{
    QStringList written;
    // An exception in the first recording skips the second, but files already listed are still
    // returned.
    try {
        killedRecording(out, written);
        flattenedRecording(out, written);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Could not write the demo movies: %s\n", e.what());
    }
    return written;
}
