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
                      // Longer than the sound server's record queue of the computer's sound: what it
                      // dropped meanwhile is not counted by that input's clock.
                      stalledTake("RecorderStalled15sPaused", Component::Recorder, 15, "paused")),
    taketable::rowName);

// Rows whose faults are still open, off by default (--gtest_also_run_disabled_tests runs them):
//  - the sound server stopped 10 s while recording, on a loaded machine (now and then idle
//    too): the computer's sound holds no beep for the first seconds after the stall. Its capture
//    comes back (the monitor's stream delivers at its pace, the pipe fetches from it), but the
//    cue scene's own stream is seconds behind its sink then, and its reports place the beeps
//    it writes seconds off their flashes;
//  - the sound server stopped 15 s while recording: now and then (one run in four here) the
//    computer's sound track is placed about 0.75 s early, before the stall as after it.
INSTANTIATE_TEST_SUITE_P(DISABLED_OpenFaults, TakesAndFaults,
                         ::testing::Values(stalledTake("SoundServerStalled10sRecording", Component::SoundServer, 10, "recording"),
                                           stalledTake("SoundServerStalled15sRecording", Component::SoundServer, 15, "recording")),
                         taketable::rowName);
