// Writes a recording-like movie (one '2vuy' video track, two PCM sound tracks) until it is
// killed, writing the header every few frames (never with 0). After every completed header
// write it prints "header <video frames> <audio frames>" on standard output (and "created" once
// the new file holds its first, empty header), so that a test that kills it knows what the file
// must hold at least. With --records the movie keeps a record of each sample, and the writer
// prints "appended <video frames> <audio frames>" once a frame and its sound are in the file.
//
//   movie_crash_writer PATH [FRAMES_PER_HEADER] [--records]

#include "MovieFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWidth = 32;
constexpr int kHeight = 18;
constexpr int kFrameRate = 30;
constexpr int kSampleRate = 48000;
constexpr int kAudioFramesPerVideoFrame = kSampleRate / kFrameRate;

void check(const MovieStatus& s, const char* what)
{
    if (!s.ok()) {
        std::fprintf(stderr, "%s: %s\n", what, s.description().toUtf8().constData());
        std::exit(2);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: movie_crash_writer PATH [FRAMES_PER_HEADER]\n");
        return 1;
    }
    const int framesPerHeader = argc > 2 ? std::atoi(argv[2]) : 5;
    const bool records = argc > 3 && std::strcmp(argv[3], "--records") == 0;
    try {
        auto movie = MovieFile::create(QString::fromLocal8Bit(argv[1]), kFrameRate * 100, true);
        movie->setRecordsSamples(records);
        Track* video = movie->newTrack(MediaType::Video, kFrameRate * 100, QSizeF(kWidth, kHeight));
        const int vdesc = video->media()->addSampleDescription(
            SampleDescription::video(fourCC("2vuy"), kWidth, kHeight, QStringLiteral("Component Video")));
        Track* sound[2];
        int sdesc[2];
        for (int i = 0; i < 2; ++i) {
            sound[i] = movie->newTrack(MediaType::Sound, kSampleRate, {}, 1.0);
            sdesc[i] = sound[i]->media()->addSampleDescription(
                SampleDescription::linearPCM(kSampleRate, 2, 16, false, i == 0));
        }
        Track* all[3] = {video, sound[0], sound[1]};
        for (Track* t : all)
            check(movie->beginEdits(t->media()), "beginEdits");
        std::printf("created\n");
        std::fflush(stdout);

        std::vector<unsigned char> frame(kWidth * kHeight * 2);
        std::vector<unsigned char> audio(kAudioFramesPerVideoFrame * 4);
        for (long n = 0;; ++n) {
            std::memset(frame.data(), int(n & 0xFF), frame.size());
            for (int b = 0; b < 8; ++b)
                frame[size_t(b)] = (unsigned char)(uint64_t(n) >> (56 - 8 * b));
            check(movie->addMediaSample(video->media(), frame.data(), int64_t(frame.size()), 100, 0, vdesc, 1, 0),
                  "video sample");
            for (int i = 0; i < 2; ++i) {
                for (size_t k = 0; k < audio.size(); ++k)
                    audio[k] = (unsigned char)(n + long(k) + i);
                check(movie->addMediaSample(sound[i]->media(), audio.data(), int64_t(audio.size()), 1, 0, sdesc[i],
                                            kAudioFramesPerVideoFrame, 0),
                      "sound sample");
            }
            if (records) {
                std::printf("appended %ld %ld\n", n + 1, (n + 1) * kAudioFramesPerVideoFrame);
                std::fflush(stdout);
            }
            if (framesPerHeader > 0 && (n + 1) % framesPerHeader == 0) {
                // What the checkpoint of a recording does: each track shows its whole medium.
                for (Track* t : all) {
                    Media* m = t->media();
                    check(movie->endEdits(m), "endEdits");
                    check(movie->deleteTrackSegment(t, 0, t->duration()), "delete");
                    check(movie->insertMediaIntoTrack(t, 0, 0, m->duration()), "insert");
                    check(movie->beginEdits(m), "beginEdits");
                }
                check(movie->updateMovieInStorage(), "header");
                std::printf("header %ld %ld\n", n + 1, (n + 1) * kAudioFramesPerVideoFrame);
                std::fflush(stdout);
            }
            usleep(300);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
