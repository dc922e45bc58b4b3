// The preview panel behind the Quick Look wrapper: what the factory picks, the data-source
// answers, showing and hiding, and the pixels it shows for a picture and for a movie's frame.

#include "MovieFile.h"
#include "PreviewImageLoader.h"
#include "SampleDescription.h"
#include "TestSupport.h"
#include "Track.h"
#include "VMRQuickLook.h"
#include "VideoCompressionSession.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// A one-frame PNG-coded movie of a single colour.
QString writeMovie(const QString& path, QColor colour)
{
    constexpr int w = 32, h = 24;
    QImage frame(w, h, QImage::Format_ARGB32);
    frame.fill(colour);
    VideoCompressionSettings s;
    s.width = w;
    s.height = h;
    // The trailing space fills the code up to four characters. PNG coding loses nothing, so a test
    // can compare a decoded pixel with the fill colour exactly.
    s.codec = codec::fourCC("png ");
    QList<EncodedSample> samples;
    // The callback appends to samples by reference, so samples is declared first and outlives the
    // session.
    VideoCompressionSession session(s, [&](const EncodedSample& e) { samples.append(e); });
    session.encodeFrame(frame.constBits(), int(frame.bytesPerLine()), 0, 20);
    session.completeFrames();
    const VideoFormatDescription d = session.formatDescription();

    auto movie = MovieFile::create(path, 600, true);
    Track* track = movie->newTrack(MediaType::Video, 600, QSizeF(w, h));
    SampleDescription desc = SampleDescription::video(d.codecType, w, h, d.compressorName, d.depth);
    desc.extensions = d.extensions;
    const int index = track->media()->addSampleDescription(desc);
    // ADD_FAILURE records the message and lets the remaining steps run. An ASSERT macro returns
    // without a value, so it could not end writeMovie, which has to return a QString.
    auto check = [](const MovieStatus& status) {
        if (!status.ok())
            ADD_FAILURE() << status.message.toStdString();
    };
    check(movie->beginEdits(track->media()));
    for (const EncodedSample& e : samples)
        check(movie->addMediaSample(track->media(), e.data.constData(), e.data.size(), e.duration, 0, index, 1, 0));
    check(movie->endEdits(track->media()));
    // Adding samples fills only the media; this step places them on the track. The duration is
    // read after endEdits, so it covers the sample added above.
    check(movie->insertMediaIntoTrack(track, 0, 0, track->media()->duration()));
    check(movie->updateMovieInStorage());
    check(movie->close());
    return path;
}

class QuickLookTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Wrapper and panel are shared by the whole process, so a panel left open would reach the
        // next test, and SecondShowHidesThePanel expects to start closed. TearDown runs before dir
        // is destroyed, so the panel goes before the files do.
        VMRQuickLook::resetQuickLook();
        PreviewPanel::destroySharedPreviewPanel();
    }
    QTemporaryDir dir;
};

TEST_F(QuickLookTest, CurrentSystemsGetTheDataSourcePanel)
{
    auto* ql = dynamic_cast<SnowLeopardQuickLook*>(VMRQuickLook::quickLook());
    ASSERT_NE(ql, nullptr);
    EXPECT_EQ(VMRQuickLook::quickLook(), ql); // one per process

    // Neither file is created: the checks below compare URLs and counts, not pictures.
    const QList<QUrl> urls{QUrl::fromLocalFile(dir.filePath("a.png")), QUrl::fromLocalFile(dir.filePath("b.png"))};
    ql->showURLS(urls);
    EXPECT_EQ(ql->numberOfPreviewItemsInPreviewPanel(nullptr), 2);
    EXPECT_EQ(ql->previewItemAtIndex(nullptr, 1), urls[1]);
    // With two items the valid indexes are 0 and 1, so -1 and 2 probe just outside both ends. Each
    // answers with an invalid QUrl.
    EXPECT_FALSE(ql->previewItemAtIndex(nullptr, -1).isValid());
    EXPECT_FALSE(ql->previewItemAtIndex(nullptr, 2).isValid());
    EXPECT_EQ(PreviewPanel::sharedPreviewPanel()->items(), urls); // the panel asked its data source
}

TEST_F(QuickLookTest, SecondShowHidesThePanel)
{
    VMRQuickLook* ql = VMRQuickLook::quickLook();
    const QList<QUrl> urls{QUrl::fromLocalFile(dir.filePath("a.png"))};
    EXPECT_FALSE(ql->open());
    ql->showURLS(urls);
    EXPECT_TRUE(ql->open());
    ql->showURLS(urls);
    EXPECT_FALSE(ql->open());
    // The third call opens the panel again, so that close() has an open panel to act on.
    ql->showURLS(urls);
    ql->close();
    EXPECT_FALSE(ql->open());
}

TEST_F(QuickLookTest, OlderPanelOnlyReplacesItsURLs)
{
    // This wrapper is built directly instead of through the factory, but it drives the same shared
    // panel, which TearDown destroys after ql has gone.
    LeopardQuickLook ql;
    ASSERT_TRUE(ql.loadlQLOK());
    ql.showURLS({QUrl::fromLocalFile(dir.filePath("a.png"))});
    EXPECT_TRUE(ql.open());
    const QUrl b = QUrl::fromLocalFile(dir.filePath("b.png"));
    ql.showURLS({b});
    EXPECT_TRUE(ql.open());
    EXPECT_EQ(PreviewPanel::sharedPreviewPanel()->currentPreviewItem(), b);
}

TEST_F(QuickLookTest, PanelShowsPicturesAndMovieFrames)
{
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(QColor(200, 0, 0));
    ASSERT_TRUE(picture.save(dir.filePath("red.png")));
    const QString movie = writeMovie(dir.filePath("green.mov"), QColor(0, 180, 0));

    VMRQuickLook* ql = VMRQuickLook::quickLook();
    ql->showURLS({QUrl::fromLocalFile(dir.filePath("red.png")), QUrl::fromLocalFile(movie)});
    PreviewPanel* panel = PreviewPanel::sharedPreviewPanel();
    ASSERT_FALSE(panel->currentImage().isNull()) << panel->currentError().toStdString();
    // The first URL is current right after showURLS, so this is red.png, probed at the centre of
    // its 40 by 30 pixels.
    EXPECT_EQ(panel->currentImage().pixelColor(20, 15), QColor(200, 0, 0));
    panel->setCurrentPreviewItemIndex(1);
    ASSERT_FALSE(panel->currentImage().isNull()) << panel->currentError().toStdString();
    // The frame keeps its coded size here; it is not scaled to the panel.
    EXPECT_EQ(panel->currentImage().size(), QSize(32, 24));
    EXPECT_EQ(panel->currentImage().pixelColor(16, 12), QColor(0, 180, 0));
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("green.mov"));

    // What the window shows: the frame in the middle of the picture area.
    const QImage shown = panel->grab().toImage();
    // In a panel of 400 by 324, for example, this reads the pixel at (200, 150).
    EXPECT_EQ(shown.pixelColor(panel->width() / 2, (panel->height() - 24) / 2), QColor(0, 180, 0));
}

TEST_F(QuickLookTest, FilesThatAreNeitherGiveAReason)
{
    // The file exists and can be read, so only its content can make the loader refuse it. Closing
    // it first writes the buffered text to disk.
    QFile text(dir.filePath("notes.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a picture");
    text.close();
    QString error;
    EXPECT_TRUE(PreviewImageLoader::imageForURL(QUrl::fromLocalFile(text.fileName()), &error).isNull());
    EXPECT_FALSE(error.isEmpty());
    // A URL that is not a local file gives a null image too.
    EXPECT_TRUE(PreviewImageLoader::imageForURL(QUrl(QStringLiteral("https://example.com/a.png")), &error).isNull());
}

} // namespace
