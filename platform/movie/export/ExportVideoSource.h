#pragma once
// The pictures an export encodes: frames pulled from a decoder in timeline order, thinned to a
// highest frame rate, converted once each into the encoder's pixel format at the output size.
//
// A frame is kept when it starts a new 1/rate slot (a tenth of a slot early still counts, so
// that jittered timestamps of a source at that rate are all kept); a dropped frame's time is
// added to the kept one before it, and a gap extends the frame before it. So the kept frames
// cover the source's time exactly, and each one is handed out once the next one is known.
//
// One thread at a time. Converting allocates nothing after the first frame.

#include "PixelConverter.h"
#include "VideoFrameReader.h"

#include <QSize>
#include <functional>
#include <memory>
#include <vector>

class ExportVideoSource {
public:
    using Pull = std::function<bool(VideoFrameReader::Frame*)>;
    struct Frame {
        int64_t time = 0;
        int64_t duration = 0;
        const ImageBuffer* image = nullptr; // valid for bufferCount - 2 further calls
    };

    // Times are in `timeScale`; maxFrameRate 0 keeps every frame. The pictures are converted
    // into a ring of bufferCount (at least 2) buffers.
    ExportVideoSource(Pull pull, int32_t timeScale, codec::PixelFormat format, QSize size, double maxFrameRate,
                      int bufferCount = 2);
    ~ExportVideoSource();

    bool next(Frame* frame);
    int64_t framesRead() const { return read_; }
    int64_t framesKept() const { return kept_; }

    // The format to ask a decoder for, for a source codec: its own layout where it has one of
    // ours, 4:2:0 for the compressed codecs that decode to it, BGRA for the RGB ones.
    static codec::PixelFormat decoderFormatFor(codec::FourCC sourceCodec);

private:
    bool startsNewSlot(int64_t time) const;
    int64_t slotOf(int64_t time) const;
    void convert(const ImageBuffer& image, ImageBuffer& into);

    Pull pull_;
    int32_t timeScale_;
    codec::PixelFormat format_;
    QSize size_;
    double maxFrameRate_;
    std::vector<ImageBuffer> buffers_;
    std::unique_ptr<PixelConverter> converter_;
    codec::PixelFormat converterFormat_ = codec::PixelFormat::BGRA;
    QSize converterSize_;

    bool finished_ = false;
    bool held_ = false;
    int heldIndex_ = 0;
    int64_t heldTime_ = 0;
    int64_t heldEnd_ = 0;
    int64_t lastSlot_ = 0;
    int64_t read_ = 0;
    int64_t kept_ = 0;
};
