#pragma once
// Helpers of the movie tests: running ffprobe/ffmpeg on written files, synthetic payloads.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

namespace movietest {

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
ProcessResult run(const QString& program, const QStringList& args, int timeoutMs = 60000);

// ffprobe -v error -show_streams -show_format -count_frames -of json FILE; an empty object when
// ffprobe fails (its error text goes to *error).
QJsonObject probe(const QString& path, QString* error = nullptr, bool countFrames = true);
// The stream of a given index in a probe result.
QJsonObject stream(const QJsonObject& probe, int index);
// ffmpeg -v error -xerror -i FILE [extra] -f null -: true when it exits 0 and prints nothing.
bool decodesCleanly(const QString& path, QString* error, const QStringList& extra = {});

// A '2vuy' frame whose first 8 bytes hold n and whose other bytes are n & 0xFF.
QByteArray uyvyFrame(int width, int height, int64_t n);
// Interleaved 16-bit PCM frames with a pattern that depends on seed.
QByteArray pcmFrames(int frames, int channels, int bytesPerSample, int seed);

} // namespace movietest

namespace movietest {

// ffmpeg -v error ARGS -y PATH (lavfi sources make test movies); false with ffmpeg's text in
// *error when it fails.
bool makeMovie(const QString& path, const QStringList& args, QString* error = nullptr);
// The frame lines of ffmpeg's framemd5 output for the streams a map selects ("0:v:0"): of the
// decoded frames, or of the stored packets with copy true. Each "stream, dts, pts, duration,
// size, hash"; timestamps dropped with hashesOnly.
QStringList frameHashes(const QString& path, const QString& map, bool copy, bool hashesOnly = false);
// The MD5 of a decoded stream as a whole (ffmpeg -f md5).
QString streamMD5(const QString& path, const QString& map);
// The first frame that starts at or after `seconds`, as ffmpeg decodes it: -ss T -i PATH
// -frames:v 1 -f rawvideo -pix_fmt rgb24 (converted with our pixel converter's swscale flags),
// scaled when a size is given. Empty when ffmpeg fails.
QByteArray ffmpegFrameRGB(const QString& path, double seconds, int width = 0, int height = 0);
// Every frame of the first video stream, decoded and converted alike, one after the other.
QByteArray ffmpegFramesRGB(const QString& path);

// Bytes that end where readable memory ends: the page after them is mapped without access, so a
// read or a write past the last byte faults at once (as past a buffer ending at the end of its
// mapping in the program).
class GuardedBytes {
public:
    explicit GuardedBytes(size_t size);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void* mapping_ = nullptr;
    size_t mapped_ = 0, size_ = 0;
    uint8_t* data_ = nullptr;
};

} // namespace movietest
