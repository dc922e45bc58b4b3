/*
 * Turns compressed samples into converted pictures through libavcodec, one packet at a time.
 * decodeSample() copies a sample into a padded packet, notes its timing in a ring inside Impl,
 * sends it and drains whatever frames are ready. Frames can come out later and in another order
 * than the samples went in, so handleFrame() finds duration and output wish again by display time,
 * then scales into one shared image and calls the handler. flush() drains the rest with a null
 * packet, whereas reset() discards it; both leave the decoder ready for new samples and the ring
 * empty.
 */
#include "VideoDecompressionSession.h"

#include "AVSupport.h"
#include "CodecAtoms.h"
#include "CodecRegistry.h"
#include "VMRException.h"

#include <array>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
}

using codec::fourCC;

namespace {

const QString kSession = QStringLiteral("DecompressionSession");

// Frames a decoder may hold back; well above H.264's reorder depth plus frame threads.
constexpr size_t kTimingSlots = 256;

// The ProRes flavours share one decoder, and the constructor passes the flavour on as codec_tag.
// An unlisted code gives AV_CODEC_ID_NONE, for which no decoder is found, so the constructor
// throws "CodecNotAvailable".
AVCodecID decoderFor(codec::FourCC c)
{
    if (c == fourCC("avc1"))
        return AV_CODEC_ID_H264;
    if (c == fourCC("rle "))
        return AV_CODEC_ID_QTRLE;
    if (c == fourCC("apco") || c == fourCC("apcs") || c == fourCC("apcn") || c == fourCC("apch") || c == fourCC("ap4h")
        || c == fourCC("ap4x"))
        return AV_CODEC_ID_PRORES;
    if (c == fourCC("jpeg"))
        return AV_CODEC_ID_MJPEG;
    if (c == fourCC("png "))
        return AV_CODEC_ID_PNG;
    if (c == fourCC("2vuy"))
        return AV_CODEC_ID_RAWVIDEO;
    return AV_CODEC_ID_NONE;
}

// libavcodec keeps tags in file byte order, first character lowest.
unsigned int avTag(codec::FourCC c)
{
    // Reverses the four bytes: 'apch' is 0x61706368 as a FourCC and becomes 0x68637061.
    return ((c >> 24) & 0xFF) | (((c >> 16) & 0xFF) << 8) | (((c >> 8) & 0xFF) << 16) | ((c & 0xFF) << 24);
}

} // namespace

struct VideoDecompressionSession::Impl {
    VideoDecompressionSettings s;
    FrameHandler handler;
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    // The session's own reference to the sample bytes; pkt->buf takes a second one for each send,
    // and the decoder may keep more.
    AVBufferRef* packetBuffer = nullptr;
    codec::av::ScaleContext scaler;
    ImageBuffer output;
    int outWidth = 0, outHeight = 0;
    int framesDecoded = 0;

    struct Timing {
        int64_t pts;
        int64_t duration;
        bool output;
        // Marks an entry already matched but stuck behind one still waiting; it leaves the ring
        // once it reaches the head.
        bool used;
    };
    std::array<Timing, kTimingSlots> timings{};
    size_t timingHead = 0, timingCount = 0;

    // Also runs when the session's constructor throws halfway, since Impl is complete by then;
    // these calls accept pointers that are still null. The context frees its extradata too.
    ~Impl()
    {
        avcodec_free_context(&ctx);
        av_packet_free(&pkt);
        av_frame_free(&frame);
        av_buffer_unref(&packetBuffer);
    }

    void remember(int64_t pts, int64_t duration, bool out)
    {
        if (timingCount == kTimingSlots) { // the decoder dropped frames; forget the oldest
            timingHead = (timingHead + 1) % kTimingSlots;
            --timingCount;
        }
        // The tail wraps round: head 250 with 10 entries writes slot 260 % 256 = 4.
        timings[(timingHead + timingCount) % kTimingSlots] = {pts, duration, out, false};
        ++timingCount;
    }

    // The entry of a decoded frame. Frames come out in display order, so entries for earlier
    // display times belong to frames the decoder dropped.
    bool take(int64_t pts, int64_t& duration, bool& out)
    {
        // With equal display times the earliest unused entry wins. If none matches, duration and
        // out keep the caller's values.
        bool found = false;
        for (size_t i = 0; i < timingCount; ++i) {
            Timing& t = timings[(timingHead + i) % kTimingSlots];
            if (!t.used && t.pts == pts) {
                duration = t.duration;
                out = t.output;
                t.used = true;
                found = true;
                break;
            }
        }
        // Entries arrive in decode order, so a matched one may have to wait. For display times 0,
        // 3, 1, 2, frames 1 and 2 are only marked while 3 waits at the head; when 3 comes out, all
        // three go. Without a match, an unused head stays, as nothing shows that its frame was
        // dropped.
        while (timingCount > 0) {
            const Timing& t = timings[timingHead];
            if (!t.used && (!found || t.pts >= pts))
                break;
            timingHead = (timingHead + 1) % kTimingSlots;
            --timingCount;
        }
        return found;
    }

    codec::av::ColorSpec sourceColor() const
    {
        codec::av::ColorSpec c;
        switch (frame->colorspace) {
        case AVCOL_SPC_BT709:
            c.bt709 = true;
            break;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_FCC:
            c.bt709 = false;
            break;
        default:
            // Untagged pictures count as BT.709, except JPEG, which uses the BT.601 matrix by
            // convention.
            c.bt709 = s.codec != fourCC("jpeg");
        }
        // An explicit range tag wins, even for JPEG; full range is assumed only for untagged JPEG.
        c.fullRange = frame->color_range == AVCOL_RANGE_JPEG
            || (frame->color_range == AVCOL_RANGE_UNSPECIFIED && s.codec == fourCC("jpeg"));
        return c;
    }

    void receiveFrames()
    {
        // One packet may yield no frame or several. EAGAIN means the decoder wants more input, EOF
        // that a drain is complete.
        for (;;) {
            const int ret = avcodec_receive_frame(ctx, frame);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return;
            if (ret < 0)
                codec::av::raise(kSession, QStringLiteral("Decompressing a frame"), ret);
            handleFrame();
            av_frame_unref(frame);
        }
    }

    void handleFrame()
    {
        int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
        int64_t duration = 0;
        bool out = true;
        // Comes before the output test so that skipped frames use up their entries as well. A
        // frame without an entry is shown, with duration 0.
        take(pts, duration, out);
        if (!out)
            return;
        // Format, size and colour are taken from each frame because they can change within a
        // stream; the output size stays fixed.
        scaler.configure(AVPixelFormat(frame->format), frame->width, frame->height, sourceColor(),
                         codec::av::toAVPixelFormat(s.outputFormat), outWidth, outHeight, {});
        codec::PixelPlanes dst = output.planes();
        scaler.scale(frame->data, frame->linesize, dst.data, dst.stride);
        DecodedFrame f;
        f.planes = output.planes();
        f.format = s.outputFormat;
        f.width = outWidth;
        f.height = outHeight;
        f.displayTime = pts;
        f.duration = duration;
        // Raised before the handler runs, so a handler asking framesDecoded() finds its own frame
        // counted. Frames decoded with output false are left out.
        ++framesDecoded;
        if (handler)
            handler(f);
    }

    void sendPacket(AVPacket* p)
    {
        codec::av::clearLastLogLine();
        const int ret = avcodec_send_packet(ctx, p);
        if (ret < 0 && ret != AVERROR_EOF)
            codec::av::raise(kSession, QStringLiteral("Decompressing a sample"), ret);
        // Emptying the decoder after each packet leaves it room for the next, so a send need not
        // be repeated for EAGAIN.
        receiveFrames();
    }
};

VideoDecompressionSession::VideoDecompressionSession(const VideoDecompressionSettings& settings, FrameHandler handler)
    : settings_(settings), d(std::make_unique<Impl>())
{
    codec::av::initialise();
    d->s = settings;
    d->handler = std::move(handler);
    const CodecInfo info = CodecRegistry::requireDecoder(settings.codec);
    const AVCodecID id = decoderFor(settings.codec);
    const AVCodec* decoder = avcodec_find_decoder(id);
    if (info.mediaType != CodecMediaType::Video || !decoder)
        throw VMRException(QStringLiteral("CodecNotAvailable"),
                           stringWithFormat("The codec '%@' is not available for decompression",
                                            codec::fourCCString(settings.codec)));
    if (settings.width <= 0 || settings.height <= 0 || settings.width > 16384 || settings.height > 16384)
        throw VMRException(QStringLiteral("InvalidArgument"),
                           stringWithFormat("Bad frame size %dx%d", settings.width, settings.height));
    // Each side falls back by itself: 1920x1080 with outputWidth 480 and outputHeight 0 gives
    // 480x1080.
    d->outWidth = settings.outputWidth > 0 ? settings.outputWidth : settings.width;
    d->outHeight = settings.outputHeight > 0 ? settings.outputHeight : settings.height;
    d->output = ImageBuffer(settings.outputFormat, d->outWidth, d->outHeight);

    d->ctx = avcodec_alloc_context3(decoder);
    d->pkt = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (!d->ctx || !d->pkt || !d->frame)
        throw VMRException(kSession, QStringLiteral("Cannot allocate a decoder"));
    // Raw video and Animation data carry no picture size, so those decoders depend on these
    // values. Like the other context fields, they must be set before avcodec_open2().
    d->ctx->width = settings.width;
    d->ctx->height = settings.height;
    d->ctx->thread_count = settings.threadCount;
    // Only ProRes reads the sample description's code (for its profile); the PNG decoder would
    // take some codes for inter-frame variants.
    if (id == AV_CODEC_ID_RAWVIDEO)
        d->ctx->pix_fmt = AV_PIX_FMT_UYVY422;
    else if (id == AV_CODEC_ID_PRORES)
        d->ctx->codec_tag = avTag(settings.codec);
    if (id == AV_CODEC_ID_QTRLE)
        d->ctx->bits_per_coded_sample = settings.depth;
    if (id == AV_CODEC_ID_H264) {
        const QByteArray avcC = codec::atoms::findPayload(settings.extensions, fourCC("avcC"));
        if (avcC.isEmpty())
            throw VMRException(QStringLiteral("InvalidArgument"),
                               QStringLiteral("H.264 samples cannot be decoded without their 'avcC' configuration"));
        // Must come from libavutil's allocator, as the context takes ownership. The zeroed tail is
        // the padding that bitstream readers may run into.
        d->ctx->extradata = static_cast<uint8_t*>(av_mallocz(size_t(avcC.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(d->ctx->extradata, avcC.constData(), size_t(avcC.size()));
        d->ctx->extradata_size = int(avcC.size());
    }
    // The sample description's matrix ('colr' of type 'nclc') stands for streams that name none
    // themselves (uncompressed 4:2:2); a stream's own one (H.264, ProRes) comes first.
    const QByteArray colr = codec::atoms::findPayload(settings.extensions, fourCC("colr"));
    if (colr.size() >= 10 && colr.startsWith("nclc")) {
        // The matrix is a big-endian 16-bit number after the type, primaries and transfer codes:
        // bytes 00 06 give 6, SMPTE 170M. Other codes leave the context's colorspace unset.
        const int matrix = (uint8_t(colr[8]) << 8) | uint8_t(colr[9]);
        if (matrix == 1 || matrix == 5 || matrix == 6)
            d->ctx->colorspace = AVColorSpace(matrix); // BT.709, BT.470 BG, SMPTE 170M: the same codes
    }
    codec::av::clearLastLogLine();
    const int ret = avcodec_open2(d->ctx, decoder, nullptr);
    if (ret < 0)
        codec::av::raise(kSession, stringWithFormat("Opening the %s decoder for '%@'", decoder->name,
                                                    codec::fourCCString(settings.codec)),
                         ret);
}

VideoDecompressionSession::~VideoDecompressionSession() = default;

void VideoDecompressionSession::decodeSample(const uint8_t* data, qsizetype size, int64_t decodeTime,
                                             int64_t displayTime, int64_t duration, bool sync, bool output)
{
    if (!data || size <= 0)
        throw VMRException(QStringLiteral("InvalidArgument"), QStringLiteral("Empty sample"));
    // One packet buffer, reused while the decoder no longer holds it; decoders read a little past
    // the end, hence the padding.
    const size_t need = size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE;
    // A decoder still holding the last packet makes the buffer unwritable; overwriting it would
    // change data being decoded, so a new one is allocated and the old lives on until its last
    // reference goes.
    if (!d->packetBuffer || !av_buffer_is_writable(d->packetBuffer) || d->packetBuffer->size < need) {
        av_buffer_unref(&d->packetBuffer);
        // Half as much again spares a reallocation for each slightly larger sample: a need of
        // 100000 allocates 150000.
        d->packetBuffer = av_buffer_alloc(need < 65536 ? 65536 : need * 3 / 2);
        if (!d->packetBuffer)
            throw VMRException(kSession, QStringLiteral("Cannot allocate a sample buffer"));
    }
    std::memcpy(d->packetBuffer->data, data, size_t(size));
    // A reused buffer may hold the remains of a longer sample here.
    std::memset(d->packetBuffer->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    // If the previous send threw, the packet still holds that sample's reference.
    av_packet_unref(d->pkt);
    d->pkt->buf = av_buffer_ref(d->packetBuffer);
    d->pkt->data = d->packetBuffer->data;
    d->pkt->size = int(size);
    d->pkt->pts = displayTime;
    d->pkt->dts = decodeTime;
    d->pkt->duration = duration;
    d->pkt->flags = sync ? AV_PKT_FLAG_KEY : 0;
    // Must precede the send, which can already deliver this very frame; it would otherwise find no
    // entry and be shown even with output false.
    d->remember(displayTime, duration, output);
    d->sendPacket(d->pkt);
    av_packet_unref(d->pkt);
}

void VideoDecompressionSession::flush()
{
    d->sendPacket(nullptr);
    // Ends the draining state; without this the decoder would refuse further packets.
    avcodec_flush_buffers(d->ctx);
    d->timingHead = d->timingCount = 0;
}

void VideoDecompressionSession::reset()
{
    avcodec_flush_buffers(d->ctx);
    // Old entries would mislead take() after a seek backwards: their later display times would sit
    // at the head and keep newer entries from leaving.
    d->timingHead = d->timingCount = 0;
}

int VideoDecompressionSession::framesDecoded() const
{
    return d->framesDecoded;
}
