// What a recording costs: the whole screen recorded through the capture pipeline (screen
// grabber, compressor stage, video writer, movie; H.264 at the factory settings) beside ffmpeg's
// x11grab + libx264 with the same preset, rate factor and pixel format, on the same screen, in
// the same run, for three screens drawn by bench_record_scene: still (only a clock in a corner
// changes), typical (a window of about 5 % of the screen scrolling text, and the pointer moving)
// and full motion (the whole screen changes at every frame). Prints, for each, the CPU cores
// (user + system CPU seconds per recorded second, from the start until the movie is complete)
// and the peak RSS of the recorder and of ffmpeg, the frames in each movie, and the recorder's
// CPU by thread; checks nothing.
//
// --long M records the typical screen for M minutes (10 is the figure asked for) and prints the
// RSS after 1 minute and at the end. --backlog holds the compressor back for a few seconds on
// the full-motion screen, then lets it drain, and prints the RSS with the backlog and 10 s after
// it drained (what a backlog's memory costs once it is gone; --scenes NAME picks another screen).
// --scenes colours --keep DIR leaves a movie of bands of known colours, to check its colours by.
// Beside the RSS it prints the pooled
// frames in existence and made so far, and what the heap holds free (kept from the system).
//
// Run it inside scripts/with-session (WITH_SESSION_SCREEN=1920x1080x24, the default;
// 2560x1440x24 for the larger figure). ffmpeg and the recorder take turns, never both at once.
//
//   bench_record [--seconds N] [--scenes still,typical,full,colours] [--rate R] [--no-ffmpeg]
//                [--long MINUTES] [--backlog] [--low-cpu-mode 0|1|2] [--keep DIR] [--queues]
//
// --queues prints, every 100 ms of each recording, the pooled frames (and how many of them are
// idle), the frames waiting for the compressor and for the disk stage, the disk stage's state
// (0 off, 1 waiting for a keyframe, 2 on) and the RSS: where a peak comes from.
//
// --keep DIR records into DIR and leaves the recorder's movies there (glimtra-SCENE.mov), to be
// looked at or decoded afterwards.
//
// The disk stage's mode is the factory presets' (1, automatic) unless --low-cpu-mode says
// otherwise; 0 disables the disk stage, and with it every frame is a keyframe.

#include "BenchCpu.h"
#include "../application/tests/integration/test_compressor_session.h"
#include "../application/tests/test_compressor_support.h"
#include "HeapMemory.h"
#include "ScreenDisplays.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

struct Options {
    int seconds = 30;
    QStringList scenes{QStringLiteral("still"), QStringLiteral("typical"), QStringLiteral("full")};
    double rate = 30;
    bool ffmpeg = true;
    int longMinutes = 0;
    bool backlog = false;
    bool queues = false;
    int lowCPUMode = 1; // the factory presets' disk-stage mode: automatic
    QString keep;       // a folder that keeps the movies, or none
};

// CPU seconds of this process's threads, by thread name; the numbered threads of a pool
// ("llvmpipe-3") counted under the pool's name.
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
        QString name = QString::fromUtf8(s.mid(open + 1, close - open - 1));
        static const QRegularExpression numbered(QStringLiteral("^(.*)-[0-9]+$"));
        if (const QRegularExpressionMatch m = numbered.match(name); m.hasMatch())
            name = m.captured(1);
        const QList<QByteArray> fields = s.mid(close + 2).split(' ');
        if (fields.size() > 12)
            out[name] += (fields[11].toDouble() + fields[12].toDouble()) / tick;
    }
    return out;
}

// A field of /proc/self/status in MB (VmRSS, VmHWM).
long statusMb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field)) + 1).trimmed().split(' ').value(0).toLong() / 1024;
    return -1;
}

// The peak RSS starts again from the present RSS.
void resetPeakRss()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll().split(' ').value(0)) : QStringLiteral("?");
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

// The scene program, drawing until it is stopped.
class Scene {
public:
    explicit Scene(const QString& name)
    {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_record_scene"),
                       {QStringLiteral("--scene"), name});
        ready_ = process_.waitForStarted() && process_.waitForReadyRead(20000);
        // The first few frames settle (the window shown, the server's damage reports flowing).
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ~Scene()
    {
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(5000);
    }
    bool ready() const { return ready_; }

private:
    QProcess process_;
    bool ready_ = false;
};

struct RecorderFigures {
    double cores = 0;
    long peakMb = 0;
    int frames = 0;
};

long heapFreeMb() { return long(HeapMemory::freeBytesHeld() >> 20); }

// The memory figures of a moment of a recording.
QString memoryNow(compressortest::RecordingSession& s)
{
    return QStringLiteral("RSS %1 MB (pooled frames %2, made %3; heap holds %4 MB free, gave back %5 times)")
        .arg(statusMb("VmRSS:"))
        .arg(s.pipeline->glFrames())
        .arg(s.pipeline->framesMade())
        .arg(heapFreeMb())
        .arg(s.pipeline->heapGiveBacks());
}

void printFigures(const QString& scene, const char* who, const RecorderFigures& f, double rate, int seconds)
{
    std::printf("%-8s %-8s %5.2f cores  peak RSS %5ld MB  frames %5d of %5.0f\n", qPrintable(scene), who, f.cores, f.peakMb,
                f.frames, rate * seconds);
    std::fflush(stdout);
}

// With a pipeline: every 100 ms until end(), the pooled frames and the queues beside the RSS
// (the counts are the pipeline's atomics, read from a thread of its own).
class QueueTrace {
public:
    explicit QueueTrace(CapturePipelineController* pipeline)
    {
        if (!pipeline)
            return;
        thread_ = std::thread([this, pipeline] {
            QElapsedTimer t;
            t.start();
            std::unique_lock lock(lock_);
            while (!ended_) {
                std::printf("  %6.2f s  pooled %2d (idle %2d)  pre-compress %3d  pre-disk %2d  disk stage %d  RSS %ld MB\n",
                            double(t.elapsed()) / 1000, pipeline->glFrames(), pipeline->idleFrames(), pipeline->preCompressFrames(),
                            int(pipeline->preDiskStageFrames()), pipeline->diskStageState(), statusMb("VmRSS:"));
                std::fflush(stdout);
                wake_.wait_for(lock, std::chrono::milliseconds(100));
            }
        });
    }
    ~QueueTrace() { end(); }
    void end()
    {
        {
            std::lock_guard lock(lock_);
            ended_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool ended_ = false;
    std::thread thread_;
};

// Records through the capture pipeline for at most seconds; during runs each second of the
// event loop while the screen is recorded (for the long run's samples) and answers false to stop
// early.
RecorderFigures runGlimtra(const Options& o, const QString& scene, int seconds, const QString& dir,
                           const std::function<bool(compressortest::RecordingSession&, double)>& during = {})
{
    RecorderFigures f;
    const QString path = QDir(dir).filePath(QStringLiteral("glimtra-%1.mov").arg(scene));
    QFile::remove(path);
    const QSize screen = ScreenDisplays::mainDisplayBounds().size();
    resetPeakRss();
    const QMap<QString, double> before = threadCpu();
    const double cpu0 = benchcpu::processSeconds();
    QMap<QString, double> until; // the threads end with the pipeline
    {
        compressortest::RecordingSession session(path, QRectF(QPointF(0, 0), QSizeF(screen)), o.rate,
                                                 compressortest::h264Settings(uint32_t(o.rate) << 16), o.lowCPUMode);
        if (!session.pipeline) {
            std::fprintf(stderr, "no pipeline\n");
            return f;
        }
        session.pipeline->setCollectStatistics(false);
        QueueTrace trace(o.queues ? session.pipeline.get() : nullptr);
        session.start(60);
        if (during) {
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < qint64(seconds) * 1000) {
                compressortest::RecordingSession::runFor(1);
                if (!during(session, double(t.elapsed()) / 1000))
                    break;
            }
            seconds = std::max(1, int(t.elapsed() / 1000));
        } else {
            compressortest::RecordingSession::runFor(seconds);
        }
        until = threadCpu();
        trace.end();
        session.stop();
    }
    f.cores = (benchcpu::processSeconds() - cpu0) / seconds;
    f.peakMb = statusMb("VmHWM:");
    f.frames = movieFrames(path);
    printFigures(scene, "glimtra", f, o.rate, seconds);
    QStringList parts;
    for (auto it = until.cbegin(); it != until.cend(); ++it) {
        const double used = (it.value() - before.value(it.key())) / seconds;
        if (used >= 0.005)
            parts << QStringLiteral("%1 %2").arg(it.key()).arg(used, 0, 'f', 3);
    }
    std::printf("%-8s          until the stop, cores by thread (x264's are named after the compressor): %s\n", "",
                qPrintable(parts.join(QStringLiteral(", "))));
    return f;
}

// ffmpeg as its own child: its CPU and peak RSS as wait4 reports them.
RecorderFigures runFfmpeg(const Options& o, const QString& scene, const QString& dir)
{
    RecorderFigures f;
    const QSize screen = ScreenDisplays::mainDisplayBounds().size();
    const QByteArray path = QDir(dir).filePath(QStringLiteral("ffmpeg.mp4")).toLocal8Bit();
    QFile::remove(QString::fromLocal8Bit(path));
    const QByteArray rate = QByteArray::number(o.rate), size = QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height()).toLatin1();
    const QByteArray display = qgetenv("DISPLAY"), seconds = QByteArray::number(o.seconds);
    std::vector<const char*> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-y",
                                     "-f", "x11grab", "-framerate", rate.constData(), "-video_size", size.constData(),
                                     "-i", display.constData(), "-t", seconds.constData(), "-c:v", "libx264",
                                     "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", path.constData(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
        std::fprintf(stderr, "ffmpeg did not run\n");
        return f;
    }
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    f.cores = (double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6) / o.seconds;
    f.peakMb = u.ru_maxrss / 1024;
    f.frames = movieFrames(QString::fromLocal8Bit(path));
    printFigures(scene, "ffmpeg", f, o.rate, o.seconds);
    return f;
}

void runScene(const Options& o, const QString& name, const QString& dir)
{
    Scene scene(name);
    if (!scene.ready()) {
        std::fprintf(stderr, "bench_record_scene did not start\n");
        return;
    }
    const RecorderFigures g = runGlimtra(o, name, o.seconds, dir);
    if (o.ffmpeg) {
        const RecorderFigures ff = runFfmpeg(o, name, dir);
        if (ff.cores > 0)
            std::printf("%-8s          recorder / ffmpeg: CPU %.2f, peak RSS %.2f\n", "", g.cores / ff.cores,
                        ff.peakMb > 0 ? double(g.peakMb) / double(ff.peakMb) : 0.0);
    }
}

void runLong(const Options& o, const QString& dir)
{
    Scene scene(QStringLiteral("typical"));
    if (!scene.ready())
        return;
    long atOneMinute = 0;
    int minutesNoted = 0;
    std::printf("long run: the typical screen for %d minutes\n", o.longMinutes);
    std::fflush(stdout);
    runGlimtra(o, QStringLiteral("typical"), o.longMinutes * 60, dir, [&](compressortest::RecordingSession& s, double t) {
        if (t < 60 * (minutesNoted + 1))
            return true;
        ++minutesNoted;
        if (minutesNoted == 1)
            atOneMinute = statusMb("VmRSS:");
        std::printf("  %2d min: %s\n", minutesNoted, qPrintable(memoryNow(s)));
        if (minutesNoted == o.longMinutes) {
            const long atEnd = statusMb("VmRSS:");
            std::printf("         RSS after 1 minute %ld MB, after %d minutes %ld MB (%+.1f %%)\n", atOneMinute, o.longMinutes,
                        atEnd, atOneMinute > 0 ? 100.0 * double(atEnd - atOneMinute) / double(atOneMinute) : 0.0);
        }
        std::fflush(stdout);
        return minutesNoted < o.longMinutes;
    });
}

void runBacklog(const Options& o, const QString& dir)
{
    // The full-motion screen, or the one scene asked for (--scenes typical: an encoder with room
    // to spare drains the backlog quickly).
    const QString name = o.scenes.size() == 1 ? o.scenes.front() : QStringLiteral("full");
    Scene scene(name);
    if (!scene.ready())
        return;
    std::printf("backlog: the %s screen, the compressor held back from 5 s to 10 s\n", qPrintable(name));
    double drainedAt = -1;
    // Until 10 s after the queue drained; a compressor slower than the screen never drains it.
    runGlimtra(o, name, 120, dir, [&](compressortest::RecordingSession& s, double t) {
        s.pipeline->setPauseFinalCompressor(t >= 5 && t < 10);
        if (t >= 4 && t < 5)
            std::printf("  %3.0f s, before the backlog: %s\n", t, qPrintable(memoryNow(s)));
        if (t >= 9 && t < 10)
            std::printf("  %3.0f s, with %d frames held back: %s\n", t, s.pipeline->framesRemainingToBeCompressed(),
                        qPrintable(memoryNow(s)));
        if (t >= 10 && drainedAt < 0 && s.pipeline->framesRemainingToBeCompressed() <= 2) {
            drainedAt = t;
            std::printf("  %3.0f s, drained: %s\n", t, qPrintable(memoryNow(s)));
        }
        const bool done = drainedAt > 0 && t >= drainedAt + 10;
        if (done)
            std::printf("  %3.0f s, 10 s after it drained: %s\n", t, qPrintable(memoryNow(s)));
        std::fflush(stdout);
        return !done;
    });
    if (drainedAt < 0)
        std::printf("         the queue never drained: the compressor is slower than the screen\n");
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Options o;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        const bool value = i + 1 < argc;
        if (a == "--seconds" && value)
            o.seconds = std::max(1, atoi(argv[++i]));
        else if (a == "--scenes" && value)
            o.scenes = QString::fromLocal8Bit(argv[++i]).split(QLatin1Char(','), Qt::SkipEmptyParts);
        else if (a == "--rate" && value)
            o.rate = std::max(1, atoi(argv[++i]));
        else if (a == "--long" && value)
            o.longMinutes = std::max(2, atoi(argv[++i]));
        else if (a == "--no-ffmpeg")
            o.ffmpeg = false;
        else if (a == "--keep" && value)
            o.keep = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--low-cpu-mode" && value)
            o.lowCPUMode = std::clamp(atoi(argv[++i]), 0, 2);
        else if (a == "--backlog")
            o.backlog = true;
        else if (a == "--queues")
            o.queues = true;
        else {
            std::fprintf(stderr, "usage: bench_record [--seconds N] [--scenes still,typical,full,colours] [--rate R] [--no-ffmpeg] "
                                 "[--long MINUTES] [--backlog] [--low-cpu-mode 0|1|2] [--keep DIR] [--queues]\n");
            return 2;
        }
    }
    if (!ScreenDisplays::available()) {
        std::fprintf(stderr, "bench_record needs an X server: run it inside scripts/with-session\n");
        return 1;
    }
    const QSize screen = ScreenDisplays::mainDisplayBounds().size();
    QTemporaryDir temporary;
    if (!o.keep.isEmpty() && !QDir().mkpath(o.keep)) {
        std::fprintf(stderr, "bench_record: cannot make %s\n", qPrintable(o.keep));
        return 1;
    }
    const QString folder = o.keep.isEmpty() ? temporary.path() : o.keep;
    std::printf("screen %dx%d at %.0f frames a second, H.264 (veryfast with whole-pixel motion, crf 23, 4:2:0 in the file), low-CPU mode %d, "
                "%d s per run, %d cores, load average %s\n",
                screen.width(), screen.height(), o.rate, o.lowCPUMode, o.seconds, int(std::thread::hardware_concurrency()),
                qPrintable(loadAverage()));
    if (o.longMinutes > 0) {
        runLong(o, folder);
        return 0;
    }
    if (o.backlog) {
        runBacklog(o, folder);
        return 0;
    }
    for (const QString& scene : o.scenes)
        runScene(o, scene, folder);
    return 0;
}
