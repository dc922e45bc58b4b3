// Files written by another program (ffmpeg with H.264 B-frames and AAC) read through the layer
// and flattened by it.

#include "MovieFile.h"
#include "VMRException.h"

#include "support/MovieTestSupport.h"

#include <QFile>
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

// Every sample of each track, its bytes and times, as ffprobe reads the stream's packets.
void expectTheSamplesFfprobeReads(MovieFile& m, const QString& path)
{
    for (int s = 0; s < m.tracks().size(); ++s) {
        SCOPED_TRACE(s);
        const QList<Packet> want = packets(path, s);
        Media* media = m.tracks()[s]->media();
        ASSERT_EQ(media->sampleCount(), want.size());
        for (int n = 0; n < want.size(); ++n) {
            MediaSample x;
            ASSERT_TRUE(media->sample(n + 1, &x).ok());
            EXPECT_EQ(x.size, want[n].size) << n;
            EXPECT_EQ(x.data.size(), want[n].size) << n;
            EXPECT_EQ(x.isSync(), want[n].key) << n;
            EXPECT_EQ(x.displayOffset, want[n].pts - want[n].dts) << n;
            EXPECT_EQ(x.decodeTime, want[n].dts - want[0].dts) << n;
        }
    }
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
    expectTheSamplesFfprobeReads(*m, src);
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

// A picture track with B-frames and a mono AAC track, written by ffmpeg as an MP4 with the
// given fragmenting.
// The packets with their times counted from the first one's decode time (a flattened copy's edit
// list may shift them all).
QList<Packet> fromFirst(QList<Packet> list)
{
    const int64_t first = list.isEmpty() ? 0 : list.first().dts;
    for (Packet& p : list) {
        p.pts -= first;
        p.dts -= first;
    }
    return list;
}

QString makeMP4(const QTemporaryDir& dir, const QString& name, const QStringList& fragmenting)
{
    const QString path = dir.filePath(name);
    const QStringList args = QStringList{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30", "-f", "lavfi", "-i", "sine=r=48000", "-t",
                                         "2", "-c:v", "libx264", "-bf", "2", "-g", "10", "-c:a", "aac", "-ac", "1"} +
                             fragmenting;
    QString error;
    EXPECT_TRUE(movietest::makeMovie(path, args, &error)) << error.toStdString();
    return path;
}

// Fragmented MP4s (a header without samples, the samples in 'moof' fragments with the defaults
// of 'trex' and 'tfhd') read with every sample ffprobe reads in them, in decode order, and are
// flattened by the layer into movies that hold the same packets. A mono AAC track from an MP4
// writer (whose entry says 2 channels) reads as the one channel it holds.
TEST(MovieForeignFile, FragmentedMP4sReadWithEverySampleOfTheirFragments)
{
    QTemporaryDir dir;
    const struct {
        const char* name;
        QStringList fragmenting;
    } cases[] = {
        {"empty-moov.mp4", {"-movflags", "+frag_keyframe+empty_moov"}},
        {"base-moof.mp4", {"-movflags", "+empty_moov+default_base_moof", "-frag_duration", "250000"}},
        {"track-per-fragment.mp4", {"-movflags", "+frag_keyframe+empty_moov+separate_moof"}},
        {"first-in-moov.mp4", {"-movflags", "+frag_keyframe"}},
        {"plain.mp4", {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString src = makeMP4(dir, QString::fromLatin1(c.name), c.fragmenting);
        auto m = MovieFile::open(src);
        ASSERT_EQ(m->tracks().size(), 2);
        expectTheSamplesFfprobeReads(*m, src);
        EXPECT_EQ(m->tracks()[1]->media()->sampleDescription(1).channels, 1u);
        EXPECT_NEAR(double(m->duration()) / m->timeScale(), 2.0, 0.1);

        const QString flat = dir.filePath(QStringLiteral("flat-") + QString::fromLatin1(c.name) + QStringLiteral(".mov"));
        const MovieStatus st = m->flatten(flat);
        ASSERT_TRUE(st.ok()) << st.description().toStdString();
        QString error;
        EXPECT_TRUE(decodesCleanly(flat, &error, {"-map", "0"})) << error.toStdString();
        for (int s = 0; s < 2; ++s)
            EXPECT_EQ(fromFirst(packets(flat, s)), fromFirst(packets(src, s))) << s;
        EXPECT_EQ(stream(probe(flat), 1).value("channels").toInt(), 1);
    }
}

// A fragmented file is read, never changed in place: its fragments would be left behind a header
// that no longer knows them.
TEST(MovieForeignFile, AFragmentedMP4IsNotOpenedForWriting)
{
    QTemporaryDir dir;
    const QString src = makeMP4(dir, QStringLiteral("f.mp4"), {"-movflags", "+frag_keyframe+empty_moov"});
    QFile f(src);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();
    try {
        MovieFile::open(src, MovieFile::OpenMode::ReadWrite);
        ADD_FAILURE() << "opened for writing";
    } catch (const VMRException& e) {
        EXPECT_EQ(movieErrorCode(e), MovieErr::featureUnsupported);
        EXPECT_TRUE(e.reason().contains(QLatin1String("fragmented"))) << e.reason().toStdString();
    }
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
}

// A fragmented download cut short keeps the samples wholly before the cut; a fragment that points
// past the end of the file before the last one, or at a description the track lacks, is damage
// and refused with the reason.
TEST(MovieForeignFile, ACutFragmentedMP4KeepsWhatItHoldsAndDamagedFragmentsAreRefused)
{
    QTemporaryDir dir;
    const QString src = makeMP4(dir, QStringLiteral("f.mp4"), {"-movflags", "+frag_keyframe+empty_moov"});
    QFile f(src);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const qint64 full = MovieFile::open(src)->tracks()[0]->media()->sampleCount();
    qsizetype lastMdat = -1, firstMoof = -1;
    for (const MovieFile::FileAtom& a : MovieFile::scanAtoms(src)) {
        if (a.type == fourCC("mdat"))
            lastMdat = qsizetype(a.offset);
        if (a.type == fourCC("moof") && firstMoof < 0)
            firstMoof = qsizetype(a.offset);
    }
    ASSERT_GT(lastMdat, 0);
    ASSERT_GT(firstMoof, 0);

    auto write = [&](const QByteArray& content) {
        const QString path = dir.filePath(QStringLiteral("damaged.mp4"));
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(content);
        return path;
    };
    {
        auto cut = MovieFile::open(write(bytes.left(lastMdat + 8 + 600)));
        Media* video = cut->tracks()[0]->media();
        EXPECT_GT(video->sampleCount(), 0);
        EXPECT_LT(video->sampleCount(), full);
        MediaSample last;
        ASSERT_TRUE(video->sample(video->sampleCount(), &last).ok());
        EXPECT_EQ(last.data.size(), last.size);
    }

    // The first track fragment's header: size, 'tfhd', version and flags, track ID, then (ffmpeg
    // sets them) the base data offset and the defaults.
    const qsizetype tfhd = bytes.indexOf("tfhd", firstMoof) - 4;
    ASSERT_GT(tfhd, firstMoof);
    ASSERT_TRUE(uint8_t(bytes[tfhd + 11]) & 0x01) << "the fragment gives its base data offset";
    const struct {
        const char* what;
        qsizetype at;
        QByteArray value;
        const char* reason;
    } cases[] = {
        {"base offset past the end", tfhd + 16, QByteArray("\x00\x00\x00\x01\x00\x00\x00\x00", 8), "past the end of the file"},
        {"a run of 2^32-1 samples", bytes.indexOf("trun", firstMoof) + 8, QByteArray("\xFF\xFF\xFF\xFF", 4),
         "does not fit its atom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray damaged = bytes;
        damaged.replace(c.at, c.value.size(), c.value);
        try {
            MovieFile::open(write(damaged));
            ADD_FAILURE() << "the damaged file opened";
        } catch (const VMRException& e) {
            EXPECT_EQ(movieErrorCode(e), MovieErr::invalidSampleTable) << e.reason().toStdString();
            EXPECT_TRUE(e.reason().contains(QLatin1String(c.reason))) << e.reason().toStdString();
        }
    }
}

} // namespace
