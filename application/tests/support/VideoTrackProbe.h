#pragma once
// Judging recorded video tracks with the FFmpeg tools: the first video stream's codec, rate and
// frame count, the decoder's complaints, and single decoded frames as RGB to look at pixels.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdint>

namespace testsupport {

// Runs the program to its end (two minutes at most); its trimmed standard output, and its
// standard error in `errors`.
QString runTool(const QString& program, const QStringList& args, QString* errors = nullptr);

// "codec,rate,frames" of the first video stream (frames counted by decoding).
QString probeVideo(const QString& path);

// What the decoder reports while it decodes the whole movie; empty for a clean movie. With
// `stopAtFirst` the first error ends the decoding.
QString decodeErrors(const QString& path, bool stopAtFirst);

// The first video stream is H.264 at the rate ("30/1") with frames (within the tolerance), and the
// whole movie decodes without an error.
::testing::AssertionResult playsAsH264(const QString& path, const QString& rate, int frames, int tolerance);

// One decoded frame, rows top-down, 3 bytes a pixel.
struct DecodedFrame {
    QByteArray rgb;
    int width = 0;
    int height = 0;
    // False when the decoder gave no whole frame of the expected size.
    bool complete() const { return width > 0 && height > 0 && rgb.size() == width * height * 3; }
    // 0xRRGGBB.
    uint32_t pixel(int x, int y) const;
};

// The frame shown at `seconds` of a movie whose pictures are width x height.
DecodedFrame decodedFrameAt(const QString& path, double seconds, int width, int height);
// Every frame of the first video stream, in order.
QList<DecodedFrame> decodedFrames(const QString& path, int width, int height);

// Each channel of the pixel within the tolerance of the colour (0xRRGGBB).
::testing::AssertionResult colourNear(const DecodedFrame& frame, int x, int y, uint32_t colour, int tolerance = 24);

// Rec. 601 luma of 0xRRGGBB, 0..255.
int luma(uint32_t rgb);

} // namespace testsupport
