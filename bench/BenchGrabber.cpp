// The screen grabber at 1920 x 1080 to '2vuy' (grab, paint, convert, readback), beside
// ffmpeg's x11grab grabbing the same display and converting to the same pixel format:
//
//   ffmpeg -f x11grab -framerate R -video_size WxH -i $DISPLAY -t S -pix_fmt uyvy422 -f null -
//
// for an idle screen, a small window moving across it and a full-screen scroll, at 30 and 60
// frames per second wanted, and back to back (as fast as it goes; "glim-kf": every frame a
// keyframe, the whole screen grabbed and converted). Prints frames per second,
// milliseconds per stage and CPU milliseconds per frame; checks nothing. Run it inside
// scripts/with-session (WITH_SESSION_SCREEN=1920x1080x24, the default).
//
//   bench_grabber [--seconds N]

#include "GLCapturedRawFrame.h"
#include "ScreenDisplays.h"
#include "ScreenGrabber.h"
#include "BenchScene.h"
#include "support/XTestClient.h"

#include <QApplication>
#include <QProcess>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double cpuMs(int who)
{
    rusage u{};
    getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

class Pipe : public ScreenGrabberController {
public:
    explicit Pipe(QSizeF size) : size_(size)
    {
        for (int i = 0; i < 4; ++i)
            idle_.push_back(std::make_shared<GLCapturedRawFrame>(size, true, i));
    }
    double desiredCaptureRate() override { return rate.load(); }
    QRectF captureRect() override { return QRectF(QPointF(0, 0), size_); }
    std::recursive_timed_mutex& captureGuideLock() override { return guide_; }
    std::shared_ptr<GLCapturedRawFrame> getFrameFromIdle() override
    {
        std::lock_guard g(lock_);
        if (idle_.empty())
            return nullptr;
        auto f = idle_.back();
        idle_.pop_back();
        return f;
    }
    void returnFrameToIdlePile(const std::shared_ptr<GLCapturedRawFrame>& f) override
    {
        std::lock_guard g(lock_);
        idle_.push_back(f);
    }
    void doWhateverWithGrabbedFrame(const std::shared_ptr<GLCapturedRawFrame>& f) override
    {
        ++delivered;
        returnFrameToIdlePile(f);
    }
    QSizeF roundedOutputSize() override { return size_; }
    bool useYuvPipeline() override { return true; }

    std::atomic<double> rate{30};
    std::atomic<int> delivered{0};

private:
    QSizeF size_;
    std::recursive_timed_mutex guide_;
    std::mutex lock_;
    std::vector<std::shared_ptr<GLCapturedRawFrame>> idle_;
};

using benchscene::Scene;
using benchscene::SceneDriver;
using benchscene::sceneName;

struct Figures {
    double fps = 0, cpuPerFrameMs = 0;
    GrabberStageTimes stages;
};

// The grabber driven by its own capture timer at the wanted rate, or back to back (rate 0).
// keyframes: every frame grabs and converts the whole screen.
Figures runGrabber(double wanted, int seconds, QSize screen, bool keyframes = false)
{
    Pipe pipe{QSizeF(screen)};
    ScreenGrabber::Options o;
    o.finishStages = true;
    auto grabber = ScreenGrabber::initWithController(&pipe, o);
    if (!grabber) {
        std::fprintf(stderr, "no OpenGL grabber\n");
        return {};
    }
    GrabberStageTimes sum;
    int stageFrames = 0;
    auto addStages = [&] {
        const GrabberStageTimes s = grabber->lastStageTimes();
        sum.grabMs += s.grabMs;
        sum.uploadMs += s.uploadMs;
        sum.shaderMs += s.shaderMs;
        sum.readbackMs += s.readbackMs;
        ++stageFrames;
    };
    Figures f;
    const int64_t tick = 1000000000 / 30;
    int64_t t = tick;
    int lastFrame = 0;
    // Timer-driven: watch the frames the capture thread makes. Back to back: make them here.
    auto step = [&] {
        if (wanted > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (grabber->frame_number() == lastFrame)
                return;
            lastFrame = grabber->frame_number();
        } else {
            grabber->captureFrameWithTime(t += tick);
        }
        addStages();
    };
    pipe.rate = wanted; // 0: the timers tick but capture nothing
    grabber->setAlwaysCaptureKeyframe(keyframes);
    grabber->start();
    if (wanted > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // warm
    else
        for (int i = 0; i < 10; ++i)
            grabber->captureFrameWithTime(t += tick);
    lastFrame = grabber->frame_number();
    const int d0 = pipe.delivered.load();
    const double c0 = cpuMs(RUSAGE_SELF);
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(seconds))
        step();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const int frames = pipe.delivered.load() - d0;
    f.fps = frames / elapsed;
    f.cpuPerFrameMs = frames ? (cpuMs(RUSAGE_SELF) - c0) / frames : 0;
    grabber->stop();
    if (stageFrames) {
        f.stages.grabMs = sum.grabMs / stageFrames;
        f.stages.uploadMs = sum.uploadMs / stageFrames;
        f.stages.shaderMs = sum.shaderMs / stageFrames;
        f.stages.readbackMs = sum.readbackMs / stageFrames;
    }
    return f;
}

// ffmpeg's grab and conversion of the same display; rate 0: as fast as it goes.
Figures runFfmpeg(double wanted, int seconds, QSize screen)
{
    const QString rate = QString::number(wanted > 0 ? wanted : 1000);
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    const double c0 = cpuMs(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    p.start(QStringLiteral("ffmpeg"), {QStringLiteral("-hide_banner"), QStringLiteral("-nostats"), QStringLiteral("-f"),
                                       QStringLiteral("x11grab"), QStringLiteral("-framerate"), rate,
                                       QStringLiteral("-video_size"),
                                       QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height()), QStringLiteral("-i"),
                                       qEnvironmentVariable("DISPLAY"), QStringLiteral("-t"), QString::number(seconds),
                                       QStringLiteral("-pix_fmt"), QStringLiteral("uyvy422"), QStringLiteral("-f"),
                                       QStringLiteral("null"), QStringLiteral("-")});
    Figures f;
    if (!p.waitForStarted() || !p.waitForFinished(seconds * 4000 + 10000)) {
        std::fprintf(stderr, "ffmpeg did not run\n");
        return f;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // "frame=  300 fps=..." on the last progress line of standard error.
    const QString err = QString::fromUtf8(p.readAllStandardError());
    const qsizetype at = err.lastIndexOf(QStringLiteral("frame="));
    int frames = 0;
    if (at >= 0)
        frames = err.mid(at + 6).trimmed().section(QLatin1Char(' '), 0, 0).toInt();
    (void)elapsed;
    f.fps = frames / double(seconds);
    f.cpuPerFrameMs = frames ? (cpuMs(RUSAGE_CHILDREN) - c0) / frames : 0;
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    int seconds = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--seconds")
            seconds = std::max(1, atoi(argv[i + 1]));
    if (!ScreenDisplays::available()) {
        std::fprintf(stderr, "bench_grabber needs an X server: run it inside scripts/with-session\n");
        return 1;
    }
    const QSize screen = ScreenDisplays::mainDisplayBounds().size();
    std::printf("screen %dx%d, '2vuy' output, %d s per run; CPU is this process's (or ffmpeg's) user+system time\n",
                screen.width(), screen.height(), seconds);
    std::printf("%-21s %-8s %-8s %7s %9s %8s %8s %8s %9s\n", "scene", "wanted", "grabber", "fps", "cpu ms/f", "grab ms",
                "upload", "shader", "readback");
    for (Scene scene : {Scene::Idle, Scene::SmallWindow, Scene::Scroll}) {
        SceneDriver driver(scene, screen);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (double wanted : {30.0, 60.0, 0.0}) {
            const QString w = wanted > 0 ? QString::number(wanted) : QStringLiteral("max");
            const Figures g = runGrabber(wanted, seconds, screen);
            std::printf("%-21s %-8s %-8s %7.1f %9.2f %8.2f %8.2f %8.2f %9.2f\n", sceneName(scene), qPrintable(w), "glimtra",
                        g.fps, g.cpuPerFrameMs, g.stages.grabMs, g.stages.uploadMs, g.stages.shaderMs, g.stages.readbackMs);
            if (wanted == 0) {
                const Figures k = runGrabber(wanted, seconds, screen, true);
                std::printf("%-21s %-8s %-8s %7.1f %9.2f %8.2f %8.2f %8.2f %9.2f\n", sceneName(scene), qPrintable(w),
                            "glim-kf", k.fps, k.cpuPerFrameMs, k.stages.grabMs, k.stages.uploadMs, k.stages.shaderMs,
                            k.stages.readbackMs);
            }
            const Figures x = runFfmpeg(wanted, seconds, screen);
            std::printf("%-21s %-8s %-8s %7.1f %9.2f\n", sceneName(scene), qPrintable(w), "ffmpeg", x.fps, x.cpuPerFrameMs);
            std::fflush(stdout);
        }
    }
    return 0;
}
