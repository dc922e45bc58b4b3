#pragma once
// Helpers of the media library's movie tests: ffprobe/ffmpeg on written files, log capture, and
// writers that fill a VMRMovie with real encoded media.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

#include "support/MovieTestSupport.h"

class LogOutput;
class Media;
class Track;
class VMRMovie;

namespace legacytest {

// ffprobe/ffmpeg helpers shared with the movie layer's tests.
using movietest::decodesCleanly;
using movietest::probe;
using movietest::ProcessResult;
using movietest::run;
using movietest::stream;

// Lines the logging package writes from now on (logging switched on, every level).
QStringList capturedLogLines();
void clearCapturedLogLines();

// A BGRA picture of a frame: a gradient with a bar that moves with n.
QByteArray movingPicture(int width, int height, int n);

// A new H.264 video track (media time scale 3000) with frames of movingPicture, 100 units
// each, a key frame every 10; its medium's edits are left begun.
struct VideoWriter {
    Track* track = nullptr;
    Media* media = nullptr;
    int description = 0;
    int frames = 0;
};
VideoWriter writeH264(VMRMovie& movie, int width, int height, int frames, int firstFrame = 0);
// A new 48 kHz stereo AAC sound track holding a sine tone; its medium's edits are left begun.
struct SoundWriter {
    Track* track = nullptr;
    Media* media = nullptr;
    int description = 0;
    int packets = 0;
};
SoundWriter writeAACTone(VMRMovie& movie, double seconds, double frequency);

} // namespace legacytest
