/*
 * Runs ffprobe and ffmpeg as child processes and turns what they print into verdicts and pixels.
 * Text results go through one helper that captures both output streams; raw frames are read
 * directly from ffmpeg's standard output as packed RGB bytes. The playback check probes first and
 * decodes the whole movie only when the codec, rate and frame count fit.
 */
#include "VideoTrackProbe.h"

#include <QProcess>

#include <cstdlib>

namespace testsupport {

QString runTool(const QString& program, const QStringList& args, QString* errors)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(120000);
    if (errors)
        *errors = QString::fromUtf8(p.readAllStandardError());
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString probeVideo(const QString& path)
{
    // Without -count_frames the nb_read_frames field would hold no count; csv=p=0 drops the
    // section name, leaving just the three values.
    return runTool(QStringLiteral("ffprobe"),
                   {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"), QStringLiteral("-select_streams"),
                    QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                    QStringLiteral("stream=codec_name,nb_read_frames,avg_frame_rate"), QStringLiteral("-of"),
                    QStringLiteral("csv=p=0"), path});
}

QString decodeErrors(const QString& path, bool stopAtFirst)
{
    QStringList args{QStringLiteral("-v"), QStringLiteral("error")};
    if (stopAtFirst)
        args << QStringLiteral("-xerror");
    // The null output discards the decoded frames, so the error text is the only result.
    args << QStringLiteral("-i") << path << QStringLiteral("-f") << QStringLiteral("null") << QStringLiteral("-");
    QString errors;
    runTool(QStringLiteral("ffmpeg"), args, &errors);
    return errors;
}

::testing::AssertionResult playsAsH264(const QString& path, const QString& rate, int frames, int tolerance)
{
    const QString probed = probeVideo(path);
    const QStringList info = probed.split(QLatin1Char(','));
    // An empty probe splits into one empty field, so the size test must come first: it keeps
    // info[1] and info[2] from being read out of range.
    if (info.size() != 3 || info[0] != QStringLiteral("h264") || info[1] != rate || std::abs(info[2].toInt() - frames) > tolerance)
        return ::testing::AssertionFailure() << "codec,rate,frames: " << probed.toStdString() << ", wanted h264," << rate.toStdString()
                                             << "," << frames << " +- " << tolerance;
    const QString errors = decodeErrors(path, true);
    if (!errors.isEmpty())
        return ::testing::AssertionFailure() << errors.toStdString();
    return ::testing::AssertionSuccess();
}

uint32_t DecodedFrame::pixel(int x, int y) const
{
    // Rows are packed without padding: in a frame 4 wide, pixel (2, 1) starts at byte (1 * 4 + 2)
    // * 3 = 18. The position is not checked against the data, so ask complete() first.
    const auto* px = reinterpret_cast<const uchar*>(rgb.constData()) + (y * width + x) * 3;
    return uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
}

DecodedFrame decodedFrameAt(const QString& path, double seconds, int width, int height)
{
    QProcess p;
    // -ss stands before -i, so ffmpeg seeks in the input rather than decoding and discarding
    // everything up to that time.
    p.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"),
                                       QString::number(seconds), QStringLiteral("-i"), path, QStringLiteral("-frames:v"),
                                       QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
                                       QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"), QStringLiteral("-")});
    p.waitForFinished(60000);
    return DecodedFrame{p.readAllStandardOutput(), width, height};
}

QList<DecodedFrame> decodedFrames(const QString& path, int width, int height)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path, QStringLiteral("-map"),
                                       QStringLiteral("0:v:0"), QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
                                       QStringLiteral("rgb24"), QStringLiteral("-")});
    p.waitForFinished(120000);
    const QByteArray all = p.readAllStandardOutput();
    const qsizetype size = qsizetype(width) * height * 3;
    QList<DecodedFrame> frames;
    // A partial frame at the end is dropped. The size > 0 test matters too: with a zero size, `at`
    // would never advance and the loop would not end.
    for (qsizetype at = 0; size > 0 && at + size <= all.size(); at += size)
        frames.append(DecodedFrame{all.mid(at, size), width, height});
    return frames;
}

::testing::AssertionResult colourNear(const DecodedFrame& frame, int x, int y, uint32_t colour, int tolerance)
{
    const uint32_t got = frame.pixel(x, y);
    for (int shift : {16, 8, 0})
        if (std::abs(int((got >> shift) & 255) - int((colour >> shift) & 255)) > tolerance)
            return ::testing::AssertionFailure() << QString::asprintf("(%d, %d) is %06X, not %06X", x, y, got, colour).toStdString();
    return ::testing::AssertionSuccess();
}

int luma(uint32_t rgb)
{
    // The weights add up to 1000, so white gives 255; pure blue gives 114 * 255 / 1000 = 29,
    // rounded down.
    return (299 * int((rgb >> 16) & 255) + 587 * int((rgb >> 8) & 255) + 114 * int(rgb & 255)) / 1000;
}

} // namespace testsupport
