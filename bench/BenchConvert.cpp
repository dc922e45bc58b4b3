// Conversion to the H.264 movie export: frames per second of MovieExport's 'MooV' export (empty
// settings: H.264 at normal quality with the "medium" preset, AAC stereo 128 kbit/s) of a 60 s
// 1080p recording-like movie, beside the ffmpeg command line doing the same work on the same
// file in the same run:
//   ffmpeg -i same.mov -c:v libx264 -preset medium -pix_fmt yuv420p -c:a aac out.mp4
// Prints figures; asserts nothing.
//
//   bench_convert [--h264] [--seconds N] [SCRATCH_FOLDER]
//
// The source is what the recorder writes: 30 fps '2vuy' video (7.5 GB for 60 s; --h264 makes
// it H.264 instead) and two mono 48 kHz PCM tracks.

#include "MovieDocument.h"
#include "MovieExport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

constexpr int kFrameRate = 30;

bool runFfmpeg(const QStringList& args, double* elapsed)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const auto t0 = Clock::now();
    p.start(QStringLiteral("ffmpeg"), args);
    if (!p.waitForStarted() || !p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "ffmpeg %s failed\n", qPrintable(args.join(QLatin1Char(' '))));
        return false;
    }
    *elapsed = seconds(t0, Clock::now());
    return true;
}

double megabytes(const QString& path)
{
    return double(QFileInfo(path).size()) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool h264 = args.removeAll(QStringLiteral("--h264")) > 0;
    int duration = 60;
    if (const qsizetype i = args.indexOf(QStringLiteral("--seconds")); i >= 0 && i + 1 < args.size()) {
        duration = args.at(i + 1).toInt();
        args.remove(i, 2);
    }
    QTemporaryDir scratch(args.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench_convert-XXXXXX")
                                         : args.first() + QStringLiteral("/bench_convert-XXXXXX"));
    if (!scratch.isValid() || duration <= 0) {
        std::fprintf(stderr, "usage: bench_convert [--h264] [--seconds N] [SCRATCH_FOLDER]\n");
        return 1;
    }
    const QString source = scratch.filePath(QStringLiteral("recording.mov"));
    const QString ours = scratch.filePath(QStringLiteral("export.mov"));
    const QString theirs = scratch.filePath(QStringLiteral("ffmpeg.mp4"));
    const QString preset = QStringLiteral("medium");

    QStringList make{"-v", "error", "-f", "lavfi", "-i", QStringLiteral("testsrc2=size=1920x1080:rate=%1").arg(kFrameRate),
                     "-f", "lavfi", "-i", "sine=f=440:r=48000", "-f", "lavfi", "-i", "sine=f=660:r=48000",
                     "-map", "0", "-map", "1", "-map", "2", "-t", QString::number(duration)};
    if (h264)
        make += {"-c:v", "libx264", "-preset", "veryfast", "-crf", "16", "-pix_fmt", "yuv420p"};
    else
        make += {"-c:v", "rawvideo", "-pix_fmt", "uyvy422"};
    // Both sound tracks enabled, as the recorder leaves them (ffmpeg enables one per kind).
    make += {"-c:a", "pcm_s16le", "-ac", "1", "-disposition:a:0", "default", "-disposition:a:1", "default", "-y", source};
    std::printf("making a %d s 1080p %s recording with two mono PCM tracks...\n", duration, h264 ? "H.264" : "2vuy");
    std::fflush(stdout);
    double made = 0;
    if (!runFfmpeg(make, &made))
        return 1;
    const int frames = duration * kFrameRate;
    std::printf("source: %.0f MB, %d frames (made in %.1f s)\n", megabytes(source), frames, made);

    // The source is read once first, so that neither side pays for a cold cache; then both run
    // twice, alternating, and the faster run of each counts (other work on the machine only
    // ever slows a run down).
    {
        QFile f(source);
        if (f.open(QIODevice::ReadOnly)) {
            QByteArray chunk(8 << 20, Qt::Uninitialized);
            while (f.read(chunk.data(), chunk.size()) > 0) {
            }
        }
    }
    double ourTime = 0, theirTime = 0;
    int calls = 0;
    for (int round = 0; round < 2; ++round) {
        VMRError error;
        auto movie = MovieDocument::open(source, &error);
        if (!movie) {
            std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(source), qPrintable(error.description()));
            return 1;
        }
        calls = 0;
        const auto t0 = Clock::now();
        const MovieStatus st = MovieExport::exportMovie(*movie, ours, MovieExport::kQuickTimeMovie, {}, [&](double) {
            ++calls;
            return true;
        });
        const double t = seconds(t0, Clock::now());
        if (!st.ok()) {
            std::fprintf(stderr, "export failed: %s\n", qPrintable(st.description()));
            return 1;
        }
        ourTime = round == 0 ? t : std::min(ourTime, t);

        double theirs1 = 0;
        if (!runFfmpeg({"-v", "error", "-i", source, "-c:v", "libx264", "-preset", preset, "-pix_fmt", "yuv420p", "-c:a",
                        "aac", "-y", theirs},
                       &theirs1))
            return 1;
        theirTime = round == 0 ? theirs1 : std::min(theirTime, theirs1);
        std::printf("round %d: ours %.1f s, ffmpeg %.1f s\n", round + 1, t, theirs1);
        std::fflush(stdout);
    }

    std::printf("cores: %d, x264 preset %s\n", QThread::idealThreadCount(), qPrintable(preset));
    std::printf("MovieExport 'MooV' : %6.1f s  %6.1f fps  %7.1f MB  (%d progress calls)\n", ourTime, frames / ourTime,
                megabytes(ours), calls);
    std::printf("ffmpeg command line: %6.1f s  %6.1f fps  %7.1f MB\n", theirTime, frames / theirTime, megabytes(theirs));
    std::printf("speed ratio (ours / ffmpeg fps): %.2f\n", theirTime / ourTime);
    return 0;
}
