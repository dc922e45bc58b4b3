// Seeded kills of the recorder program: records with the disk stage on and with it off, kills
// glimtra-hd with SIGKILL at moments drawn from the seed, starts it again and judges what the
// next start made of the leftover (a readable movie up to its last header or its last stored
// frame, or the one notice that nothing could be kept). Prints one line per kill and the totals:
// kills, movies recovered, seconds kept, notices, failures. Run by hand inside
// scripts/with-session:
//
//     scripts/with-session build/bin/bench_kill_resume [--seed N] [--on K] [--off K]
//                          [--on-max-ms MS] [--off-max-ms MS] [--keep DIR]
//
// Defaults: seed 57, 20 kills each way, moments up to 20 s with the disk stage on and up to 130 s
// with it off (so that some fall after the first and the second header, a minute apart).
#include "KilledRecordings.h"
#include "support/XTestClient.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTemporaryDir>

#include <cstdio>
#include <random>

using namespace killedrecordings;

namespace {

void paint(int ms)
{
    XTestClientWindow scene(QRect(600, 300, 400, 300), QStringLiteral("kill bench scene"), 0x204060);
    QElapsedTimer t;
    t.start();
    for (int i = 0; t.elapsed() < ms; ++i) {
        scene.fillRect(QRect((i * 17) % 340, (i * 11) % 240, 60, 60), 0x10000u * uint32_t(i * 15 % 256) + 0x2040);
        QElapsedTimer step;
        step.start();
        while (step.elapsed() < 40)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption seedOption(QStringLiteral("seed"), QStringLiteral("Seed of the kill moments."), QStringLiteral("N"), QStringLiteral("57"));
    const QCommandLineOption onOption(QStringLiteral("on"), QStringLiteral("Kills with the disk stage on."), QStringLiteral("K"), QStringLiteral("20"));
    const QCommandLineOption offOption(QStringLiteral("off"), QStringLiteral("Kills with the disk stage off."), QStringLiteral("K"), QStringLiteral("20"));
    const QCommandLineOption onMax(QStringLiteral("on-max-ms"), QStringLiteral("Latest kill, disk stage on."), QStringLiteral("MS"), QStringLiteral("20000"));
    const QCommandLineOption offMax(QStringLiteral("off-max-ms"), QStringLiteral("Latest kill, disk stage off."), QStringLiteral("MS"), QStringLiteral("130000"));
    const QCommandLineOption keep(QStringLiteral("keep"), QStringLiteral("Folder for the recorder's files (kept afterwards)."), QStringLiteral("DIR"));
    parser.addOptions({seedOption, onOption, offOption, onMax, offMax, keep});
    parser.process(app);
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "needs a display and a session bus: run it inside scripts/with-session\n");
        return 2;
    }

    std::mt19937 rng(parser.value(seedOption).toUInt());
    std::vector<Round> rounds;
    for (int i = 0, n = parser.value(onOption).toInt(); i < n; ++i)
        rounds.push_back(Round{true, int(300 + rng() % std::max(1u, parser.value(onMax).toUInt())), false});
    for (int i = 0, n = parser.value(offOption).toInt(); i < n; ++i)
        rounds.push_back(Round{false, int(300 + rng() % std::max(1u, parser.value(offMax).toUInt())), false});

    QTemporaryDir scratch;
    const QString root = parser.isSet(keep) ? parser.value(keep) : scratch.path();
    Recorder recorder(root, QStringLiteral(GLIMTRA_HD_PROGRAM), QStringLiteral(GLIMTRA_CTL_PROGRAM));
    std::printf("seed %s, recorder files in %s\n", qPrintable(parser.value(seedOption)), qPrintable(root));
    std::printf("%4s %5s %9s | %9s %7s | %-9s %8s %7s | %s\n", "kill", "disk", "killed s", "header s", "stored", "outcome", "kept s",
                "notices", "failure");
    int kills = 0, movies = 0, notices = 0, failures = 0;
    double kept = 0;
    bool diskStage = !rounds.empty() && !rounds.front().diskStage;
    for (const Round& round : rounds) {
        if (round.diskStage != diskStage || !recorder.running()) {
            recorder.kill();
            if (!QFileInfo::exists(recorder.presetsStore()) && !recorder.makePresetsStore()) {
                std::fprintf(stderr, "the recorder did not start:\n%s\n", qPrintable(recorder.output()));
                return 1;
            }
            QString why;
            if (!recorder.setDiskStage(round.diskStage, &why)) {
                std::fprintf(stderr, "the disk stage cannot be set in %s: %s\n", qPrintable(recorder.presetsStore()), qPrintable(why));
                return 1;
            }
            if (!recorder.start()) {
                std::fprintf(stderr, "the recorder did not start with the disk stage %s:\n%s\n", round.diskStage ? "on" : "off",
                             qPrintable(recorder.output()));
                return 1;
            }
            diskStage = round.diskStage;
        }
        const RoundResult r = killAndStartAgain(recorder, round, paint);
        ++kills;
        movies += r.recovered ? 1 : 0;
        notices += r.notices;
        kept += r.secondsKept;
        failures += r.failure.isEmpty() ? 0 : 1;
        std::printf("%4d %5s %9.1f | %9.2f %7d | %-9s %8.2f %7d | %s\n", kills, round.diskStage ? "on" : "off", round.killAfterMs / 1000.0,
                    r.checkpointed, r.storedFrames, r.recovered ? "movie" : (r.notices > 0 ? "notice" : "-"), r.secondsKept, r.notices,
                    r.failure.isEmpty() ? "" : qPrintable(r.failure));
        std::fflush(stdout);
        if (!r.failure.isEmpty())
            recorder.kill(); // the next round starts afresh
    }
    std::printf("kills %d, movies %d, seconds kept %.1f, notices %d, failures %d\n", kills, movies, kept, notices, failures);
    return failures == 0 ? 0 : 1;
}
