// Checkpoint round of a recording: the time one round of the media checkpointer takes (each of
// the three media checkpointed, then the crash-safe header write) for recordings of growing
// length with a 30 fps video track and two AAC sound tracks. Prints figures; asserts nothing.
//
//   bench_checkpoint [SCRATCH_FOLDER]

#include "MediaCheckpointer.h"
#include "VMRMovie.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
    return 0;
}
