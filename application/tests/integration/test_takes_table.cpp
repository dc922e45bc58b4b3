// The takes a user records, of every shape, with and without the disk stage, each meeting a
// fault at an unlucky moment, through the real program: every row is judged by the same rules
// (TakeTable.h).

#include "TakeTable.h"

using taketable::Fault;
using taketable::Row;
using taketable::row;
using taketable::Run;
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

// The shapes whose ends are cut where the user asked (the pause a stop came in, the retake's
// mark), with the cue scene: the sound keeps its step with the picture up to that end.
INSTANTIATE_TEST_SUITE_P(Cues, TakesAndFaults,
                         ::testing::Values(
                             // The sound heard up to the pause is on its way still when the pause
                             // comes: the stop waits for it, so that the tracks reach the end of
                             // the picture (within an AAC packet), not a latency short of it.
                             [] {
                                 Row r = taketable::cued(row("StoppedWhilePaused", Shape::StoppedWhilePaused, Fault::NoFault), 5);
                                 r.after = [](Run& run) {
                                     for (const QString& movie : taketable::moviesLeft(run)) {
                                         const taketable::Tracks t = taketable::tracksOf(movie);
                                         for (double sound : t.sound)
                                             if (sound < t.video - 0.025)
                                                 run.fail(QStringLiteral("a sound track ends %1 s before the picture (%2 s) of the take "
                                                                         "stopped in its pause")
                                                              .arg(t.video - sound, 0, 'f', 3)
                                                              .arg(t.video));
                                     }
                                 };
                                 return r;
                             }(),
                             // The question of the retake read for a while: the take's sound ends a
                             // second after the mark, its picture goes on until the answer.
                             [] {
                                 Row r = taketable::cued(row("RetakenAfterPauseCues", Shape::RetakenAfterPause, Fault::NoFault));
                                 r.questionOpen = 2.5;
                                 return r;
                             }()),
                         taketable::rowName);

INSTANTIATE_TEST_SUITE_P(
    Kills, TakesAndFaults,
    ::testing::Values(row("KilledInCountdown", Shape::Plain, Fault::KillInCountdown),
                      row("KilledRecording", Shape::Plain, Fault::KillRecording),
                      row("KilledRecordingDiskStage", Shape::Plain, Fault::KillRecording, true),
                      row("KilledStoppingDiskStage", Shape::Plain, Fault::KillStopping, true),
                      // Completed at the next start as its stop would have completed it: the
                      // sound moved into step by the lags the stop measured, then cut where the
                      // picture ends, so that no track outlasts the picture.
                      [] {
                          Row r = row("KilledCompletingDiskStage", Shape::Plain, Fault::KillCompleting, true);
                          r.after = [](Run& run) {
                              for (const QString& movie : taketable::moviesLeft(run)) {
                                  const taketable::Tracks t = taketable::tracksOf(movie);
                                  for (double sound : t.sound)
                                      if (sound > t.video + 0.002)
                                          run.fail(QStringLiteral("the resumed take's sound (%1 s) outlasts its picture (%2 s)")
                                                       .arg(sound)
                                                       .arg(t.video));
                              }
                          };
                          return r;
                      }(),
                      row("PausedThenTerminated", Shape::PausedAndResumed, Fault::Terminated),
                      row("NamedFileTerminated", Shape::NamedFile, Fault::Terminated)),
    taketable::rowName);
