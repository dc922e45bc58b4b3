// The recording movie's own faults met through the real program, as rows of the table of takes
// (TakeTable.h): a leftover whose older header is still live beside the newest, and a temporary
// folder's disk that fills while the disk stage is off (the take stopped, or the program killed
// once the user has been told).

#include "MovieFile.h"

#include "TakeTable.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtEndian>

namespace {

using taketable::Fault;
using taketable::Row;
using taketable::Run;
using taketable::Shape;
using taketable::TakesAndFaults;

// The scene's window in front again after a start of the program: takes are named after it.
void focusScene()
{
    for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
        if (w.title == QLatin1String("take scene"))
            testsupport::focusWindow(w.windowID);
}

// A moving picture of ffmpeg's (a lavfi source) beside the scene, which stays in front: the
// take is named after the window in front.
class PictureOnScreen {
public:
    explicit PictureOnScreen(const QString& source)
    {
        player_.start(QStringLiteral("ffplay"), {QStringLiteral("-loglevel"), QStringLiteral("quiet"), QStringLiteral("-an"), QStringLiteral("-noborder"),
                                                 QStringLiteral("-left"), QStringLiteral("0"), QStringLiteral("-top"), QStringLiteral("0"),
                                                 QStringLiteral("-window_title"), QStringLiteral("picture"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                                                 QStringLiteral("-i"), source});
        killedrecordings::waitFor(
            [] {
                for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
                    if (w.title == QLatin1String("picture"))
                        return true;
                return false;
            },
            10000);
        focusScene();
    }
    ~PictureOnScreen()
    {
        player_.kill();
        player_.waitForFinished();
    }

private:
    QProcess player_;
};

// Makes a leftover of the take's movie in the temporary folder, as a crash between two header
// writes leaves it: its first retired header (the new movie's empty one) live again before the
// newest. Answers the leftover's path; empty (with the reason in the run) when it cannot.
QString leaveTwoLiveHeaders(Run& run, const QString& movie)
{
    const QString leftover = run.temporaryFolder + u'/' + QFileInfo(movie).fileName() + QStringLiteral("_4242");
    if (!QFile::copy(movie, leftover)) {
        run.fail(QStringLiteral("cannot copy the take's movie to ") + leftover);
        return {};
    }
    for (const MovieFile::FileAtom& a : MovieFile::scanAtoms(leftover)) {
        if (a.type != fourCC("free") || a.size < 16)
            continue;
        QFile f(leftover);
        if (!f.open(QIODevice::ReadWrite) || !f.seek(a.offset + 12) || f.read(4) != "mvhd")
            continue;
        if (f.seek(a.offset + 4) && f.write("moov", 4) == 4)
            return leftover;
    }
    run.fail(QStringLiteral("the take's movie has no retired header: ") + movie);
    return {};
}

Row twoLiveHeaders()
{
    Row r = taketable::row("LeftoverWithTwoLiveHeaders", Shape::Plain, Fault::NoFault);
    r.after = [](Run& run) {
        const QStringList movies = taketable::moviesLeft(run);
        if (movies.size() != 1 || run.expected.empty()) {
            run.fail(QStringLiteral("the take left %1 movies").arg(movies.size()));
            return;
        }
        if (leaveTwoLiveHeaders(run, movies.first()).isEmpty())
            return;
        if (!run.recorder.quit())
            run.fail(QStringLiteral("the program did not quit when asked"));
        taketable::startAgain(run);
        focusScene();
        // The next start makes a movie of the leftover beside the take's own, as long.
        run.expected.push_back(run.expected.front());
        for (const QString& m : taketable::moviesLeft(run)) {
            int live = 0;
            for (const MovieFile::FileAtom& a : MovieFile::scanAtoms(m))
                live += a.type == fourCC("moov") ? 1 : 0;
            if (live != 1)
                run.fail(QStringLiteral("%1 live headers in %2").arg(live).arg(QFileInfo(m).fileName()));
        }
    };
    return r;
}

// A tmpfs of this size mounted at the folder; false where the test may not mount one.
bool mountSmallDisk(const QString& at, const char* size)
{
    QDir().mkpath(at);
    int status = 0;
    taketable::sh(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                            QStringLiteral("size=%1").arg(QLatin1String(size)), QStringLiteral("tmpfs"), at},
                  &status);
    return status == 0;
}

// What the program logs when a checkpoint has written the movie's header.
const QString kHeaderWritten = QStringLiteral(" was updated");

// A disk fills before the first checkpoint, with the disk stage off and the automatic stop on
// low space off: the alert says the movie keeps what was recorded before, and so it does, up to
// about the moment the disk filled (a picture no encoder can shrink much fills it in seconds).
// The disk holds the temporary folder alone, or the movies folder with the temporary folder in
// it, as the program keeps them: then the finished movie has no other disk to be written to.
// killed: the program is killed a moment after the user was told, long before the next
// checkpoint (a minute apart); the movie the next start makes of what was left keeps as much.
Row fullDisk(const char* name, bool moviesOnIt, bool killed = false)
{
    Row r = taketable::row(name, Shape::Plain, killed ? Fault::KillRecording : Fault::NoFault);
    r.settings = {QStringLiteral("-stopRecordingWhenLowSpace"), QStringLiteral("NO")};
    // Told during the take: the start after the kill has nothing to tell.
    r.alertExpected = !killed;
    struct State {
        QString disk, temporary;
        double fullAt = -1;
    };
    auto state = std::make_shared<State>();
    r.prepare = [state, moviesOnIt](Run& run) {
        if (!run.recorder.quit())
            run.fail(QStringLiteral("the program did not quit when asked"));
        state->disk = moviesOnIt ? run.movies() : run.dir.filePath(QStringLiteral("small disk"));
        if (!mountSmallDisk(state->disk, "4m")) {
            state->disk.clear();
            run.fail(QStringLiteral("no file system of our own can be mounted here"));
            return;
        }
        // Started again with the disk stage off (the presets say so), the scene in front.
        if (!run.recorder.setDiskStage(false)) {
            run.fail(QStringLiteral("the disk stage could not be turned off"));
            return;
        }
        if (!taketable::startProgram(run))
            return;
        focusScene();
        taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("movieDestination"), run.movies()});
        if (moviesOnIt)
            return;
        state->temporary = run.temporaryFolder;
        taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("temporaryStoragePath"), state->disk});
        run.temporaryFolder = state->disk;
    };
    r.during = [state, killed](Run& run) {
        QElapsedTimer clock;
        clock.start();
        const int headers = run.recorder.outputCount(kHeaderWritten);
        {
            const PictureOnScreen noise(QStringLiteral("nullsrc=s=640x480,geq=random(1)*255:128:128"));
            while (clock.elapsed() < 120000 && int(taketable::alertWindows().size()) <= run.alertsBefore)
                testsupport::spin(100);
            state->fullAt = double(clock.elapsed()) / 1000;
            if (killed) {
                // Killed once the full disk has had its header written (without one there, the
                // next header would come with the next checkpoint, a minute away).
                killedrecordings::waitFor([&] { return run.recorder.outputCount(kHeaderWritten) > headers; }, 10000);
            } else {
                // Recording on, losing frames, for a moment before the stop.
                testsupport::spin(1500);
            }
        }
        focusScene();
    };
    r.after = [state, moviesOnIt, killed](Run& run) {
        if (state->fullAt < 0 || state->fullAt >= 120) {
            run.fail(QStringLiteral("the disk never filled"));
        } else if (!run.expected.empty()) {
            // What reached the disk before it filled; the frames on their way to it then are lost.
            run.expected.front() = {state->fullAt - 4, state->fullAt + 1, false};
        }
        if (!state->temporary.isEmpty())
            taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("temporaryStoragePath"), state->temporary});
        if (!state->disk.isEmpty()) {
            // The movies stay where they are, on a disk with room for the next take.
            const QString kept = run.dir.filePath(QStringLiteral("kept"));
            QDir().mkpath(kept);
            const QFileInfoList movies = moviesOnIt ? QDir(run.movies()).entryInfoList(QDir::Files) : QFileInfoList();
            for (const QFileInfo& f : movies)
                QFile::copy(f.absoluteFilePath(), kept + u'/' + f.fileName());
            taketable::sh(QStringLiteral("umount"), {QStringLiteral("-l"), state->disk});
            for (const QFileInfo& f : movies)
                QFile::copy(kept + u'/' + f.fileName(), f.absoluteFilePath());
        }
        // The alert answered, the scene in front again for the next take.
        focusScene();
    };
    return r;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Movie, TakesAndFaults,
                         ::testing::Values(twoLiveHeaders(), fullDisk("TemporaryDiskFullWithoutDiskStage", false),
                                           fullDisk("MoviesDiskFullWithoutDiskStage", true),
                                           fullDisk("KilledOnTemporaryDiskFullWithoutDiskStage", false, true)),
                         taketable::rowName);
