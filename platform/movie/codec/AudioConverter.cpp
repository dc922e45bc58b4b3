/*
 * Converts PCM between sample types, byte orders, layouts, channel counts and rates through one
 * libswresample context. Input that the library cannot read is first unpacked into native scratch
 * buffers, and output it cannot write is packed from scratch afterwards; other formats go directly
 * between the caller's buffers. The context keeps resampler history from one convert call to the
 * next, so a stream's blocks must arrive in order and end with flush to get the held-back tail.
 */
#include "AudioConverter.h"

#include "AVSupport.h"
#include "VMRException.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

using codec::PCMFormat;
using codec::SampleType;

namespace {

// Name under which libswresample failures are thrown; bad arguments use "InvalidArgument" instead.
const QString kName = QStringLiteral("AudioConverter");

// libswresample has no packed 24-bit or big-endian formats: those pass through a native stage.
int nativeBytes(SampleType t)
{
    // Size of a sample as libswresample sees it, not as the caller stores it: Int24 takes 4 bytes
    // because it is widened to 32 bits.
    switch (t) {
    case SampleType::Int16:
        return 2;
    case SampleType::Float64:
        return 8;
    default:
        return 4;
    }
}

AVSampleFormat nativeFormat(const PCMFormat& f)
{
    AVSampleFormat s = AV_SAMPLE_FMT_FLT;
    switch (f.type) {
    case SampleType::Int16:
        s = AV_SAMPLE_FMT_S16;
        break;
    case SampleType::Int24:
    case SampleType::Int32:
        s = AV_SAMPLE_FMT_S32;
        break;
    case SampleType::Float32:
        s = AV_SAMPLE_FMT_FLT;
        break;
    case SampleType::Float64:
        s = AV_SAMPLE_FMT_DBL;
        break;
    }
    // Planar formats have one buffer per channel, and libswresample has a separate format value
    // for them.
    return f.interleaved ? s : av_get_planar_sample_fmt(s);
}

bool needsStage(const PCMFormat& f)
{
    return f.type == SampleType::Int24 || f.bigEndian;
}

void validate(const PCMFormat& f, const char* which)
{
    // The limit of 64 channels matches the pointer arrays in convert, which planar audio fills
    // with one entry per channel. Writing the rate test as a negated range also rejects NaN.
    if (f.channels < 1 || f.channels > 64 || !(f.sampleRate >= 1000 && f.sampleRate <= 768000))
        throw VMRException(QStringLiteral("InvalidArgument"),
                           stringWithFormat("Bad %s audio format: %@", which, f.description()));
}

// Packed samples of one buffer into native ones.
void unpack(const PCMFormat& f, const uint8_t* src, uint8_t* dst, qsizetype samples)
{
    if (f.type == SampleType::Int24) {
        auto* out = reinterpret_cast<int32_t*>(dst);
        for (qsizetype i = 0; i < samples; ++i, src += 3) {
            // The 24 bits go to the top of the 32-bit sample, which preserves both sign and level.
            // Big-endian bytes 12 34 56 become 0x12345600.
            const uint32_t v = f.bigEndian ? (uint32_t(src[0]) << 24) | (uint32_t(src[1]) << 16) | (uint32_t(src[2]) << 8)
                                           : (uint32_t(src[2]) << 24) | (uint32_t(src[1]) << 16) | (uint32_t(src[0]) << 8);
            out[i] = int32_t(v);
        }
        return;
    }
    // Apart from Int24, only big-endian formats need a stage, so what is left is to reverse each
    // sample's bytes.
    const int n = nativeBytes(f.type);
    for (qsizetype i = 0; i < samples; ++i, src += n, dst += n)
        for (int b = 0; b < n; ++b)
            dst[b] = src[n - 1 - b];
}

// The inverse of unpack, from native samples to the caller's packed ones; samples counts single
// channel values, not frames.
void pack(const PCMFormat& f, const uint8_t* src, uint8_t* dst, qsizetype samples)
{
    if (f.type == SampleType::Int24) {
        const auto* in = reinterpret_cast<const int32_t*>(src);
        for (qsizetype i = 0; i < samples; ++i, dst += 3) {
            // Round to 24 bits; full-scale positive values must not wrap.
            int64_t v = (int64_t(in[i]) + 128) >> 8;
            if (v > 0x7FFFFF)
                v = 0x7FFFFF;
            const uint32_t u = uint32_t(v) & 0xFFFFFF;
            if (f.bigEndian) {
                dst[0] = uint8_t(u >> 16);
                dst[1] = uint8_t(u >> 8);
                dst[2] = uint8_t(u);
            } else {
                dst[0] = uint8_t(u);
                dst[1] = uint8_t(u >> 8);
                dst[2] = uint8_t(u >> 16);
            }
        }
        return;
    }
    const int n = nativeBytes(f.type);
    for (qsizetype i = 0; i < samples; ++i, src += n, dst += n)
        for (int b = 0; b < n; ++b)
            dst[b] = src[n - 1 - b];
}

} // namespace

struct AudioConverter::Impl {
    SwrContext* swr = nullptr;
    int maxFrames = 0;
    int outScratchFrames = 0;
    bool inStage = false, outStage = false;
    std::vector<std::vector<uint8_t>> inScratch, outScratch;

    // Also runs when the converter's constructor throws after d has been created, so a
    // half-configured context is released.
    ~Impl() { swr_free(&swr); }
};

AudioConverter::AudioConverter(const PCMFormat& input, const PCMFormat& output, int maxFramesPerCall,
                               const std::vector<double>& mixMatrix)
    : in_(input), out_(output), d(std::make_unique<Impl>())
{
    codec::av::initialise();
    validate(input, "input");
    validate(output, "output");
    if (maxFramesPerCall < 16)
        maxFramesPerCall = 16;
    // A custom mix needs one gain per pair of input and output channels; an empty one leaves the
    // choice to the code below.
    if (!mixMatrix.empty() && mixMatrix.size() != size_t(input.channels) * size_t(output.channels))
        throw VMRException(QStringLiteral("InvalidArgument"),
                           stringWithFormat("A mix from %d to %d channels needs %d gains, not %ld", input.channels,
                                            output.channels, input.channels * output.channels, long(mixMatrix.size())));
    d->maxFrames = maxFramesPerCall;

    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, input.channels);
    av_channel_layout_default(&outLayout, output.channels);
    // libswresample takes whole rates, so a fractional one is rounded to the nearest hertz.
    const int inRate = int(std::lround(input.sampleRate));
    const int outRate = int(std::lround(output.sampleRate));
    int ret = swr_alloc_set_opts2(&d->swr, &outLayout, nativeFormat(output), outRate, &inLayout, nativeFormat(input),
                                  inRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (ret < 0)
        codec::av::raise(kName, QStringLiteral("Setting up the conversion"), ret);
    std::vector<double> matrix = mixMatrix;
    if (matrix.empty() && input.channels == 1 && output.channels > 1) {
        // Mono goes to the front pair at full level, as players expect of a mono source, not
        // at the -3 dB of a centre-channel mix.
        matrix.assign(size_t(output.channels), 0.0);
        matrix[0] = matrix[1] = 1.0;
    }
    if (!matrix.empty()) {
        // Has to come before swr_init, which builds the mixer. The stride is the input channel
        // count, so the gains are ordered by output channel: for stereo to mono, {0.5, 0.5}
        // averages left and right.
        ret = swr_set_matrix(d->swr, matrix.data(), input.channels);
        if (ret < 0)
            codec::av::raise(kName, QStringLiteral("Setting the channel mix"), ret);
    }
    ret = swr_init(d->swr);
    if (ret < 0)
        codec::av::raise(kName, stringWithFormat("Converting %@ to %@", input.description(), output.description()), ret);

    d->inStage = needsStage(input);
    d->outStage = needsStage(output);
    if (d->inStage) {
        // Sized in native bytes for the largest chunk: 1024 frames of interleaved stereo Int24
        // need 1024 * 4 * 2 = 8192 bytes. Planar input gets one buffer of a single channel each.
        const size_t bytes = size_t(maxFramesPerCall) * nativeBytes(input.type) * (input.interleaved ? input.channels : 1);
        d->inScratch.assign(size_t(input.bufferCount()), std::vector<uint8_t>(bytes));
    }
    // Room for one chunk's output plus what the resampler may hold back from earlier chunks.
    d->outScratchFrames = 2 * swr_get_out_samples(d->swr, maxFramesPerCall) + 256;
    if (d->outStage) {
        const size_t bytes = size_t(d->outScratchFrames) * nativeBytes(output.type) * (output.interleaved ? output.channels : 1);
        d->outScratch.assign(size_t(output.bufferCount()), std::vector<uint8_t>(bytes));
    }
}

AudioConverter::~AudioConverter() = default;

int AudioConverter::maxOutputFrames(int inputFrames) const
{
    // An upper bound that includes samples still held from earlier calls, so it can change between
    // calls. An error counts as 0.
    const int n = swr_get_out_samples(d->swr, inputFrames);
    return n < 0 ? 0 : n;
}

// Returns the frames written per channel, which can be fewer or more than the rate ratio suggests
// because the resampler delays samples. Input whose output does not fit is buffered inside
// libswresample and comes out later.
int AudioConverter::convert(const void* const* input, int frames, void* const* output, int outputCapacity)
{
    const int inBuffers = in_.bufferCount();
    const int outBuffers = out_.bufferCount();
    const int inSamplesPerFrame = in_.interleaved ? in_.channels : 1;
    const int outSamplesPerFrame = out_.interleaved ? out_.channels : 1;
    const int inBytes = in_.bytesPerFrameInBuffer();
    const int outBytes = out_.bytesPerFrameInBuffer();

    const uint8_t* inPtr[64];
    uint8_t* outPtr[64];
    int done = 0, written = 0;
    // A call with no input still drains what the resampler holds (flush passes frames == 0).
    const bool flushing = input == nullptr;
    do {
        // Limits a pass to what the input scratch can hold: with maxFrames at 1024, 2500 frames go
        // through as 1024, 1024 and 452.
        const int chunk = flushing ? 0 : std::min(frames - done, d->maxFrames);
        for (int b = 0; b < inBuffers && !flushing; ++b) {
            const auto* src = static_cast<const uint8_t*>(input[b]) + qsizetype(done) * inBytes;
            if (d->inStage) {
                unpack(in_, src, d->inScratch[b].data(), qsizetype(chunk) * inSamplesPerFrame);
                inPtr[b] = d->inScratch[b].data();
            } else {
                inPtr[b] = src;
            }
        }
        int capacity = outputCapacity - written;
        // The scratch may be smaller than the caller's remaining space, and libswresample must not
        // be told of more room than the buffer it writes to has.
        if (d->outStage && capacity > d->outScratchFrames)
            capacity = d->outScratchFrames;
        for (int b = 0; b < outBuffers; ++b)
            outPtr[b] = d->outStage ? d->outScratch[b].data() : static_cast<uint8_t*>(output[b]) + qsizetype(written) * outBytes;
        // A null input tells libswresample that the stream has ended, so it releases its delayed
        // samples.
        const int n = swr_convert(d->swr, outPtr, capacity, flushing ? nullptr : inPtr, chunk);
        if (n < 0)
            codec::av::raise(kName, QStringLiteral("Converting audio"), n);
        // Packing needs the old value of written, since this pass's frames belong right after
        // those of earlier passes.
        if (d->outStage)
            for (int b = 0; b < outBuffers; ++b)
                pack(out_, d->outScratch[b].data(), static_cast<uint8_t*>(output[b]) + qsizetype(written) * outBytes,
                     qsizetype(n) * outSamplesPerFrame);
        written += n;
        done += chunk;
        // Flushing consumes no input, so done cannot end the loop. It repeats because one pass may
        // be limited by the scratch size, and stops when nothing more comes or the output is full.
        if (flushing && (n == 0 || written >= outputCapacity))
            break;
    } while (done < frames || flushing);
    return written;
}

int AudioConverter::flush(void* const* output, int outputCapacity)
{
    // The null input selects the draining path in convert. A result equal to outputCapacity may
    // mean that more is waiting.
    return convert(nullptr, 0, output, outputCapacity);
}
