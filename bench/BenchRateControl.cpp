// The two rate controls of a live H.264 stream on the same pictures: x264's own rate factor and
// the screen's (GLIMTRA_H264_RATE_CONTROL=screen), each encoding a raw 4:2:2 clip as the capture
// pipeline hands its frames over (UYVY, one after the other, live settings). Prints for each the
// bytes, the bit rate, the encoder's CPU time, and the PSNR and SSIM of the decoded stream
// against the clip (ffmpeg's psnr and ssim filters).
//
//   bench_ratecontrol CLIP.uyvy WIDTH HEIGHT [--rate 30] [--quality 512] [--keep DIR]
//
// Make a clip with ffmpeg, e.g. a pan over a detailed picture, or a screen recorded losslessly:
//   ffmpeg -f lavfi -i mandelbrot=s=1280x720:r=30 -t 10 -pix_fmt uyvy422 -f rawvideo clip.uyvy
//   ffmpeg -f x11grab -framerate 30 -i :0 -t 10 -pix_fmt uyvy422 -f rawvideo screen.uyvy

#include "BenchCpu.h"
#include "AVCConfiguration.h"
#include "CodecAtoms.h"
#include "VideoCompressionSession.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>

namespace {

struct Result {
    qint64 bytes = 0;
    int frames = 0;
    double cpu = 0;
    QString psnr, ssim;
};

Result encode(const QString& clip, int w, int h, double rate, int quality, const QString& stream)
{
    Result r;
    QFile in(clip);
    if (!in.open(QIODevice::ReadOnly))
        return r;
    VideoCompressionSettings s;
    s.width = w;
    s.height = h;
    s.sourceFormat = codec::PixelFormat::UYVY422;
    s.codec = codec::fourCC("avc1");
    s.quality = quality;
    s.timeScale = 600;
    s.expectedFrameRate = rate;
    s.allowFrameReordering = false;
    s.maxFrameDelay = 8;
    QList<EncodedSample> samples;
    QByteArray extensions;
    const qint64 frameBytes = qint64(w) * h * 2;
    const int64_t duration = int64_t(600 / rate);
    const double before = benchcpu::processSeconds();
    {
        VideoCompressionSession session(s, [&](const EncodedSample& e) { samples.append(e); });
        QByteArray picture;
        int64_t t = 0;
        while ((picture = in.read(frameBytes)).size() == frameBytes) {
            codec::ConstPixelPlanes planes;
            planes.data[0] = reinterpret_cast<const uint8_t*>(picture.constData());
            planes.stride[0] = w * 2;
            session.encodeFrame(planes, t, duration, false, false);
            t += duration;
            ++r.frames;
        }
        session.completeFrames();
        extensions = session.sampleDescriptionExtensions();
    }
    r.cpu = benchcpu::processSeconds() - before;
    const AVCConfiguration config = AVCConfiguration::parse(codec::atoms::findPayload(extensions, codec::fourCC("avcC")));
    QByteArray annexB;
    for (const QByteArray& ps : config.sps + config.pps)
        annexB += QByteArray("\0\0\0\1", 4) + ps;
    for (const EncodedSample& e : samples) {
        r.bytes += e.data.size();
        annexB += codec::h264::toAnnexB(e.data, config.lengthSize);
    }
    QFile out(stream);
    if (out.open(QIODevice::WriteOnly))
        out.write(annexB);
    out.close();

    // The decoded stream against the clip, both as 4:2:2 (the clip's own sampling).
    QProcess ff;
    ff.start(QStringLiteral("ffmpeg"),
             {"-hide_banner", "-nostdin", "-r", QString::number(rate), "-i", stream, "-f", "rawvideo", "-pix_fmt", "uyvy422", "-s",
              QStringLiteral("%1x%2").arg(w).arg(h), "-r", QString::number(rate), "-i", clip, "-lavfi",
              "[0:v]format=uyvy422,split[a][b];[1:v]split[c][d];[a][c]ssim;[b][d]psnr", "-f", "null", "-"});
    ff.waitForFinished(-1);
    const QString log = QString::fromUtf8(ff.readAllStandardError());
    const auto ssim = QRegularExpression(QStringLiteral("SSIM Y:([0-9.]+)")).match(log);
    const auto psnr = QRegularExpression(QStringLiteral("PSNR y:([0-9.inf]+)")).match(log);
    r.ssim = ssim.hasMatch() ? ssim.captured(1) : QStringLiteral("?");
    r.psnr = psnr.hasMatch() ? psnr.captured(1) : QStringLiteral("?");
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: bench_ratecontrol CLIP.uyvy WIDTH HEIGHT [--rate 30] [--quality 512] [--keep DIR]\n");
        return 2;
    }
    const QString clip = args[1];
    const int w = args[2].toInt(), h = args[3].toInt();
    if (w <= 0 || h <= 0 || w % 2) {
        std::fprintf(stderr, "bench_ratecontrol: %s x %s is no 4:2:2 picture size\n", qPrintable(args[2]), qPrintable(args[3]));
        return 2;
    }
    if (QFileInfo(clip).size() < qint64(w) * h * 2) {
        std::fprintf(stderr, "bench_ratecontrol: %s holds no %d x %d 4:2:2 picture\n", qPrintable(clip), w, h);
        return 1;
    }
    double rate = 30;
    int quality = 512;
    QString keep;
    for (int i = 4; i + 1 < args.size(); i += 2) {
        if (args[i] == "--rate")
            rate = args[i + 1].toDouble();
        else if (args[i] == "--quality")
            quality = args[i + 1].toInt();
        else if (args[i] == "--keep")
            keep = args[i + 1];
    }
    QTemporaryDir temporary;
    const QString dir = keep.isEmpty() ? temporary.path() : keep;
    QDir().mkpath(dir);
    std::printf("%s %dx%d at %.0f a second, quality %d\n", qPrintable(QFileInfo(clip).fileName()), w, h, rate, quality);
    std::printf("%-8s %7s %12s %10s %8s %8s %8s\n", "rate", "frames", "bytes", "kbit/s", "CPU s", "PSNR-Y", "SSIM-Y");
    for (const char* mode : {"x264", "screen"}) {
        qputenv("GLIMTRA_H264_RATE_CONTROL", mode);
        const Result r = encode(clip, w, h, rate, quality, QDir(dir).filePath(QStringLiteral("%1.h264").arg(mode)));
        const double seconds = r.frames / rate;
        std::printf("%-8s %7d %12lld %10.0f %8.2f %8s %8s\n", mode, r.frames, (long long)r.bytes,
                    seconds > 0 ? double(r.bytes) * 8 / seconds / 1000 : 0.0, r.cpu, qPrintable(r.psnr), qPrintable(r.ssim));
    }
    return 0;
}
