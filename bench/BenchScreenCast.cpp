// What the capture session costs on a Wayland session: this process's CPU time (user and system)
// while the session records the whole display through the portal and PipeWire, first with a
// still screen, then while a Wayland client (weston-simple-shm) draws. Prints figures; asserts
// nothing. A still screen should cost next to nothing: the compositor sends no buffers then.
// Last, with scripts/wayland-rig/code-client drawing numbered frames at 30 a second, how many of
// the client's frames the compositor sent and how many of them the session handed on (read from
// the code rows of the stream's buffers and of the session's frames, where the compositor places
// the client's window).
//
//   scripts/with-wayland-session build/bin/bench_screencast [SECONDS]

#include "FidelityCode.h"
#include "ScreenDisplays.h"
#include "VMRAVFoundationImpl.h"
#include "VMRAVSampleBuffer.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QFile>

#include <mutex>
#include <set>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <thread>

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Phase {
    double cpu = 0;
    int frames = 0;
};

Phase measure(std::atomic<int>& frames, int secondsToRun)
{
    const int before = frames.load();
    const double cpu = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(secondsToRun));
    return {cpuSeconds() - cpu, frames.load() - before};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int secondsToRun = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    if (!ScreenDisplays::available()) {
        fprintf(stderr, "bench_screencast: no display; run inside scripts/with-wayland-session\n");
        return 1;
    }
    auto session = std::static_pointer_cast<VMRAVFoundationImpl>(VMRAVFoundationSession::createSession());
    const QRect display = ScreenDisplays::mainDisplayBounds();
    // What the capture engine does with each frame: take it and give it back.
    std::atomic<int> frames{0};
    // Where the compositor places code-client's window on the rig's monitor (judge-movie says so too).
    const int codeX = 320 + fidelitycode::kRowX, codeY = 40 + fidelitycode::kRowY;
    std::mutex numbersLock;
    std::set<int> numbers;
    // What the compositor sent: the numbers its buffers showed, before the session's frame thread.
    std::set<int> sent;
    session->setStreamObserver([&](const uint8_t* pixels, int bytesPerRow, const QSize& size) {
        const bool fits = size.width() >= codeX + fidelitycode::kRowWidth && size.height() > codeY + fidelitycode::kSquare;
        const int n = fits ? fidelitycode::readBgrx(pixels, bytesPerRow, codeX, codeY) : -1;
        if (n >= 0) {
            std::lock_guard g(numbersLock);
            sent.insert(n);
        }
    });
    VMRError error;
    if (!session->startUsing(ScreenDisplays::mainDisplayID(), 30, QRectF(0, 0, display.width(), display.height()), &error)) {
        fprintf(stderr, "bench_screencast: %s\n", qPrintable(error.description()));
        return 1;
    }
    session->setFrameProcessorBlock([&](VMRAVFoundation* s) {
        if (auto sample = s->consumeBuffer()) {
            ++frames;
            const bool fits = int(sample->width()) >= codeX + fidelitycode::kRowWidth && int(sample->height()) > codeY + fidelitycode::kSquare;
            const int n = fits ? fidelitycode::readBgrx(sample->pixelBuffer(), int(sample->bytesPerRow()), codeX, codeY) : -1;
            if (n >= 0) {
                std::lock_guard g(numbersLock);
                numbers.insert(n);
            }
            s->returnBuffer(sample);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the first picture settles
    const Phase still = measure(frames, secondsToRun);

    QProcess client;
    client.start(QStringLiteral("weston-simple-shm"), {});
    if (!client.waitForStarted()) {
        fprintf(stderr, "bench_screencast: weston-simple-shm did not start\n");
        return 1;
    }
    const Phase changing = measure(frames, secondsToRun);
    client.terminate();
    client.waitForFinished();

    // Numbered frames: which of those the client drew the session handed on.
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("client.log"));
    QProcess codeClient;
    codeClient.start(QStringLiteral(GLIMTRA_SOURCE_DIR "/scripts/wayland-rig/code-client"), {logPath});
    if (!codeClient.waitForStarted()) {
        fprintf(stderr, "bench_screencast: code-client did not start\n");
        return 1;
    }
    const Phase numbered = measure(frames, secondsToRun);
    codeClient.terminate();
    codeClient.waitForFinished();
    session->cleanUp();
    std::set<int> drawn;
    QFile log(logPath);
    if (log.open(QIODevice::ReadOnly))
        while (!log.atEnd()) {
            int n = 0;
            if (sscanf(log.readLine().constData(), "frame %d", &n) == 1)
                drawn.insert(n);
        }
    int inSpan = 0, sentInSpan = 0;
    if (!numbers.empty()) {
        for (int n : drawn)
            inSpan += n >= *numbers.begin() && n <= *numbers.rbegin();
        for (int n : sent)
            sentInSpan += n >= *numbers.begin() && n <= *numbers.rbegin();
    }

    printf("display %dx%d, %d s each\n", display.width(), display.height(), secondsToRun);
    printf("still screen:    %6.3f s CPU, %4d frames\n", still.cpu, still.frames);
    printf("changing screen: %6.3f s CPU, %4d frames (%.1f frames/s, %.2f ms CPU a frame)\n", changing.cpu, changing.frames,
           changing.frames / double(secondsToRun), changing.frames ? 1000.0 * changing.cpu / changing.frames : 0.0);
    printf("still / changing CPU: %.3f\n", changing.cpu > 0 ? still.cpu / changing.cpu : 0.0);
    printf("numbered client at 30/s: %d frames handed on, %zu of the client's %d frames in that span (%.1f %%)\n", numbered.frames,
           numbers.size(), inSpan, inSpan ? 100.0 * double(numbers.size()) / inSpan : 0.0);
    printf("  the compositor sent %d of them (%.1f %%); the session handed on %.1f %% of those it sent\n", sentInSpan,
           inSpan ? 100.0 * sentInSpan / inSpan : 0.0, sentInSpan ? 100.0 * double(numbers.size()) / sentInSpan : 0.0);
    return 0;
}
