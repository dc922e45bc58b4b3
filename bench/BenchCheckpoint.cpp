// Checkpoint round of a recording: the time one round of the media checkpointer takes (each of
// the three media checkpointed, then the crash-safe header write) for recordings of growing
// length with a 30 fps video track and two AAC sound tracks; then how long a header write with
// 1 GB of sample data not yet on disk keeps the other writers out (the longest wait of a writer
// that appends sound packets throughout it). Prints figures; asserts nothing.
//
//   bench_checkpoint [SCRATCH_FOLDER]

#include "MediaCheckpointer.h"
#include "VMRMovie.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

constexpr int kFrameRate = 30;
constexpr int kSampleRate = 48000;
constexpr int kPacketFrames = 1024;

// One medium of the recording: appends its samples and checkpoints when asked, reporting at once.
class Medium : public MediaCheckpointOperations {
public:
    Medium(VMRMovie& movie, bool video) : movie_(movie), video_(video)
    {
        if (video) {
            movie.newVideoTrack(kFrameRate * 100, QSizeF(1920, 1080), &track_, &media_);
            desc_ = media_->addSampleDescription(SampleDescription::video(fourCC("avc1"), 1920, 1080));
        } else {
            movie.newAudioTrack(kSampleRate, &track_, &media_);
            desc_ = media_->addSampleDescription(
                SampleDescription::compressedSound(fourCC("mp4a"), kSampleRate, 2, kPacketFrames, {}));
        }
        movie.beginEdits(media_);
    }

    // Samples of varying size (the sample size table is not uniform), a key frame a second.
    void append(double seconds)
    {
        static const std::vector<char> bytes(4096, '\x5a');
        const auto count = int64_t(seconds * (video_ ? kFrameRate : double(kSampleRate) / kPacketFrames));
        for (int64_t i = 0; i < count; ++i, ++n_) {
            const int64_t size = video_ ? 400 + (n_ * 37) % 1500 : 300 + (n_ * 13) % 200;
            movie_.addMediaSample(media_, bytes.data(), size, video_ ? 100 : kPacketFrames, 0, desc_, 1,
                                  !video_ || n_ % kFrameRate == 0 ? 0 : SampleFlag::NotSync);
        }
    }

    void acceptCheckpointer(MediaCheckpointer* c) override { checkpointer_ = c; }
    void releaseCheckpointer() override { checkpointer_ = nullptr; }
    int checkpointStarting() override { return 1; }
    void checkpointYourMediaPlease() override
    {
        const int64_t before = position_;
        position_ = movie_.checkPointMediaOnTrack(media_, track_, position_, false);
        checkpointer_->mediaFinishedCheckpointing(this, position_ != before);
    }
    void checkpointEnded() override {}

private:
    VMRMovie& movie_;
    bool video_;
    Track* track_ = nullptr;
    Media* media_ = nullptr;
    int desc_ = 0;
    int64_t n_ = 0;
    int64_t position_ = 0;
    MediaCheckpointer* checkpointer_ = nullptr;
};

class HeaderWriter : public MediaCheckpointerDelegate {
public:
    explicit HeaderWriter(VMRMovie& movie) : movie_(movie) {}
    void checkpointCompleted(bool changed) override
    {
        if (!changed)
            return;
        const auto t0 = Clock::now();
        if (!movie_.stopEditsAndUpdateStorage(true)) {
            std::fprintf(stderr, "header write failed\n");
            std::exit(1);
        }
        headerMs = ms(t0, Clock::now());
    }
    double headerMs = 0;

private:
    VMRMovie& movie_;
};

struct Figures {
    double roundMs = 0;
    double headerMs = 0;
};

Figures measure(const QString& path, int minutes)
{
    QFile::remove(path);
    auto movie = VMRMovie::createNewMovie(path, kFrameRate);
    auto video = std::make_shared<Medium>(*movie, true);
    auto sound1 = std::make_shared<Medium>(*movie, false);
    auto sound2 = std::make_shared<Medium>(*movie, false);
    auto writer = std::make_shared<HeaderWriter>(*movie);
    MediaCheckpointer checkpointer;
    for (const auto& m : {video, sound1, sound2})
        checkpointer.addMediaForCheckpointing(m);
    checkpointer.startCheckpointTimer(3600, writer); // rounds are run by hand below

    // The recording so far, checkpointed once, then one more round for every further second.
    for (const auto& m : {video, sound1, sound2})
        m->append(minutes * 60.0);
    checkpointer.checkpointTimerFired();
    std::vector<double> rounds, headers;
    for (int i = 0; i < 7; ++i) {
        for (const auto& m : {video, sound1, sound2})
            m->append(1.0);
        const auto t0 = Clock::now();
        checkpointer.checkpointTimerFired();
        rounds.push_back(ms(t0, Clock::now()));
        headers.push_back(writer->headerMs);
    }
    checkpointer.stopCheckpointTimer();
    movie.reset();
    QFile::remove(path);
    std::sort(rounds.begin(), rounds.end());
    std::sort(headers.begin(), headers.end());
    return {rounds[rounds.size() / 2], headers[headers.size() / 2]};
}

struct HoldFigures {
    double headerMs = 0;   // the whole header write, the sync of the pending data included
    double longestWaitMs = 0; // the longest single append of the other writer during it
    long appends = 0;      // appends the other writer completed during it
};

// A header write with `pendingMB` of video samples appended since the last one, while a second
// writer appends sound packets as fast as it can; what that writer waits for is what the lock
// keeps it out.
HoldFigures measureLockHold(const QString& path, int pendingMB)
{
    QFile::remove(path);
    auto movie = VMRMovie::createNewMovie(path, kFrameRate);
    Track *videoTrack = nullptr, *soundTrack = nullptr;
    Media *video = nullptr, *sound = nullptr;
    movie->newVideoTrack(kFrameRate * 100, QSizeF(1920, 1080), &videoTrack, &video);
    const int videoDesc = video->addSampleDescription(SampleDescription::video(fourCC("avc1"), 1920, 1080));
    movie->newAudioTrack(kSampleRate, &soundTrack, &sound);
    const int soundDesc = sound->addSampleDescription(
        SampleDescription::compressedSound(fourCC("mp4a"), kSampleRate, 2, kPacketFrames, {}));
    movie->beginEdits(video);
    movie->beginEdits(sound);
    movie->stopEditsAndUpdateStorage(true);

    const std::vector<char> frame(1 << 20, '\x3c');
    for (int i = 0; i < pendingMB; ++i)
        movie->addMediaSample(video, frame.data(), int64_t(frame.size()), 100, 0, videoDesc, 1,
                              i % kFrameRate == 0 ? 0 : SampleFlag::NotSync);
    int64_t videoPosition = movie->checkPointMediaOnTrack(video, videoTrack, 0, false);
    (void)videoPosition;

    std::atomic<bool> writing{true}, started{false};
    HoldFigures f;
    std::thread other([&] {
        const std::vector<char> packet(400, '\x11');
        double longest = 0;
        long n = 0;
        while (writing.load()) {
            const auto t0 = Clock::now();
            movie->addMediaSample(sound, packet.data(), int64_t(packet.size()), kPacketFrames, 0, soundDesc, 1, 0);
            longest = std::max(longest, ms(t0, Clock::now()));
            if (started.load())
                ++n;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        f.longestWaitMs = longest;
        f.appends = n;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = true;
    const auto t0 = Clock::now();
    movie->stopEditsAndUpdateStorage(true);
    f.headerMs = ms(t0, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writing = false;
    other.join();
    movie.reset();
    QFile::remove(path);
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    const QString path = QDir(folder).filePath(QStringLiteral("bench-checkpoint.mov"));
    std::printf("Checkpoint round (3 media checkpointed + header write), 30 fps video + 2 AAC tracks, median of 7\n");
    std::printf("%10s %12s %14s %12s\n", "length", "round ms", "of it header", "x 1 min");
    double first = 0;
    for (int minutes : {1, 10, 30, 60}) {
        const Figures f = measure(path, minutes);
        if (first == 0)
            first = f.roundMs;
        std::printf("%7d min %12.2f %14.2f %12.2f\n", minutes, f.roundMs, f.headerMs, f.roundMs / first);
    }

    std::printf("\nHeader write with 1 GB of video samples pending, a sound writer appending throughout, median of 3\n");
    std::printf("%14s %22s %18s\n", "header ms", "longest append wait ms", "appends during it");
    std::vector<HoldFigures> runs;
    for (int i = 0; i < 3; ++i)
        runs.push_back(measureLockHold(path, 1024));
    std::sort(runs.begin(), runs.end(), [](const HoldFigures& a, const HoldFigures& b) { return a.longestWaitMs < b.longestWaitMs; });
    const HoldFigures& m = runs[1];
    std::printf("%14.1f %22.1f %18ld\n", m.headerMs, m.longestWaitMs, m.appends);
    return 0;
}
