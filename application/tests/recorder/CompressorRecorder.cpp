// Records the screen through the capture pipeline into a movie until it is killed, writing the
// movie's header at every checkpoint; prints "checkpoint <seconds of video>" after each one.
// Arguments: the movie's path, the checkpoint period in seconds, and optionally a recording
// length after which it stops cleanly ("stopped" when the movie is complete).
#include "../integration/test_compressor_session.h"
#include "../test_compressor_support.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MOVIE CHECKPOINT-SECONDS [SECONDS]\n", argv[0]);
        return 2;
    }
    const double period = QString::fromLocal8Bit(argv[2]).toDouble();
    const double length = argc > 3 ? QString::fromLocal8Bit(argv[3]).toDouble() : 1e9;
    compressortest::RecordingSession session(QString::fromLocal8Bit(argv[1]), compressortest::topLeftArea(320, 240), 30.0,
                                             compressortest::h264Settings());
    if (!session.pipeline) {
        std::fprintf(stderr, "no pipeline\n");
        return 1;
    }
    session.start(period, [](double seconds) {
        std::printf("checkpoint %.3f\n", seconds);
        std::fflush(stdout);
    });
    compressortest::RecordingSession::runFor(length);
    const bool ok = session.stop();
    std::printf(ok ? "stopped\n" : "stop failed\n");
    return ok ? 0 : 1;
}
