// `recovery_recorder MOVIE`: records until it is killed, as an interrupted recording would be
// left behind: the counted picture (the frame number in 16 black and white columns) at 30
// frames a second through a whole recording pipeline with its disk stage always on, into an
// H.264 movie, beside a mono 16-bit sound track of 8000 Hz; a header every half second. The
// compressor is held from frame 30 on, so the movie falls behind capture for good and the disk
// stage holds the rest. Prints "fed <n>" for each frame handed to the pipeline and
// "checkpoint <sound seconds>" after each header, with the sound the header covers.
#include "FeedPipeline.h"
#include "Device.h"
#include "HostTime.h"
#include "MediaCheckpointer.h"
#include "SampleDescription.h"
#include "Threads.h"
#include "VMRMovie.h"
#include "../integration/test_compressor_session.h"
#include "../test_compressor_support.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace diskstagepattern;
using namespace feedpipeline;

namespace {

constexpr int kSoundRate = 8000;

// The sound track: 1/30 s of a square wave for every fed frame, checkpointed at its next write
// after the checkpointer asks, as the audio recorder does.
class SoundWriter : public MediaCheckpointOperations {
public:
    explicit SoundWriter(std::shared_ptr<VMRMovie> movie) : movie_(std::move(movie))
    {
        movie_->newAudioTrack(kSoundRate, &track_, &media_);
        std::lock_guard qt(Device::generalQTLock());
        description_ = media_->addSampleDescription(SampleDescription::linearPCM(kSoundRate, 1, 16, false, false));
        movie_->beginEdits(media_);
    }
    // The feeding thread, once per frame n (from 1).
    void write(int n)
    {
        const int64_t upTo = int64_t(n) * kSoundRate / 30;
        const int64_t samples = upTo - written_;
        for (int64_t i = 0; i < samples; ++i)
            pcm_[size_t(i)] = ((written_ + i) / 10) % 2 ? 8000 : -8000;
        movie_->addMediaSample(media_, pcm_.data(), samples * 2, 1, 0, description_, samples, 0);
        written_ = upTo;
        if (pending_.exchange(false)) {
            position_ = movie_->checkPointMediaOnTrack(media_, track_, position_, false);
            checkpointedSamples_.store(written_);
            if (MediaCheckpointer* c = checkpointer_.load())
                c->mediaFinishedCheckpointing(this, true);
        }
    }
    double checkpointedSeconds() const { return double(checkpointedSamples_.load()) / kSoundRate; }

    void acceptCheckpointer(MediaCheckpointer* checkpointer) override { checkpointer_.store(checkpointer); }
    void releaseCheckpointer() override { checkpointer_.store(nullptr); }
    int checkpointStarting() override { return 1; }
    void checkpointYourMediaPlease() override { pending_.store(true); }
    void checkpointEnded() override {}

private:
    std::shared_ptr<VMRMovie> movie_;
    Track* track_ = nullptr;
    Media* media_ = nullptr;
    int description_ = 0;
    std::vector<int16_t> pcm_ = std::vector<int16_t>(kSoundRate / 30 + 1);
    int64_t written_ = 0;
    int64_t position_ = 0;
    std::atomic<int64_t> checkpointedSamples_{0};
    std::atomic<bool> pending_{false};
    std::atomic<MediaCheckpointer*> checkpointer_{nullptr};
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MOVIE\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    constexpr int kHoldCompressorFrom = 30;
    FeedStages stages;
    compressortest::FixedRect area(QRectF(0, 0, counted::kWidth, counted::kHeight));
    std::shared_ptr<VMRMovie> movie = VMRMovie::createNewMovie(QString::fromLocal8Bit(argv[1]), 30.0);
    auto pipeline = CapturePipelineController::create(QSizeF(counted::kWidth, counted::kHeight), false, 30.0, &area, 2, false,
                                                      CapturePipelineController::kDiskStageAlwaysOn, movie,
                                                      compressortest::h264Settings(), stages);
    if (!pipeline) {
        std::fprintf(stderr, "no pipeline\n");
        return 1;
    }
    auto sound = std::make_shared<SoundWriter>(movie);
    // The header's sound: what the writer had checkpointed when the round completed.
    auto headers = std::make_shared<compressortest::HeaderWriter>(movie, [sound](double) {
        std::printf("checkpoint %.4f\n", sound->checkpointedSeconds());
        std::fflush(stdout);
    });
    MediaCheckpointer checkpointer;
    pipeline->start();
    checkpointer.addMediaForCheckpointing(pipeline);
    checkpointer.addMediaForCheckpointing(sound);
    checkpointer.startCheckpointTimer(0.5, headers);
    std::atomic<bool> done{false};
    std::thread feeder([pipeline, sound, &done] {
        setCurrentThreadName(QStringLiteral("Feeder"));
        const uint64_t tick = uint64_t(VMR_USECONDS_TIMESCALE / 30);
        const uint64_t start = vmr_useconds();
        auto next = std::chrono::steady_clock::now();
        for (int n = 1; !done.load(); ++n) {
            if (n == kHoldCompressorFrom)
                pipeline->setPauseFinalCompressor(true);
            pipeline->doWhateverWithGrabbedFrame(countedFrame(n, start + uint64_t(n - 1) * tick));
            sound->write(n);
            std::printf("fed %d\n", n);
            std::fflush(stdout);
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
        }
    });
    // The recording ends by being killed; an event loop that ends all the same stops the feeding.
    const int rc = app.exec();
    done.store(true);
    feeder.join();
    return rc;
}
