// Records a movie the way a recording does until it is killed: a video writer thread ('2vuy'
// frames) and a sound writer thread (16-bit PCM) append samples, the media checkpointer asks the
// recorder that owns them every second to checkpoint its media (it announces two reports, which
// its writers send), and its delegate writes the header when a round is complete. After each header write it prints "checkpoint <video media time> <sound media time>"
// (what the file must show at least from then on); "created" once the file holds its tracks.
//
//   checkpoint_writer PATH

#include "MediaCheckpointer.h"
#include "VMRMovie.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 32;
constexpr int kHeight = 18;
constexpr int kSampleRate = 48000;
constexpr int kPeriodMs = 10;                                  // one video frame, 480 audio frames
constexpr int kAudioFramesPerPeriod = kSampleRate * kPeriodMs / 1000;

class Writer : public MediaCheckpointOperations {
public:
    Writer(VMRMovie& movie, Track* track, Media* media, int description, bool video)
        : movie_(movie), track_(track), media_(media), description_(description), video_(video)
    {
    }
    ~Writer() override { stop(); }

    void start()
    {
        thread_ = std::thread([this] { run(); });
    }
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int64_t position() const { return position_; }

    void acceptCheckpointer(MediaCheckpointer* c) override { checkpointer_ = c; }
    void releaseCheckpointer() override { checkpointer_ = nullptr; }
    int checkpointStarting() override { return 1; }
    void checkpointYourMediaPlease() override { requested_ = true; }
    void checkpointEnded() override {}

private:
    void run()
    {
        std::vector<unsigned char> data(video_ ? size_t(kWidth * kHeight * 2) : size_t(kAudioFramesPerPeriod * 4));
        for (long n = 0; !stopping_; ++n) {
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = (unsigned char)(n + long(i));
            if (video_)
                movie_.addMediaSample(media_, data.data(), int64_t(data.size()), 100, 0, description_, 1, 0);
            else
                movie_.addMediaSample(media_, data.data(), int64_t(data.size()), 1, 0, description_,
                                      kAudioFramesPerPeriod, 0);
            // The writers checkpoint at their next write, on their own thread.
            if (requested_.exchange(false)) {
                const int64_t before = position_;
                position_ = movie_.checkPointMediaOnTrack(media_, track_, before, false);
                if (MediaCheckpointer* c = checkpointer_)
                    c->mediaFinishedCheckpointing(this, position_ != before);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
        }
    }

    VMRMovie& movie_;
    Track* track_;
    Media* media_;
    int description_;
    bool video_;
    std::atomic<MediaCheckpointer*> checkpointer_{nullptr};
    std::atomic<bool> requested_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int64_t> position_{0};
    std::thread thread_;
};

// The one participant: its writers report for it, each with its own pointer.
class Recorder : public MediaCheckpointOperations {
public:
    explicit Recorder(QList<Writer*> writers) : writers_(std::move(writers)) {}
    void acceptCheckpointer(MediaCheckpointer* c) override
    {
        for (Writer* w : writers_)
            w->acceptCheckpointer(c);
    }
    void releaseCheckpointer() override
    {
        for (Writer* w : writers_)
            w->releaseCheckpointer();
    }
    int checkpointStarting() override { return int(writers_.size()); }
    void checkpointYourMediaPlease() override
    {
        for (Writer* w : writers_)
            w->checkpointYourMediaPlease();
    }
    void checkpointEnded() override {}

private:
    QList<Writer*> writers_;
};

class Session : public MediaCheckpointerDelegate {
public:
    Session(VMRMovie& movie, const Writer& video, const Writer& sound) : movie_(movie), video_(video), sound_(sound) {}
    void checkpointCompleted(bool changed) override
    {
        if (!changed)
            return;
        const int64_t v = video_.position(), s = sound_.position();
        if (movie_.stopEditsAndUpdateStorage(true)) {
            std::printf("checkpoint %lld %lld\n", (long long)v, (long long)s);
            std::fflush(stdout);
        }
    }

private:
    VMRMovie& movie_;
    const Writer& video_;
    const Writer& sound_;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: checkpoint_writer PATH\n");
        return 1;
    }
    try {
        auto movie = VMRMovie::createNewMovie(QString::fromLocal8Bit(argv[1]), 30);
        Track* vt = nullptr;
        Media* vm = nullptr;
        movie->newVideoTrack(3000, QSizeF(kWidth, kHeight), &vt, &vm);
        const int vd = vm->addSampleDescription(SampleDescription::video(fourCC("2vuy"), kWidth, kHeight, "Component Video"));
        Track* st = nullptr;
        Media* sm = nullptr;
        movie->newAudioTrack(kSampleRate, &st, &sm);
        const int sd = sm->addSampleDescription(SampleDescription::linearPCM(kSampleRate, 2, 16, false, false));
        movie->beginEdits(vm);
        movie->beginEdits(sm);
        if (!movie->stopEditsAndUpdateStorage(true))
            return 2;
        std::printf("created\n");
        std::fflush(stdout);

        auto video = std::make_shared<Writer>(*movie, vt, vm, vd, true);
        auto sound = std::make_shared<Writer>(*movie, st, sm, sd, false);
        MediaCheckpointer checkpointer;
        checkpointer.addMediaForCheckpointing(std::make_shared<Recorder>(QList<Writer*>{video.get(), sound.get()}));
        checkpointer.startCheckpointTimer(1.0, std::make_shared<Session>(*movie, *video, *sound));
        video->start();
        sound->start();
        return app.exec(); // until killed
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
