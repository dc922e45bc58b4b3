/*
 * Turns stored audio packets into PCM in the caller's layout and hands it to a callback. PCM bytes
 * go straight to an AudioConverter, while AAC packets first pass through a libavcodec context
 * whose frames feed the same converter. Both paths meet in Impl::convert(), which drops the
 * priming, and end in deliver(), which counts frames and calls the handler. At the end of a stream
 * flush() must run to push out what the codec and the resampler still hold.
 */
#include "AudioDecoder.h"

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

const QString kName = QStringLiteral("AudioDecoder");

// Frames one decoded AAC packet holds at most (HE-AAC doubles the 1024 of plain AAC).
constexpr int kMaxPacketFrames = 2048;

} // namespace

// Holds the state of both paths. For PCM the codec pointers stay null; for AAC the converter stays
// null until the first frame has been decoded.
struct AudioDecoder::Impl {
    AudioDecoderSettings s;
    PCMHandler handler;
    bool pcm = false;
    codec::PCMFormat stored; // PCM: the packets' layout; AAC: the decoder's planar float
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    // Padded copy of the current packet, reused between calls as long as nothing else holds a
    // reference to it.
    AVBufferRef* packetBuffer = nullptr;
    std::unique_ptr<AudioConverter> converter;
    std::vector<std::vector<uint8_t>> outBuffers;
    std::vector<void*> outPtrs;
    // Frames that each buffer in outBuffers has room for, at the output rate.
    int outCapacity = 0;
    // Priming still to drop, counted in frames before resampling.
    int64_t toDiscard = 0;
    int64_t delivered = 0;

    // The libav free functions accept null pointers, so this also cleans up an Impl whose
    // AudioDecoder constructor threw halfway. Freeing the context releases its extradata too.
    ~Impl()
    {
        avcodec_free_context(&ctx);
        av_packet_free(&pkt);
        av_frame_free(&frame);
        av_buffer_unref(&packetBuffer);
    }

    // Builds the converter and sizes the output buffers to match it, so stored, converter and
    // outPtrs change together. If maxOutputFrames() answers 2048 for a full chunk, the capacity is
    // 2 * 2048 + 1024 = 5120 frames, which leaves room for frames the resampler held back earlier.
    void makeConverter(const codec::PCMFormat& from)
    {
        stored = from;
        converter = std::make_unique<AudioConverter>(from, s.output, kMaxPacketFrames);
        outCapacity = 2 * converter->maxOutputFrames(kMaxPacketFrames) + 1024;
        outBuffers.assign(size_t(s.output.bufferCount()),
                          std::vector<uint8_t>(size_t(outCapacity) * size_t(s.output.bytesPerFrameInBuffer())));
        outPtrs.resize(outBuffers.size());
        for (size_t i = 0; i < outBuffers.size(); ++i)
            outPtrs[i] = outBuffers[i].data();
    }

    // A conversion may yield nothing while the resampler fills up, so zero frames never reach the
    // handler. Frames are counted even when no handler is set.
    void deliver(int frames)
    {
        if (frames <= 0)
            return;
        delivered += frames;
        if (handler)
            handler(outPtrs.data(), frames);
    }

    // Converts frames of the stored layout, dropping the priming first.
    void convert(const void* const* buffers, int frames)
    {
        const uint8_t* ptrs[64];
        const int bpf = stored.bytesPerFrameInBuffer();
        int skip = 0;
        // The discard can span several calls. With 2112 frames to drop and 1024 per call, the
        // first two calls are skipped whole and the third skips 64 and converts 960.
        if (toDiscard > 0) {
            skip = int(std::min<int64_t>(toDiscard, frames));
            toDiscard -= skip;
        }
        // The converter and the output buffers were sized for kMaxPacketFrames, so longer PCM runs
        // are cut into chunks of that size, each delivered before the next overwrites outPtrs.
        for (int done = skip; done < frames;) {
            const int n = std::min(kMaxPacketFrames, frames - done);
            for (int b = 0; b < stored.bufferCount(); ++b)
                ptrs[b] = static_cast<const uint8_t*>(buffers[b]) + qsizetype(done) * bpf;
            deliver(converter->convert(reinterpret_cast<const void* const*>(ptrs), n, outPtrs.data(), outCapacity));
            done += n;
        }
    }

    // Takes frames until the decoder asks for more input (EAGAIN) or has been drained (EOF).
    // Emptying it after each packet leaves it ready to accept the next one.
    void receiveFrames()
    {
        for (;;) {
            const int ret = avcodec_receive_frame(ctx, frame);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return;
            if (ret < 0)
                codec::av::raise(kName, QStringLiteral("Decoding audio"), ret);
            // The converter follows the decoded frame, not the settings, because the decoder may
            // answer another rate than the one announced, as HE-AAC does when it doubles it. A
            // later change of rate or channel count builds a new one.
            if (!converter || frame->sample_rate != int(stored.sampleRate) || frame->ch_layout.nb_channels != stored.channels) {
                codec::PCMFormat f;
                f.sampleRate = frame->sample_rate;
                f.channels = frame->ch_layout.nb_channels;
                f.type = codec::SampleType::Float32;
                f.interleaved = frame->format == AV_SAMPLE_FMT_FLT;
                if (frame->format != AV_SAMPLE_FMT_FLTP && frame->format != AV_SAMPLE_FMT_FLT)
                    throw VMRException(kName, QStringLiteral("The AAC decoder gave samples in an unexpected format"));
                makeConverter(f);
            }
            // For planar audio extended_data has one pointer per channel, even beyond the fixed
            // size of the data array; for interleaved audio the first pointer holds everything.
            convert(reinterpret_cast<const void* const*>(frame->extended_data), frame->nb_samples);
            av_frame_unref(frame);
        }
    }
};

// Chooses the path by format code. AAC opens a codec here and leaves the converter to
// receiveFrames(); other codes are treated as PCM, whose layout is known at once.
AudioDecoder::AudioDecoder(const AudioDecoderSettings& settings, PCMHandler handler) : d(std::make_unique<Impl>())
{
    codec::av::initialise();
    d->s = settings;
    d->handler = std::move(handler);
    d->toDiscard = settings.discardFrames;
    const codec::FourCC f = settings.format;
    if (f == fourCC("aac ") || f == fourCC("mp4a")) {
        const CodecInfo info = CodecRegistry::requireDecoder(f);
        const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_AAC);
        const QByteArray asc = codec::atoms::audioSpecificConfig(settings.magicCookie);
        // An AudioSpecificConfig begins with 5 bits of object type, 4 of rate index and 4 of
        // channel configuration. These 13 bits need two bytes, so anything shorter cannot be one.
        if (asc.size() < 2)
            throw VMRException(QStringLiteral("InvalidArgument"),
                               QStringLiteral("AAC packets cannot be decoded without their magic cookie"));
        d->ctx = avcodec_alloc_context3(decoder);
        d->pkt = av_packet_alloc();
        d->frame = av_frame_alloc();
        if (!d->ctx || !d->pkt || !d->frame)
            throw VMRException(kName, QStringLiteral("Cannot allocate the decoder"));
        d->ctx->sample_rate = int(std::lround(settings.sampleRate));
        av_channel_layout_default(&d->ctx->ch_layout, settings.channels);
        // libavcodec requires extradata from its own allocator, followed by zeroed padding,
        // because its bit readers may run past the end. The context owns the block from here on.
        d->ctx->extradata = static_cast<uint8_t*>(av_mallocz(size_t(asc.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(d->ctx->extradata, asc.constData(), size_t(asc.size()));
        d->ctx->extradata_size = int(asc.size());
        codec::av::clearLastLogLine();
        const int ret = avcodec_open2(d->ctx, decoder, nullptr);
        if (ret < 0)
            codec::av::raise(kName, stringWithFormat("Opening the %@ decoder", info.decoderName), ret);
        return;
    }
    d->pcm = true;
    codec::PCMFormat stored;
    if (f == fourCC("lpcm")) {
        stored = codec::PCMFormat::fromFormatFlags(settings.lpcmFlags, settings.lpcmBitsPerChannel, settings.sampleRate,
                                                   settings.channels);
    } else {
        // A code that is not a known PCM format ends up here as well, so the failure is reported
        // as a missing codec.
        try {
            stored = codec::PCMFormat::fromQuickTimeFormat(f, settings.sampleRate, settings.channels);
        } catch (const VMRException&) {
            throw VMRException(QStringLiteral("CodecNotAvailable"),
                               stringWithFormat("The audio format '%@' cannot be decoded", codec::fourCCString(f)));
        }
    }
    // decodePacket() passes the converter a single buffer, which planar data would not fit.
    if (!stored.interleaved)
        throw VMRException(QStringLiteral("InvalidArgument"), QStringLiteral("Stored PCM packets are interleaved"));
    d->makeConverter(stored);
}

AudioDecoder::~AudioDecoder() = default;

// Empty input is ignored up front: libavcodec would take a packet without data as the end of the
// stream and start draining.
void AudioDecoder::decodePacket(const uint8_t* data, qsizetype size)
{
    if (!data || size <= 0)
        return;
    if (d->pcm) {
        // For 16-bit stereo a frame is 4 bytes, so 4096 bytes give 1024 frames and 4098 bytes are
        // refused.
        const int bpf = d->stored.bytesPerFrameInBuffer();
        if (size % bpf)
            throw VMRException(kName, stringWithFormat("%ld bytes are not whole frames of %@", long(size),
                                                       d->stored.description()));
        const void* buffers[1] = {data};
        d->convert(buffers, int(size / bpf));
        return;
    }
    const size_t need = size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE;
    // The decoder may keep a reference to an earlier packet, and overwriting that would corrupt
    // its input. The buffer is therefore reused only when this is the sole reference and it is
    // large enough.
    if (!d->packetBuffer || !av_buffer_is_writable(d->packetBuffer) || d->packetBuffer->size < need) {
        av_buffer_unref(&d->packetBuffer);
        // Growing by half spares a new allocation for each slightly larger packet: a need of 10000
        // bytes allocates 15000, and small ones get 8192.
        d->packetBuffer = av_buffer_alloc(need < 8192 ? 8192 : need * 3 / 2);
        if (!d->packetBuffer)
            throw VMRException(kName, QStringLiteral("Cannot allocate a packet buffer"));
    }
    std::memcpy(d->packetBuffer->data, data, size_t(size));
    std::memset(d->packetBuffer->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    av_packet_unref(d->pkt);
    // With a reference-counted buffer the decoder can hold on to the packet without copying it.
    d->pkt->buf = av_buffer_ref(d->packetBuffer);
    d->pkt->data = d->packetBuffer->data;
    d->pkt->size = int(size);
    codec::av::clearLastLogLine();
    const int ret = avcodec_send_packet(d->ctx, d->pkt);
    // Dropped before the error check so that the reference goes away on failure too, which lets
    // packetBuffer become writable again.
    av_packet_unref(d->pkt);
    if (ret < 0)
        codec::av::raise(kName, QStringLiteral("Decoding an AAC packet"), ret);
    d->receiveFrames();
}

void AudioDecoder::flush()
{
    if (d->ctx) {
        // A null packet starts draining; EOF only means that draining had already begun.
        const int ret = avcodec_send_packet(d->ctx, nullptr);
        if (ret < 0 && ret != AVERROR_EOF)
            codec::av::raise(kName, QStringLiteral("Finishing the AAC stream"), ret);
        d->receiveFrames();
        // Takes the codec out of its drained state, in which it would refuse further packets.
        avcodec_flush_buffers(d->ctx);
    }
    // Runs after the codec is drained, since its last frames also pass through the resampler. The
    // converter is still null if no AAC frame was ever decoded.
    if (d->converter)
        for (;;) {
            const int n = d->converter->flush(d->outPtrs.data(), d->outCapacity);
            if (n <= 0)
                break;
            d->deliver(n);
        }
}

int64_t AudioDecoder::framesDelivered() const
{
    return d->delivered;
}
