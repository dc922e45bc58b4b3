#pragma once
// Audio inputs for tests: the 48 kHz 16-bit stereo PCM recording format, and a file of a sine
// tone (raw float32 stereo at 48 kHz, amplitude 0.5) for pacat to play into a sink.

#include "ASBDAndCookie.h"

#include <QString>
#include <QTemporaryDir>

namespace testsupport {

ASBDAndCookie::Ptr pcmRecordingFormat();
QString toneFile(const QTemporaryDir& dir, double frequency, double seconds);

} // namespace testsupport
