// Crash resume end to end: a recording with the disk stage on is killed with SIGKILL; at the next
// start the recordings controller finds its files, completes the recording into the movies
// folder with every frame its disk stage holds (the picture carries its frame number) and the
// sound up to the last header, as far as the picture goes, and leaves no temporary file behind.
// Seeded kill points.
#include "../test_recordings_support.h"
#include "../test_diskstage_support.h"
#include "../recorder/DiskStagePattern.h"

#include "RecordingsController.h"
#include "support/MovieTestSupport.h"
#include "support/VideoTrackProbe.h"
#include "UserDefaults.h"
#include "VMRAlert.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QThread>

#include <random>

using namespace recordings_test;
using namespace diskstagepattern;

namespace {

struct Killed {
    bool ok = false;
    int fed = 0;
    double checkpointedSound = 0;
};

// Runs the recorder until it has fed `frames` frames, then kills it with SIGKILL.
Killed recordAndKill(const QString& movie, int frames)
{
    Killed k;
    QProcess child;
    child.start(QStringLiteral(RECOVERY_RECORDER), {movie});
    if (!child.waitForStarted(10000))
        return k;
    QElapsedTimer t;
    t.start();
    while (k.fed < frames && t.elapsed() < 60000) {
        child.waitForReadyRead(100);
        while (child.canReadLine()) {
            const QByteArray line = child.readLine().trimmed();
            if (line.startsWith("fed "))
                k.fed = line.mid(4).toInt();
            else if (line.startsWith("checkpoint "))
                k.checkpointedSound = line.mid(11).toDouble();
        }
    }
    child.kill();
    child.waitForFinished(10000);
    k.ok = k.fed >= frames && child.exitStatus() == QProcess::CrashExit;
    return k;
}

// The frame numbers the movie's pictures show, in decoding order.
std::vector<int> numbersShownBy(const QString& movie)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), movie, QStringLiteral("-vsync"),
                                            QStringLiteral("passthrough"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
                                            QStringLiteral("-pix_fmt"), QStringLiteral("gray"), QStringLiteral("-")});
    ffmpeg.waitForFinished(120000);
    const QByteArray grey = ffmpeg.readAllStandardOutput();
    constexpr int kPicture = counted::kWidth * counted::kHeight;
    std::vector<int> numbers;
    for (qsizetype at = 0; at + kPicture <= grey.size(); at += kPicture)
        numbers.push_back(counted::numberIn(reinterpret_cast<const uint8_t*>(grey.constData() + at), counted::kWidth, counted::kHeight));
    return numbers;
}

double soundSeconds(const QString& movie)
{
    QString error;
    const QJsonObject probe = movietest::probe(movie, &error, false);
    for (const QJsonValue& s : probe.value(QStringLiteral("streams")).toArray())
        if (s.toObject().value(QStringLiteral("codec_type")).toString() == QLatin1String("audio"))
            return s.toObject().value(QStringLiteral("duration")).toString().toDouble();
    return -1;
}

} // namespace

using RecoveryCrash = RecordingsStoreTest;

TEST_F(RecoveryCrash, AKilledRecordingIsCompletedAtTheNextStartWithEveryStoredFrameAndItsCheckpointedSound)
{
    std::mt19937 rng(28);
    // The last round's movie is unreadable after the kill: the recording is rebuilt from its
    // disk stage alone, at the rate it was captured at, and the user is told its sound is lost.
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        const bool breakMovie = round == kRounds - 1;
        const int killAfter = 45 + int(rng() % 60);
        SCOPED_TRACE(killAfter);
        ScriptedAlertPresenter alerts({QStringLiteral("OK")});
        VMRAlert::setPresenter(&alerts);
        const QString temp = path(QStringLiteral("temp%1").arg(round)), movies = path(QStringLiteral("movies%1").arg(round));
        ASSERT_TRUE(QDir().mkpath(temp) && QDir().mkpath(movies));
        UserDefaults::standard().setObject(QStringLiteral("temporaryStoragePath"), temp);
        UserDefaults::standard().setObject(QStringLiteral("movieDestination"), movies);
        const QString tempMovie = temp + QStringLiteral("/Take.mov_17");
        const Killed killed = recordAndKill(tempMovie, killAfter);
        ASSERT_TRUE(killed.ok);
        const int expected = diskstagetest::framesWithTheirBlocks(tempMovie + QStringLiteral("-db"), tempMovie + QStringLiteral("-bulk"));
        // Only the frames of the last moments before the kill may not have reached the disk.
        EXPECT_GE(expected, killed.fed - 20);
        if (breakMovie) {
            QFile movieFile(tempMovie);
            ASSERT_TRUE(movieFile.open(QIODevice::ReadWrite));
            movieFile.write(QByteArray(int(movieFile.size()), '\0'));
        }

        RecordingsController controller(context_.get());
        controller.setBounceDelayMs(100);
        controller.checkForResumableMovies();
        controller.waitForResumes();
        QElapsedTimer t;
        t.start();
        Recording* done = nullptr;
        while (!done && t.elapsed() < 60000) {
            controller.updateCompressionProgress();
            for (Recording* r : controller.copyOfArrangedObjects())
                if (!r->isPerformingWork() && r->filename().startsWith(movies))
                    done = r;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        ASSERT_TRUE(done) << "the resumed recording was not completed";
        EXPECT_EQ(done->filename(), movies + QStringLiteral("/Take.mov"));
        EXPECT_EQ(controller.copyOfArrangedObjects().size(), round + 1);

        const std::vector<int> shown = numbersShownBy(done->filename());
        ASSERT_EQ(int(shown.size()), expected);
        for (int i = 0; i < expected; ++i)
            ASSERT_EQ(shown[size_t(i)], i + 1) << "movie frame " << i;
        const QString errors = testsupport::decodeErrors(done->filename(), false);
        EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
        EXPECT_EQ(testsupport::probeVideo(done->filename()).section(u',', 1, 1), QStringLiteral("30/1"));
        if (breakMovie) {
            ASSERT_EQ(alerts.shown().size(), 1);
            EXPECT_EQ(alerts.shown()[0].messageText, QStringLiteral("Take.mov was recovered only in part"));
        } else {
            // The sound up to the last header before the kill is kept, up to where the picture
            // ends: the movie's tracks end together.
            const double picture = double(expected) / 30;
            EXPECT_GE(soundSeconds(done->filename()), std::min(killed.checkpointedSound, picture) - 0.05);
            EXPECT_LE(soundSeconds(done->filename()), picture + 1.0 / 30 + 0.03);
            EXPECT_GT(killed.checkpointedSound, 0.9);
            EXPECT_TRUE(alerts.shown().isEmpty()) << alerts.shown().value(0).messageText.toStdString();
        }
        EXPECT_TRUE(QDir(temp).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
            << QDir(temp).entryList(QDir::Files | QDir::Hidden).join(u' ').toStdString();
    }
    VMRAlert::setPresenter(nullptr);
}
