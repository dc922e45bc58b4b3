// Takes whose disks stall: the temporary folder's disk and the movies folder's disk, each a
// loop-mounted file system of the row's own, frozen (fsfreeze) for a few seconds while the take
// records, while it is paused, at its stop and while it is finished. Whatever the disk does, the
// program answers the bus, and once the disk answers again the take ends in its one whole movie;
// each row is judged by the table's rules besides (TakeTable.h).
//
// A frozen disk is always thawed and unmounted: by the row when it ends, and by a watcher of
// the test's own process when the test dies first.

#include "TakeTable.h"

#include <unistd.h>

using killedrecordings::Ctl;
using taketable::Fault;
using taketable::Row;
using taketable::Run;
using taketable::Shape;

// Named: the build compiles this file together with others that have helpers of these names.
namespace frozendisks {

enum Disk { Temporary = 1, Movies = 2, Both = 3 };

std::vector<QString>& mounts()
{
    static std::vector<QString> all;
    return all;
}

void unmountAll()
{
    for (const QString& at : mounts()) {
        taketable::sh(QStringLiteral("fsfreeze"), {QStringLiteral("-u"), at});
        int status = 0;
        taketable::sh(QStringLiteral("umount"), {at}, &status);
        if (status != 0)
            taketable::sh(QStringLiteral("umount"), {QStringLiteral("-l"), at});
    }
    mounts().clear();
}

// A file system of its own at the folder: an ext4 image in the row's folder, mounted through a
// loop device. Empty on success, else why not (not root, no loop devices).
QString mountLoopDisk(Run& run, const QString& at)
{
    if (::geteuid() != 0)
        return QStringLiteral("not root");
    const QString image = run.dir.filePath(QFileInfo(at).fileName() + QStringLiteral(".ext4"));
    int status = 0;
    const QString made = taketable::sh(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("truncate -s 2G \"$0\" && mkfs.ext4 -q -F \"$0\""), image},
                                       &status);
    if (status != 0)
        return QStringLiteral("no ext4 image: ") + made;
    QDir().mkpath(at);
    const QString mounted = taketable::sh(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, at}, &status);
    if (status != 0)
        return QStringLiteral("no loop mount: ") + mounted;
    mounts().push_back(at);
    // Should this test die with the disk frozen, the disk is thawed and let go all the same.
    QProcess::startDetached(QStringLiteral("setsid"),
                            {QStringLiteral("-f"), QStringLiteral("sh"), QStringLiteral("-c"),
                             QStringLiteral("tail --pid=\"$0\" -f /dev/null; fsfreeze -u \"$1\" 2>/dev/null; umount -l \"$1\" 2>/dev/null"),
                             QString::number(::getpid()), at});
    return {};
}

QStringList folders(const Run& run, int disks)
{
    QStringList found;
    if (disks & Temporary)
        found.append(run.temporaryFolder);
    if (disks & Movies)
        found.append(run.movies());
    return found;
}

// The row's disks on file systems of their own: the temporary folder on a new one, the movies
// folder mounted over (it holds nothing yet).
void onLoopDisks(Run& run)
{
    const QString temporary = run.dir.filePath(QStringLiteral("temporary-disk"));
    for (const QString& at : {temporary, run.movies()})
        if (const QString why = mountLoopDisk(run, at); !why.isEmpty()) {
            run.fail(QStringLiteral("no loop disk at %1: %2").arg(at, why));
            return;
        }
    const Ctl set = taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("temporaryStoragePath"), temporary});
    if (set.status != 0)
        run.fail(QStringLiteral("the temporary disk was refused: ") + set.err);
    run.temporaryFolder = temporary;
}

// The disks frozen for so many seconds by a process of its own, which thaws them whatever
// becomes of the test. Meanwhile it asks the program on the bus, again and again, on its own
// (the test may be waiting for a command of its own): each answer's wait is noted.
class Freeze {
public:
    Freeze(const QStringList& at, int seconds)
    {
        // A question is given up after a few seconds, so that a program that never answers
        // cannot keep its disk frozen. Each answer's wait is counted beyond the bus daemon's own
        // to the same question asked just before: a busy machine slows both (and the start of
        // the asking process) alike.
        freezer_.start(QStringLiteral("setsid"),
                       QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                                   QStringLiteral("s=$0; shift; ask() { dbus-send --session --print-reply \"$@\" >/dev/null 2>&1; }; "
                                                  "for m; do fsfreeze -f \"$m\" || exit 1; done; echo frozen; "
                                                  "end=$(( $(date +%s%N) + s * 1000000000 )); "
                                                  "while [ $(date +%s%N) -lt $end ]; do t=$(date +%s%N); "
                                                  "ask --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetId; "
                                                  "d=$(( $(date +%s%N) - t )); t=$(date +%s%N); "
                                                  "if timeout 4 dbus-send --session --print-reply --dest=com.velmarook.GlimtraHD /com/velmarook/GlimtraHD "
                                                  "org.freedesktop.DBus.Properties.Get string:com.velmarook.GlimtraHD string:isMovieBeingRecorded >/dev/null 2>&1; "
                                                  "then echo answered $(( ($(date +%s%N) - t - d) / 1000000 )); else echo unanswered; fi; "
                                                  "sleep 0.2; done; for m; do fsfreeze -u \"$m\"; done"),
                                   QString::number(seconds)}
                           + at);
        frozen_ = killedrecordings::waitFor(
            [&] {
                freezer_.waitForReadyRead(200);
                out_ += QString::fromUtf8(freezer_.readAllStandardOutput());
                return out_.contains(QLatin1String("frozen")) || freezer_.state() == QProcess::NotRunning;
            },
            30000)
            && out_.contains(QLatin1String("frozen"));
    }
    ~Freeze() { freezer_.waitForFinished(120000); }
    Freeze(const Freeze&) = delete;
    Freeze& operator=(const Freeze&) = delete;

    bool frozen() const { return frozen_; }
    bool stillFrozen() const { return frozen_ && freezer_.state() != QProcess::NotRunning; }
    // Waits for the thaw; then whether the program answered the bus all along, with a
    // machine's slack on the second it may take.
    void judge(Run& run, const char* phase)
    {
        freezer_.waitForFinished(120000);
        out_ += QString::fromUtf8(freezer_.readAllStandardOutput());
        if (!frozen_)
            return run.fail(QStringLiteral("the disks could not be frozen ") + QString::fromLatin1(phase));
        int longest = 0, asked = 0;
        bool unanswered = false;
        for (const QString& line : out_.split(u'\n')) {
            unanswered |= line == QLatin1String("unanswered");
            if (line.startsWith(QLatin1String("answered "))) {
                longest = std::max(longest, line.mid(9).toInt());
                ++asked;
            }
        }
        if (unanswered || longest > 2000)
            run.fail(QStringLiteral("the program did not answer the bus %1 with its disk frozen (%2; %3 answers, the longest in %4 ms)")
                         .arg(QString::fromLatin1(phase), unanswered ? QStringLiteral("a question given up") : QStringLiteral("slow"))
                         .arg(asked)
                         .arg(longest));
    }

private:
    QProcess freezer_;
    QString out_;
    bool frozen_ = false;
};

// The scene goes on while the disk is frozen.
void playWhileFrozen(Run& run, const Freeze& freeze)
{
    while (freeze.stillFrozen())
        run.scene->play(0.3);
}

Row frozenRow(const char* name, Shape shape, bool diskStage)
{
    Row r = taketable::row(name, shape, Fault::NoFault, diskStage);
    r.prepare = onLoopDisks;
    return r;
}

// Frozen in the middle of the recording, with the scene going on; recorded on a while after.
Row whileRecording(const char* name, int disks, int seconds, bool diskStage = false)
{
    Row r = frozenRow(name, Shape::Plain, diskStage);
    r.during = [disks, seconds](Run& run) {
        run.scene->play(2);
        Freeze freeze(folders(run, disks), seconds);
        playWhileFrozen(run, freeze);
        freeze.judge(run, "while recording");
        run.scene->play(2);
    };
    return r;
}

// Frozen while the take is paused; the take resumes after the thaw.
Row whilePaused(const char* name, int disks, int seconds, bool diskStage = false)
{
    Row r = frozenRow(name, Shape::PausedAndResumed, diskStage);
    r.whilePaused = [disks, seconds](Run& run) {
        Freeze freeze(folders(run, disks), seconds);
        playWhileFrozen(run, freeze);
        freeze.judge(run, "while paused");
    };
    return r;
}

// Frozen just before the stop: the take is finished once the disk thaws.
Row atTheStop(const char* name, int disks, int seconds, bool diskStage = false)
{
    Row r = frozenRow(name, Shape::Plain, diskStage);
    auto freeze = std::make_shared<std::unique_ptr<Freeze>>();
    r.during = [disks, seconds, freeze](Run& run) {
        run.scene->play(run.row.seconds);
        *freeze = std::make_unique<Freeze>(folders(run, disks), seconds);
    };
    r.stopped = [freeze](Run& run) {
        // The stop may be answered once the take is secured on the disk; the bus is answered
        // meanwhile all the same.
        if (!*freeze)
            return;
        playWhileFrozen(run, **freeze);
        (*freeze)->judge(run, "at the stop");
        freeze->reset();
    };
    return r;
}

// Frozen once the stop was answered, while the take is compressed and completed.
Row whileCompleting(const char* name, int disks, int seconds, bool diskStage = true)
{
    Row r = frozenRow(name, Shape::Plain, diskStage);
    r.stopped = [disks, seconds](Run& run) {
        // Once the stop has made the take a recording: its frames are still on their way into
        // the movie, which is then completed and moved into the movies folder.
        if (!killedrecordings::waitFor([&] { return run.recorder.outputCount(QStringLiteral("Recording now aliased to")) > 0; }, 60000))
            return run.fail(QStringLiteral("the stop made no recording"));
        Freeze freeze(folders(run, disks), seconds);
        playWhileFrozen(run, freeze);
        freeze.judge(run, "while the take is completed");
    };
    return r;
}

class TakesOnFrozenDisks : public taketable::TakesAndFaults {
protected:
    void TearDown() override { unmountAll(); }
};

} // namespace frozendisks

using frozendisks::TakesOnFrozenDisks;

TEST_P(TakesOnFrozenDisks, EveryMovieIsWholeAndAsLongAsWhatWasRecorded)
{
    if (::geteuid() != 0 || !QFileInfo::exists(QStringLiteral("/dev/loop-control")))
        GTEST_SKIP() << "needs root and loop devices for a disk that can be frozen";
    // The disks are let go once the movies on them have been judged.
    const QStringList failures = taketable::run(GetParam(), [](taketable::Run&) { frozendisks::unmountAll(); });
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
}

// Each disk meets each phase; the default preset's disk stage switches itself on when the
// temporary disk stalls, the others keep it on throughout.
INSTANTIATE_TEST_SUITE_P(FrozenDisks, TakesOnFrozenDisks,
                         ::testing::Values(frozendisks::whileRecording("BothFrozen10sWhileRecording", frozendisks::Both, 10),
                                           frozendisks::whilePaused("BothFrozen3sWhilePaused", frozendisks::Both, 3, true),
                                           frozendisks::atTheStop("TemporaryFrozen15sAtTheStop", frozendisks::Temporary, 15),
                                           frozendisks::atTheStop("MoviesFrozen10sAtTheStop", frozendisks::Movies, 10, true),
                                           frozendisks::whileCompleting("MoviesFrozen15sWhileCompleting", frozendisks::Movies, 15),
                                           frozendisks::whileCompleting("TemporaryFrozen3sWhileCompleting", frozendisks::Temporary, 3)),
                         taketable::rowName);
