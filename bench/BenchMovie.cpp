// Movie file layer speed: sample appends against plain write(2), and the header write of an
// hour-long recording. Prints figures; asserts nothing.
//
//   bench_movie [SCRATCH_FOLDER]

#include "MovieFile.h"

#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

void die(const MovieStatus& s)
{
    if (!s.ok()) {
        std::fprintf(stderr, "%s\n", s.description().toUtf8().constData());
        std::exit(1);
    }
}

// Times only the write loop: opening, closing and removing the file stay outside the clock.
// Nothing is synced, so the figure is largely the cost of handing bytes to the kernel. A failed
// open shows up as a failed first write, and a short write also ends the program.
double plainWrite(const QString& path, const std::vector<char>& sample, int count)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i)
        if (::write(fd, sample.data(), sample.size()) != ssize_t(sample.size()))
            std::exit(1);
    const auto t1 = Clock::now();
    ::close(fd);
    QFile::remove(path);
    return seconds(t0, t1);
}

double movieAppend(const QString& path, const std::vector<char>& sample, int count)
{
    // Time scale 3000 with a duration of 100 per sample gives 30 samples a second.
    auto m = MovieFile::create(path, 3000, true);
    Track* t = m->newTrack(MediaType::Video, 3000, QSizeF(1280, 720));
    const int d = t->media()->addSampleDescription(SampleDescription::video(fourCC("avc1"), 1280, 720));
    die(m->beginEdits(t->media()));
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i)
        die(m->addMediaSample(t->media(), sample.data(), int64_t(sample.size()), 100, 0, d, 1, 0));
    const auto t1 = Clock::now();
    // The movie object goes before its file is removed, and after the second clock reading, so
    // closing costs nothing in the figure, as in plainWrite.
    m.reset();
    QFile::remove(path);
    return seconds(t0, t1);
}

// Runs both writers in turn on the same buffer and keeps each one's fastest of three rounds, which
// damps disturbance from the rest of the system. A ratio above 1 means the movie layer is slower
// than plain writes.
void benchAppend(const QString& dir, int sampleBytes, int count)
{
    std::vector<char> sample(size_t(sampleBytes), 'x');
    double bestPlain = 1e9, bestMovie = 1e9;
    for (int round = 0; round < 3; ++round) {
        bestPlain = std::min(bestPlain, plainWrite(dir + QStringLiteral("/plain.bin"), sample, count));
        bestMovie = std::min(bestMovie, movieAppend(dir + QStringLiteral("/append.mov"), sample, count));
    }
    const double mb = double(sampleBytes) * count / 1e6;
    std::printf("append %6d-byte samples x %d: movie %8.1f MB/s, write(2) %8.1f MB/s, time ratio movie/write %.3f\n",
                sampleBytes, count, mb / bestMovie, mb / bestPlain, bestMovie / bestPlain);
}

void benchHeader(const QString& dir)
{
    const QString path = dir + QStringLiteral("/hour.mov");
    auto m = MovieFile::create(path, 3000, true);
    Track* video = m->newTrack(MediaType::Video, 3000, QSizeF(1920, 1080));
    const int vd = video->media()->addSampleDescription(SampleDescription::video(fourCC("avc1"), 1920, 1080));
    Track* sound[2];
    int sd[2];
    // An atom with a header and no content: a big-endian size of 8, which counts itself, then the
    // four-letter type.
    const QByteArray esds = QByteArray::fromHex("00000008") + "esds";
    for (int i = 0; i < 2; ++i) {
        sound[i] = m->newTrack(MediaType::Sound, 48000, {}, 1.0);
        sd[i] = sound[i]->media()->addSampleDescription(
            SampleDescription::compressedSound(fourCC("mp4a"), 48000, 2, 1024, esds));
    }
    for (Track* t : {video, sound[0], sound[1]})
        die(m->beginEdits(t->media()));

    // Samples with real counts, sizes and interleaving but tiny payloads: the header is what counts.
    const int frames = 3600 * 30;
    // Must hold the largest sample taken from it below: 16 + 31 = 47 bytes for video, 8 + 39 = 47
    // for sound.
    char payload[64] = {};
    int64_t audioTime = 0;
    int64_t packets = 0;
    for (int n = 0; n < frames; ++n) {
        // One frame in 30 is a sync sample, so the header also has a sync table to carry.
        die(m->addMediaSample(video->media(), payload, 16 + n % 32, 100, 0, vd, 1, n % 30 ? SampleFlag::NotSync : 0));
        // Sound keeps pace with the picture: 48000 / 30 = 1600 sound frames per video frame, in
        // packets of 1024. Frame 0 gets two packets (up to 2048), frame 1 two more (4096), frame 2
        // only one (5120, past 4800). The hour comes to 168750 packets per track.
        while (audioTime < int64_t(n + 1) * 1600) {
            for (int i = 0; i < 2; ++i)
                die(m->addMediaSample(sound[i]->media(), payload, 8 + (packets + i) % 40, 1024, 0, sd[i], 1, 0));
            audioTime += 1024;
            ++packets;
        }
    }
    for (Track* t : {video, sound[0], sound[1]})
        die(m->insertMediaIntoTrack(t, 0, 0, t->media()->duration()));

    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        m->setPosterTime(round); // something changed, so the header is written
        const auto t0 = Clock::now();
        die(m->updateMovieInStorage());
        best = std::min(best, seconds(t0, Clock::now()));
    }
    // Read back from the file itself, so the size printed is that of the header as stored.
    const QList<MovieFile::FileAtom> atoms = MovieFile::scanAtoms(path);
    int64_t moovSize = 0;
    for (const auto& a : atoms)
        if (a.type == fourCC("moov"))
            moovSize = a.size;
    std::printf("header write, 1 h at 30 fps + 2 AAC tracks (%d video + %lld audio samples): moov %.2f MB, %.1f ms "
                "(both syncs included)\n",
                frames, (long long)packets * 2, moovSize / 1e6, best * 1e3);
    m.reset();
    QFile::remove(path);
}

} // namespace

int main(int argc, char** argv)
{
    // The folder picks the file system being measured.
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    // 268 MB in large samples, then 205 MB in small ones, where the cost per call weighs more.
    benchAppend(dir, 1 << 20, 256);
    benchAppend(dir, 10 * 1024, 20000);
    benchHeader(dir);
    return 0;
}
