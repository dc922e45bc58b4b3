// Questions and alerts that outlive their take: the retake and abort questions left open while
// a script stops the take (and begins another), the abort key pressed twice, and the notice
// that a take stopped in its countdown recorded nothing, given at each such stop, with the
// pause key pressed while it has the focus. A question acts on the take it asked about or on
// nothing; an alert of a kind already up takes its place. Each row is judged by the table's
// rules (TakeTable.h) besides.

#include "TakeTable.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

using taketable::Fault;
using taketable::Row;
using taketable::row;
using taketable::Run;
using taketable::Shape;
using taketable::TakesAndFaults;

namespace {

using killedrecordings::waitFor;

const QString kPrerolling = QStringLiteral("Capture is prerolling...");
const QString kNothingRecorded = QStringLiteral("Telling the user: Nothing was recorded");

QList<uint32_t> alertIds()
{
    QList<uint32_t> ids;
    for (const WindowInfo& w : taketable::alertWindows())
        ids.append(w.windowID);
    return ids;
}

// Records a while, then presses the key (Control, Shift and key) in the scene until one of our
// alerts is up; answers when the key was pressed, on the take's clock, or nothing.
std::optional<double> recordThenAsk(Run& run, QElapsedTimer& clock, double seconds, unsigned long key, const char* asking)
{
    clock.start();
    run.scene->play(seconds);
    const double at = double(clock.elapsed()) / 1000;
    run.scene->focus();
    run.scene->input().chord({XK_Control_L, XK_Shift_L}, key);
    if (waitFor([] { return !taketable::alertWindows().isEmpty(); }, 20000))
        return at;
    run.fail(QStringLiteral("%1 asked nothing").arg(QLatin1String(asking)));
    return std::nullopt;
}

// The script stops the take while the question is up; the question must close by itself. Where
// it stays, it is answered as the row says, so that what the answer does is judged too.
void stopWhileAsked(Run& run, const QString& answer)
{
    if (taketable::ctl(run, {QStringLiteral("stop")}).status != 0)
        run.fail(QStringLiteral("the stop was refused while a question was up"));
    if (!taketable::waitState(run, "idle"))
        run.fail(QStringLiteral("the stop with a question up never ended"));
    if (!waitFor([] { return taketable::alertWindows().isEmpty(); }, 15000)) {
        run.fail(QStringLiteral("the question stays up after its take was stopped"));
        const int before = run.recorder.outputCount(kPrerolling);
        if (!taketable::pressAlertButton(run, answer))
            run.fail(QStringLiteral("no button ") + answer);
        // What the late answer does shows within the retake's half second.
        if (waitFor([&] { return run.recorder.outputCount(kPrerolling) > before; }, 5000))
            run.fail(QStringLiteral("the late answer ") + answer + QStringLiteral(" started a take"));
    }
}

Row questionRow(const char* name, std::function<void(Run&)> during)
{
    Row r = row(name, Shape::Plain, Fault::NoFault);
    r.accessible = true; // late answers are given by name
    r.endsItself = true;
    r.during = std::move(during);
    return r;
}

// The retake key, the question left up, the script's stop: the take is kept up to the key (the
// retake marked its end there) and nothing follows it.
Row retakeStoppedByScript(const char* name, const char* answer)
{
    return questionRow(name, [answer](Run& run) {
        QElapsedTimer clock;
        const std::optional<double> atKey = recordThenAsk(run, clock, 3, XK_backslash, "the retake key");
        if (!atKey)
            return;
        run.expect(*atKey);
        stopWhileAsked(run, QString::fromLatin1(answer));
    });
}

// The abort key, the question left up, the script's stop (and, with next, the script's next
// take): both takes are kept whole, and "Abort" aborts neither.
Row abortStoppedByScript(const char* name, bool next)
{
    return questionRow(name, [next](Run& run) {
        QElapsedTimer clock;
        if (!recordThenAsk(run, clock, 3, XK_minus, "the abort key"))
            return;
        run.scene->play(1);
        if (!next) {
            run.expect(double(clock.elapsed()) / 1000);
            stopWhileAsked(run, QStringLiteral("Abort"));
            return;
        }
        taketable::ctl(run, {QStringLiteral("stop")});
        run.expect(double(clock.elapsed()) / 1000);
        taketable::waitState(run, "idle");
        if (taketable::ctl(run, {QStringLiteral("start")}).status != 0 || !taketable::waitState(run, "recording")) {
            run.fail(QStringLiteral("the script's next take never began"));
            return;
        }
        clock.restart();
        if (!waitFor([] { return taketable::alertWindows().isEmpty(); }, 15000)) {
            run.fail(QStringLiteral("the abort question stays up into the next take"));
            taketable::pressAlertButton(run, QStringLiteral("Abort"));
        }
        run.scene->play(3);
        if (!taketable::recordingNow(run))
            run.fail(QStringLiteral("the next take was aborted by the question about the last one"));
        taketable::ctl(run, {QStringLiteral("stop")});
        run.expect(double(clock.elapsed()) / 1000);
    });
}

// The abort key twice, the second time in the question: one question, in the first one's
// place; "Continue recording" goes on.
Row abortPressedTwice(const char* name)
{
    return questionRow(name, [](Run& run) {
        QElapsedTimer clock;
        if (!recordThenAsk(run, clock, 2, XK_minus, "the abort key"))
            return;
        // Pressed again in the question, as a user who did not see it take the key.
        const QList<uint32_t> first = alertIds();
        testsupport::focusWindow(first.first());
        run.scene->input().chord({XK_Control_L, XK_Shift_L}, XK_minus);
        if (!waitFor([&] { return alertIds() != first && !alertIds().isEmpty(); }, 20000))
            run.fail(QStringLiteral("the second abort press asked nothing"));
        if (alertIds().size() != 1)
            run.fail(QStringLiteral("%1 abort questions are up").arg(alertIds().size()));
        // Each question up is answered (one, where they do not pile up).
        for (int i = 0; i < 3 && !alertIds().isEmpty(); ++i) {
            const qsizetype up = alertIds().size();
            if (!taketable::pressAlertButton(run, QStringLiteral("Continue recording"))
                || !waitFor([&] { return alertIds().size() < up; }, 10000))
                break;
        }
        run.scene->play(2);
        if (!taketable::recordingNow(run))
            run.fail(QStringLiteral("the take ended though the user went on"));
        taketable::ctl(run, {QStringLiteral("stop")});
        run.expect(double(clock.elapsed()) / 1000);
    });
}

// Two takes stopped in their countdowns: one notice, in the first one's place.
void nothingRecordedTwice(Run& run)
{
    taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("true")});
    QList<uint32_t> shown;
    for (int i = 1; i <= 2; ++i) {
        if (taketable::ctl(run, {QStringLiteral("start")}).status != 0) {
            run.fail(QStringLiteral("a start to be stopped in its countdown was refused"));
            return;
        }
        taketable::ctl(run, {QStringLiteral("stop")});
        taketable::waitState(run, "idle");
        if (!waitFor([&] { return run.recorder.outputCount(kNothingRecorded) >= i && !alertIds().isEmpty() && alertIds() != shown; },
                     20000))
            run.fail(QStringLiteral("the stop in countdown %1 told nothing").arg(i));
        shown = alertIds();
    }
    if (shown.size() != 1)
        run.fail(QStringLiteral("%1 'Nothing was recorded' notices are up").arg(shown.size()));
}

// The whole X screen, which a take's picture is grabbed from.
QRect screenRect()
{
    QRect r;
    if (Display* d = XOpenDisplay(nullptr)) {
        r = QRect(0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
        XCloseDisplay(d);
    }
    return r;
}

// Where the program's alerts stand on the screen.
QList<QRect> alertPlaces()
{
    QList<QRect> places;
    for (const WindowInfo& w : taketable::alertWindows())
        places.append(w.contentRect);
    return places;
}

// The next take, with the notice focused: the pause key pauses and resumes it there. The notice
// waits off the screen meanwhile, out of the take's picture, and comes back after it.
void pausedInTheNotice(Run& run)
{
    QElapsedTimer clock;
    clock.start();
    run.scene->play(2);
    const QList<uint32_t> shown = alertIds();
    if (shown.isEmpty())
        run.fail(QStringLiteral("the notice went before the next take"));
    const QRect screen = screenRect();
    for (const QRect& place : alertPlaces())
        if (place.intersects(screen))
            run.fail(QStringLiteral("the notice of an earlier take is in this take's picture"));
    qint64 pausedAt = 0, resumedAt = 0;
    for (const QString& line : {taketable::kPaused, taketable::kResumed}) {
        const int before = run.recorder.outputCount(line);
        bool done = false;
        for (int i = 0; i < 5 && !done && !shown.isEmpty(); ++i) {
            testsupport::focusWindow(shown.first());
            run.scene->input().chord({XK_Control_L}, XK_period);
            done = waitFor([&] { return run.recorder.outputCount(line) > before; }, 3000);
        }
        if (!done)
            run.fail(QStringLiteral("the pause key did nothing in the focused notice: ") + line);
        (line == taketable::kPaused ? pausedAt : resumedAt) = clock.elapsed();
        if (line == taketable::kPaused)
            run.scene->play(1.5);
    }
    run.scene->play(2);
    taketable::ctl(run, {QStringLiteral("stop")});
    run.expect(double(clock.elapsed() - (resumedAt - pausedAt)) / 1000);
    if (!waitFor(
            [&] {
                const QList<QRect> places = alertPlaces();
                return !places.isEmpty() && places.first().intersects(screen);
            },
            20000))
        run.fail(QStringLiteral("the notice did not come back after the take"));
}

Row noticesThenPause(const char* name)
{
    Row r = row(name, Shape::Plain, Fault::NoFault);
    r.endsItself = true;
    r.settings = {QStringLiteral("-countdownUsingSeconds"), QStringLiteral("YES"), QStringLiteral("-countdownTimer"),
                  QStringLiteral("5")};
    r.prepare = nothingRecordedTwice;
    r.during = pausedInTheNotice;
    return r;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Questions, TakesAndFaults,
                         ::testing::Values(retakeStoppedByScript("RetakeAnsweredAfterScriptStop", "No"),
                                           abortStoppedByScript("AbortAfterScriptStop", false),
                                           abortStoppedByScript("AbortInTheScriptsNextTake", true),
                                           abortPressedTwice("AbortPressedTwice"), noticesThenPause("NothingRecordedTwiceThenPaused")),
                         taketable::rowName);
