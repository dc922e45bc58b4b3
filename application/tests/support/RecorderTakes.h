#pragma once
// A take of a running audio recorder: its sound recorded into a movie of its own and measured.
#include <QString>

class VMRAudioPipe;
class VMRAudioRecorder;

namespace testsupport {
// Records into a new movie at `path` until two seconds of `pipe`'s sound have reached their track
// (the recorder's only track), stops writing (the pipes go on) and answers the amplitude of a tone
// at `frequency` in the track's last second; -1 without a second of sound.
double recordTake(VMRAudioRecorder& recorder, VMRAudioPipe& pipe, const QString& path, double frequency);
} // namespace testsupport
