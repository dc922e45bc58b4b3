#pragma once
// Linear PCM conversion (libswresample): sample type, byte order, interleaving, sample rate and
// channel count, with an optional mixing matrix. Buffers are sized at construction; converting
// allocates nothing.
//
// Thread-safety: an object is used by one thread at a time.

#include "CodecTypes.h"

#include <memory>
#include <vector>

class AudioConverter {
public:
    // mixMatrix holds output.channels rows of input.channels gains; empty uses libswresample's
    // own up- and down-mixes between the two channel counts' default layouts. maxFramesPerCall is
    // the chunk the converter works in; longer calls are split. Throws "InvalidArgument" for a
    // bad format or matrix, "AudioConverter" when libswresample refuses the pair.
    AudioConverter(const codec::PCMFormat& input, const codec::PCMFormat& output, int maxFramesPerCall = 4096,
                   const std::vector<double>& mixMatrix = {});
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    // Converts frames from input (one buffer per channel when planar, else one) into output
    // (likewise) and answers the frames written. outputCapacity should be at least
    // maxOutputFrames(frames); what does not fit stays buffered for the next call.
    int convert(const void* const* input, int frames, void* const* output, int outputCapacity);
    // Frames still inside the resampler, written out at the end of a stream.
    int flush(void* const* output, int outputCapacity);
    // Upper bound of the frames that converting this many input frames produces now.
    int maxOutputFrames(int inputFrames) const;

    const codec::PCMFormat& inputFormat() const { return in_; }
    const codec::PCMFormat& outputFormat() const { return out_; }

private:
    struct Impl;
    codec::PCMFormat in_, out_;
    std::unique_ptr<Impl> d;
};
