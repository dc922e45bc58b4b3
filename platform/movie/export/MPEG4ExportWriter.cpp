/*
 * Encodes pictures with libx264 and sound with AudioEncoder, and interleaves both into an MPEG-4
 * file through libavformat. The constructor sets up the streams and writes the header, after which
 * pictures and sound can be added; finish() drains both encoders, writes the trailer and closes
 * the file. Packets of both streams pass through one shared AVPacket and Private::write(). A video
 * packet finds its duration by timestamp in a table filled when its picture went in, while sound
 * packets are held back by one so that the last can be shortened.
 */
#include "MPEG4ExportWriter.h"
#include "FrameTimings.h"

#include "AVSupport.h"
#include "AudioEncoder.h"
#include "VMRException.h"

#include <QFile>

#include <array>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace {

// openVideo() hands these limits to x264, except maxSize, which it does not check: the caller
// scales the pictures to it beforehand. The level is ten times the H.264 level number, so 30 means
// 3.0.
struct DeviceProfile {
    const char* profile;
    int level;
    QSize maxSize;
    int64_t peakRate;   // bits per second the device's decoder is specified for
    int64_t bufferSize; // two seconds at the peak rate: room for key frames
};

const DeviceProfile kIPod{"baseline", 30, QSize(640, 480), 1500000, 3000000};
const DeviceProfile kIPad{"main", 31, QSize(1280, 720), 5000000, 10000000};
// Both devices play at most 30 frames per second at their largest size.
constexpr double kMaxFrameRate = 30.0;
// x264's constant rate factor for these files: its own default, a good picture at a size that
// suits the devices' storage.
constexpr const char* kCRF = "23";
constexpr const char* kPreset = "fast";
// x264's own thread count for all the cores (see QuickTimeExportWriter).
constexpr int kEncoderThreads = 0;
// Frames inside the encoder at once; far above x264's deepest lookahead.
constexpr size_t kTimingSlots = 1024;

const DeviceProfile& profileOf(MPEG4ExportWriter::Device d)
{
    return d == MPEG4ExportWriter::Device::IPod ? kIPod : kIPad;
}

// libavformat reports a failed system call as a negated errno value, hence the comparisons with
// AVERROR(); a code without a case here, such as one of the library's own, becomes ioErr.
int codeForAVError(int err)
{
    if (err == AVERROR(ENOSPC) || err == AVERROR(EDQUOT))
        return MovieErr::dskFulErr;
    if (err == AVERROR(EACCES) || err == AVERROR(EPERM) || err == AVERROR(EROFS))
        return MovieErr::permErr;
    if (err == AVERROR(ENOENT))
        return MovieErr::fnfErr;
    return MovieErr::ioErr;
}

[[noreturn]] void writeFailure(const QString& path, const QString& what, int err)
{
    throwMovieError(codeForAVError(err), codec::av::failureText(stringWithFormat("%@ %@", what, path), err));
}

} // namespace

struct MPEG4ExportWriter::Private {
    QString path;
    DeviceProfile profile;
    AVFormatContext* oc = nullptr;
    bool fileOpen = false;
    AVPacket* pkt = nullptr;

    // Video
    AVCodecContext* vctx = nullptr;
    AVStream* vst = nullptr;
    AVFrame* frame = nullptr;
    codec::FrameTimings<kTimingSlots> timings;

    // Sound
    std::unique_ptr<AudioEncoder> encoder;
    AVStream* ast = nullptr;
    codec::PCMFormat soundFormat;
    EncodedAudioPacket heldSound;
    bool hasHeldSound = false;

    // Also runs when the writer's constructor throws half way, so each pointer may still be null.
    // The I/O context is reached through oc and has to be closed before oc is freed; after a
    // completed finish() fileOpen is false and only the memory is left to free.
    ~Private()
    {
        avcodec_free_context(&vctx);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        if (oc) {
            if (fileOpen)
                avio_closep(&oc->pb);
            avformat_free_context(oc);
        }
    }

    void write(AVPacket* p)
    {
        // The call takes over the packet's data and leaves p blank, even on failure, which is why
        // one AVPacket can serve for all packets of both streams.
        const int ret = av_interleaved_write_frame(oc, p);
        if (ret < 0)
            writeFailure(path, QStringLiteral("Writing"), ret);
    }

    void openVideo(const ExportVideoSpec& v)
    {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            throw VMRException(QStringLiteral("CodecNotAvailable"), QStringLiteral("This libavcodec has no libx264 encoder"));
        vctx = avcodec_alloc_context3(codec);
        frame = av_frame_alloc();
        if (!vctx || !frame)
            throw std::bad_alloc();
        vctx->width = v.size.width();
        vctx->height = v.size.height();
        vctx->pix_fmt = AV_PIX_FMT_YUV420P;
        // Timestamps enter the encoder in the export's video time scale, so addVideoFrame() can
        // use its time as the pts unchanged.
        vctx->time_base = AVRational{1, v.timeScale};
        if (v.frameRate > 0)
            vctx->framerate = av_d2q(v.frameRate, 100000);
        vctx->sample_aspect_ratio = AVRational{1, 1};
        vctx->thread_count = kEncoderThreads;
        // MPEG-4 files keep the H.264 parameter sets in the track's header, not in front of key
        // frames. With this flag avcodec_open2() puts them in the extradata, so the stream's
        // parameters can be copied only after it.
        vctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        vctx->level = profile.level;
        // The crf mode picks the quality and these two cap the result: on the iPod 1.5 Mbit/s
        // measured over a 3 Mbit buffer, so a single key frame may still exceed the average.
        vctx->rc_max_rate = profile.peakRate;
        vctx->rc_buffer_size = int(profile.bufferSize);
        // The four colour fields only tell players how to read the pixels (BT.709, limited range);
        // they convert nothing.
        vctx->color_primaries = AVCOL_PRI_BT709;
        vctx->color_trc = AVCOL_TRC_BT709;
        vctx->colorspace = AVCOL_SPC_BT709;
        vctx->color_range = AVCOL_RANGE_MPEG;
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "preset", kPreset, 0);
        av_dict_set(&opts, "profile", profile.profile, 0);
        av_dict_set(&opts, "crf", kCRF, 0);
        codec::av::clearLastLogLine();
        const int ret = avcodec_open2(vctx, codec, &opts);
        // avcodec_open2() leaves the options it did not use in the dictionary, so it is freed
        // after success and failure alike.
        av_dict_free(&opts);
        if (ret < 0)
            codec::av::raise(QStringLiteral("CompressionSession"), QStringLiteral("Opening the libx264 encoder"), ret);

        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = vctx->width;
        frame->height = vctx->height;
        if (av_frame_get_buffer(frame, codec::kRowAlignment) < 0)
            throw std::bad_alloc();

        vst = avformat_new_stream(oc, nullptr);
        if (!vst)
            throw std::bad_alloc();
        // Only a wish: avformat_write_header() may choose another time base for the stream, which
        // is why receiveVideo() rescales each packet.
        vst->time_base = vctx->time_base;
        if (avcodec_parameters_from_context(vst->codecpar, vctx) < 0)
            throw std::bad_alloc();
    }

    void openSound(const ExportSoundSpec& a)
    {
        // The channel count of the spec is not read: the format is fixed at two channels of 32-bit
        // floats, and soundInputFormat() passes it on to the caller.
        soundFormat = codec::PCMFormat{a.sampleRate, 2, codec::SampleType::Float32, false, false};
        AudioEncoderSettings s;
        s.format = codec::fourCC("aac ");
        s.sampleRate = a.sampleRate;
        s.channels = 2;
        s.bitRate = 128000;
        // The callback keeps a pointer to this object, which owns the encoder and stays at one
        // address behind the writer's unique_ptr.
        encoder = std::make_unique<AudioEncoder>(soundFormat, s, [this](const EncodedAudioPacket& p) { takeSound(p); });

        ast = avformat_new_stream(oc, nullptr);
        if (!ast)
            throw std::bad_alloc();
        AVCodecParameters* par = ast->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = AV_CODEC_ID_AAC;
        par->sample_rate = int(a.sampleRate);
        av_channel_layout_default(&par->ch_layout, 2);
        par->frame_size = encoder->framesPerPacket();
        par->bit_rate = s.bitRate;
        // The encoder's lead-in is declared here so that the muxer can have players skip it.
        par->initial_padding = encoder->primingFrames();
        const QByteArray cookie = encoder->magicCookie();
        // libavformat frees the extradata itself, so it must come from libav's allocator. Readers
        // may run past its end, hence the zeroed padding, which extradata_size leaves out.
        par->extradata = static_cast<uint8_t*>(av_mallocz(size_t(cookie.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata)
            throw std::bad_alloc();
        std::memcpy(par->extradata, cookie.constData(), size_t(cookie.size()));
        par->extradata_size = int(cookie.size());
        ast->time_base = AVRational{1, int(a.sampleRate)};
    }

    // With B-frames, packets leave the encoder in another order than the pictures went in, so the
    // duration is stored under the picture's pts and fetched back by the packet's.
    void rememberTiming(int64_t pts, int64_t duration)
    {
        if (!timings.remember(pts, duration))
            throw VMRException(QStringLiteral("CompressionSession"), QStringLiteral("The encoder holds too many frames"));
    }

    int64_t takeDuration(int64_t pts) { return timings.take(pts); }

    // Writes whatever packets are ready, possibly none: EAGAIN means the encoder wants more
    // pictures first, EOF that the drain begun by finish() is over. It runs after each send,
    // because an encoder may refuse input while its output waits.
    void receiveVideo()
    {
        for (;;) {
            const int ret = avcodec_receive_packet(vctx, pkt);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return;
            if (ret < 0)
                codec::av::raise(QStringLiteral("CompressionSession"), QStringLiteral("Receiving an encoded frame"), ret);
            // The muxer ends the track's edit at the latest display end it saw, so each packet
            // carries its own frame's display duration.
            pkt->duration = takeDuration(pkt->pts);
            pkt->stream_index = vst->index;
            av_packet_rescale_ts(pkt, vctx->time_base, vst->time_base);
            write(pkt);
        }
    }

    void writeSound(const EncodedAudioPacket& p, int64_t duration)
    {
        if (av_new_packet(pkt, int(p.data.size())) < 0)
            throw std::bad_alloc();
        std::memcpy(pkt->data, p.data.constData(), size_t(p.data.size()));
        pkt->pts = pkt->dts = p.presentationTime;
        pkt->duration = duration;
        // An AAC packet counts as a point where playback can start, and the flag is up to whoever
        // builds the packet.
        pkt->flags |= AV_PKT_FLAG_KEY;
        pkt->stream_index = ast->index;
        av_packet_rescale_ts(pkt, AVRational{1, int(soundFormat.sampleRate)}, ast->time_base);
        write(pkt);
    }

    // Each packet waits for the next one: the last one's length is known only at the end.
    void takeSound(const EncodedAudioPacket& p)
    {
        if (hasHeldSound)
            writeSound(heldSound, heldSound.duration);
        heldSound = p;
        hasHeldSound = true;
    }
};

QSize MPEG4ExportWriter::maximumSize(Device device)
{
    return profileOf(device).maxSize;
}

double MPEG4ExportWriter::maximumFrameRate(Device)
{
    return kMaxFrameRate;
}

QString MPEG4ExportWriter::preset()
{
    return QString::fromLatin1(kPreset);
}

MPEG4ExportWriter::MPEG4ExportWriter(const QString& path, Device device, const std::optional<ExportVideoSpec>& video,
                                     const std::optional<ExportSoundSpec>& sound)
    : d(std::make_unique<Private>())
{
    codec::av::initialise();
    d->path = path;
    d->profile = profileOf(device);
    const QByteArray native = QFile::encodeName(path);
    int ret = avformat_alloc_output_context2(&d->oc, nullptr, "ipod", native.constData());
    if (ret < 0 || !d->oc)
        throwMovieError(MovieErr::internalQuickTimeError,
                        codec::av::failureText(QStringLiteral("Making the MPEG-4 muxer for %1").arg(path), ret));
    d->pkt = av_packet_alloc();
    if (!d->pkt)
        throw std::bad_alloc();
    // The streams come before the file: the header needs the parameters of both, and an encoder
    // that cannot be opened throws before anything is created at the path.
    if (video)
        d->openVideo(*video);
    if (sound)
        d->openSound(*sound);

    ret = avio_open(&d->oc->pb, native.constData(), AVIO_FLAG_WRITE);
    if (ret < 0)
        writeFailure(path, QStringLiteral("Opening"), ret);
    // From here on ~Private closes the file if a later step throws.
    d->fileOpen = true;
    AVDictionary* opts = nullptr;
    // The header goes in front (a second pass over the file at the end), so that players can
    // start before the whole file has arrived.
    av_dict_set(&opts, "movflags", "+faststart", 0);
    ret = avformat_write_header(d->oc, &opts);
    av_dict_free(&opts);
    if (ret < 0)
        writeFailure(path, QStringLiteral("Writing the header of"), ret);
}

MPEG4ExportWriter::~MPEG4ExportWriter() = default;

codec::PCMFormat MPEG4ExportWriter::soundInputFormat() const
{
    return d->soundFormat;
}

void MPEG4ExportWriter::addVideoFrame(const ImageBuffer& image, int64_t time, int64_t duration)
{
    // A writer made without video ignores pictures, and one without a duration is dropped before
    // it takes a place in the timings.
    if (!d->vctx || duration <= 0)
        return;
    // The copy below uses the encoder's dimensions and plane layout, so the picture has to match
    // them exactly.
    if (image.format() != codec::PixelFormat::YUV420P || image.width() != d->vctx->width || image.height() != d->vctx->height)
        throw VMRException(QStringLiteral("InvalidArgument"),
                           stringWithFormat("A %@ picture of %dx%d cannot go to a %dx%d encoder",
                                            codec::pixelFormatName(image.format()), image.width(), image.height(),
                                            d->vctx->width, d->vctx->height));
    AVFrame* f = d->frame;
    // The encoder copies the picture into its own frames, so the one buffer is normally free
    // again; av_frame_make_writable only allocates when it is not.
    if (av_frame_make_writable(f) < 0)
        throw std::bad_alloc();
    const codec::ConstPixelPlanes src = image.planes();
    const uint8_t* planes[4] = {src.data[0], src.data[1], src.data[2], nullptr};
    const int strides[4] = {src.stride[0], src.stride[1], src.stride[2], 0};
    av_image_copy(f->data, f->linesize, planes, strides, AV_PIX_FMT_YUV420P, f->width, f->height);
    f->pts = time;
    // Must precede the send, since the packet for this very picture may already come out in
    // receiveVideo() below.
    d->rememberTiming(time, duration);
    codec::av::clearLastLogLine();
    const int ret = avcodec_send_frame(d->vctx, f);
    if (ret < 0)
        codec::av::raise(QStringLiteral("CompressionSession"), QStringLiteral("Compressing a frame"), ret);
    d->receiveVideo();
}

void MPEG4ExportWriter::addSound(const uint8_t* const* buffers, int frames)
{
    // Finished packets do not come back from this call but through takeSound().
    if (d->encoder && frames > 0)
        d->encoder->encode(reinterpret_cast<const void* const*>(buffers), frames);
}

void MPEG4ExportWriter::finish(const std::function<bool(double)>&)
{
    if (d->vctx) {
        // A null picture starts the drain, after which the encoder takes no more input;
        // AVERROR_EOF says that the drain had already begun.
        const int ret = avcodec_send_frame(d->vctx, nullptr);
        if (ret < 0 && ret != AVERROR_EOF)
            codec::av::raise(QStringLiteral("CompressionSession"), QStringLiteral("Completing frames"), ret);
        d->receiveVideo();
    }
    if (d->encoder) {
        // This may still hand packets to takeSound(), so heldSound is the last packet only once it
        // has returned.
        d->encoder->finish();
        if (d->hasHeldSound) {
            // The padding after the last real frame is cut off the last packet.
            const int64_t duration = std::max<int64_t>(1, d->heldSound.duration - d->encoder->remainderFrames());
            // A packet of 1024 frames with 300 of padding, for example, is written with a duration
            // of 724; the lower bound of 1 rules out an empty or negative one.
            d->writeSound(d->heldSound, duration);
            d->hasHeldSound = false;
        }
    }
    // Writes out the packets still waiting to be interleaved and then the index, so both encoders
    // must be drained first.
    int ret = av_write_trailer(d->oc);
    if (ret < 0)
        writeFailure(d->path, QStringLiteral("Completing"), ret);
    // Closing flushes the last buffered bytes, so a full disk can show up as late as here.
    // fileOpen is cleared before the result is checked, which keeps ~Private from closing a second
    // time.
    ret = avio_closep(&d->oc->pb);
    d->fileOpen = false;
    if (ret < 0)
        writeFailure(d->path, QStringLiteral("Closing"), ret);
}
