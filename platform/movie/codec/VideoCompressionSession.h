#pragma once
// One video encoder (libavcodec) fed with frames in one of our pixel formats, emitting
// QuickTime-ready samples: H.264 as length-prefixed NAL units with its 'avcC', the other codecs as
// their plain frames.
//
// Threads: one thread drives a session; the sample handler is called on that thread, from inside
// encodeFrame(), completeFrames() and endPass(). Frames are converted into pooled buffers, so
// steady-state encoding allocates nothing but what libavcodec itself does.

#include "CodecTypes.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

struct VideoCompressionSettings {
    int width = 0;
    int height = 0;
    codec::PixelFormat sourceFormat = codec::PixelFormat::BGRA;
    codec::FourCC codec = codec::fourCC("avc1");
    // 0..1024. H.264: constant rate factor 40 (min) .. 23 (normal) .. 12 (max), 10 for lossless
    // (which stays in the High profile players take); Photo-JPEG: quantiser 31 .. 6 .. 2, 1.
    // ProRes takes its rate from the flavour; Animation, PNG and 2vuy are lossless anyway.
    int quality = codec::kCodecQualityNormal;
    int64_t averageBitRate = 0; // bits per second, H.264 only; 0 lets quality decide
    int keyFrameInterval = 0;                 // most frames from one key frame to the next; 0 = codec default
    bool allowFrameReordering = true;         // B-frames (H.264 only)
    int timeScale = 600;
    double expectedFrameRate = 30.0; // a hint for rate control; timestamps rule
    bool multipass = false;          // H.264 two-pass; drive it with beginPass()/endPass()
    int threadCount = 0;             // 0 = automatic
    // Most frames the encoder may hold before the first comes out (a live recording's latency);
    // -1 = no limit. H.264 sizes its frame threads and lookahead to it.
    int maxFrameDelay = -1;
    bool preserveAlpha = false;      // Animation, PNG and ProRes 4444 keep the alpha channel
    QString encoderPreset;           // x264 preset; empty = "veryfast" (real-time capture)
    // The matrix of the movie's Y'CbCr pictures (H.264, ProRes, 2vuy), which their colour tags
    // name: Y'CbCr source frames were made with it and are taken as they are; RGB frames are
    // converted with it.
    codec::YCbCrMatrix ycbcrMatrix = codec::YCbCrMatrix::BT709;
};

namespace codec {
// One pair of 4:2:2 rows (UYVY, or YUYV when uyvy is false; width pixels, width even) as 4:2:0
// in the same colours: two rows of luma as they are (y1 null: the second is not wanted) and one
// row of each chroma plane, each sample the mean of the two rows' samples rounded up.
void split422Rows(const uint8_t* row0, const uint8_t* row1, int width, bool uyvy, uint8_t* y0, uint8_t* y1, uint8_t* u,
                  uint8_t* v);

// Frame threads of a live H.264 encoder (one that holds at most maxFrameDelay frames back) for
// pictures of width x height at frameRate on a machine of cores processors: sized to the pixels a
// second, at least two where there are the cores, at most the cores and maxFrameDelay + 1.
int liveFrameThreads(int width, int height, double frameRate, int cores, int maxFrameDelay);
// A live H.264 stream at a quality (not a bit rate) takes its quantizers from ScreenRateControl
// unless GLIMTRA_H264_RATE_CONTROL=x264 leaves them to x264's own rate factor.
bool screenRateControlChosen();
} // namespace codec

// What a QuickTime video sample description needs from the encoder.
struct VideoFormatDescription {
    codec::FourCC codecType = 0;
    int width = 0;
    int height = 0;
    int depth = 24;
    QString compressorName;
    int spatialQuality = 0;
    int temporalQuality = 0;
    QByteArray extensions; // raw child atoms: 'avcC' (H.264), 'colr', 'pasp'
};

class VideoCompressionSession {
public:
    using SampleHandler = std::function<void(const EncodedSample&)>;

    // Opens the encoder (for a multipass session: at beginPass()). Throws "CodecNotAvailable",
    // "InvalidArgument" (size, time scale, quality, pixel format) or "CompressionSession" with
    // libavcodec's error text.
    VideoCompressionSession(const VideoCompressionSettings& settings, SampleHandler handler);
    ~VideoCompressionSession();
    // The frame size the codec encodes a picture of that size in: rounded up to even where its
    // chroma is subsampled that way (H.264 and Photo JPEG both ways; 4:2:2 codecs across).
    static void codedSize(codec::FourCC codec, int* width, int* height);
    // The largest side of a frame any of its codecs takes.
    static constexpr int kLargestSide = 16384;
    // The most macroblocks (16 x 16 pixels) of an H.264 frame: the frame of its largest level
    // (6.2), 8192 x 4352 for instance. x264 encodes larger ones, but no player need decode them.
    static constexpr int kLargestH264Macroblocks = 139264;
    // Why the codec takes no frame of that size ("too large for H.264: ..."); empty when it
    // takes it (sizes of 0 and less are the caller's to refuse).
    static QString whyFrameSizeIsRefused(codec::FourCC codec, int width, int height);
    VideoCompressionSession(const VideoCompressionSession&) = delete;
    VideoCompressionSession& operator=(const VideoCompressionSession&) = delete;

    // Encodes one frame shown at displayTime for duration (time-scale units). Display times must
    // increase. A duration of 0 or less drops the frame (answers false) since QuickTime samples
    // need one. forceKey makes this frame a sync sample.
    bool encodeFrame(const uint8_t* pixels, int stride, int64_t displayTime, int64_t duration, bool forceKey = false);
    // repeatsPrevious: the caller knows these pixels are those of the frame before (a slot the
    // screen did not change); the session then reuses that frame's conversion and, in a live
    // H.264 stream, sends a picture of skipped macroblocks instead of encoding it again.
    // changedAreas: bands of rows counted from the top, each with the columns that changed in
    // it (any order, overlapping or not), outside which these pixels are those of the frame
    // encoded just before (null: not known). A live H.264 stream then converts and compares only
    // the macroblocks they touch and takes the others from the last picture.
    bool encodeFrame(const codec::ConstPixelPlanes& planes, int64_t displayTime, int64_t duration, bool forceKey = false,
                     bool repeatsPrevious = false, const std::vector<codec::ChangedArea>* changedAreas = nullptr);
    // The format of the frames that follow (converted by the session to what the codec
    // encodes). Throws "InvalidArgument" for a format it cannot convert from.
    void setSourceFormat(codec::PixelFormat format);
    // Emits every frame still inside the encoder. Frames may follow; the next one starts a new
    // run of frames with a key frame.
    void completeFrames();
    void flush() { completeFrames(); }

    const VideoCompressionSettings& settings() const { return settings_; }
    VideoFormatDescription formatDescription() const;
    // The sample description's extension atoms (see VideoFormatDescription::extensions).
    QByteArray sampleDescriptionExtensions() const;

    int framesEncoded() const;  // frames handed to the encoder
    int samplesEmitted() const; // samples handed to the handler

    // Two-pass H.264. Pass 1 takes every frame and emits nothing; pass 2 takes them again and
    // emits the samples. Without a bit rate, pass 2 aims at the size pass 1 produced.
    bool supportsMultipass() const;
    // The codec's pictures are Y'CbCr with chroma of half the width or less (H.264, ProRes 422,
    // 2vuy): 4:2:2 frames in the movie's matrix are taken as they are, RGB ones converted.
    // ProRes 4444 keeps its whole chroma (and alpha) from RGB frames.
    bool takesFourTwoTwoFrames() const;
    void beginPass();
    bool provideFramesThisPass() const { return true; }
    bool outputFramesInThisPass() const;
    void endPass();
    bool multipassComplete() const;

private:
    struct Impl;
    VideoCompressionSettings settings_;
    std::unique_ptr<Impl> d;
};
