// Files written by another program (ffmpeg with H.264 B-frames and AAC) read through the layer
// and flattened by it.

#include "MovieFile.h"

#include "support/MovieTestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace movietest;

namespace {

struct Packet {
    int64_t pts, dts, size;
    bool key;
    bool operator==(const Packet&) const = default;
};

QList<Packet> packets(const QString& path, int stream)
{
    const ProcessResult r = run(QStringLiteral("ffprobe"),
                                {"-v", "error", "-select_streams", QString::number(stream), "-show_entries",
                                 "packet=pts,dts,size,flags", "-of", "csv=p=0", path});
    QList<Packet> list;
    for (const QByteArray& line : r.out.split('\n')) {
        const QList<QByteArray> f = line.split(',');
        if (f.size() >= 4)
            list.append({f[0].toLongLong(), f[1].toLongLong(), f[2].toLongLong(), f[3].startsWith('K')});
    }
    return list;
}

TEST(MovieForeignFile, SamplesOfAnotherWritersFileMatchWhatFfprobeReads)
{
    QTemporaryDir dir;
    const QString src = dir.filePath(QStringLiteral("ffmpeg.mov"));
    const ProcessResult made = run(QStringLiteral("ffmpeg"),
                                   {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=30", "-f", "lavfi",
                                    "-i", "sine=r=48000", "-t", "1", "-c:v", "libx264", "-bf", "2", "-g", "10",
                                    "-c:a", "aac", "-y", src});
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();

    auto m = MovieFile::open(src);
    ASSERT_EQ(m->tracks().size(), 2);
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        const QList<Packet> want = packets(src, s);
        Media* media = m->tracks()[s]->media();
        ASSERT_EQ(media->sampleCount(), want.size());
        for (int n = 0; n < want.size(); ++n) {
            MediaSample x;
            ASSERT_TRUE(media->sample(n + 1, &x).ok());
            EXPECT_EQ(x.size, want[n].size) << n;
            EXPECT_EQ(x.isSync(), want[n].key) << n;
            EXPECT_EQ(x.displayOffset, want[n].pts - want[n].dts) << n;
            if (n > 0) {
                EXPECT_EQ(x.decodeTime - (want[n].dts - want[0].dts), 0) << n;
            }
        }
    }
    EXPECT_EQ(fourCCString(m->tracks()[0]->media()->sampleDescription(1).format), QStringLiteral("avc1"));
    EXPECT_FALSE(m->tracks()[0]->media()->sampleDescription(1).extension(fourCC("avcC")).isEmpty());

    // Flattened by the layer, the file still plays and holds the same packets.
    const QString flat = dir.filePath(QStringLiteral("flat.mov"));
    const MovieStatus st = m->flatten(flat);
    ASSERT_TRUE(st.ok()) << st.description().toStdString();
    QString error;
    EXPECT_TRUE(decodesCleanly(flat, &error, {"-map", "0"})) << error.toStdString();
    for (int s = 0; s < 2; ++s)
        EXPECT_EQ(packets(flat, s), packets(src, s)) << s;
}

} // namespace
