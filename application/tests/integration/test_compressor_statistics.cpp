// The pipeline's statistics table: made once when collection is switched on, kept when it is
// switched off, fed by every rate update and by the compressor's skips, and saved beside the
// user's other files as "<movie> stats.csv" when a recording is disposed of.
#include "CapturePipelineController.h"
#include "PipelineScreenGrabberController.h"
#include "StandardPaths.h"
#include "Statistics.h"
#include "support/PipelineTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using PipelineStatistics = pipelinetest::PipelineFixture;

TEST_F(PipelineStatistics, TheTableIsMadeOnceFedAndSavedWhenTheRecordingIsDisposed)
{
    make(true);
    pipeline->setCollectStatistics(true);
    const auto table = pipeline->stats();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->maximumDurationInSeconds(), 60);
    pipeline->setCollectStatistics(true);
    pipeline->setCollectStatistics(false);
    pipeline->setCollectStatistics(true);
    EXPECT_EQ(pipeline->stats(), table) << "switching on again reuses the table";

    pipeline->updateCaptureRateLimits();
    pipeline->frameSkipNotification(nullptr, 2, 0);
    EXPECT_EQ(table->numberOfRows(), 1);
    EXPECT_EQ(table->valueFor(QStringLiteral("compressSkip")), 2);
    for (const QString& c : CaptureRateControl::statisticsColumns())
        EXPECT_TRUE(table->columnNames().contains(c)) << c.toStdString();
    // The grabber's own figures (skipped grid points, screen updates) go into the same row.
    PipelineScreenGrabberController grabberView(*pipeline);
    EXPECT_TRUE(grabberView.collectStatistics());
    grabberView.addToStatistic(QStringLiteral("quantas"), 2);
    grabberView.addToStatistic(QStringLiteral("quantas"), 1);
    EXPECT_EQ(table->valueFor(QStringLiteral("quantas")), 3);
    pipeline->setCollectStatistics(false);
    EXPECT_FALSE(grabberView.collectStatistics());
    grabberView.addToStatistic(QStringLiteral("quantas"), 5);
    EXPECT_EQ(table->valueFor(QStringLiteral("quantas")), 3) << "nothing is added while collection is off";
    pipeline->setCollectStatistics(true);

    const QString path = QDir(StandardPaths::desktopDirectory())
                             .filePath(QStringLiteral("pipeline-test.mov stats.csv"));
    EXPECT_EQ(pipeline->statisticsExportPath(), path);
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(path);
    drop();
    QFile csv(path);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray header = csv.readLine();
    for (const QString& c : CaptureRateControl::statisticsColumns())
        EXPECT_TRUE(header.contains(c.toUtf8())) << header.toStdString();
    csv.close();
    QFile::remove(path);
}

TEST_F(PipelineStatistics, TheEffectiveRateIsCappedByTheDisplayAndTheRequestedRate)
{
    make(true);
    // The stand-in grabber reports 60 Hz.
    EXPECT_EQ(pipeline->screenRefreshRate(), 60.0);
    EXPECT_EQ(pipeline->desiredCaptureRate(), 30.0f);
    pipeline->setDesiredCaptureRate(120);
    pipeline->updateCaptureRateLimits();
    EXPECT_EQ(pipeline->desiredCaptureRate(), 30.0f) << "never above the rate given at construction";
    pipeline->setDesiredCaptureRate(20);
    EXPECT_EQ(pipeline->desiredCaptureRate(), 20.0f);
}
