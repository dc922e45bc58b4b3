// Takes whose recorder, X server or sound server stops answering for a while (SIGSTOP, then
// SIGCONT) while recording, paused, at the stop or while the movie is completed, through the real
// program and judged by the table's rules (TakeTable.h), with the cue scene's flashes and beeps:
// the sound keeps its time across the stall (what could not be recorded is silence of its length,
// and the user is told), no sound is recorded after the stop, and the bus is answered meanwhile.

#include "TakeTable.h"

using taketable::Component;
using taketable::Fault;
using taketable::Row;
using taketable::row;
using taketable::Run;
using taketable::Shape;
using taketable::TakesAndFaults;

namespace {

// A take of the cue scene with the component stalled for that long in the phase the row names.
Row stalledTake(const char* name, Component c, double seconds, const char* phase)
{
    const std::string p = phase;
    Row r = row(name, p == "paused" ? Shape::PausedAndResumed : Shape::Plain, Fault::NoFault);
    r.cues = true;
    r.presets = taketable::recordTheCueScene;
    if (p == "recording") {
        r.during = taketable::stallWhileRecording(c, seconds);
    } else if (p == "paused") {
        r.seconds = 4; // on each side of the pause: a flash on each
        r.whilePaused = [c, seconds](Run& run) { taketable::stall(run, c, seconds); };
    } else if (p == "stop") {
        r.seconds = 6; // three flashes before the stop
        r.stopped = [c, seconds](Run& run) { taketable::stall(run, c, seconds); };
    } else { // completing: the program idle again, its movie not yet complete
        r.seconds = 6;
        r.diskStage = true; // a completion long enough to be met
        r.stopped = [c, seconds](Run& run) {
            taketable::waitState(run, "idle");
            taketable::stall(run, c, seconds);
        };
    }
    return r;
}

// The stall loses sound that the user must hear of.
Row toldOfLoss(Row r)
{
    r.alertExpected = true;
    return r;
}

// Open: the main loop asks that server (the X server on its display-check and hot-key timers,
// the sound server while it closes the pipes at the stop) and waits while it is stalled.
Row busWaitsFor(Component c, Row r)
{
    r.busWaitsFor = int(c);
    return r;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Stalls, TakesAndFaults,
    ::testing::Values(toldOfLoss(stalledTake("RecorderStalled10sRecording", Component::Recorder, 10, "recording")),
                      stalledTake("RecorderStalled3sAtStop", Component::Recorder, 3, "stop"),
                      stalledTake("RecorderStalled10sCompleting", Component::Recorder, 10, "completing"),
                      busWaitsFor(Component::XServer, stalledTake("XServerStalled10sAtStop", Component::XServer, 10, "stop")),
                      stalledTake("XServerStalled3sRecording", Component::XServer, 3, "recording"),
                      stalledTake("SoundServerStalled3sPaused", Component::SoundServer, 3, "paused"),
                      // Longer than the sound server's record queue of the computer's sound: what it
                      // dropped meanwhile is not counted by that input's clock.
                      stalledTake("RecorderStalled15sPaused", Component::Recorder, 15, "paused"),
                      busWaitsFor(Component::SoundServer, stalledTake("SoundServerStalled15sAtStop", Component::SoundServer, 15, "stop"))),
    taketable::rowName);

namespace {

// The session's real output (whose monitor is its default microphone too), unloaded from the
// sound server in mid-take and loaded again, as with-session has it, once the row is done.
void unloadTheRealOutput(Run& run)
{
    const QString modules = taketable::sh(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
    for (const QString& line : modules.split(u'\n'))
        if (line.contains(QLatin1String("sink_name=glimtra_null"))) {
            int status = 0;
            taketable::sh(QStringLiteral("pactl"), {QStringLiteral("unload-module"), line.section(u'\t', 0, 0)}, &status);
            if (status != 0)
                run.fail(QStringLiteral("the real output could not be unloaded"));
            return;
        }
    run.fail(QStringLiteral("no real output to unload (run under scripts/with-session)"));
}

void loadTheRealOutputAgain(Run&)
{
    if (taketable::sh(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}).contains(QLatin1String("glimtra_null")))
        return;
    taketable::sh(QStringLiteral("pactl"), {QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=glimtra_null"),
                                           QStringLiteral("sink_properties=device.description=Glimtra_Null")});
    taketable::sh(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), QStringLiteral("glimtra_null")});
}

// The play-through output leaves 3 s into the take: both tracks must go on to the end of the
// picture, in step with it after the change.
Row outputLeaves()
{
    Row r = row("RealOutputLeavesWhileRecording", Shape::Plain, Fault::NoFault);
    r.cues = true;
    r.presets = taketable::recordTheCueScene;
    r.during = [](Run& run) {
        run.scene->play(3);
        run.faultFrom = run.movieTimeNow();
        unloadTheRealOutput(run);
        run.faultTo = run.movieTimeNow();
        run.scene->play(5);
    };
    r.after = loadTheRealOutputAgain;
    return r;
}

} // namespace

// Rows whose faults are still open, off by default (--gtest_also_run_disabled_tests runs them):
//  - the play-through output leaves: both tracks end there (3.0 s of sound beside 8.2 s of
//    picture);
//  - the sound server stopped 10 s while recording, on a loaded machine (now and then idle
//    too): the computer's sound holds no beep for the first seconds after the stall. Its capture
//    comes back (the monitor's stream delivers at its pace, the pipe fetches from it), but the
//    cue scene's own stream is seconds behind its sink then, and its reports place the beeps
//    it writes seconds off their flashes.
INSTANTIATE_TEST_SUITE_P(DISABLED_OpenFaults, TakesAndFaults,
                         ::testing::Values(outputLeaves(),
                                           stalledTake("SoundServerStalled10sRecording", Component::SoundServer, 10, "recording")),
                         taketable::rowName);
