/*
 * Runs the ffmpeg and ffprobe command lines for the movie tests and turns their output into JSON,
 * hashes or raw pixels, next to helpers that make predictable payloads and guarded memory. Each
 * tool call goes through run(), which blocks until the process ends or its time is up and hands
 * back exit code and both output streams. The callers differ in what they take as success: some
 * look at the exit code alone, others also want an empty error stream. The two RGB readers share
 * one set of scaler flags, so that their pixels can be compared.
 */
#include "support/MovieTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <sys/mman.h>
#include <unistd.h>

namespace movietest {

ProcessResult run(const QString& program, const QStringList& args, int timeoutMs)
{
    QProcess p;
    p.start(program, args);
    ProcessResult r;
    // On this path and on the timeout below, exitCode keeps its initial -1, so a caller that tests
    // for 0 sees a failure without a separate flag.
    if (!p.waitForStarted(10000)) {
        r.err = "cannot start " + program.toUtf8();
        return r;
    }
    // The child sees end of file on its standard input, so a tool that reads from it cannot sit
    // waiting until the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        // Waits for the killed process to be gone, so that p is not destroyed while it still runs.
        p.waitForFinished();
        r.err = "timed out";
        return r;
    }
    // After a crash exitCode() means nothing, so a crash is reported as -1 as well.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

QJsonObject probe(const QString& path, QString* error, bool countFrames)
{
    QStringList args{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_streams"),
                     QStringLiteral("-show_format"), QStringLiteral("-of"), QStringLiteral("json")};
    if (countFrames)
        args << QStringLiteral("-count_frames");
    args << path;
    const ProcessResult r = run(QStringLiteral("ffprobe"), args);
    if (error)
        *error = QString::fromUtf8(r.err);
    // Text on the error stream counts as failure even with exit code 0, because ffprobe can report
    // damage and still finish.
    if (r.exitCode != 0 || !r.err.trimmed().isEmpty())
        return {};
    return QJsonDocument::fromJson(r.out).object();
}

QJsonObject stream(const QJsonObject& probe, int index)
{
    for (const QJsonValue& v : probe.value(QStringLiteral("streams")).toArray())
        if (v.toObject().value(QStringLiteral("index")).toInt() == index)
            return v.toObject();
    return {};
}

// Here error must point to a string, unlike in probe(), where it may be null.
bool decodesCleanly(const QString& path, QString* error, const QStringList& extra)
{
    QStringList args{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-xerror"), QStringLiteral("-i"), path};
    args += extra;
    // The extra options come before the output they apply to, since ffmpeg binds options to the
    // next file named.
    args += {QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")};
    const ProcessResult r = run(QStringLiteral("ffmpeg"), args);
    *error = QString::fromUtf8(r.err);
    return r.exitCode == 0 && r.err.trimmed().isEmpty();
}

QByteArray uyvyFrame(int width, int height, int64_t n)
{
    // Two bytes per pixel. The first 8 are then overwritten with n, high byte first: n = 258 gives
    // 00 00 00 00 00 00 01 02, and the rest stays 02. The frame must hold at least 4 pixels for
    // that.
    QByteArray f(width * height * 2, char(n & 0xFF));
    for (int b = 0; b < 8; ++b)
        f[b] = char(uint64_t(n) >> (56 - 8 * b));
    return f;
}

QByteArray pcmFrames(int frames, int channels, int bytesPerSample, int seed)
{
    QByteArray d(frames * channels * bytesPerSample, Qt::Uninitialized);
    // 7 is odd, so the bytes run through all 256 values before they repeat; seed 1 starts 13, 20,
    // 27.
    for (qsizetype i = 0; i < d.size(); ++i)
        d[i] = char((i * 7 + seed * 13) & 0xFF);
    return d;
}

} // namespace movietest

namespace movietest {

bool makeMovie(const QString& path, const QStringList& args, QString* error)
{
    const ProcessResult r = run(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-v"), QStringLiteral("error")} + args +
                                                              QStringList{QStringLiteral("-y"), path});
    if (error)
        *error = QString::fromUtf8(r.err);
    // Warnings do not matter here: a movie counts as made when ffmpeg exits with 0, whatever it
    // printed.
    return r.exitCode == 0;
}

QStringList frameHashes(const QString& path, const QString& map, bool copy, bool hashesOnly)
{
    QStringList args{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                     QStringLiteral("-map"), map};
    if (copy)
        args += {QStringLiteral("-c"), QStringLiteral("copy")};
    args += {QStringLiteral("-f"), QStringLiteral("framemd5"), QStringLiteral("-")};
    const ProcessResult r = run(QStringLiteral("ffmpeg"), args);
    QStringList lines;
    // The exit code is not consulted, so a failed run gives the lines printed up to then, perhaps
    // none.
    for (const QByteArray& line : r.out.split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        QString text = QString::fromUtf8(line).simplified();
        // The hash is the last comma-separated field, so "0, 0, 0, 1, 640, ab12" becomes "ab12".
        if (hashesOnly)
            text = text.section(QLatin1Char(','), -1).trimmed();
        lines.append(text);
    }
    return lines;
}

QString streamMD5(const QString& path, const QString& map)
{
    const ProcessResult r = run(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"),
                                                           path, QStringLiteral("-map"), map, QStringLiteral("-f"),
                                                           QStringLiteral("md5"), QStringLiteral("-")});
    return r.exitCode == 0 ? QString::fromUtf8(r.out).trimmed() : QString();
}

namespace {
const QString kSwsFlags = QStringLiteral("bilinear+accurate_rnd+full_chroma_int+full_chroma_inp");
}

QByteArray ffmpegFramesRGB(const QString& path)
{
    const ProcessResult r = run(QStringLiteral("ffmpeg"),
                                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path, QStringLiteral("-map"),
                                 QStringLiteral("0:v:0"), QStringLiteral("-sws_flags"), kSwsFlags, QStringLiteral("-f"),
                                 QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
                                 QStringLiteral("-")});
    return r.exitCode == 0 ? r.out : QByteArray();
}

QByteArray ffmpegFrameRGB(const QString& path, double seconds, int width, int height)
{
    // Placed before -i, -ss seeks in the input instead of decoding and dropping all output up to
    // that time. The fixed format with 6 decimals keeps small values out of exponent notation.
    QStringList args{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"), QString::number(seconds, 'f', 6),
                     QStringLiteral("-i"), path, QStringLiteral("-frames:v"), QStringLiteral("1")};
    if (width > 0 && height > 0)
        args += {QStringLiteral("-vf"), QStringLiteral("scale=%1:%2").arg(width).arg(height)};
    // The conversion our pixel converter makes (full chroma interpolation), not the CLI's default.
    args += {QStringLiteral("-sws_flags"), kSwsFlags};
    args += {QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
             QStringLiteral("-")};
    const ProcessResult r = run(QStringLiteral("ffmpeg"), args);
    return r.exitCode == 0 ? r.out : QByteArray();
}

GuardedBytes::GuardedBytes(size_t size) : size_(size)
{
    // The size is rounded up to whole pages and one guard page is added. With 4096-byte pages,
    // 5000 bytes take 2 pages, 12288 bytes are mapped, the guard starts at 8192 and data_ at 3192.
    // A size of 0 maps the guard alone.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t pages = (size + page - 1) / page;
    mapped_ = (pages + 1) * page;
    mapping_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED)
        qFatal("GuardedBytes: mmap failed");
    uint8_t* guard = static_cast<uint8_t*>(mapping_) + pages * page;
    if (mprotect(guard, page, PROT_NONE) != 0)
        qFatal("GuardedBytes: mprotect failed");
    // The end of the bytes, not their start, lies on the page boundary, so data_ is only as
    // aligned as the size allows.
    data_ = guard - size;
}

GuardedBytes::~GuardedBytes()
{
    munmap(mapping_, mapped_);
}

} // namespace movietest
