#pragma once
// The writing side of an export: encoders and the file they fill. The exporter hands over
// pictures at the output size in videoInputFormat(), timed on the video time scale, and sound in
// soundInputFormat(), from the start of the movie; finish() completes the file.
//
// One thread. Failures throw: VMRException(kMovieExceptionName) with the movie layer's code for
// file trouble, the codec layer's exceptions for encoder trouble.

#include "CodecTypes.h"
#include "PixelConverter.h"

#include <QSize>
#include <functional>

struct ExportVideoSpec {
    QSize size;            // output picture, even sizes
    int32_t timeScale = 600;
    double frameRate = 30; // expected rate, a hint for the encoder's rate control
};

struct ExportSoundSpec {
    double sampleRate = 48000; // output rate
    int channels = 2;
};

class ExportWriter {
public:
    virtual ~ExportWriter() = default;

    virtual codec::PixelFormat videoInputFormat() const = 0;
    virtual codec::PCMFormat soundInputFormat() const = 0;
    // A picture shown from `time` for `duration` (video time scale); times increase.
    virtual void addVideoFrame(const ImageBuffer& image, int64_t time, int64_t duration) = 0;
    // `frames` frames in soundInputFormat() (one buffer per channel when planar).
    virtual void addSound(const uint8_t* const* buffers, int frames) = 0;
    // Empties the encoders and completes the file; progress (0..1, false cancels) covers work
    // that remains after the last frame, such as moving the header to the front.
    virtual void finish(const std::function<bool(double)>& progress) = 0;
};
