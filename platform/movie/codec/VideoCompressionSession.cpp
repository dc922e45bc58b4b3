#include "VideoCompressionSession.h"
#include "FrameTimings.h"

#include "StandardPaths.h"

#include "AVCConfiguration.h"
#include "AVSupport.h"
#include "CodecAtoms.h"
#include "CodecRegistry.h"
#include "ScreenRateControl.h"
#include "VMRException.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <sched.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}
#include <x264.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using codec::fourCC;

namespace {

const QString kInvalid = QStringLiteral("InvalidArgument");
const QString kSession = QStringLiteral("CompressionSession");

// Key-frame distance when the caller leaves it open: x264's own default for H.264 (about ten
// seconds at 25 fps), and one second's worth for Animation, whose delta frames make seeking slow.
constexpr int kDefaultH264KeyInterval = 250;
constexpr int kDefaultAnimationKeyFrames = 30;
// B-frames between references when reordering is allowed: most of the compression gain, little
// added latency.
constexpr int kH264BFrames = 2;
// Frames the encoder may hold at once; far above x264's deepest lookahead.
constexpr size_t kTimingSlots = 2048;
// The picture parameter set of skip pictures, beside the encoder's own (0).
constexpr int kSkipPictureParameterSet = 1;
// Skip pictures go out after the encoder's frame they repeat, and the encoder gives a frame out
// only when later frames push it through. A screen that stands still for long sends nothing but
// repeats: past this many waiting, a repeat is encoded instead (its macroblocks all marked as
// unchanged), which moves the encoder on. Far below the frames a caller may have in flight.
constexpr size_t kMaxWaitingRepeats = 900;
// Frame threads of a live encoder with a delay limit, at the least where there are the cores.
// Each adds a frame of delay and a set of frame buffers, so there are no more than the pixels a
// second need (below).
constexpr int kLiveEncoderThreads = 2;
// Pixels a second one frame thread of a live encoder is planned for: half of 1920 x 1080 at 30
// frames a second, so two threads there, four at 2560 x 1440 and at 1920 x 1080 and 60 frames a
// second. Two threads give x264 about two cores, which a whole-screen change at 1920 x 1080 and
// 30 frames a second needs: they keep up with it on a machine with cores to spare, and when
// other work takes the cores the disk stage takes the frames that wait (a third thread there
// keeps up with a busier machine, for 20 MB more in every recording). Below the size and rate
// they were planned for they never fall behind; 2560 x 1440 with two threads falls behind on any
// machine. The rate of pixels is what a session knows when it opens; how much of the screen
// will move it does not.
constexpr double kLiveFrameThreadPixelsPerSecond = 1920.0 * 1080.0 * 15.0;

// QuickTime quality (0..1024) to x264's constant rate factor, through the named levels.
double crfForQuality(int q)
{
    struct P {
        int q;
        double crf;
    };
    // Lossless stays inside the High profile (crf 0 would need High 4:4:4, which players refuse).
    static const P points[] = {{0, 40}, {256, 30}, {512, 23}, {768, 18}, {1023, 12}, {1024, 10}};
    for (size_t i = 1; i < std::size(points); ++i) {
        if (q <= points[i].q) {
            const P& a = points[i - 1];
            const P& b = points[i];
            return a.crf + (b.crf - a.crf) * double(q - a.q) / double(b.q - a.q);
        }
    }
    return 10;
}

// QuickTime quality to a JPEG quantiser scale (1 best, 31 worst).
int qscaleForQuality(int q)
{
    struct P {
        int q;
        double qs;
    };
    static const P points[] = {{0, 31}, {256, 12}, {512, 6}, {768, 3}, {1023, 2}, {1024, 1}};
    for (size_t i = 1; i < std::size(points); ++i) {
        if (q <= points[i].q) {
            const P& a = points[i - 1];
            const P& b = points[i];
            return int(a.qs + (b.qs - a.qs) * double(q - a.q) / double(b.q - a.q) + 0.5);
        }
    }
    return 1;
}

int proresProfile(codec::FourCC c)
{
    if (c == fourCC("apco"))
        return 0;
    if (c == fourCC("apcs"))
        return 1;
    if (c == fourCC("apcn"))
        return 2;
    if (c == fourCC("apch"))
        return 3;
    if (c == fourCC("ap4h"))
        return 4;
    if (c == fourCC("ap4x"))
        return 5;
    return -1;
}

// The processors this process may run on (a CPU set or affinity mask can leave it fewer than
// the machine has online).
int coresToRunOn()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1, int(sysconf(_SC_NPROCESSORS_ONLN)));
}

QString newStatsPath()
{
    static QAtomicInt counter;
    // The encoder's statistics stay in the user's private temporary folder.
    return QDir(StandardPaths::temporaryDirectory())
        .filePath(QStringLiteral("glimtra-2pass-%1-%2.log").arg(getpid()).arg(counter.fetchAndAddRelaxed(1)));
}

} // namespace

namespace codec {

void split422Rows(const uint8_t* src0, const uint8_t* src1, int width, bool uyvy, uint8_t* y0, uint8_t* y1, uint8_t* u,
                  uint8_t* v)
{
    const int lumaAt = uyvy ? 1 : 0, chromaAt = uyvy ? 0 : 1;
    int x = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi16(0x00ff);
    // The bytes of the 16-bit lanes' one half: luma or chroma, whichever sits there.
    auto pick = [&](__m128i a, __m128i b, bool high) {
        return high ? _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8))
                    : _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
    };
    for (; x + 16 <= width; x += 16) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src0 + 2 * x));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src0 + 2 * x + 16));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src1 + 2 * x));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src1 + 2 * x + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), pick(a0, b0, uyvy));
        if (y1)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), pick(a1, b1, uyvy));
        // U V U V ... of the two rows' mean (pavgb rounds up), then U and V apart.
        const __m128i c = pick(_mm_avg_epu8(a0, a1), _mm_avg_epu8(b0, b1), !uyvy);
        const __m128i uv = _mm_packus_epi16(_mm_and_si128(c, low), _mm_srli_epi16(c, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(uv, 8));
    }
#endif
    for (; x < width; x += 2) {
        const uint8_t* p = src0 + 2 * x;
        const uint8_t* q = src1 + 2 * x;
        y0[x] = p[lumaAt];
        y0[x + 1] = p[lumaAt + 2];
        if (y1) {
            y1[x] = q[lumaAt];
            y1[x + 1] = q[lumaAt + 2];
        }
        u[x / 2] = uint8_t((p[chromaAt] + q[chromaAt] + 1) >> 1);
        v[x / 2] = uint8_t((p[chromaAt + 2] + q[chromaAt + 2] + 1) >> 1);
    }
}

bool screenRateControlChosen()
{
    return qEnvironmentVariable("GLIMTRA_H264_RATE_CONTROL") != QLatin1String("x264");
}

int liveFrameThreads(int width, int height, double frameRate, int cores, int maxFrameDelay)
{
    const double pixelsPerSecond = double(width) * double(height) * (frameRate > 0 ? frameRate : 30.0);
    // A rate a hair over the one planned for (29.97 or 30.01 frames a second) asks no thread more.
    const int forTheWork = int(std::ceil(pixelsPerSecond / kLiveFrameThreadPixelsPerSecond - 0.02));
    const int threads = std::min(std::max(1, cores), std::max(kLiveEncoderThreads, forTheWork));
    return std::clamp(threads, 1, std::max(1, maxFrameDelay + 1));
}

} // namespace codec

struct VideoCompressionSession::Impl {
    VideoCompressionSettings s;
    SampleHandler handler;
    CodecInfo info;
    const AVCodec* encoder = nullptr;
    AVCodecContext* ctx = nullptr;
    // A live H.264 stream drives x264 itself: it is told which macroblocks did not change since
    // the frame before, and skips them without searching (avcodec has no way to say so).
    x264_t* x264 = nullptr;
    bool direct = false;
    int64_t x264Pending = 0; // frames inside x264
    // The rate factor of a live screen, weighed here on the changed macroblocks (x264 then
    // takes each picture's quantizer as given and makes no half-size copies); none when x264
    // keeps its own rate control (a bit rate, or GLIMTRA_H264_RATE_CONTROL=x264).
    std::unique_ptr<codec::ScreenRateControl> rateControl;
    int64_t framesSinceKey = 0;
    QByteArray x264Sei;       // goes out with the first frame, as avcodec does
    QByteArray globalHeaders; // Annex B SPS and PPS of the open encoder
    AVPixelFormat encFormat = AV_PIX_FMT_NONE;
    codec::av::ColorSpec encColor;
    codec::av::ScaleContext scaler;
    // Y'CbCr sources come in the movie's matrix (RGB ones take it on conversion).
    codec::av::ColorSpec sourceColor() const { return codec::av::ColorSpec::limited(s.ycbcrMatrix); }
    int matrixCode() const { return codec::matrixCoefficients(s.ycbcrMatrix); }
    // Most pictures from one H.264 key picture to the next.
    int h264KeyInterval() const { return s.keyFrameInterval > 0 ? s.keyFrameInterval : kDefaultH264KeyInterval; }
    // A 4:2:2 source (UYVY or YUYV, in the colours of the picture encoded) is converted here a
    // pair of rows at a time (see convert422Rows): for a frame told which pixels changed, only the
    // macroblocks they touch, each compared with the last picture on the way and written into it
    // only where it differs.
    AVPixelFormat sourceFormat = AV_PIX_FMT_NONE;
    std::vector<uint8_t> rowPair; // two rows of luma and one of each chroma plane
    std::vector<uint8_t> changedMacroblocks; // 1: to convert and compare, row by row of macroblocks
    bool lastPictureConverted = false; // lastPicture holds the conversion of the frame encoded last
    bool bandable = false;             // a 4:2:2 source, converted band by band as above
    AVBufferPool* pool = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    QByteArray extensions;
    int depth = 24;
    bool h264 = false;
    bool reorders = false;
    bool tagColour = false;
    bool reopenForKey = false; // encoder ignores forced key frames (Animation): start it afresh instead

    int framesSinceOpen = 0;
    bool drained = false; // the encoder saw end of stream and must be reopened for more frames
    int framesEncoded = 0;
    int samplesEmitted = 0;
    int64_t lastDisplayTime = INT64_MIN;
    int64_t lastDecodeTime = INT64_MIN;

    codec::FrameTimings<kTimingSlots> timings;

    // Repeated pictures. The converted pixels of the last frame handed to the encoder stay
    // referenced, so that a repeat needs no conversion. A live H.264 stream (one reference frame,
    // no reordering) sends a repeat as a picture of skipped macroblocks instead of encoding it:
    // it shows the picture before it exactly, and costs a few bytes. Those pictures are
    // references too, so every encoded slice after them has its frame_num moved on by their count.
    AVBufferRef* lastPicture = nullptr;
    int64_t lastEncoderPts = INT64_MIN; // the encoder's last frame
    int64_t lastPacketPts = INT64_MIN;  // the last frame that came out of it
    bool skipPictures = false;
    codec::h264::SequenceFacts sequence;
    uint32_t frameNumOffset = 0; // skip pictures since the last IDR picture
    uint32_t lastFrameNum = 0;   // of the last reference picture sent
    struct Repeat {
        int64_t after; // the encoder's frame that this one shows again
        int64_t pts;
        int64_t duration;
    };
    std::deque<Repeat> repeats;

    EncodedSample pending, next;
    bool hasPending = false;

    // Multipass.
    bool multipass = false;
    int pass = 0;
    bool multipassDone = false;
    QString statsPath;
    int64_t passBytes = 0;
    int64_t passFirstPts = INT64_MIN, passEnd = INT64_MIN;
    int64_t secondPassBitRate = 0;

    ~Impl()
    {
        closeEncoder();
        av_buffer_unref(&lastPicture);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        av_buffer_pool_uninit(&pool);
        if (!statsPath.isEmpty()) {
            QFile::remove(statsPath);
            QFile::remove(statsPath + QStringLiteral(".mbtree"));
            QFile::remove(statsPath + QStringLiteral(".temp"));
            QFile::remove(statsPath + QStringLiteral(".mbtree.temp"));
        }
    }

    void validate()
    {
        if (s.width <= 0 || s.height <= 0)
            throw VMRException(kInvalid, stringWithFormat("Bad frame size %dx%d for '%@'", s.width, s.height,
                                                          codec::fourCCString(s.codec)));
        if (const QString why = whyFrameSizeIsRefused(s.codec, s.width, s.height); !why.isEmpty())
            throw VMRException(kInvalid, stringWithFormat("Bad frame size %dx%d for '%@': %@", s.width, s.height,
                                                          codec::fourCCString(s.codec), why));
        int codedWidth = s.width, codedHeight = s.height;
        codedSize(s.codec, &codedWidth, &codedHeight);
        if (codedWidth != s.width || codedHeight != s.height)
            throw VMRException(kInvalid, stringWithFormat("Bad frame size %dx%d: '%@' needs an even %s", s.width, s.height,
                                                          codec::fourCCString(s.codec),
                                                          codedWidth != s.width ? "width" : "height"));
        if (s.timeScale <= 0)
            throw VMRException(kInvalid, stringWithFormat("Bad time scale %d", s.timeScale));
        if (s.quality < 0 || s.quality > 1024)
            throw VMRException(kInvalid, stringWithFormat("Bad quality %d (0 to 1024)", s.quality));
        if (s.averageBitRate < 0 || s.keyFrameInterval < 0 || s.threadCount < 0)
            throw VMRException(kInvalid, QStringLiteral("Negative bit rate, key-frame interval or thread count"));
        codec::av::toAVPixelFormat(s.sourceFormat); // throws for an unknown format
    }

    void chooseFormat()
    {
        const codec::FourCC c = s.codec;
        tagColour = false;
        encColor = sourceColor();
        if (h264) {
            encFormat = AV_PIX_FMT_YUV420P;
            tagColour = true;
        } else if (c == fourCC("rle ")) {
            encFormat = s.preserveAlpha ? AV_PIX_FMT_ARGB : AV_PIX_FMT_RGB24;
            depth = s.preserveAlpha ? 32 : 24;
            reopenForKey = true;
        } else if (proresProfile(c) >= 0) {
            const bool is4444 = proresProfile(c) >= 4;
            encFormat = is4444 ? (s.preserveAlpha ? AV_PIX_FMT_YUVA444P10LE : AV_PIX_FMT_YUV444P10LE)
                               : AV_PIX_FMT_YUV422P10LE;
            depth = is4444 && s.preserveAlpha ? 32 : 24;
            tagColour = true;
        } else if (c == fourCC("jpeg")) {
            encFormat = AV_PIX_FMT_YUV420P;
            encColor = {false, true}; // JFIF: BT.601, full range
        } else if (c == fourCC("png ")) {
            encFormat = s.preserveAlpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
            depth = s.preserveAlpha ? 32 : 24;
        } else if (c == fourCC("2vuy")) {
            encFormat = AV_PIX_FMT_UYVY422;
            tagColour = true;
        } else {
            throw VMRException(QStringLiteral("CodecNotAvailable"),
                               stringWithFormat("The codec '%@' is not available for compression", codec::fourCCString(c)));
        }
    }

    void openEncoder()
    {
        if (direct) {
            openX264();
            encoderOpened();
            return;
        }
        codec::av::clearLastLogLine();
        ctx = avcodec_alloc_context3(encoder);
        if (!ctx)
            throw VMRException(kSession, QStringLiteral("Cannot allocate an encoder context"));
        ctx->width = s.width;
        ctx->height = s.height;
        ctx->pix_fmt = encFormat;
        ctx->time_base = AVRational{1, s.timeScale};
        if (s.expectedFrameRate > 0)
            ctx->framerate = av_d2q(s.expectedFrameRate, 100000);
        ctx->sample_aspect_ratio = AVRational{1, 1};
        ctx->thread_count = s.threadCount;
        if (tagColour) {
            ctx->color_primaries = AVCOL_PRI_BT709;
            ctx->color_trc = AVCOL_TRC_BT709;
            ctx->colorspace = AVColorSpace(matrixCode());
            ctx->color_range = AVCOL_RANGE_MPEG;
        } else if (encColor.fullRange) {
            ctx->colorspace = AVCOL_SPC_BT470BG;
            ctx->color_range = AVCOL_RANGE_JPEG;
        }

        AVDictionary* opts = nullptr;
        if (h264) {
            ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            ctx->gop_size = h264KeyInterval();
            ctx->max_b_frames = reorders ? kH264BFrames : 0;
            av_dict_set(&opts, "preset", s.encoderPreset.isEmpty() ? "veryfast" : s.encoderPreset.toUtf8().constData(), 0);
            av_dict_set(&opts, "profile", "high", 0);
            av_dict_set(&opts, "forced-idr", "1", 0);
            // Start codes are turned into length prefixes here; ask for them explicitly.
            QByteArray params = "annexb=1";
            if (s.maxFrameDelay >= 0) {
                // A live encoder: frame threads and lookahead each hold frames back, and a
                // recording waits for its first samples (the preroll), so both are sized to the
                // delay the caller allows. Threads beyond the cores would only hold more frames.
                const int cores = coresToRunOn();
                const int bframes = ctx->max_b_frames;
                int threads = s.threadCount > 0 ? s.threadCount : std::min(cores, kLiveEncoderThreads);
                threads = std::clamp(threads, 1, std::max(1, s.maxFrameDelay - bframes + 1));
                const int lookahead = std::max(bframes, s.maxFrameDelay - (threads - 1));
                ctx->thread_count = threads;
                params += ":rc-lookahead=" + QByteArray::number(lookahead) + ":sync-lookahead=0";
            }
            av_dict_set(&opts, "x264-params", params.constData(), 0);
            int64_t bitRate = s.averageBitRate;
            if (multipass && pass == 2)
                bitRate = secondPassBitRate;
            if (bitRate > 0)
                ctx->bit_rate = bitRate;
            else
                av_dict_set(&opts, "crf", QByteArray::number(crfForQuality(s.quality), 'f', 1).constData(), 0);
            if (multipass) {
                ctx->flags |= pass == 1 ? AV_CODEC_FLAG_PASS1 : AV_CODEC_FLAG_PASS2;
                av_dict_set(&opts, "stats", QFile::encodeName(statsPath).constData(), 0);
            }
        } else if (s.codec == fourCC("rle ")) {
            ctx->gop_size = s.keyFrameInterval > 0 ? s.keyFrameInterval : kDefaultAnimationKeyFrames;
        } else if (proresProfile(s.codec) >= 0) {
            av_dict_set_int(&opts, "profile", proresProfile(s.codec), 0);
            av_dict_set(&opts, "vendor", "apl0", 0);
        } else if (s.codec == fourCC("jpeg")) {
            ctx->flags |= AV_CODEC_FLAG_QSCALE;
            const int q = qscaleForQuality(s.quality);
            ctx->global_quality = FF_QP2LAMBDA * q;
            ctx->qmin = q < 2 ? 1 : 2;
        }

        const int ret = avcodec_open2(ctx, encoder, &opts);
        av_dict_free(&opts);
        if (ret < 0) {
            avcodec_free_context(&ctx);
            codec::av::raise(kSession, stringWithFormat("Opening the %@ encoder for '%@'", info.encoderName,
                                                        codec::fourCCString(s.codec)),
                             ret);
        }
        encoderOpened();
    }

    // A new run of frames, starting with a key frame.
    void encoderOpened()
    {
        framesSinceOpen = 0;
        drained = false;
        lastEncoderPts = INT64_MIN;
        lastPacketPts = INT64_MIN;
        frameNumOffset = 0;
        lastFrameNum = 0;
        buildExtensions();
    }

    // The live H.264 settings: those avcodec gives x264 for the same session (preset, High
    // profile, crf or bit rate, limited range in the movie's matrix, frame threads up to the delay the caller
    // allows), without B-frames or look-ahead, and told of unchanged macroblocks.
    void openX264()
    {
        x264_param_t p;
        const QByteArray preset = s.encoderPreset.isEmpty() ? QByteArrayLiteral("veryfast") : s.encoderPreset.toUtf8();
        if (x264_param_default_preset(&p, preset.constData(), nullptr) < 0)
            throw VMRException(kSession, stringWithFormat("Unknown x264 preset %@", s.encoderPreset));
        p.i_log_level = X264_LOG_ERROR;
        p.i_width = s.width;
        p.i_height = s.height;
        p.i_csp = X264_CSP_I420;
        p.i_timebase_num = 1;
        p.i_timebase_den = uint32_t(s.timeScale);
        p.b_vfr_input = 1;
        const AVRational fps = s.expectedFrameRate > 0 ? av_d2q(s.expectedFrameRate, 100000) : AVRational{30, 1};
        p.i_fps_num = uint32_t(fps.num);
        p.i_fps_den = uint32_t(fps.den);
        p.vui.i_sar_width = 1;
        p.vui.i_sar_height = 1;
        p.vui.i_colorprim = 1; // BT.709 primaries and transfer (those of sRGB screens)
        p.vui.i_transfer = 1;
        p.vui.i_colmatrix = matrixCode();
        p.vui.b_fullrange = 0;
        p.i_keyint_max = h264KeyInterval();
        p.i_bframe = 0;
        p.b_annexb = 1;
        p.b_repeat_headers = 0;
        // Each frame thread holds a frame back and keeps a reconstructed picture (with its
        // half-pixel planes) and an input picture of its own, about 20 MB at 1920 x 1080 and
        // 30 MB at 2560 x 1440.
        p.i_threads = s.threadCount > 0 ? std::clamp(s.threadCount, 1, std::max(1, s.maxFrameDelay + 1))
                                        : codec::liveFrameThreads(s.width, s.height, s.expectedFrameRate,
                                                                  coresToRunOn(), s.maxFrameDelay);
        // No look-ahead: a live recording shows every frame as it comes, so the pictures a
        // look-ahead keeps (and the macroblock tree it feeds) would only cost memory and delay.
        // The rate factor still weighs each frame by its own complexity.
        p.i_lookahead_threads = 1;
        p.rc.i_lookahead = 0;
        p.rc.b_mb_tree = 0;
        p.i_sync_lookahead = 0;
        // Whole-pixel motion: what moves on a screen (a scroll, a dragged window) moves by whole
        // pixels, and finer motion needs half-pixel copies of every reference picture, filtered
        // from all of it whether it changed or not. On a screencast where a small window changes
        // those copies were a fifth of the encoder's time and 20 MB at 1920 x 1080; a whole screen
        // of moving pictures takes about a seventh more bytes without them.
        p.analyse.i_subpel_refine = 0;
        if (s.averageBitRate > 0) {
            p.rc.i_rc_method = X264_RC_ABR;
            p.rc.i_bitrate = int(std::max<int64_t>(1, s.averageBitRate / 1000));
        } else if (!codec::screenRateControlChosen()) {
            p.rc.i_rc_method = X264_RC_CRF;
            p.rc.f_rf_constant = float(crfForQuality(s.quality));
        } else {
            // Each picture's quantizer comes from the screen's rate control; x264 keeps the
            // quantizers it is given when its constant one has the whole range around it (it
            // clips them to those of its I, P and B pictures, and there are no B pictures). Scene
            // cuts would need the half-size copies; a new scene is coded in the P picture.
            const double crf = crfForQuality(s.quality);
            p.rc.i_rc_method = X264_RC_CQP;
            p.rc.i_qp_constant = int(std::lround(crf));
            p.rc.f_ip_factor = float(std::exp2(p.rc.i_qp_constant / 6.0));
            p.rc.f_pb_factor = float(std::exp2((51 - p.rc.i_qp_constant) / 6.0));
            p.i_scenecut_threshold = 0;
            rateControl = std::make_unique<codec::ScreenRateControl>(s.width, s.height, crf);
        }
        framesSinceKey = h264KeyInterval(); // the first picture is a key picture
        // An unchanged macroblock is skipped only when it refers to the frame right before it,
        // unweighted.
        p.analyse.b_mb_info = 1;
        p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
        if (x264_param_apply_profile(&p, "high") < 0)
            throw VMRException(kSession, QStringLiteral("x264 refuses the High profile"));
        x264 = x264_encoder_open(&p);
        if (!x264)
            throw VMRException(kSession, stringWithFormat("Opening the x264 encoder for '%@'", codec::fourCCString(s.codec)));
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(x264, &nals, &count) < 0)
            throw VMRException(kSession, QStringLiteral("The H.264 encoder gave no parameter sets"));
        globalHeaders.clear();
        x264Sei.clear();
        for (int i = 0; i < count; ++i) {
            QByteArray& to = nals[i].i_type == NAL_SEI ? x264Sei : globalHeaders;
            to.append(reinterpret_cast<const char*>(nals[i].p_payload), nals[i].i_payload);
        }
        x264Pending = 0;
    }

    void closeEncoder()
    {
        avcodec_free_context(&ctx);
        if (x264) {
            x264_encoder_close(x264);
            x264 = nullptr;
        }
    }

    bool encoderOpen() const { return ctx || x264; }

    void configureScalers(AVPixelFormat src)
    {
        scaler.configure(src, s.width, s.height, sourceColor(), encFormat, s.width, s.height, encColor);
        sourceFormat = src;
        lastPictureConverted = false; // from pixels of another format
        // 4:2:2 to 4:2:0 takes each pair of rows on its own, so a band converts to the very rows
        // of the whole picture; from RGB the chroma is filtered across more rows.
        bandable = direct && (src == AV_PIX_FMT_UYVY422 || src == AV_PIX_FMT_YUYV422) && encFormat == AV_PIX_FMT_YUV420P
            && encColor == sourceColor();
        if (bandable)
            rowPair.resize(size_t(s.width) * 3);
    }

    // Clears, in info, the macroblocks of mbRows macroblock rows from mbRow0 whose pixels differ
    // between two 4:2:0 pictures (now and before point at the first of those rows): rows are
    // compared in 8-byte words, a macroblock's columns ending its comparison once a difference
    // is found.
    void markChangedMacroblocks(uint8_t* info, int mbRow0, int mbRows, const uint8_t* const now[3],
                                const int nowStride[3], const uint8_t* const before[3], const int beforeStride[3]) const
    {
        const int mbw = (s.width + 15) / 16;
        for (int plane = 0; plane < 3; ++plane) {
            const int shift = plane == 0 ? 0 : 1;
            const int size = 16 >> shift; // a macroblock's width and height in this plane
            const int width = (s.width + shift) >> shift, height = (s.height + shift) >> shift;
            const int rows = std::min(mbRows * size, height - mbRow0 * size);
            for (int y = 0; y < rows; ++y) {
                uint8_t* band = info + (mbRow0 + y / size) * mbw;
                const uint8_t* a = now[plane] + ptrdiff_t(y) * nowStride[plane];
                const uint8_t* b = before[plane] + ptrdiff_t(y) * beforeStride[plane];
                for (int mx = 0; mx < mbw; ++mx) {
                    if (!band[mx])
                        continue;
                    const int x0 = mx * size;
                    if (!sameBytes(a + x0, b + x0, std::min(size, width - x0)))
                        band[mx] = 0;
                }
            }
        }
    }

    uint8_t* newMacroblockInfo() const
    {
        const size_t count = size_t((s.width + 15) / 16) * size_t((s.height + 15) / 16);
        auto* info = static_cast<uint8_t*>(malloc(count));
        if (info)
            std::memset(info, X264_MBINFO_CONSTANT, count);
        return info;
    }

    // Marks the macroblocks whose pixels equal those of the previous picture.
    uint8_t* unchangedMacroblocks(const AVFrame* now, const uint8_t* const before[3], const int beforeStride[3]) const
    {
        uint8_t* info = newMacroblockInfo();
        if (info)
            markChangedMacroblocks(info, 0, (s.height + 15) / 16, now->data, now->linesize, before, beforeStride);
        return info;
    }

    // Marks the macroblocks that the changed areas touch; false when they touch all.
    bool noteChangedAreas(const std::vector<codec::ChangedArea>& areas)
    {
        const int mbw = (s.width + 15) / 16, mbh = (s.height + 15) / 16;
        changedMacroblocks.assign(size_t(mbw) * size_t(mbh), 0);
        for (const codec::ChangedArea& a : areas) {
            const int top = std::max(a.top, 0), bottom = std::min(a.bottom, s.height);
            const int left = std::max(a.left, 0), right = std::min(a.right, s.width);
            if (top >= bottom || left >= right)
                continue;
            const int first = left / 16, end = (right + 15) / 16;
            for (int m = top / 16; m <= (bottom - 1) / 16; ++m)
                std::memset(changedMacroblocks.data() + size_t(m) * size_t(mbw) + size_t(first), 1, size_t(end - first));
        }
        return std::find(changedMacroblocks.begin(), changedMacroblocks.end(), 0) != changedMacroblocks.end();
    }

    // Brings the last picture (which x264 has copied, so it is ours to write) up to these pixels
    // in the macroblocks marked changed, and answers which macroblocks differ: the same
    // conversion and the same map as for the whole picture, where the other macroblocks are the
    // same. Each run of marked macroblocks in a macroblock row is converted at once.
    uint8_t* convertChangedMacroblocks(const codec::ConstPixelPlanes& planes)
    {
        uint8_t* last[4];
        int lastStride[4];
        av_image_fill_arrays(last, lastStride, lastPicture->data, encFormat, s.width, s.height, codec::kRowAlignment);
        uint8_t* info = newMacroblockInfo();
        if (!info)
            return nullptr;
        const int mbw = (s.width + 15) / 16, mbh = (s.height + 15) / 16;
        for (int m = 0; m < mbh; ++m) {
            const uint8_t* marked = changedMacroblocks.data() + size_t(m) * size_t(mbw);
            for (int first = 0; first < mbw;) {
                if (!marked[first]) {
                    ++first;
                    continue;
                }
                int end = first + 1;
                while (end < mbw && marked[end])
                    ++end;
                convert422Rows(planes, m * 16, std::min(16, s.height - m * 16), last, lastStride,
                               info + size_t(m) * size_t(mbw), first, end);
                first = end;
            }
        }
        return info;
    }

    // 4:2:2 to 4:2:0 in the same colours: the luma as it is, each chroma sample the mean
    // (rounded up) of the two rows it stands for, so a pair of rows converts on its own, and a
    // pair of pixels across. Converts rows [row0, row0 + rows) (row0 and rows even) of the
    // macroblock columns [mbFirst, mbEnd) into the picture to. With band (the
    // unchanged-macroblock flags of one macroblock row, rows at most 16), the pixels are written
    // only into macroblocks whose pixels differ, and those macroblocks' flags are cleared.
    void convert422Rows(const codec::ConstPixelPlanes& planes, int row0, int rows, uint8_t* const to[],
                        const int toStride[], uint8_t* band, int mbFirst = 0, int mbEnd = INT_MAX)
    {
        const bool uyvy = sourceFormat == AV_PIX_FMT_UYVY422;
        // Macroblock columns start on an even pixel: the chroma of a macroblock is that of its
        // own pixel pairs, 8 samples from column x / 2.
        mbEnd = std::min(mbEnd, (s.width + 15) / 16);
        const int x = mbFirst * 16, width = std::min(s.width, mbEnd * 16) - x;
        const int cx = x / 2, cw = std::min((s.width + 1) / 2, mbEnd * 8) - cx;
        uint8_t* const rowBuffers = rowPair.data();
        if (band)
            band += mbFirst;
        const int bandEnd = (width + 15) / 16; // the flags of the macroblocks converted
        for (int r = 0; r < rows; r += 2) {
            // Once every macroblock of the run differs, its rows are written whatever they hold:
            // they go straight into the picture (on a screen changing throughout, after the first
            // pair of rows of each macroblock row).
            if (band && std::find_if(band, band + bandEnd, [](uint8_t f) { return f != 0; }) == band + bandEnd)
                band = nullptr;
            const int y = row0 + r;
            const uint8_t* src0 = planes.data[0] + ptrdiff_t(y) * planes.stride[0] + ptrdiff_t(x) * 2;
            const uint8_t* src1 = r + 1 < rows ? src0 + planes.stride[0] : src0;
            uint8_t* y0 = to[0] + ptrdiff_t(y) * toStride[0] + x;
            uint8_t* y1 = y0 + toStride[0];
            uint8_t* u = to[1] + ptrdiff_t(y / 2) * toStride[1] + cx;
            uint8_t* v = to[2] + ptrdiff_t(y / 2) * toStride[2] + cx;
            if (band) { // into the row buffers first, then compared
                y0 = rowBuffers;
                y1 = y0 + s.width;
                u = y1 + s.width;
                v = u + (s.width + 1) / 2;
            }
            codec::split422Rows(src0, src1, width, uyvy, y0, r + 1 < rows ? y1 : nullptr, u, v);
            if (!band)
                continue;
            takeRow<16>(to[0] + ptrdiff_t(y) * toStride[0] + x, y0, width, band);
            if (r + 1 < rows)
                takeRow<16>(to[0] + ptrdiff_t(y + 1) * toStride[0] + x, y1, width, band);
            takeRow<8>(to[1] + ptrdiff_t(y / 2) * toStride[1] + cx, u, cw, band);
            takeRow<8>(to[2] + ptrdiff_t(y / 2) * toStride[2] + cx, v, cw, band);
        }
    }

    // Writes the bytes of one converted row (n of them, Size per macroblock) into the picture's
    // row to, macroblock by macroblock: those of a macroblock that differs already and those
    // that differ now; a macroblock whose bytes differ loses its unchanged flag.
    template <int Size>
    static void takeRow(uint8_t* to, const uint8_t* from, int n, uint8_t* band)
    {
        int mx = 0;
        for (; (mx + 1) * Size <= n; ++mx) {
            uint8_t* d = to + mx * Size;
            const uint8_t* f = from + mx * Size;
            if (band[mx]) {
                if (sameBytes(d, f, Size))
                    continue;
                band[mx] = 0;
            }
            std::memcpy(d, f, Size);
        }
        const int rest = n - mx * Size;
        if (rest > 0 && (!band[mx] || !sameBytes(to + mx * Size, from + mx * Size, rest))) {
            band[mx] = 0;
            std::memcpy(to + mx * Size, from + mx * Size, size_t(rest));
        }
    }

    static bool sameBytes(const uint8_t* a, const uint8_t* b, int n)
    {
        if (n == 16) {
            uint64_t p[2], q[2];
            std::memcpy(p, a, 16);
            std::memcpy(q, b, 16);
            return ((p[0] ^ q[0]) | (p[1] ^ q[1])) == 0;
        }
        if (n == 8) {
            uint64_t p, q;
            std::memcpy(&p, a, 8);
            std::memcpy(&q, b, 8);
            return p == q;
        }
        return std::memcmp(a, b, size_t(n)) == 0;
    }

    // Hands one converted frame to x264 and takes what comes out. previous: the pixels of the
    // frame before (for unchanged macroblocks), or none.
    void sendToX264(AVFrame* f, const AVBufferRef* previous, bool forceKey, double seconds, uint8_t* knownInfo = nullptr)
    {
        x264_picture_t in, out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        for (int i = 0; i < 3; ++i) {
            in.img.plane[i] = f->data[i];
            in.img.i_stride[i] = f->linesize[i];
        }
        in.i_pts = f->pts;
        // With the rate control here, the key pictures come where x264 would put them (the first,
        // then every h264KeyInterval() pictures), and are said so.
        const bool key = forceKey || (rateControl && framesSinceKey >= h264KeyInterval());
        in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
        if (knownInfo) {
            in.prop.mb_info = knownInfo;
            in.prop.mb_info_free = &free;
        } else if (previous && framesSinceOpen > 0) {
            uint8_t* before[4];
            int beforeStride[4];
            av_image_fill_arrays(before, beforeStride, previous->data, encFormat, s.width, s.height, codec::kRowAlignment);
            in.prop.mb_info = unchangedMacroblocks(f, before, beforeStride);
            in.prop.mb_info_free = in.prop.mb_info ? &free : nullptr;
        }
        if (rateControl)
            in.i_qpplus1 = 1 + rateControl->quantizer(f->data[0], f->linesize[0], in.prop.mb_info, seconds, key);
        framesSinceKey = key ? 1 : framesSinceKey + 1;
        x264_nal_t* nals = nullptr;
        int count = 0;
        const int size = x264_encoder_encode(x264, &nals, &count, &in, &out);
        if (size < 0)
            throw VMRException(kSession, QStringLiteral("Compressing a frame: x264 failed"));
        ++x264Pending;
        if (size > 0)
            takeX264Frame(nals, size, out);
    }

    void takeX264Frame(x264_nal_t* nals, int size, const x264_picture_t& out)
    {
        --x264Pending;
        const uint8_t* data = nals[0].p_payload; // x264 lays a frame's units out one after the other
        if (!x264Sei.isEmpty()) {
            QByteArray first = x264Sei + QByteArray(reinterpret_cast<const char*>(data), size);
            x264Sei.clear();
            handleEncoded(reinterpret_cast<const uint8_t*>(first.constData()), int(first.size()), out.i_pts, out.i_pts,
                          out.b_keyframe != 0);
            return;
        }
        handleEncoded(data, size, out.i_pts, out.i_pts, out.b_keyframe != 0);
    }

    void drainX264()
    {
        x264_picture_t out;
        while (x264_encoder_delayed_frames(x264) > 0) {
            x264_nal_t* nals = nullptr;
            int count = 0;
            const int size = x264_encoder_encode(x264, &nals, &count, nullptr, &out);
            if (size < 0)
                throw VMRException(kSession, QStringLiteral("Completing frames: x264 failed"));
            if (size > 0)
                takeX264Frame(nals, size, out);
        }
    }

    void buildExtensions()
    {
        QByteArray ext;
        if (h264) {
            const auto* extradata = direct ? reinterpret_cast<const uint8_t*>(globalHeaders.constData()) : ctx->extradata;
            const int extradataSize = direct ? int(globalHeaders.size()) : ctx->extradata_size;
            if (!extradata || extradataSize <= 0)
                throw VMRException(kSession, QStringLiteral("The H.264 encoder gave no parameter sets"));
            AVCConfiguration config;
            if (extradata[0] == 1) {
                config = AVCConfiguration::parse(QByteArray(reinterpret_cast<const char*>(extradata), extradataSize));
            } else {
                QList<QByteArray> sps, pps;
                for (const QByteArray& u : codec::h264::annexBUnits(extradata, extradataSize)) {
                    if (codec::h264::nalType(u) == 7)
                        sps.append(u);
                    else if (codec::h264::nalType(u) == 8)
                        pps.append(u);
                }
                config = AVCConfiguration::fromParameterSets(sps, pps);
            }
            // Skip pictures need a live stream of one reference frame in frame_num order.
            skipPictures = s.maxFrameDelay >= 0 && !multipass && !reorders && config.sps.size() == 1
                && codec::h264::readSequenceFacts(config.sps.first(), &sequence) && sequence.pocType == 2
                && sequence.maxRefFrames == 1 && sequence.frameMbsOnly && sequence.macroblocks > 0;
            for (const QByteArray& p : config.pps)
                skipPictures = skipPictures && codec::h264::pictureParameterSetId(p) != kSkipPictureParameterSet;
            if (skipPictures)
                config.pps.append(codec::h264::skipPictureParameterSet(kSkipPictureParameterSet, sequence));
            ext += config.atom();
        }
        if (tagColour)
            ext += codec::atoms::colr(1, 1, matrixCode());
        ext += codec::atoms::pasp(1, 1);
        extensions = ext;
    }

    void ensureOpen(bool forceKey)
    {
        if (multipass && pass == 0)
            throw VMRException(kSession, QStringLiteral("beginPass() must come before the frames of a multipass session"));
        if (multipass && !encoderOpen())
            throw VMRException(kSession, QStringLiteral("No pass is running: call beginPass() before more frames"));
        if (drained || (forceKey && reopenForKey && framesSinceOpen > 0)) {
            closeEncoder();
            openEncoder();
        }
    }

    void rememberTiming(int64_t pts, int64_t duration)
    {
        if (!timings.remember(pts, duration))
            throw VMRException(kSession, QStringLiteral("The encoder holds too many frames"));
    }

    int64_t takeDuration(int64_t pts) { return timings.take(pts); }

    void deliver(const EncodedSample& sample)
    {
        ++samplesEmitted;
        if (handler)
            handler(sample);
    }

    void receivePackets()
    {
        for (;;) {
            const int ret = avcodec_receive_packet(ctx, pkt);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return;
            if (ret < 0)
                codec::av::raise(kSession, QStringLiteral("Receiving an encoded frame"), ret);
            handlePacket();
            av_packet_unref(pkt);
        }
    }

    void handlePacket()
    {
        const int64_t pts = pkt->pts;
        handleEncoded(pkt->data, pkt->size, pts, pkt->dts == AV_NOPTS_VALUE ? pts : pkt->dts,
                      (pkt->flags & AV_PKT_FLAG_KEY) != 0);
    }

    void handleEncoded(const uint8_t* data, int size, int64_t pts, int64_t dts, bool key)
    {
        const int64_t displayDuration = takeDuration(pts);
        if (multipass && pass == 1) {
            passBytes += size;
            return;
        }
        EncodedSample& out = next;
        out.data.resize(0);
        if (h264 && skipPictures) {
            out.data.reserve(size + 64);
            appendRenumbered(data, size, out.data);
        } else if (h264) {
            out.data.reserve(size + 64);
            codec::h264::appendLengthPrefixed(data, size, out.data);
        } else {
            out.data.resize(size);
            std::memcpy(out.data.data(), data, size_t(size));
        }
        out.displayTime = pts;
        out.decodeTime = dts;
        out.duration = displayDuration;
        out.sync = key;

        // Decode times must rise strictly and never pass the display time.
        if (out.decodeTime <= lastDecodeTime)
            out.decodeTime = lastDecodeTime + 1;
        if (out.decodeTime > out.displayTime)
            throw VMRException(kSession, stringWithFormat("Encoded frame at %lld cannot be decoded after frame %lld",
                                                          (long long)pts, (long long)lastDecodeTime));
        lastDecodeTime = out.decodeTime;
        lastPacketPts = pts;

        if (!reorders) {
            deliver(out);
            sendRepeatsAfter(pts);
            return;
        }
        // With reordering a sample's decode duration reaches to the next sample's decode time,
        // so each one waits for its successor.
        if (hasPending) {
            pending.duration = out.decodeTime - pending.decodeTime;
            deliver(pending);
        }
        std::swap(pending, next);
        hasPending = true;
    }

    // The packet's slices as length-prefixed units, each frame_num moved on by the skip
    // pictures sent since the last IDR picture (which starts the count again).
    void appendRenumbered(const uint8_t* data, int size, QByteArray& out)
    {
        for (QByteArray& unit : codec::h264::annexBUnits(data, size)) {
            const int type = codec::h264::nalType(unit);
            if (type == 7 || type == 8 || type == 9)
                continue;
            if (type == 5)
                frameNumOffset = 0;
            uint32_t frameNum = 0;
            if (codec::h264::renumberSlice(unit, sequence, frameNumOffset, &frameNum) && (uint8_t(unit[0]) & 0x60))
                lastFrameNum = frameNum;
            codec::atoms::appendBE32(out, uint32_t(unit.size()));
            out.append(unit);
        }
    }

    void sendRepeatsAfter(int64_t pts)
    {
        while (!repeats.empty() && repeats.front().after <= pts) {
            const Repeat r = repeats.front();
            repeats.pop_front();
            lastFrameNum = (lastFrameNum + 1) & ((1u << sequence.log2MaxFrameNum) - 1);
            ++frameNumOffset;
            const QByteArray unit = codec::h264::skipSlice(sequence, kSkipPictureParameterSet, lastFrameNum);
            EncodedSample& out = next;
            out.data.resize(0);
            codec::atoms::appendBE32(out.data, uint32_t(unit.size()));
            out.data.append(unit);
            out.displayTime = r.pts;
            out.decodeTime = std::max(r.pts, lastDecodeTime + 1);
            out.duration = r.duration;
            out.sync = false;
            lastDecodeTime = out.decodeTime;
            deliver(out);
        }
    }

    void flushPending()
    {
        if (hasPending) {
            deliver(pending);
            hasPending = false;
        }
    }

    void drain()
    {
        if (!encoderOpen() || drained)
            return;
        if (x264) {
            if (framesSinceOpen > 0) {
                drainX264();
                drained = true;
            }
        } else if (framesSinceOpen > 0) {
            const int ret = avcodec_send_frame(ctx, nullptr);
            if (ret < 0 && ret != AVERROR_EOF)
                codec::av::raise(kSession, QStringLiteral("Completing frames"), ret);
            receivePackets();
            drained = true;
        }
        flushPending();
        repeats.clear(); // none is left: each went out after its frame
    }

    bool encode(const codec::ConstPixelPlanes& planes, int64_t pts, int64_t duration, bool forceKey, bool repeat,
                const std::vector<codec::ChangedArea>* changedAreas)
    {
        if (duration <= 0) {
            lastPictureConverted = false; // the next frame's changes are not those since the last picture
            return false;
        }
        if (pts <= lastDisplayTime)
            throw VMRException(kInvalid, stringWithFormat("Display time %lld does not follow %lld", (long long)pts,
                                                          (long long)lastDisplayTime));
        if (!planes.data[0])
            throw VMRException(kInvalid, QStringLiteral("No pixels to compress"));
        // A frame that does not hold the session's picture in its source format is refused
        // before a byte of it is read.
        scaler.checkSource(planes.data, planes.stride);
        repeat = repeat && lastPicture && !forceKey;
        if (repeat && skipPictures && encoderOpen() && !drained && lastEncoderPts != INT64_MIN
            && (lastPacketPts >= lastEncoderPts || repeats.size() < kMaxWaitingRepeats)) {
            repeats.push_back(Repeat{lastEncoderPts, pts, duration});
            lastDisplayTime = pts;
            ++framesEncoded;
            if (lastPacketPts >= lastEncoderPts)
                sendRepeatsAfter(lastPacketPts);
            return true;
        }
        ensureOpen(forceKey);

        // The last picture is converted into where x264 (which copied it) no longer reads it: one
        // picture serves the conversion, the comparison and x264's input. Band by band, each
        // compared with the rows it replaces for the unchanged-macroblock map; only the changed
        // macroblocks when the last picture is this frame's own but for them. A picture that
        // needs no map (the first after an opening, a forced key frame) is converted whole.
        const bool inPlace = !repeat && bandable && x264 && lastPicture && av_buffer_is_writable(lastPicture);
        const bool banded = inPlace && !forceKey && framesSinceOpen > 0;
        if (banded && !(changedAreas && lastPictureConverted && noteChangedAreas(*changedAreas)))
            changedMacroblocks.assign(size_t((s.width + 15) / 16) * size_t((s.height + 15) / 16), 1);
        uint8_t* bandedInfo = nullptr;
        if (banded) {
            bandedInfo = convertChangedMacroblocks(planes);
            if (!bandedInfo)
                throw VMRException(kSession, QStringLiteral("Out of memory for the macroblock map"));
            lastPictureConverted = true;
        }

        av_frame_unref(frame);
        frame->buf[0] = repeat || inPlace ? av_buffer_ref(lastPicture) : av_buffer_pool_get(pool);
        if (!frame->buf[0]) {
            free(bandedInfo);
            throw VMRException(kSession, QStringLiteral("Out of frame buffers"));
        }
        av_image_fill_arrays(frame->data, frame->linesize, frame->buf[0]->data, encFormat, s.width, s.height,
                             codec::kRowAlignment);
        frame->format = encFormat;
        frame->width = s.width;
        frame->height = s.height;
        AVBufferRef* previous = nullptr; // the picture before, while this one is sent
        if (!repeat && !banded) {
            if (!inPlace)
                previous = std::exchange(lastPicture, nullptr);
            if (bandable)
                convert422Rows(planes, 0, s.height, frame->data, frame->linesize, nullptr);
            else
                scaler.scale(planes.data, planes.stride, frame->data, frame->linesize);
            if (!inPlace)
                lastPicture = av_buffer_ref(frame->buf[0]);
            lastPictureConverted = true;
        }

        frame->pts = pts;
        frame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (ctx) {
            if (ctx->flags & AV_CODEC_FLAG_QSCALE)
                frame->quality = ctx->global_quality;
            frame->sample_aspect_ratio = AVRational{1, 1};
            frame->color_range = ctx->color_range;
            frame->colorspace = ctx->colorspace;
            frame->color_primaries = ctx->color_primaries;
            frame->color_trc = ctx->color_trc;
        }

        rememberTiming(pts, duration);
        if (x264) {
            try {
                sendToX264(frame, repeat ? lastPicture : previous, forceKey, double(duration) / double(s.timeScale),
                           std::exchange(bandedInfo, nullptr));
            } catch (...) {
                av_buffer_unref(&previous);
                av_frame_unref(frame);
                throw;
            }
            av_buffer_unref(&previous);
            av_frame_unref(frame);
            lastDisplayTime = pts;
            lastEncoderPts = pts;
            ++framesSinceOpen;
            ++framesEncoded;
            return true;
        }
        av_buffer_unref(&previous);
        codec::av::clearLastLogLine();
        const int ret = avcodec_send_frame(ctx, frame);
        av_frame_unref(frame);
        if (ret < 0)
            codec::av::raise(kSession, QStringLiteral("Compressing a frame"), ret);
        lastDisplayTime = pts;
        lastEncoderPts = pts;
        ++framesSinceOpen;
        ++framesEncoded;
        if (multipass) {
            if (passFirstPts == INT64_MIN)
                passFirstPts = pts;
            passEnd = pts + duration;
        }
        receivePackets();
        return true;
    }
};

void VideoCompressionSession::codedSize(codec::FourCC c, int* width, int* height)
{
    const bool evenWidth = c == fourCC("avc1") || c == fourCC("jpeg") || c == fourCC("2vuy") || proresProfile(c) >= 0;
    const bool evenHeight = c == fourCC("avc1") || c == fourCC("jpeg");
    if (evenWidth && *width > 0)
        *width += *width % 2;
    if (evenHeight && *height > 0)
        *height += *height % 2;
}

QString VideoCompressionSession::whyFrameSizeIsRefused(codec::FourCC c, int width, int height)
{
    if (width > kLargestSide || height > kLargestSide)
        return stringWithFormat("too large: the encoders take at most %d x %d pixels", kLargestSide, kLargestSide);
    if (c == fourCC("avc1")) {
        const qint64 macroblocks = qint64((width + 15) / 16) * ((height + 15) / 16);
        if (macroblocks > kLargestH264Macroblocks)
            return stringWithFormat("too large for H.264: a frame of its largest level holds at most %d macroblocks of 16 x 16 "
                                    "pixels (8192 x 4352, for instance), and this one would hold %lld",
                                    kLargestH264Macroblocks, macroblocks);
    }
    return {};
}

VideoCompressionSession::VideoCompressionSession(const VideoCompressionSettings& settings, SampleHandler handler)
    : settings_(settings), d(std::make_unique<Impl>())
{
    codec::av::initialise();
    d->s = settings;
    d->handler = std::move(handler);
    d->info = CodecRegistry::requireEncoder(settings.codec);
    if (d->info.mediaType != CodecMediaType::Video)
        throw VMRException(kInvalid, stringWithFormat("'%@' is not a video codec", codec::fourCCString(settings.codec)));
    d->encoder = avcodec_find_encoder_by_name(d->info.encoderName.toUtf8().constData());
    d->h264 = settings.codec == fourCC("avc1");
    // A live encoder does not reorder: B-frames hold frames back, and without them a repeated
    // picture can go out as a skip picture.
    d->reorders = d->h264 && settings.allowFrameReordering && settings.maxFrameDelay < 0;
    d->multipass = d->h264 && settings.multipass;
    d->direct = d->h264 && settings.maxFrameDelay >= 0 && !d->multipass;
    d->validate();
    d->chooseFormat();

    const AVPixelFormat src = codec::av::toAVPixelFormat(settings.sourceFormat);
    d->configureScalers(src);
    // With libavcodec's input padding after the picture: its converters and encoders may touch
    // the bytes after the last pixel.
    const int bufferSize = av_image_get_buffer_size(d->encFormat, settings.width, settings.height, codec::kRowAlignment);
    d->pool = av_buffer_pool_init(size_t(bufferSize) + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
    d->frame = av_frame_alloc();
    d->pkt = av_packet_alloc();
    if (!d->pool || !d->frame || !d->pkt)
        throw VMRException(kSession, QStringLiteral("Cannot allocate encoder buffers"));
    if (d->multipass)
        d->statsPath = newStatsPath();
    else
        d->openEncoder();
}

VideoCompressionSession::~VideoCompressionSession() = default;

bool VideoCompressionSession::encodeFrame(const uint8_t* pixels, int stride, int64_t displayTime, int64_t duration,
                                          bool forceKey)
{
    return encodeFrame(codec::planesOf(settings_.sourceFormat, pixels, stride, settings_.height), displayTime, duration,
                       forceKey);
}

bool VideoCompressionSession::encodeFrame(const codec::ConstPixelPlanes& planes, int64_t displayTime, int64_t duration,
                                          bool forceKey, bool repeatsPrevious,
                                          const std::vector<codec::ChangedArea>* changedAreas)
{
    return d->encode(planes, displayTime, duration, forceKey, repeatsPrevious, changedAreas);
}

void VideoCompressionSession::setSourceFormat(codec::PixelFormat format)
{
    if (format == settings_.sourceFormat)
        return;
    const AVPixelFormat src = codec::av::toAVPixelFormat(format);
    d->configureScalers(src);
    settings_.sourceFormat = format;
    d->s.sourceFormat = format;
}

void VideoCompressionSession::completeFrames()
{
    d->drain();
}

VideoFormatDescription VideoCompressionSession::formatDescription() const
{
    VideoFormatDescription f;
    f.codecType = settings_.codec;
    f.width = settings_.width;
    f.height = settings_.height;
    f.depth = d->depth;
    f.compressorName = d->info.name;
    f.spatialQuality = settings_.quality;
    f.temporalQuality = d->h264 || settings_.codec == fourCC("rle ") ? settings_.quality : 0;
    f.extensions = d->extensions;
    return f;
}

QByteArray VideoCompressionSession::sampleDescriptionExtensions() const
{
    return d->extensions;
}

int VideoCompressionSession::framesEncoded() const
{
    return d->framesEncoded;
}

int VideoCompressionSession::samplesEmitted() const
{
    return d->samplesEmitted;
}

bool VideoCompressionSession::supportsMultipass() const
{
    return d->multipass;
}

bool VideoCompressionSession::takesFourTwoTwoFrames() const
{
    return d->tagColour && proresProfile(d->s.codec) < 4;
}

void VideoCompressionSession::beginPass()
{
    if (!d->multipass)
        return;
    if (d->ctx)
        throw VMRException(kSession, QStringLiteral("A pass is already running"));
    if (d->pass >= 2)
        throw VMRException(kSession, QStringLiteral("Both passes are done"));
    ++d->pass;
    if (d->pass == 2) {
        int64_t rate = settings_.averageBitRate;
        if (rate <= 0) {
            const int64_t span = d->passEnd - d->passFirstPts;
            rate = span > 0 ? int64_t(double(d->passBytes) * 8.0 * settings_.timeScale / double(span)) : 1000000;
            if (rate < 1000)
                rate = 1000;
        }
        d->secondPassBitRate = rate;
        // The second pass must see the same frames again, timed the same way.
        d->lastDisplayTime = INT64_MIN;
        d->lastDecodeTime = INT64_MIN;
    }
    d->passBytes = 0;
    d->openEncoder();
}

bool VideoCompressionSession::outputFramesInThisPass() const
{
    return !d->multipass || d->pass == 2;
}

void VideoCompressionSession::endPass()
{
    if (!d->multipass)
        return;
    if (!d->ctx)
        throw VMRException(kSession, QStringLiteral("No pass is running"));
    d->drain();
    d->closeEncoder();
    if (d->pass == 2)
        d->multipassDone = true;
}

bool VideoCompressionSession::multipassComplete() const
{
    return d->multipassDone;
}
