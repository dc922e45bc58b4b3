// Screen grab speed: XShm grabs of a full 1920x1080 frame and of a rectangle of 5% of it, next to
// FFmpeg's x11grab reading the same display in the same run. Prints figures; asserts nothing.
//
//   scripts/with-session build/bin/bench_screen [FRAMES]

#include "ScreenShmGrabber.h"
#include "VMRException.h"

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Frames per second of grabs into the grabber's own segment (what the capture engine uploads
// from) and of grabs copied into a buffer of the caller's.
struct Rates {
    double inPlace = 0;
    double copied = 0;
};

// Times the same rectangle both ways, one loop after the other on one grabber, so the two rates
// differ mainly by the cost of the copy.
Rates measure(ScreenShmGrabber& grabber, const QRect& rect, int frames)
{
    Rates r;
    uint64_t sum = 0; // read a pixel of each frame, so the grab cannot be skipped
    // An untimed grab first, so that any setup a first grab of this rectangle needs stays out of
    // the figures.
    grabber.grab(rect);
    auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i)
        sum += grabber.grab(rect).data[i % 64];
    auto t1 = Clock::now();
    r.inPlace = frames / seconds(t0, t1);

    // Bytes per row, rounded up to a multiple of 64: a width of 1366 takes 5464 bytes and becomes
    // 5504, while 1920 (7680) and 432 (1728) fit already.
    const qsizetype bpr = (qsizetype(rect.width()) * 4 + 63) / 64 * 64;
    // Allocated and zero-filled before the clock starts, so the loop below times only grabs and
    // copies.
    std::vector<uint8_t> buffer(size_t(bpr) * rect.height());
    t0 = Clock::now();
    for (int i = 0; i < frames; ++i) {
        grabber.grab(rect, buffer.data(), bpr);
        sum += buffer[size_t(i % 64)];
    }
    t1 = Clock::now();
    r.copied = frames / seconds(t0, t1);
    // Testing sum gives the reads a visible use, so the compiler must keep them.
    if (sum == 42)
        std::printf(" ");
    return r;
}

// The result of one ffmpeg run. When ran is false the rates stay 0, but command is still set, so
// main can print what was tried.
struct FFmpegRun {
    bool ran = false;
    double wallFps = 0;
    double reportedFps = 0;
    QString command;
};

FFmpegRun ffmpeg(int frames)
{
    FFmpegRun f;
    const QString display = qEnvironmentVariable("DISPLAY");
    // Asks for 1000 frames a second so that ffmpeg's own pacing is not the limit, and sends the
    // output to the null muxer so that no file writing is timed.
    const QStringList args = {QStringLiteral("-hide_banner"), QStringLiteral("-f"), QStringLiteral("x11grab"),
                              QStringLiteral("-framerate"), QStringLiteral("1000"), QStringLiteral("-video_size"),
                              QStringLiteral("1920x1080"), QStringLiteral("-i"), display, QStringLiteral("-frames:v"),
                              QString::number(frames), QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")};
    f.command = QStringLiteral("ffmpeg ") + args.join(u' ');
    QProcess p;
    const auto t0 = Clock::now();
    p.start(QStringLiteral("ffmpeg"), args);
    // Waits at most ten minutes; the exit code is read only once the process has finished.
    if (!p.waitForStarted() || !p.waitForFinished(600000) || p.exitCode() != 0)
        return f;
    // This span includes ffmpeg's startup and shutdown, which weigh more the fewer frames are
    // asked for.
    const auto t1 = Clock::now();
    f.ran = true;
    f.wallFps = frames / seconds(t0, t1);
    // The last progress line: "frame= 2000 fps=311 q=-0.0 ..."
    const QString log = QString::fromUtf8(p.readAllStandardError());
    // Each progress line matches and overwrites the one before, so the last figure stays; with no
    // match reportedFps remains 0.
    const auto matches = QRegularExpression(QStringLiteral("fps=\\s*([0-9.]+)")).globalMatch(log);
    for (auto it = matches; it.hasNext();)
        f.reportedFps = it.next().captured(1).toDouble();
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
    try {
        ScreenShmGrabber grabber;
        const QSize screen = grabber.screenSize();
        std::printf("Screen %dx%d, %d frames per figure\n", screen.width(), screen.height(), frames);
        if (screen != QSize(1920, 1080))
            std::printf("(the figures are meant for a 1920x1080 screen: WITH_SESSION_SCREEN=1920x1080x24)\n");
        const QRect full(0, 0, 1920, 1080);
        // 432 x 240 = 103680 pixels, 5% of a 1920x1080 frame.
        const QRect part(700, 400, 432, 240);
        const Rates f = measure(grabber, full & QRect(QPoint(0, 0), screen), frames);
        const Rates p = measure(grabber, part, frames);
        // Runs after both measurements, so ffmpeg and the grabber do not compete for the display.
        const FFmpegRun ff = ffmpeg(frames);

        std::printf("\n%-44s %10s %10s\n", "", "fps", "MB/s");
        // Takes bytes per frame: 100 fps of 8294400 bytes prints as 829.4 MB/s.
        auto line = [](const char* what, double fps, double bytes) {
            std::printf("%-44s %10.1f %10.1f\n", what, fps, fps * bytes / 1e6);
        };
        line("XShm full frame, in the segment", f.inPlace, 1920.0 * 1080 * 4);
        line("XShm full frame, copied to a buffer", f.copied, 1920.0 * 1080 * 4);
        line("XShm 5% rectangle (432x240), in the segment", p.inPlace, 432.0 * 240 * 4);
        line("XShm 5% rectangle (432x240), copied", p.copied, 432.0 * 240 * 4);
        if (ff.ran) {
            line("ffmpeg x11grab full frame (its own fps)", ff.reportedFps, 1920.0 * 1080 * 4);
            line("ffmpeg x11grab full frame (wall clock)", ff.wallFps, 1920.0 * 1080 * 4);
            std::printf("\n  %s\n\n", ff.command.toUtf8().constData());
            // Prefers ffmpeg's own figure and falls back to the wall clock when none was parsed,
            // which also avoids dividing by zero.
            const double base = ff.reportedFps > 0 ? ff.reportedFps : ff.wallFps;
            std::printf("ratio full frame, in the segment / ffmpeg: %.2fx\n", f.inPlace / base);
            std::printf("ratio full frame, copied / ffmpeg:         %.2fx\n", f.copied / base);
            std::printf("ratio 5%% rectangle, in the segment / ffmpeg full frame: %.2fx\n", p.inPlace / base);
        } else {
            std::printf("\nffmpeg x11grab did not run: %s\n", ff.command.toUtf8().constData());
        }
    } catch (const VMRException& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
