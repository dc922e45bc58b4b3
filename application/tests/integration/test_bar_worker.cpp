// The recordings bar with the real worker: the thumbnail cache fills a recording's folder through
// the worker program beside the test binary, and a bar in a window of its own shows two tiles
// with their thumbnails (screenshot kept in test-artifacts).
#include "../test_bar_support.h"

#include "DoneBarView.h"
#include "Format.h"
#include "NotificationCenter.h"
#include "RecordingLayer.h"
#include "RecordingsController.h"
#include "TextLayer.h"
#include "VMRQuicktimeProcessClient.h"
#include "HTTPServerDiscovery.h"
#include "VMRHTTPClientTransport.h"
#include "VMRTransport.h"
#include "support/MovieFolders.h"
#include "support/MovieTestSupport.h"
#include "support/WorkerTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QVBoxLayout>

#include <atomic>

using namespace bartest;

namespace {

class BarWithWorker : public BarStoreTest {
protected:
    void SetUp() override
    {
        BarStoreTest::SetUp();
        // Made on the main thread, as the application does. The worker it starts is found first:
        // on a busy machine its start and the search for it outlast the few seconds that one
        // call waits for it, and these tests are about the thumbnails, not about that wait.
        const std::shared_ptr<VMRTransport> transport = VMRQuicktimeProcessClient::defaultClient()->transport();
        ASSERT_TRUE(transport);
        ASSERT_TRUE(waitFor([&] { return transport->serviceReadyToRock(); }, 120000)) << "the worker was never found";
        cache_ = std::make_shared<RecordingImageCache>();
        installCache(cache_);
    }
    void TearDown() override
    {
        cache_.reset(); // waits for its requests
        RecordingServices::install(nullptr);
        VMRQuicktimeProcessClient::destroySingleton();
        BarStoreTest::TearDown();
    }
    Recording* colourMovie(const QString& name, const QString& colour, const QString& folder = QString())
    {
        QDir().mkpath(path(QStringLiteral("Movies")));
        const QString movie = (folder.isEmpty() ? path(QStringLiteral("Movies")) : folder) + u'/' + name;
        QString error;
        EXPECT_TRUE(movietest::makeMovie(movie, {"-f", "lavfi", "-i", "color=c=" + colour + ":size=320x180:rate=10", "-t", "2",
                                                 "-c:v", "libx264", "-pix_fmt", "yuv420p"}, &error))
            << error.toStdString();
        Recording* r = Recording::createWithMovie(movie, context_.get());
        save();
        return r;
    }
    std::shared_ptr<RecordingImageCache> cache_;
};

QStringList thumbnailFiles(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

// The session's worker is already running, started by another program with caches, temporary
// and movies folders of its own: ours are unknown to it until we tell it.
class BarWithAnotherProgramsWorker : public BarWithWorker {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(others_.isValid());
        QMap<QString, QString> env;
        for (const char* name : {"XDG_CACHE_HOME", "TMPDIR", "XDG_VIDEOS_DIR", "XDG_DATA_HOME", "HOME"}) {
            const QString folder = others_.path() + u'/' + QString::fromLatin1(name);
            QDir().mkpath(folder);
            env.insert(QString::fromLatin1(name), folder);
        }
        workertest::endWorkersOf(qEnvironmentVariable("XDG_RUNTIME_DIR"));
        worker_ = std::make_unique<workertest::Worker>(workertest::freePortBase(), qEnvironmentVariable("XDG_RUNTIME_DIR"),
                                                       QStringList(), env);
        ASSERT_TRUE(worker_->waitForRecord(60000));
        BarWithWorker::SetUp();
    }
    void TearDown() override
    {
        BarWithWorker::TearDown();
        worker_.reset();
    }
    QTemporaryDir others_{QDir::tempPath() + QStringLiteral("/other-program-XXXXXX")};
    std::unique_ptr<workertest::Worker> worker_;
};

} // namespace

TEST_F(BarWithWorker, ARecordingsFolderFillsWithItsTwentyOneThumbnailsAndTheCacheEmpties)
{
    Recording* r = colourMovie(QStringLiteral("Red.mov"), QStringLiteral("red"));
    std::atomic<int> completions{0};
    std::atomic<int> destroyed{0};
    auto& center = NotificationCenter::defaultCenter();
    const auto t1 = center.addObserver(kVMRQTThumbnailProgress_Complete, nullptr, [&](const Notification& n) {
        if (n.object.toUrl() == QUrl::fromLocalFile(r->filename()))
            ++completions;
    });
    const auto t2 = center.addObserver(kVMRQTThumbnailCacheDestroyed, nullptr, [&](const Notification&) { ++destroyed; });

    EXPECT_TRUE(r->frameForTimeInPercent(0.5f).isNull()); // none yet: asks for them
    pipelinetest::clearCapturedLogLines();
    cache_->queueFillingOfCacheForPercent(0.2f, r);
    EXPECT_TRUE(logged(pipelinetest::capturedLogLines(), QStringLiteral("Already thumbnailing")));
    ASSERT_TRUE(waitFor([&] { return completions.load() == 1; }, 120000));
    const QString folder = cache_->cachePathFor(r);
    QStringList expected;
    for (int p = 0; p <= 100; p += 5)
        expected.append(QString::number(p));
    QStringList files = thumbnailFiles(folder);
    std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
    EXPECT_EQ(files, expected);
    EXPECT_FLOAT_EQ(cache_->percentCompletionFor(r), 1.0f);
    EXPECT_FALSE(r->creatingThumbnails());

    const QImage middle = cache_->retrieveFromCache(0.52f, r);
    ASSERT_FALSE(middle.isNull());
    EXPECT_EQ(middle.height(), 200);
    const QColor c = middle.pixelColor(middle.width() / 2, middle.height() / 2);
    EXPECT_GT(c.red(), 200);
    EXPECT_LT(c.blue(), 60);

    // A link in the folder to a folder elsewhere: binning removes the link, not its target.
    QDir().mkpath(path(QStringLiteral("elsewhere")));
    writeFile(path(QStringLiteral("elsewhere/keep.txt")), "keep");
    ASSERT_TRUE(QFile::link(path(QStringLiteral("elsewhere")), folder + QStringLiteral("/linked")));
    cache_->deleteAllCaches();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_FALSE(QFileInfo::exists(cache_->cachePathBase()));
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("elsewhere/keep.txt"))));
    EXPECT_FALSE(cache_->creatingThumbnailsFor(r));

    // A movie that went away reads as the caution picture.
    ASSERT_TRUE(QFile::remove(r->filename()));
    EXPECT_EQ(cache_->retrieveFromCache(0.5f, r), RecordingImageCache::cautionImage());
    center.removeObserver(t1);
    center.removeObserver(t2);
}

TEST_F(BarWithWorker, RecordingsWhereverTheUserKeepsMoviesGetTheirThumbnails)
{
    workertest::OutsideFolder screencasts;
    ASSERT_TRUE(screencasts.valid());
    workertest::MountedFolder drive;
    const QStringList folders = workertest::foldersToTry(screencasts, drive);
    std::atomic<int> completions{0};
    auto& center = NotificationCenter::defaultCenter();
    const auto t = center.addObserver(kVMRQTThumbnailProgress_Complete, nullptr, [&](const Notification&) { ++completions; });
    for (const QString& folder : folders) {
        Recording* r = colourMovie(QStringLiteral("Green.mov"), QStringLiteral("green"), folder);
        const int before = completions.load();
        cache_->queueFillingOfCacheForPercent(0.2f, r);
        ASSERT_TRUE(waitFor([&] { return completions.load() == before + 1; }, 120000)) << folder.toStdString();
        EXPECT_EQ(thumbnailFiles(cache_->cachePathFor(r)).size(), 21) << folder.toStdString();
        EXPECT_FALSE(cache_->retrieveFromCache(0.5f, r).isNull());
    }

    // A link among the recordings to a movie in a folder nobody told the worker about is refused
    // once, with the worker's reason naming it, and not tried again.
    workertest::OutsideFolder elsewhere;
    ASSERT_TRUE(elsewhere.valid());
    const QString hidden = elsewhere.filePath(QStringLiteral("Hidden.mov"));
    QString error;
    ASSERT_TRUE(movietest::makeMovie(hidden, {"-f", "lavfi", "-i", "color=c=blue:size=320x180:rate=10", "-t", "1", "-c:v",
                                              "libx264", "-pix_fmt", "yuv420p"}, &error))
        << error.toStdString();
    const QString link = screencasts.filePath(QStringLiteral("Link.mov"));
    ASSERT_TRUE(QFile::link(hidden, link));
    Recording* linked = Recording::createWithMovie(link, context_.get());
    save();
    pipelinetest::clearCapturedLogLines();
    const int before = completions.load();
    cache_->queueFillingOfCacheForPercent(0.2f, linked);
    ASSERT_TRUE(waitFor([&] { return completions.load() == before + 1; }, 120000));
    const QStringList lines = pipelinetest::capturedLogLines();
    int refusals = 0;
    for (const QString& l : lines)
        refusals += l.contains(QStringLiteral("The worker refused")) ? 1 : 0;
    EXPECT_EQ(refusals, 1) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(logged(lines, stringWithFormat("The path %@ is outside the folders the worker may use", link)))
        << lines.join(u'\n').toStdString();
    EXPECT_FALSE(logged(lines, QStringLiteral("Failed while trying to call")));
    EXPECT_TRUE(thumbnailFiles(cache_->cachePathFor(linked)).isEmpty());
    center.removeObserver(t);
}

TEST_F(BarWithAnotherProgramsWorker, ARecordingsThumbnailsAreWrittenIntoOurCaches)
{
    Recording* r = colourMovie(QStringLiteral("Red.mov"), QStringLiteral("red"));
    std::atomic<int> completions{0};
    auto& center = NotificationCenter::defaultCenter();
    const auto t = center.addObserver(kVMRQTThumbnailProgress_Complete, nullptr, [&](const Notification&) { ++completions; });
    pipelinetest::clearCapturedLogLines();
    cache_->queueFillingOfCacheForPercent(0.2f, r);
    ASSERT_TRUE(waitFor([&] { return completions.load() == 1; }, 120000));
    EXPECT_EQ(thumbnailFiles(cache_->cachePathFor(r)).size(), 21) << pipelinetest::capturedLogLines().join(u'\n').toStdString();
    // Served by that worker, not by one of our own started beside it.
    const auto transport = std::dynamic_pointer_cast<VMRHTTPClientTransport>(VMRQuicktimeProcessClient::defaultClient()->transport());
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->discovery().servicePortNumber(), worker_->port());
    center.removeObserver(t);
}

TEST_F(BarWithWorker, TwoRecordingsShowTwoTilesWithTheirThumbnails)
{
    Recording* red = colourMovie(QStringLiteral("Red.mov"), QStringLiteral("red"));
    Recording* blue = colourMovie(QStringLiteral("Blue.mov"), QStringLiteral("blue"));
    QWidget window;
    window.setWindowTitle(QStringLiteral("Recordings"));
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new DoneBarView;
    bar->setFixedHeight(110);
    layout->addWidget(bar);
    DoneBarView::makeController(context_.get(), bar);
    window.resize(640, 110);
    window.show();
    ASSERT_EQ(bar->tiles().size(), 2);

    // The tiles ask for their first frames; once the worker has made them they show them.
    const bool shown = waitFor([&] {
        for (RecordingLayer* tile : bar->tiles()) {
            if (tile->currentThumbImage().isNull() || !tile->firstFrameShown() || tile->progress() ||
                tile->recording()->creatingThumbnails())
                return false;
        }
        return true;
    }, 120000);
    ASSERT_TRUE(shown);
    QCoreApplication::processEvents();

    const QImage shot = window.grab().toImage();
    QDir().mkpath(QStringLiteral("test-artifacts"));
    shot.save(QStringLiteral("test-artifacts/bar-two-tiles.png"));
    for (RecordingLayer* tile : bar->tiles()) {
        // The middle of the tile's picture area, in the window (y-down).
        const QPointF inRoot = tile->imageLayer()->frame().center() + tile->frame().topLeft() + bar->recordingsLayer()->frame().topLeft();
        const QPoint at = bar->mapTo(&window, bar->layerPoint(QPointF(inRoot.x(), inRoot.y())).toPoint());
        const QColor c = shot.pixelColor(at);
        if (tile->recording() == red) {
            EXPECT_GT(c.red(), 180) << c.name().toStdString();
            EXPECT_LT(c.blue(), 80) << c.name().toStdString();
        } else {
            EXPECT_EQ(tile->recording(), blue);
            EXPECT_GT(c.blue(), 180) << c.name().toStdString();
            EXPECT_LT(c.red(), 80) << c.name().toStdString();
        }
        EXPECT_EQ(tile->label()->string(), QStringLiteral("00:00:02"));
    }
}
