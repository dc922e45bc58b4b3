#pragma once
// One video decoder (libavcodec) for the samples of one sample description, handing back frames
// in display order, converted (and scaled, for thumbnails) into one of our pixel formats.
//
// Threads: one thread drives a session; the frame handler runs on it, from inside
// decodeSample() and flush(). The pixels it sees live in the session's own buffer, valid until
// the handler returns.

#include "CodecTypes.h"
#include "PixelConverter.h"

#include <QByteArray>
#include <functional>
#include <memory>

class SampleDescription;

struct VideoDecompressionSettings {
    codec::FourCC codec = codec::fourCC("avc1");
    int width = 0;  // from the sample description
    int height = 0;
    int depth = 24; // the sample description's depth (Animation needs it: 24 or 32)
    QByteArray extensions; // the sample description's extension atoms; H.264 needs its 'avcC'
    codec::PixelFormat outputFormat = codec::PixelFormat::BGRA;
    int outputWidth = 0;  // 0 = width
    int outputHeight = 0; // 0 = height
    int threadCount = 1;  // 1 keeps the delay to what frame reordering needs; 0 = automatic

    // The codec, size, depth and extensions of a stored sample description (SampleDescription.cpp).
    static VideoDecompressionSettings forDescription(const SampleDescription& description,
                                                     codec::PixelFormat outputFormat);
};

struct DecodedFrame {
    codec::ConstPixelPlanes planes;
    codec::PixelFormat format = codec::PixelFormat::BGRA;
    int width = 0;
    int height = 0;
    int64_t displayTime = 0;
    int64_t duration = 0;

    const uint8_t* data() const { return planes.data[0]; }
    int stride() const { return planes.stride[0]; }
};

class VideoDecompressionSession {
public:
    using FrameHandler = std::function<void(const DecodedFrame&)>;

    // Throws "CodecNotAvailable", "InvalidArgument" (size, missing 'avcC') or
    // "DecompressionSession" with libavcodec's error text.
    VideoDecompressionSession(const VideoDecompressionSettings& settings, FrameHandler handler);
    ~VideoDecompressionSession();
    VideoDecompressionSession(const VideoDecompressionSession&) = delete;
    VideoDecompressionSession& operator=(const VideoDecompressionSession&) = delete;

    // Feeds one sample in decode order. With output false the frame is decoded (later frames
    // may refer to it) but not converted or handed over: seeking to a frame decodes from the
    // sync sample before it that way. sync tells intra-coded samples apart from the
    // inter-frame variants some decoders know (PNG, Animation). Throws "DecompressionSession"
    // for data the decoder rejects.
    void decodeSample(const uint8_t* data, qsizetype size, int64_t decodeTime, int64_t displayTime, int64_t duration,
                      bool sync, bool output = true);
    void decodeSample(const QByteArray& data, int64_t decodeTime, int64_t displayTime, int64_t duration,
                      bool sync, bool output = true)
    {
        decodeSample(reinterpret_cast<const uint8_t*>(data.constData()), data.size(), decodeTime, displayTime,
                     duration, sync, output);
    }
    void decodeSample(const EncodedSample& sample, bool output = true)
    {
        decodeSample(sample.data, sample.decodeTime, sample.displayTime, sample.duration, sample.sync, output);
    }
    // Hands over the frames still held for reordering; decoding may go on afterwards.
    void flush();
    // Drops whatever the decoder holds, before decoding from another sync sample.
    void reset();

    int framesDecoded() const; // frames handed to the handler
    const VideoDecompressionSettings& settings() const { return settings_; }

private:
    struct Impl;
    VideoDecompressionSettings settings_;
    std::unique_ptr<Impl> d;
};
