// The takes a user records, of every shape, with and without the disk stage, each meeting a
// fault at an unlucky moment, through the real program: every row is judged by the same rules
// (TakeTable.h).

#include "TakeTable.h"

using taketable::Fault;
using taketable::row;
using taketable::Shape;

using taketable::TakesAndFaults;

// The one test of the table: the rows are instantiated here and beside the code of their faults.
TEST_P(TakesAndFaults, EveryMovieIsWholeAndAsLongAsWhatWasRecorded)
{
    const QStringList failures = taketable::run(GetParam());
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TakesAndFaults,
    ::testing::Values(row("Plain", Shape::Plain, Fault::NoFault), row("PlainDiskStage", Shape::Plain, Fault::NoFault, true),
                      row("Paused", Shape::PausedAndResumed, Fault::NoFault), row("PausedDiskStage", Shape::PausedAndResumed, Fault::NoFault, true),
                      row("RetakenAfterPause", Shape::RetakenAfterPause, Fault::NoFault), row("Aborted", Shape::Aborted, Fault::NoFault),
                      row("StoppedInCountdown", Shape::StoppedInCountdown, Fault::NoFault), row("NamedFile", Shape::NamedFile, Fault::NoFault)),
    taketable::rowName);

INSTANTIATE_TEST_SUITE_P(
    Kills, TakesAndFaults,
    ::testing::Values(row("KilledInCountdown", Shape::Plain, Fault::KillInCountdown),
                      row("KilledRecording", Shape::Plain, Fault::KillRecording),
                      row("KilledRecordingDiskStage", Shape::Plain, Fault::KillRecording, true),
                      row("KilledStoppingDiskStage", Shape::Plain, Fault::KillStopping, true),
                      [] {
                          Row r = row("KilledCompletingDiskStage", Shape::Plain, Fault::KillCompleting, true);
                          r.resumedSoundOutOfStep = true;
                          return r;
                      }(),
                      row("PausedThenTerminated", Shape::PausedAndResumed, Fault::Terminated),
                      row("NamedFileTerminated", Shape::NamedFile, Fault::Terminated)),
    taketable::rowName);
