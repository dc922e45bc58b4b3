// Offsets past 4 GiB: the 64-bit media data header and 'co64', on a sparse file; a writer killed
// while its open media data is that large.

#include "MovieFile.h"

#include "support/MovieTestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace movietest;

struct MovieFileTestAccess {
    // Moves the append position on without writing, as if that much media data had been added.
    static void leaveHole(MovieFile& m, int64_t bytes)
    {
        std::lock_guard<std::recursive_mutex> l(m.mutex_);
        m.fileEnd_ += bytes;
    }
};

namespace {

TEST(MovieLargeFile, OffsetsPastFourGiBUseSixtyFourBitSizesAndOffsets)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.mov"));
    constexpr int64_t kHole = (int64_t(1) << 32) + (int64_t(1) << 28);
    {
        auto m = MovieFile::create(path, 3000);
        Track* v = m->newTrack(MediaType::Video, 3000, QSizeF(32, 18));
        const int d = v->media()->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 32, 18));
        ASSERT_TRUE(m->beginEdits(v->media()).ok());
        for (int n = 0; n < 2; ++n) {
            const QByteArray f = uyvyFrame(32, 18, n);
            ASSERT_TRUE(m->addMediaSample(v->media(), f.constData(), f.size(), 100, 0, d, 1, 0).ok());
            if (n == 0)
                MovieFileTestAccess::leaveHole(*m, kHole);
        }
        ASSERT_TRUE(m->insertMediaIntoTrack(v, 0, 0, 200).ok());
        ASSERT_TRUE(m->close().ok());
    }

    // The media data atom took the 16-byte form in the room its 'wide' atom kept.
    const QList<MovieFile::FileAtom> atoms = MovieFile::scanAtoms(path);
    const auto mdat = std::find_if(atoms.begin(), atoms.end(), [](const auto& a) { return a.type == fourCC("mdat"); });
    ASSERT_NE(mdat, atoms.end());
    EXPECT_GT(mdat->size, kHole);
    EXPECT_EQ(mdat->offset % 16, 0);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    f.seek(mdat->offset);
    EXPECT_EQ(f.read(8).toHex(), QByteArray("000000016d646174"));
    const auto moov = std::find_if(atoms.begin(), atoms.end(), [](const auto& a) { return a.type == fourCC("moov"); });
    ASSERT_NE(moov, atoms.end());
    f.seek(moov->offset);
    EXPECT_TRUE(f.read(moov->size).contains("co64"));

    QString error;
    const QJsonObject p = probe(path, &error);
    ASSERT_FALSE(p.isEmpty()) << error.toStdString();
    EXPECT_EQ(stream(p, 0).value("nb_read_frames").toString().toInt(), 2);
    EXPECT_TRUE(decodesCleanly(path, &error)) << error.toStdString();

    auto m = MovieFile::open(path);
    MediaSample s;
    ASSERT_TRUE(m->tracks()[0]->media()->sample(2, &s).ok());
    EXPECT_GT(s.fileOffset, uint64_t(kHole));
    EXPECT_EQ(s.data, uyvyFrame(32, 18, 1));

    // Flattening keeps only the samples: the copy is small again and uses 32-bit offsets.
    const QString flat = dir.filePath(QStringLiteral("flat.mov"));
    ASSERT_TRUE(m->flatten(flat).ok());
    EXPECT_LT(QFileInfo(flat).size(), 1 << 20);
    EXPECT_EQ(stream(probe(flat), 0).value("nb_read_frames").toString().toInt(), 2);
}

// The writer dies (SIGKILL, nothing closed) while the media data after its last header holds more
// than 4 GiB. Reopened for writing, the open atom needs the 64-bit size in the room its 'wide'
// atom kept; the checkpointed sample is there, new samples go after the large atom and are read
// back through 'co64'.
TEST(MovieLargeFile, AWriterKilledWithMoreThanFourGiBOpenReopensAppendsAndReads)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("killed-big.mov"));
    constexpr int64_t kHole = (int64_t(1) << 32) + (int64_t(1) << 26);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto m = MovieFile::create(path, 3000);
        Track* v = m->newTrack(MediaType::Video, 3000, QSizeF(32, 18));
        const int d = v->media()->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 32, 18));
        bool ok = m->beginEdits(v->media()).ok();
        const QByteArray f0 = uyvyFrame(32, 18, 0), f1 = uyvyFrame(32, 18, 1);
        ok = ok && m->addMediaSample(v->media(), f0.constData(), f0.size(), 100, 0, d, 1, 0).ok();
        ok = ok && m->insertMediaIntoTrack(v, 0, 0, 100).ok() && m->updateMovieInStorage().ok();
        ok = ok && m->addMediaSample(v->media(), f1.constData(), f1.size(), 100, 0, d, 1, 0).ok();
        MovieFileTestAccess::leaveHole(*m, kHole);
        ok = ok && m->addMediaSample(v->media(), f1.constData(), f1.size(), 100, 0, d, 1, 0).ok();
        if (!ok)
            ::_exit(3);
        ::kill(::getpid(), SIGKILL);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer failed before the kill: " << status;
    ASSERT_GT(QFileInfo(path).size(), kHole);

    {
        auto m = MovieFile::open(path, MovieFile::OpenMode::ReadWrite);
        Track* v = m->firstTrack(MediaType::Video);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(v->media()->sampleCount(), 1) << "only the checkpointed sample is indexed";
        ASSERT_TRUE(m->beginEdits(v->media()).ok());
        const QByteArray f2 = uyvyFrame(32, 18, 2);
        ASSERT_TRUE(m->addMediaSample(v->media(), f2.constData(), f2.size(), 100, 0, 1, 1, 0).ok());
        ASSERT_TRUE(m->endEdits(v->media()).ok());
        ASSERT_TRUE(m->deleteTrackSegment(v, 0, v->duration()).ok());
        ASSERT_TRUE(m->insertMediaIntoTrack(v, 0, 0, 200).ok());
        ASSERT_TRUE(m->close().ok());
    }

    const QList<MovieFile::FileAtom> atoms = MovieFile::scanAtoms(path);
    const auto big = std::find_if(atoms.begin(), atoms.end(), [&](const auto& a) { return a.size > kHole; });
    ASSERT_NE(big, atoms.end());
    EXPECT_EQ(big->type, fourCC("mdat"));
    EXPECT_LT(big->offset + big->size, QFileInfo(path).size()) << "the large atom is closed; atoms follow it";

    auto m = MovieFile::open(path);
    Media* media = m->firstTrack(MediaType::Video)->media();
    ASSERT_EQ(media->sampleCount(), 2);
    MediaSample s;
    ASSERT_TRUE(media->sample(1, &s).ok());
    EXPECT_EQ(s.data, uyvyFrame(32, 18, 0));
    ASSERT_TRUE(media->sample(2, &s).ok());
    EXPECT_GT(s.fileOffset, uint64_t(kHole));
    EXPECT_EQ(s.data, uyvyFrame(32, 18, 2));

    QString error;
    const QJsonObject p = probe(path, &error);
    ASSERT_FALSE(p.isEmpty()) << error.toStdString();
    EXPECT_EQ(stream(p, 0).value("nb_read_frames").toString().toInt(), 2);
    EXPECT_TRUE(decodesCleanly(path, &error)) << error.toStdString();
}

} // namespace
