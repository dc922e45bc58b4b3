// Takes whose shape decides their length and their name: stopped while the countdown counts,
// paused, retaken after a pause, recorded into a file a script names outside the movies folder
// and ended with the program, or recorded with the program's own window under the pointer.
// Each row is judged by the table's rules (TakeTable.h) and by what its shape promises besides.

#include "TakeTable.h"

using taketable::Fault;
using taketable::Row;
using taketable::row;
using taketable::Run;
using taketable::Shape;
using taketable::TakesAndFaults;

namespace {

// One recording of the store the program left at its quit: its movie and whether an end was
// marked on it (the cut a retake or a keystroke sequence leaves; 0 is none).
struct StoredTake {
    QString finalName;
    bool endMarked = false;
};

QList<StoredTake> storedTakes(const Run& run)
{
    QList<StoredTake> takes;
    QFile f(run.dir.path() + QStringLiteral("/data/Glimtra HD/GlimtraRecordings.xml"));
    if (!f.open(QIODevice::ReadOnly))
        return takes;
    static const QRegularExpression object(QStringLiteral("<object entity=\"Recording\"[^>]*>(.*?)</object>"),
                                           QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression name(QStringLiteral("<attribute name=\"finalName\" type=\"string\">([^<]*)</attribute>"));
    static const QRegularExpression trim(QStringLiteral("<attribute name=\"uSecondsToTrimFromEnd\" type=\"integer64\">([^<]*)</attribute>"));
    const QString text = QString::fromUtf8(f.readAll());
    for (auto it = object.globalMatch(text); it.hasNext();) {
        const QString body = it.next().captured(1);
        StoredTake t;
        t.finalName = name.match(body).captured(1);
        t.endMarked = trim.match(body).captured(1).toLongLong() != 0;
        takes.append(t);
    }
    return takes;
}

// No take of the row was marked with an end: none was retaken, none typed a key sequence.
void noEndMarked(Run& run)
{
    for (const StoredTake& t : storedTakes(run))
        if (t.endMarked)
            run.fail(QStringLiteral("an end is marked on a take that was only stopped: ") + t.finalName);
}

// Of the row's takes, only the one the retake key ended carries a marked end.
void onlyTheRetakenTakeMarked(Run& run)
{
    int marked = 0;
    const QList<StoredTake> takes = storedTakes(run);
    for (const StoredTake& t : takes)
        marked += t.endMarked ? 1 : 0;
    if (marked != 1)
        run.fail(QStringLiteral("%1 of %2 takes carry a marked end; only the retaken one should").arg(marked).arg(takes.size()));
}

// The movie is the file the script named, wherever that is, and nothing of it went elsewhere.
void inTheNamedFile(Run& run)
{
    noEndMarked(run);
    if (QFileInfo(run.namedFile).size() <= 0)
        run.fail(QStringLiteral("no movie in the file the script named: ") + run.namedFile);
    const QString name = QFileInfo(run.namedFile).completeBaseName();
    for (const QFileInfo& f : QDir(run.movies()).entryInfoList({QStringLiteral("*.mov")}, QDir::Files))
        if (f.completeBaseName().startsWith(name))
            run.fail(QStringLiteral("the named take was completed in the movies folder: ") + f.fileName());
}

// The largest of the program's windows on the screen while it records; what is there, when
// there is none.
std::optional<WindowInfo> ourLargestWindow(QString* onScreen)
{
    std::optional<WindowInfo> found;
    for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly)) {
        *onScreen += QStringLiteral("'%1' of %2 %3x%4; ").arg(w.title, w.ownerName).arg(w.contentRect.width()).arg(w.contentRect.height());
        if (w.ownerName == QLatin1String("glimtra-hd") && w.contentRect.width() > 100
            && (!found || w.contentRect.width() * w.contentRect.height() > found->contentRect.width() * found->contentRect.height()))
            found = w;
    }
    return found;
}

// Most of the take with the pointer on one of the program's own windows, focused; then a while
// on the other program's window (the table's scene, at its place on the screen).
void recordOverOurOwnWindow(Run& run)
{
    XFakeInput input;
    QString onScreen;
    const std::optional<WindowInfo> main = ourLargestWindow(&onScreen);
    if (!main) {
        run.fail(QStringLiteral("none of the program's windows is on the screen: ") + onScreen);
        return;
    }
    testsupport::focusWindow(main->windowID);
    input.moveTo(main->contentRect.center().x(), main->contentRect.center().y());
    testsupport::spin(5000);
    input.moveTo(740, 460);
    testsupport::spin(2500);
}

// The main window stays on the screen while the take records, the pointer on it.
Row overOurOwnWindow(const char* name)
{
    Row r = row(name, Shape::Plain, Fault::NoFault);
    r.settings = {QStringLiteral("-hideWindowBeforeRecording"), QStringLiteral("NO")};
    r.during = recordOverOurOwnWindow;
    return r;
}

Row inCountdownOf(const char* name, bool diskStage, int seconds)
{
    Row r = row(name, Shape::StoppedInCountdown, Fault::NoFault, diskStage);
    r.settings = {QStringLiteral("-countdownUsingSeconds"), QStringLiteral("YES"), QStringLiteral("-countdownTimer"), QString::number(seconds)};
    return r;
}

// What each row checks besides the table's rules, by its name.
std::function<void(Run&)> extraJudgementOf(const Row& r)
{
    const std::string name = r.name;
    if (name.find("Retaken") != std::string::npos)
        return onlyTheRetakenTakeMarked;
    if (name.find("NamedFile") != std::string::npos)
        return inTheNamedFile;
    return noEndMarked;
}

} // namespace

class TakeTiming : public TakesAndFaults {};

TEST_P(TakeTiming, EachTakeLastsWhatWasRecordedAndIsNamedAsItWasMeantTo)
{
    const QStringList failures = taketable::run(GetParam(), extraJudgementOf(GetParam()));
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Timing, TakeTiming,
    ::testing::Values(
        // The stop comes late in the countdown (1.5 s into one of 3 steps, the last of which ends
        // it a little over 2 s after it began), and well before its end; with the
        // disk stage the preroll's frames are on disk already.
        inCountdownOf("StoppedLateInCountdown", false, 3), inCountdownOf("StoppedInCountdownDiskStage", true, 4),
        row("PausedEndsUnmarked", Shape::PausedAndResumed, Fault::NoFault),
        row("RetakenAfterPauseDiskStage", Shape::RetakenAfterPause, Fault::NoFault, true),
        row("NamedFileElsewhereTerminated", Shape::NamedFile, Fault::Terminated),
        overOurOwnWindow("OverOurOwnWindow")),
    taketable::rowName);
