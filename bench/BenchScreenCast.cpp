// What the capture session costs on a Wayland session: this process's CPU time (user and system)
// while the session records the whole display through the portal and PipeWire, first with a
// still screen, then while a Wayland client (weston-simple-shm) draws. Prints figures; asserts
// nothing. A still screen should cost next to nothing: the compositor sends no buffers then.
// Then, with scripts/wayland-rig/code-client drawing numbered frames at 30 a second, how many of
// the client's frames the compositor sent and how many of them the session handed on (read from
// the code rows of the stream's buffers and of the session's frames, where the compositor places
// the client's window). Last, PAIRS pairs of takes of TAKE_SECONDS each of the numbered client:
// a first take for which the portal asks (no restore token kept), and a second one that the kept
// token starts without asking, each with its own portal session and stream, as a recorder's
// recordings are; for each take the same three figures.
//
//   scripts/with-wayland-session build/bin/bench_screencast [SECONDS] [--pairs N] [--take-seconds S] [--takes-only]
//
// (SECONDS 10, PAIRS 10, TAKE_SECONDS 3; --takes-only leaves out all but the pairs of takes.)

#include "BenchCpu.h"
#include "FidelityCode.h"
#include "ScreenDisplays.h"
#include "UserDefaults.h"
#include "VMRAVFoundationImpl.h"
#include "VMRAVSampleBuffer.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QFile>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

struct Phase {
    double cpu = 0;
    int frames = 0;
};

Phase measure(std::atomic<int>& frames, int secondsToRun)
{
    const int before = frames.load();
    const double cpu = benchcpu::processSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(secondsToRun));
    return {benchcpu::processSeconds() - cpu, frames.load() - before};
}

// The frames code-client's log says it drew so far.
std::set<int> framesDrawn(const QString& logPath)
{
    std::set<int> drawn;
    QFile log(logPath);
    if (log.open(QIODevice::ReadOnly))
        while (!log.atEnd()) {
            int n = 0;
            if (sscanf(log.readLine().constData(), "frame %d", &n) == 1)
                drawn.insert(n);
        }
    return drawn;
}

// Of the client's frames drawn in the span of those the session handed on: the share handed on,
// the share the compositor sent, and the share of those sent that the session handed on.
struct Kept {
    int drawn = 0;
    double handedPct = 0, sentPct = 0, handedOfSentPct = 0;
};

Kept keptOf(const std::set<int>& drawn, const std::set<int>& sent, const std::set<int>& handed)
{
    Kept k;
    if (handed.empty())
        return k;
    const int first = *handed.begin(), last = *handed.rbegin();
    int sentInSpan = 0;
    for (int n : drawn)
        k.drawn += n >= first && n <= last;
    for (int n : sent)
        sentInSpan += n >= first && n <= last;
    if (k.drawn) {
        k.handedPct = 100.0 * double(handed.size()) / k.drawn;
        k.sentPct = 100.0 * sentInSpan / k.drawn;
    }
    k.handedOfSentPct = sentInSpan ? 100.0 * double(handed.size()) / sentInSpan : 0.0;
    return k;
}

// The lowest and the middle of some figures.
QString lowestAndMiddle(std::vector<double> v)
{
    if (v.empty())
        return QStringLiteral("-");
    std::sort(v.begin(), v.end());
    return QStringLiteral("lowest %1 %, middle %2 %").arg(v.front(), 0, 'f', 1).arg(v[(v.size() - 1) / 2], 0, 'f', 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int secondsToRun = 10, pairs = 10, takeSeconds = 3;
    bool takesOnly = false;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--pairs") && i + 1 < argc)
            pairs = std::max(0, atoi(argv[++i]));
        else if (a == QLatin1String("--take-seconds") && i + 1 < argc)
            takeSeconds = std::max(1, atoi(argv[++i]));
        else if (a == QLatin1String("--takes-only"))
            takesOnly = true;
        else
            secondsToRun = std::max(1, atoi(argv[i]));
    }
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
    const auto handOn = [&](VMRAVFoundation* s) {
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
    };
    // A start begins with a stop, which lets the block go: it is set afterwards.
    const auto start = [&] {
        VMRError error;
        if (!session->startUsing(ScreenDisplays::mainDisplayID(), 30, QRectF(0, 0, display.width(), display.height()), &error)) {
            fprintf(stderr, "bench_screencast: %s\n", qPrintable(error.description()));
            return false;
        }
        session->setFrameProcessorBlock(handOn);
        return true;
    };
    const auto clearNumbers = [&] {
        std::lock_guard g(numbersLock);
        numbers.clear();
        sent.clear();
    };

    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("client.log"));
    QProcess codeClient;
    const auto startCodeClient = [&] {
        codeClient.start(QStringLiteral(GLIMTRA_SOURCE_DIR "/scripts/wayland-rig/code-client"), {logPath});
        if (!codeClient.waitForStarted()) {
            fprintf(stderr, "bench_screencast: code-client did not start\n");
            return false;
        }
        return true;
    };

    if (!takesOnly) {
        if (!start())
            return 1;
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
        clearNumbers();
        if (!startCodeClient())
            return 1;
        const Phase numbered = measure(frames, secondsToRun);
        session->stop();
        Kept k;
        {
            std::lock_guard g(numbersLock);
            k = keptOf(framesDrawn(logPath), sent, numbers);
        }
        printf("display %dx%d, %d s each\n", display.width(), display.height(), secondsToRun);
        printf("still screen:    %6.3f s CPU, %4d frames\n", still.cpu, still.frames);
        printf("changing screen: %6.3f s CPU, %4d frames (%.1f frames/s, %.2f ms CPU a frame)\n", changing.cpu, changing.frames,
               changing.frames / double(secondsToRun), changing.frames ? 1000.0 * changing.cpu / changing.frames : 0.0);
        printf("still / changing CPU: %.3f\n", changing.cpu > 0 ? still.cpu / changing.cpu : 0.0);
        printf("numbered client at 30/s: %d frames handed on, %zu of the client's %d frames in that span (%.1f %%)\n", numbered.frames,
               numbers.size(), k.drawn, k.handedPct);
        printf("  the compositor sent %.1f %% of them; the session handed on %.1f %% of those it sent\n", k.sentPct, k.handedOfSentPct);
        fflush(stdout);
    } else if (!startCodeClient()) {
        return 1;
    }

    // Pairs of takes: the first asked for, the second started with the token the first kept.
    std::vector<double> kept[2], sentPct[2], handedOfSent[2];
    if (pairs > 0)
        printf("pairs of takes of the numbered client, %d s each (first: the portal asks; second: the kept token)\n", takeSeconds);
    for (int pair = 0; pair < pairs; ++pair) {
        UserDefaults::standard().removeObjectForKey(VMRAVFoundationImpl::kScreenCastRestoreToken);
        Kept k[2];
        for (int take = 0; take < 2; ++take) {
            clearNumbers();
            if (!start())
                return 1;
            std::this_thread::sleep_for(std::chrono::seconds(takeSeconds));
            session->stop();
            std::lock_guard g(numbersLock);
            k[take] = keptOf(framesDrawn(logPath), sent, numbers);
            kept[take].push_back(k[take].handedPct);
            sentPct[take].push_back(k[take].sentPct);
            handedOfSent[take].push_back(k[take].handedOfSentPct);
        }
        printf("  pair %2d: first %5.1f %% kept (compositor sent %5.1f %%, session handed on %5.1f %% of it); "
               "second %5.1f %% kept (sent %5.1f %%, handed on %5.1f %%)\n",
               pair + 1, k[0].handedPct, k[0].sentPct, k[0].handedOfSentPct, k[1].handedPct, k[1].sentPct, k[1].handedOfSentPct);
        fflush(stdout);
    }
    if (pairs > 0) {
        const char* names[] = {"first takes: ", "second takes:"};
        for (int take = 0; take < 2; ++take)
            printf("%s kept %s; compositor sent %s; session handed on %s of those sent (%d pairs)\n", names[take],
                   qPrintable(lowestAndMiddle(kept[take])), qPrintable(lowestAndMiddle(sentPct[take])),
                   qPrintable(lowestAndMiddle(handedOfSent[take])), pairs);
    }
    codeClient.terminate();
    codeClient.waitForFinished();
    session->cleanUp();
    return 0;
}
