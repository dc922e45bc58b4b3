#pragma once
// Helpers of the media library's movie tests: ffprobe/ffmpeg on written files, log capture, and
// writers that fill a VMRMovie with real encoded media.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

class LogOutput;
class Media;
class Track;
class VMRMovie;

namespace legacytest {

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
ProcessResult run(const QString& program, const QStringList& args, int timeoutMs = 60000);

// ffprobe -v error -show_streams -show_format [-count_frames] -of json FILE; empty on failure.
QJsonObject probe(const QString& path, QString* error = nullptr, bool countFrames = true);
QJsonObject stream(const QJsonObject& probe, int index);
// ffmpeg -v error -xerror -i FILE -f null -: true when it exits 0 and prints nothing.
bool decodesCleanly(const QString& path, QString* error);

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
