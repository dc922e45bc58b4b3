// Takes whose recorder, X server or sound server stops answering for a while (SIGSTOP, then
// SIGCONT) while recording, paused, at the stop or while the movie is completed, through the real
// program and judged by the table's rules (TakeTable.h), with the cue scene's flashes and beeps:
// the sound keeps its time across the stall (what could not be recorded is silence of its length,
// and the user is told), no sound is recorded after the stop, and the bus is answered meanwhile.

#include "SessionWorkers.h"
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
    Row r = taketable::cued(row(name, p == "paused" ? Shape::PausedAndResumed : Shape::Plain, Fault::NoFault), 3);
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

// Whether the program's window shows that text (a tile's stage, as the user reads it).
bool showing(Run& run, const QString& text)
{
    const auto root = run.atspi ? run.atspi->application(run.recorder.pid()) : std::nullopt;
    return root && run.atspi->find(*root, [&](const testsupport::AtSpiNode& n) { return run.atspi->name(n).contains(text); });
}

// The worker (the process that makes the tiles' thumbnails, and mixes the sound down) held
// stopped, up to 30 s, from just after the stop of a take whose disk stage is completed: the
// script is answered as ever (`wait idle` once the take has stopped), the tile says that the
// take's work waits for the worker, and once the worker goes on everything is completed.
Row workerStalledCompleting()
{
    Row r = row("WorkerStalledCompleting", Shape::Plain, Fault::NoFault);
    r.cues = true;
    r.presets = taketable::recordTheCueScene;
    r.seconds = 6;
    r.diskStage = true;
    r.accessible = true;
    r.stopped = [](Run& run) {
        QList<pid_t> workers;
        if (!killedrecordings::waitFor(
                [&] {
                    workers.clear();
                    for (const auto& [pid, parent] : sessionWorkers())
                        workers.append(pid);
                    return !workers.isEmpty();
                },
                60000)) {
            run.fail(QStringLiteral("no worker to stop"));
            return;
        }
        for (pid_t w : workers)
            ::kill(w, SIGSTOP);
        if (!taketable::waitState(run, "idle", 20))
            run.fail(QStringLiteral("`wait idle` did not answer while the worker was stopped"));
        // Held until the tile tells, at most 30 s.
        const bool told = killedrecordings::waitFor([&] { return showing(run, QStringLiteral("Waiting for the worker")); }, 30000);
        for (pid_t w : workers)
            ::kill(w, SIGCONT);
        if (!told)
            run.fail(QStringLiteral("the tile never said that the take's completion waits for the worker"));
    };
    return r;
}

// The stall loses sound that the user must hear of.
Row toldOfLoss(Row r)
{
    r.alertExpected = true;
    return r;
}

// A row whose cues after the stall cannot be judged: the cue scene's own stream is far behind
// its sink once the server answers again (see the open faults below). What the sound tracks must
// hold is judged all the same: each as long as the picture, and the user told.
Row withoutCues(Row r)
{
    r.cues = false;
    return r;
}

// The stop asked while the sound server does not answer completes without it: the program is
// idle and the movie complete before the server is back (it stays stopped for that long).
Row stoppedWithoutTheSoundServer(const char* name, double seconds)
{
    Row r = stalledTake(name, Component::SoundServer, seconds, "stop");
    r.stopped = [seconds](Run& run) {
        if (!taketable::beginStall(run, Component::SoundServer))
            return;
        QElapsedTimer stalled;
        stalled.start();
        const int budget = int(seconds) - 8; // what is left of the stall is margin
        const bool idle = taketable::waitState(run, "idle", budget);
        const bool complete = idle && killedrecordings::waitFor([&] { return run.recorder.outputCount(taketable::kComplete) > 0; },
                                                                std::max<qint64>(0, qint64(budget) * 1000 - stalled.elapsed()));
        if (!idle || !complete)
            run.fail(QStringLiteral("the stop did not complete in %1 s while the sound server did not answer (%2)")
                         .arg(budget)
                         .arg(idle ? QStringLiteral("idle, the movie not complete") : QStringLiteral("not idle")));
        const qint64 left = qint64(seconds * 1000) - stalled.elapsed();
        if (left > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(left)); // the rest of the stall
        taketable::endStall(run, Component::SoundServer);
    };
    return r;
}

// The program told to quit (SIGTERM) while the sound server does not answer: its movie's sound
// tracks reach the end of its picture, with silence for what the server did not deliver. The
// server answers again once the program has ended.
Row terminatedWithoutTheSoundServer(const char* name)
{
    Row r = row(name, Shape::Plain, Fault::Terminated);
    r.cues = true;
    r.presets = taketable::recordTheCueScene;
    r.during = [](Run& run) {
        run.scene->play(5); // two flashes before the stall
        if (taketable::beginStall(run, Component::SoundServer))
            run.scene->play(3);
    };
    r.quitted = [](Run& run) { taketable::endStall(run, Component::SoundServer); };
    return r;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Stalls, TakesAndFaults,
    ::testing::Values(toldOfLoss(stalledTake("RecorderStalled10sRecording", Component::Recorder, 10, "recording")),
                      stalledTake("RecorderStalled3sAtStop", Component::Recorder, 3, "stop"),
                      stalledTake("RecorderStalled10sCompleting", Component::Recorder, 10, "completing"),
                      stalledTake("XServerStalled3sRecording", Component::XServer, 3, "recording"),
                      stalledTake("XServerStalled10sRecording", Component::XServer, 10, "recording"),
                      stalledTake("XServerStalled10sPaused", Component::XServer, 10, "paused"),
                      stalledTake("XServerStalled10sAtStop", Component::XServer, 10, "stop"),
                      stalledTake("SoundServerStalled3sPaused", Component::SoundServer, 3, "paused"),
                      stalledTake("SoundServerStalled15sAtStop", Component::SoundServer, 15, "stop"),
                      stoppedWithoutTheSoundServer("SoundServerStalled40sAtStop", 40),
                      terminatedWithoutTheSoundServer("SoundServerStalledAtQuit"),
                      // Longer than a minute: the server's devices are the same ones when it
                      // answers again, and the take goes on recording them.
                      toldOfLoss(withoutCues(stalledTake("SoundServerStalled65sRecording", Component::SoundServer, 65, "recording"))),
                      // Longer than the sound server's record queue of the computer's sound: what it
                      // dropped meanwhile is not counted by that input's clock.
                      stalledTake("RecorderStalled15sPaused", Component::Recorder, 15, "paused"),
                      workerStalledCompleting()),
    taketable::rowName);

// Rows whose faults are still open, off by default (--gtest_also_run_disabled_tests runs them):
//  - the sound server stopped 10 s while recording, on a loaded machine (now and then idle
//    too): the computer's sound holds no beep for the first seconds after the stall. Its capture
//    comes back (the monitor's stream delivers at its pace, the pipe fetches from it), but the
//    cue scene's own stream is seconds behind its sink then, and its reports place the beeps
//    it writes seconds off their flashes (after a minute's stall, tens of seconds). The 15 s
//    row shows the same in a full suite's run (six sessions at once): no beep after the stall
//    but one a second early;
//  - the recorder stopped 70 s while recording (40 s holds): the whole take's sound is placed
//    0.2-0.5 s off its picture, before the stall as after it, and the alert says the rest stays
//    in step. A track is placed by counting back from its end along the time line the output's
//    stream delivered, and across a stall that long the output's stream does not count the
//    stall as it lasted (more or less than its length, from one run to the next): the sound not
//    delivered is not yet silence placed by the host clock;
//  - the sound server stopped 40 s while the take is paused: the microphone's track ends at the
//    pause, seconds short of the picture, and both tracks are placed seconds off. The record
//    queue the server dropped meanwhile is not counted by the input's sample times, so the
//    pipe's mapping from what it delivers to what its input heard (and with it the pause's cut,
//    taken in frames of what the picture left out) no longer holds after the stall.
INSTANTIATE_TEST_SUITE_P(DISABLED_OpenFaults, TakesAndFaults,
                         ::testing::Values(toldOfLoss(stalledTake("RecorderStalled70sRecording", Component::Recorder, 70, "recording")),
                                           stalledTake("SoundServerStalled40sPaused", Component::SoundServer, 40, "paused"),
                                           stalledTake("SoundServerStalled10sRecording", Component::SoundServer, 10, "recording"),
                                           toldOfLoss(stalledTake("SoundServerStalled15sRecording", Component::SoundServer, 15, "recording"))),
                         taketable::rowName);
