/*
 * Encodes PCM of the caller's layout to AAC packets and describes the result for a movie's sample
 * tables. Input is converted in chunks to planar float, collected in a FIFO and sent to libavcodec
 * in frames of the encoder's fixed size; finished packets go to the handler within the same call.
 * Running totals kept along the way give the padding and, after finish(), the measured sizes and
 * rates in the atoms. finish() ends the stream for good.
 */
#include "AudioEncoder.h"

#include "AVSupport.h"
#include "AudioConverter.h"
#include "CodecAtoms.h"
#include "CodecRegistry.h"
#include "VMRException.h"

#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

using codec::fourCC;

namespace {

const QString kName = QStringLiteral("AudioEncoder");

// Bits an AAC channel may spend on one packet at most; the decoder buffer an 'esds' announces
// before real sizes are known.
constexpr uint32_t kMaxBitsPerChannelPacket = 6144;

} // namespace

// Holds the codec objects, the FIFO and the totals. The channels, rate and bitRate here are the
// resolved values, with defaults already filled in from the input.
struct AudioEncoder::Impl {
    codec::PCMFormat input;
    AudioEncoderSettings s;
    PacketHandler handler;
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    std::unique_ptr<AudioConverter> converter;
    int channels = 0;
    int rate = 0;
    int bitRate = 0;
    int packetFrames = 1024;

    // Planar float FIFO between the converter and the encoder's fixed-size frames.
    std::vector<std::vector<float>> fifo;
    // Valid frames at the front of each channel's FIFO; fewer than packetFrames remain once
    // drainFullPackets() returns.
    int fifoFrames = 0;
    int fifoCapacity = 0;
    // Write positions just behind the valid frames, out of date as soon as fifoFrames changes.
    std::vector<void*> fifoPtrs;

    // Time stamp of the next frame sent, in samples, since the time base is one over the rate.
    int64_t nextPts = 0;
    // Counted after conversion, so it is in output-rate frames like the packet totals it is
    // compared with.
    int64_t framesIn = 0;
    int64_t packets = 0;
    int64_t totalBytes = 0;
    int maxPacketBytes = 0;
    bool finished = false;
    // Reused for successive packets, so a handler that wants to keep one has to copy it.
    EncodedAudioPacket out;

    // Null pointers are accepted here, which covers a constructor that threw before everything was
    // allocated.
    ~Impl()
    {
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_packet_free(&pkt);
    }

    // Hands on finished packets until the encoder wants more input (EAGAIN) or is fully drained
    // (EOF). One frame sent does not always give one packet back, because the encoder works with a
    // delay.
    void receivePackets()
    {
        for (;;) {
            const int ret = avcodec_receive_packet(ctx, pkt);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return;
            if (ret < 0)
                codec::av::raise(kName, QStringLiteral("Receiving an AAC packet"), ret);
            out.data.resize(pkt->size);
            std::memcpy(out.data.data(), pkt->data, size_t(pkt->size));
            // In a movie every AAC packet spans a whole frame count; the padding of the last one
            // is for the edit list, not for the sample table.
            out.presentationTime = packets * packetFrames - ctx->initial_padding;
            out.duration = packetFrames;
            // Raised only after the time has been computed: with 1024-frame packets and a padding
            // of 1024, the first packet starts at -1024 and the second at 0.
            ++packets;
            totalBytes += pkt->size;
            if (pkt->size > maxPacketBytes)
                maxPacketBytes = pkt->size;
            // The handler sees the copy in out, so the codec's packet can be released first and is
            // not left behind if the handler throws.
            av_packet_unref(pkt);
            if (handler)
                handler(out);
        }
    }

    // Sends the oldest count frames of the FIFO. The count must not exceed packetFrames, the size
    // the frame's buffers were allocated for.
    void sendFrames(int count)
    {
        // The encoder may still refer to the samples of the previous frame; this gives the frame
        // new buffers in that case instead of overwriting them.
        const int ret0 = av_frame_make_writable(frame);
        if (ret0 < 0)
            codec::av::raise(kName, QStringLiteral("Preparing an audio frame"), ret0);
        frame->nb_samples = count;
        for (int c = 0; c < channels; ++c)
            std::memcpy(frame->data[c], fifo[c].data(), size_t(count) * sizeof(float));
        frame->pts = nextPts;
        nextPts += count;
        codec::av::clearLastLogLine();
        const int ret = avcodec_send_frame(ctx, frame);
        if (ret < 0)
            codec::av::raise(kName, QStringLiteral("Encoding audio"), ret);
        fifoFrames -= count;
        // Moves the rest to the front. Source and destination can overlap, hence memmove. Of 2500
        // frames, two packets of 1024 are sent and 452 end up at the front.
        if (fifoFrames > 0)
            for (int c = 0; c < channels; ++c)
                std::memmove(fifo[c].data(), fifo[c].data() + count, size_t(fifoFrames) * sizeof(float));
        receivePackets();
    }

    void drainFullPackets()
    {
        while (fifoFrames >= packetFrames)
            sendFrames(packetFrames);
    }

    // Must be called before each conversion or flush, so that new samples are appended behind the
    // waiting ones.
    void pointFifo()
    {
        for (int c = 0; c < channels; ++c)
            fifoPtrs[c] = fifo[c].data() + fifoFrames;
    }
};

// Resolves the settings, opens the codec and then sizes the frame, converter and FIFO, which
// depend on the frame size the opened encoder reports.
AudioEncoder::AudioEncoder(const codec::PCMFormat& input, const AudioEncoderSettings& settings, PacketHandler handler)
    : d(std::make_unique<Impl>())
{
    codec::av::initialise();
    d->input = input;
    d->s = settings;
    d->handler = std::move(handler);
    if (settings.format != fourCC("aac ") && settings.format != fourCC("mp4a")) {
        CodecRegistry::requireEncoder(settings.format); // names the code when it is unknown altogether
        throw VMRException(QStringLiteral("CodecNotAvailable"),
                           stringWithFormat("The audio format '%@' is not a compressed format this encoder makes",
                                            codec::fourCCString(settings.format)));
    }
    const CodecInfo info = CodecRegistry::requireEncoder(settings.format);
    const AVCodec* encoder = avcodec_find_encoder_by_name(info.encoderName.toUtf8().constData());

    d->channels = settings.channels > 0 ? settings.channels : input.channels;
    d->rate = int(std::lround(settings.sampleRate > 0 ? settings.sampleRate : input.sampleRate));
    if (d->channels < 1 || d->channels > 8)
        throw VMRException(QStringLiteral("InvalidArgument"), stringWithFormat("AAC takes 1 to 8 channels, not %d", d->channels));
    bool rateOK = false;
    // The list ends with a zero. An encoder without a list leaves rateOK false, so any rate is
    // refused.
    for (const int* r = encoder->supported_samplerates; r && *r; ++r)
        rateOK = rateOK || *r == d->rate;
    if (!rateOK)
        throw VMRException(QStringLiteral("InvalidArgument"),
                           stringWithFormat("AAC cannot be encoded at %d Hz", d->rate));
    d->bitRate = settings.bitRate > 0 ? settings.bitRate : 64000 * d->channels;

    d->ctx = avcodec_alloc_context3(encoder);
    d->frame = av_frame_alloc();
    d->pkt = av_packet_alloc();
    if (!d->ctx || !d->frame || !d->pkt)
        throw VMRException(kName, QStringLiteral("Cannot allocate the encoder"));
    d->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    d->ctx->sample_rate = d->rate;
    av_channel_layout_default(&d->ctx->ch_layout, d->channels);
    d->ctx->bit_rate = d->bitRate;
    d->ctx->time_base = AVRational{1, d->rate};
    d->ctx->profile = FF_PROFILE_AAC_LOW;
    d->ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER; // the AudioSpecificConfig goes to extradata
    codec::av::clearLastLogLine();
    int ret = avcodec_open2(d->ctx, encoder, nullptr);
    if (ret < 0)
        codec::av::raise(kName, QStringLiteral("Opening the AAC encoder"), ret);
    // The frame size is set by avcodec_open2(), so it cannot be read earlier.
    d->packetFrames = d->ctx->frame_size > 0 ? d->ctx->frame_size : 1024;

    // Format, channel layout and sample count have to be set before av_frame_get_buffer(), which
    // computes the buffer sizes from them.
    d->frame->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&d->frame->ch_layout, &d->ctx->ch_layout);
    d->frame->sample_rate = d->rate;
    d->frame->nb_samples = d->packetFrames;
    ret = av_frame_get_buffer(d->frame, 0);
    if (ret < 0)
        codec::av::raise(kName, QStringLiteral("Allocating an audio frame"), ret);

    codec::PCMFormat encFormat;
    encFormat.sampleRate = d->rate;
    encFormat.channels = d->channels;
    encFormat.type = codec::SampleType::Float32;
    // One buffer per channel, matching the planar float format the codec was opened with and the
    // layout of the FIFO.
    encFormat.interleaved = false;
    const int chunk = settings.maxFramesPerCall > 0 ? settings.maxFramesPerCall : 4096;
    d->converter = std::make_unique<AudioConverter>(input, encFormat, chunk);
    // Room for a partial packet left over from before plus a converted chunk with a margin. With
    // 1024-frame packets and 4096 frames out per chunk this is 1024 + 8192 + 1024 = 10240 frames.
    d->fifoCapacity = d->packetFrames + 2 * d->converter->maxOutputFrames(chunk) + 1024;
    d->fifo.assign(size_t(d->channels), std::vector<float>(size_t(d->fifoCapacity)));
    d->fifoPtrs.resize(size_t(d->channels));
}

AudioEncoder::~AudioEncoder() = default;

// Converts the input chunk by chunk and sends the full packets after each one. What is left over
// waits in the FIFO for the next call or finish().
void AudioEncoder::encode(const void* const* buffers, int frames)
{
    if (d->finished)
        throw VMRException(kName, QStringLiteral("No audio can follow finish()"));
    const codec::PCMFormat& in = d->input;
    // Must resolve to the same chunk as in the constructor, because the converter and the FIFO
    // were sized for it.
    const int chunk = d->s.maxFramesPerCall > 0 ? d->s.maxFramesPerCall : 4096;
    const void* ptrs[64];
    for (int done = 0; done < frames;) {
        const int n = std::min(chunk, frames - done);
        // Advances each input buffer to the current chunk; an interleaved frame spans all channels
        // in one buffer, a planar one a single sample per buffer.
        for (int b = 0; b < in.bufferCount(); ++b)
            ptrs[b] = static_cast<const uint8_t*>(buffers[b]) + qsizetype(done) * in.bytesPerFrameInBuffer();
        d->pointFifo();
        const int got = d->converter->convert(ptrs, n, d->fifoPtrs.data(), d->fifoCapacity - d->fifoFrames);
        d->fifoFrames += got;
        d->framesIn += got;
        // Draining before the next chunk keeps the leftover below one packet, which the FIFO's
        // capacity counts on.
        d->drainFullPackets();
        done += n;
    }
}

// Empties the stages in the order the audio passes them: resampler, FIFO, then encoder. A second
// call does nothing.
void AudioEncoder::finish()
{
    if (d->finished)
        return;
    // Set before the work starts, so if an error is thrown below, a repeated call returns at once
    // and encode() refuses more input.
    d->finished = true;
    // The resampler may need several rounds; full packets are sent between them to make room,
    // until a round yields nothing.
    for (;;) {
        d->pointFifo();
        const int got = d->converter->flush(d->fifoPtrs.data(), d->fifoCapacity - d->fifoFrames);
        d->fifoFrames += got;
        d->framesIn += got;
        d->drainFullPackets();
        if (got == 0)
            break;
    }
    if (d->fifoFrames > 0)
        d->sendFrames(d->fifoFrames); // the encoder pads the short last frame
    codec::av::clearLastLogLine();
    // A null frame tells the encoder that the input has ended, after which receivePackets() can
    // collect the delayed packets up to EOF.
    const int ret = avcodec_send_frame(d->ctx, nullptr);
    if (ret < 0 && ret != AVERROR_EOF)
        codec::av::raise(kName, QStringLiteral("Finishing the AAC stream"), ret);
    d->receivePackets();
}

int AudioEncoder::framesPerPacket() const
{
    return d->packetFrames;
}

int AudioEncoder::primingFrames() const
{
    return d->ctx->initial_padding;
}

// Whatever the packets span beyond the priming and the real frames is padding. For 44100 frames in
// 45 packets of 1024 with a priming of 1024, it is 46080 - 1024 - 44100 = 956. A negative result
// is answered as 0.
int64_t AudioEncoder::remainderFrames() const
{
    if (!d->finished)
        return 0;
    const int64_t r = d->packets * d->packetFrames - d->ctx->initial_padding - d->framesIn;
    return r > 0 ? r : 0;
}

int64_t AudioEncoder::inputFrames() const
{
    return d->framesIn;
}

int64_t AudioEncoder::packetsEmitted() const
{
    return d->packets;
}

// Returns a copy of the extradata, which the encoder fills on opening because the global header
// flag is set.
QByteArray AudioEncoder::magicCookie() const
{
    return QByteArray(reinterpret_cast<const char*>(d->ctx->extradata), d->ctx->extradata_size);
}

QByteArray AudioEncoder::esdsAtom() const
{
    // Before finish() this is an upper estimate: 6144 bits are 768 bytes per channel, so 1536 for
    // stereo.
    uint32_t bufferSize = kMaxBitsPerChannelPacket / 8 * uint32_t(d->channels);
    uint32_t avg = uint32_t(d->bitRate);
    uint32_t peak = avg;
    // Without a packet there is nothing to measure and the duration below would be zero, so the
    // estimates stay.
    if (d->finished && d->packets > 0) {
        bufferSize = uint32_t(d->maxPacketBytes);
        const double seconds = double(d->packets * d->packetFrames) / d->rate;
        // Total bits over the time all packets span: 128000 bytes in 375 packets of 1024 frames at
        // 48000 Hz last 8 seconds, giving 128000 bit/s.
        avg = uint32_t(double(d->totalBytes) * 8.0 / seconds);
        // The rate if every packet were as large as the largest: 400 bytes at 48000 Hz, or 46.875
        // packets a second, give 150000 bit/s. The check below keeps the peak from falling under
        // the average.
        peak = uint32_t(double(d->maxPacketBytes) * 8.0 * d->rate / d->packetFrames);
        if (peak < avg)
            peak = avg;
    }
    return codec::atoms::esds(magicCookie(), bufferSize, peak, avg);
}

// Wraps a freshly built 'esds', so its figures change with finish() in the same way.
QByteArray AudioEncoder::waveAtom() const
{
    return codec::atoms::waveForAAC(esdsAtom());
}

// The two codes are fixed, so settings that asked for 'mp4a' get the same description as 'aac '.
// The atoms are built at the time of the call; a description taken before finish() keeps the
// estimated figures.
AudioFormatDescription AudioEncoder::formatDescription() const
{
    AudioFormatDescription f;
    f.formatID = fourCC("aac ");
    f.sampleDescriptionType = fourCC("mp4a");
    f.sampleRate = d->rate;
    f.channels = d->channels;
    f.framesPerPacket = d->packetFrames;
    f.bytesPerPacket = 0;
    f.magicCookie = magicCookie();
    f.esds = esdsAtom();
    f.wave = waveAtom();
    return f;
}
