// The movie storage wrapper: references, new empty movie files, and the pixel aspect ratio and
// clean aperture of the video sample descriptions.

#include "MovieVars.h"

#include "NSFileManager+NameForTempFile.h"
#include "VMRException.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Gives the name of the VMRException that f raises, or a fixed text if it raises nothing. Other
// exception types pass through and fail the test.
QString raised(const std::function<void()>& f)
{
    try {
        f();
    } catch (const VMRException& e) {
        return e.name();
    }
    return QStringLiteral("(nothing raised)");
}

class MovieVarsTest : public testing::Test {
protected:
    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }
    QTemporaryDir dir;
};

TEST_F(MovieVarsTest, ReferencesAndTheMovieBeforeThem)
{
    // The steps depend on their order. Before a reference is set, movie() raises NoDataRefs;
    // afterwards the same call gets as far as opening and raises NoMovie.
    MovieVars vars(path("missing.mov"));
    EXPECT_EQ(raised([&] { vars.movie(); }), "NoDataRefs");
    // With true as second argument a missing file is accepted; without it the same path raises.
    EXPECT_EQ(raised([&] { vars.setupReferencesTo(path("missing.mov"), true); }), "(nothing raised)");
    EXPECT_EQ(raised([&] { vars.setupReferencesTo(path("missing.mov")); }), "MovieVars");
    EXPECT_EQ(raised([&] { vars.addMovieToStorage(); }), "MovieVars");
    EXPECT_EQ(raised([&] { vars.movie(); }), "NoMovie") << "nothing to open at the reference";
}

TEST_F(MovieVarsTest, AllocNewMovieReplacesAFileWithAnEmptyMovie)
{
    {
        // The old file has to hold a track and be closed first, otherwise the count of 0 below
        // would prove nothing about its replacement.
        auto m = MovieFile::create(path("over.mov"));
        Track* t = m->newTrack(MediaType::Sound, 48000, {}, 1.0);
        t->media()->addSampleDescription(SampleDescription::linearPCM(48000, 1, 16, false, false));
        ASSERT_TRUE(m->close().ok());
    }
    auto vars = MovieVars::allocNewMovie(path("over.mov"));
    ASSERT_NE(vars->movieDataHandler(), nullptr);
    EXPECT_EQ(vars->movie()->tracks().size(), 0);
    EXPECT_EQ(vars->movie()->path(), path("over.mov"));
    // The movie is added to its storage and the storage closed before the file is opened anew, so
    // the last count comes from disk and not from the object in memory.
    vars->addMovieToStorage();
    vars->closeMovieStorage();
    EXPECT_EQ(MovieFile::open(path("over.mov"))->tracks().size(), 0);
    // The exact temporary name isn't known here, so the pattern covers every name that begins with
    // movietemp.
    EXPECT_TRUE(QDir(NSFileManagerNameForTempFile::temporaryDirectory()).entryList({"movietemp*"}).isEmpty()) << "the temporary file is gone";
}

TEST_F(MovieVarsTest, AspectRatioAndApertureOfTheLastDescriptionThatHasThem)
{
    {
        auto m = MovieFile::create(path("pasp.mov"));
        // The sound track comes first and the first video description has no extensions, so the
        // lookup has to pass over both to reach the values in the second description.
        m->newTrack(MediaType::Sound, 48000, {}, 1.0);
        Track* t = m->newTrack(MediaType::Video, 600, QSizeF(720, 480));
        t->media()->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 720, 480));
        SampleDescription second = SampleDescription::video(fourCC("2vuy"), 720, 480, "second");
        second.setExtension(SampleDescription::pasp(10, 11));
        // Four fractions: width, height, horizontal and vertical offset. The vertical offset of -2
        // shows that the sign survives being stored and read.
        second.setExtension(SampleDescription::clap(704, 1, 480, 1, 0, 1, -2, 1));
        t->media()->addSampleDescription(second);
        ASSERT_TRUE(m->close().ok());
    }
    MovieVars vars(path("pasp.mov"));
    vars.setupReferencesTo(path("pasp.mov"));
    EXPECT_EQ(vars.pixelAspectRatio(), (PixelAspectRatio{10, 11}));
    EXPECT_EQ(vars.cleanAperture(), (CleanAperture{704, 1, 480, 1, 0, 1, -2, 1}));

    // A movie without tracks yields default values and raises nothing.
    auto plain = MovieVars::allocNewMovie(path("plain.mov"));
    EXPECT_EQ(plain->pixelAspectRatio(), PixelAspectRatio{});
    EXPECT_EQ(plain->cleanAperture(), CleanAperture{});
    plain->removeMovieFromDisk();
    plain->closeMovieStorage();
}

} // namespace
