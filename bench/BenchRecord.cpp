// A recording of the whole screen through the capture pipeline (screen grabber, compressor stage,
// video writer, movie) beside ffmpeg's x11grab + libx264 with the same preset, rate factor and
// pixel format on the same content, for an idle screen, a small window moving across it and a
// full-screen scroll, at 30 and 60 frames per second wanted. Prints frames wanted, achieved and
// missing by cause, CPU seconds per recorded second by thread, and peak RSS; checks nothing.
// Run it inside scripts/with-session (WITH_SESSION_SCREEN=1920x1080x24, the default).
//
//   bench_record [--seconds N]     (30 by default)

#include "../application/tests/integration/test_compressor_session.h"
#include "../application/tests/test_compressor_support.h"
#include "ScreenDisplays.h"
#include "BenchScene.h"
#include "support/XTestClient.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

using benchscene::Scene;
using benchscene::SceneDriver;
using benchscene::sceneName;

// CPU seconds of this process's threads, by thread name.
QMap<QString, double> threadCpu()
{
    QMap<QString, double> out;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray s = f.readAll();
        const qsizetype open = s.indexOf('('), close = s.lastIndexOf(')');
        const QString name = QString::fromUtf8(s.mid(open + 1, close - open - 1));
        const QList<QByteArray> fields = s.mid(close + 2).split(' ');
        if (fields.size() > 12)
            out[name] += (fields[11].toDouble() + fields[12].toDouble()) / tick;
    }
    return out;
}

double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peakRssMb(int who)
{
    rusage u{};
    getrusage(who, &u);
    return u.ru_maxrss / 1024;
}

int movieFrames(const QString& path)
{
    QProcess p;
    p.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_packets"),
                                        QStringLiteral("-select_streams"), QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                                        QStringLiteral("stream=nb_read_packets"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), path});
    p.waitForFinished(120000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toInt();
}

void runGlimtra(Scene scene, double wanted, int seconds, QSize screen, const QString& dir)
{
    const QString path = QDir(dir).filePath(QStringLiteral("glimtra.mov"));
    QFile::remove(path);
    const QMap<QString, double> before = threadCpu();
    long rss = 0;
    int encoded = 0, late = 0;
    {
        compressortest::RecordingSession session(path, QRectF(QPointF(0, 0), QSizeF(screen)), wanted,
                                                 compressortest::h264Settings(uint32_t(wanted) << 16));
        if (!session.pipeline) {
            std::fprintf(stderr, "no pipeline\n");
            return;
        }
        session.pipeline->setCollectStatistics(false);
        session.start(60);
        compressortest::RecordingSession::runFor(seconds);
        QMap<QString, double> during = threadCpu();
        session.stop();
        encoded = session.stages.made ? session.stages.made->frameCount() : 0;
        (void)late;
        rss = peakRssMb(RUSAGE_SELF);
        const QMap<QString, double> after = threadCpu();
        const int frames = movieFrames(path);
        const double wantedFrames = wanted * seconds;
        std::printf("%-21s %4.0f  glimtra  wanted %5.0f  in movie %5d  distinct %5d  duplicated %5d  missing %5.0f  peak RSS %ld MB\n",
                    sceneName(scene), wanted, wantedFrames, frames, encoded, std::max(0, frames - encoded),
                    std::max(0.0, wantedFrames - frames), rss);
        QStringList parts;
        for (auto it = during.cbegin(); it != during.cend(); ++it) {
            const double used = it.value() - before.value(it.key());
            if (used / seconds >= 0.005)
                parts << QStringLiteral("%1 %2").arg(it.key()).arg(used / seconds, 0, 'f', 3);
        }
        (void)after;
        std::printf("%-21s       CPU s per recorded s by thread: %s\n", "", qPrintable(parts.join(QStringLiteral(", "))));
    }
}

void runFfmpeg(Scene scene, double wanted, int seconds, QSize screen, const QString& dir)
{
    const QString path = QDir(dir).filePath(QStringLiteral("ffmpeg.mp4"));
    QFile::remove(path);
    const double c0 = cpuSeconds(RUSAGE_CHILDREN);
    QProcess p;
    p.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-hide_banner"), QStringLiteral("-nostats"), QStringLiteral("-loglevel"), QStringLiteral("error"),
             QStringLiteral("-f"), QStringLiteral("x11grab"), QStringLiteral("-framerate"), QString::number(wanted),
             QStringLiteral("-video_size"), QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height()),
             QStringLiteral("-i"), qEnvironmentVariable("DISPLAY"), QStringLiteral("-t"), QString::number(seconds),
             QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("veryfast"),
             QStringLiteral("-crf"), QStringLiteral("23"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), path});
    if (!p.waitForStarted() || !p.waitForFinished(seconds * 4000 + 30000)) {
        std::fprintf(stderr, "ffmpeg did not run\n");
        return;
    }
    const double cpu = cpuSeconds(RUSAGE_CHILDREN) - c0;
    const int frames = movieFrames(path);
    std::printf("%-21s %4.0f  ffmpeg   wanted %5.0f  in movie %5d  CPU s per recorded s %.3f  peak RSS %ld MB (largest child so far)\n",
                sceneName(scene), wanted, wanted * seconds, frames, cpu / seconds, peakRssMb(RUSAGE_CHILDREN));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    int seconds = 30;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--seconds")
            seconds = std::max(1, atoi(argv[i + 1]));
    if (!ScreenDisplays::available()) {
        std::fprintf(stderr, "bench_record needs an X server: run it inside scripts/with-session\n");
        return 1;
    }
    const QSize screen = ScreenDisplays::mainDisplayBounds().size();
    QTemporaryDir dir;
    std::printf("screen %dx%d, H.264 (veryfast, crf 23, 4:2:0 in the file), %d s per run\n", screen.width(), screen.height(),
                seconds);
    for (Scene scene : {Scene::Idle, Scene::SmallWindow, Scene::Scroll}) {
        SceneDriver driver(scene, screen);
        for (double wanted : {30.0, 60.0}) {
            runGlimtra(scene, wanted, seconds, screen, dir.path());
            runFfmpeg(scene, wanted, seconds, screen, dir.path());
        }
    }
    return 0;
}
