// The queue monitor's lists and its one refresh timer.

#include "QueueVisualizationController.h"
#include "QueueVisualizationWindow.h"
#include "VMRMediaController.h"
#include "VMRUploaderPrefs.h"
#include "VMRQueueFactory.h"

#include <QCoreApplication>
#include <QListWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>

// The monitor is driven through show, refresh, hide and close, with two gated operations giving it
// something to list.
TEST(QueueMonitor, ShowingTwiceKeepsOneTimerAndTheListsFollowTheQueues)
{
    QueueVisualizationController monitor;
    monitor.showOperationQueueMonitor();
    monitor.showOperationQueueMonitor();
    EXPECT_EQ(monitor.timersRunning(), 1);
    ASSERT_TRUE(monitor.window());
    EXPECT_TRUE(monitor.window()->isVisible());

    int item = 0;
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto& f = VMRQueueFactory::defaultQueueFactory();
    // The gate keeps the operation unfinished, so it is still in its queue when the monitor reads
    // the lists. The lambda holds its own copy of the shared future.
    auto enc = f.operationQueueForMedia(&item)->addOperation([gate] { gate.wait(); });
    enc->setName("VideoEncoderOperation");
    auto up = f.uploadOperationQueueForMedia(&item)->addOperation([gate] { gate.wait(); });
    up->setName("UploadVideoOperation");
    // Refreshing by hand spares the test from waiting for the timer.
    monitor.refreshQueues();
    EXPECT_TRUE(monitor.encodingQueue().contains("VideoEncoderOperation"));
    EXPECT_TRUE(monitor.uploadQueue().contains("UploadVideoOperation"));
    EXPECT_FALSE(monitor.encodingQueue().contains("UploadVideoOperation"));
    // Gives the window a chance to handle pending events before its list widgets are read.
    QCoreApplication::processEvents();
    QListWidget* encoding = monitor.window()->listFor("encodingQueue");
    ASSERT_TRUE(encoding);
    const QList<QListWidgetItem*> shown = encoding->findItems("VideoEncoderOperation", Qt::MatchExactly);
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.first()->toolTip(), QStringLiteral("VideoEncoderOperation")) << "a text cut by the column cannot be read whole";
    EXPECT_FALSE(monitor.window()->listFor("uploadQueue")->findItems("UploadVideoOperation", Qt::MatchExactly).isEmpty());
    // The gate must open before the waits below, or they would never return.
    release.set_value();
    f.operationQueueForMedia(&item)->waitUntilAllOperationsAreFinished();
    f.uploadOperationQueueForMedia(&item)->waitUntilAllOperationsAreFinished();
    monitor.refreshQueues();
    EXPECT_FALSE(monitor.uploadQueue().contains("UploadVideoOperation"));

    monitor.hideOperationQueueMonitor();
    EXPECT_EQ(monitor.timersRunning(), 0);
    EXPECT_FALSE(monitor.window()->isVisible());
    monitor.showOperationQueueMonitor();
    // Closing the window has to stop the timer just as hiding does.
    monitor.window()->close(); // by the user
    EXPECT_EQ(monitor.timersRunning(), 0);
}

TEST(QueueMonitor, TheLibraryKeepsOneMonitor)
{
    QTemporaryDir dir;
    // Points the preferences at a temporary folder before the controller is created, so the test
    // leaves the user's own store alone.
    VMRUploaderPrefs::setStoreFolder(dir.filePath("Velmarook Uploader"));
    {
        // The inner block destroys the controller before the store folder is reset and the
        // temporary folder is deleted.
        auto controller = VMRMediaController::create();
        controller->hideOperationQueueMonitor(); // before any show: nothing to hide
        EXPECT_EQ(controller->queueMonitor(), nullptr);
        controller->showOperationQueueMonitor();
        QueueVisualizationController* first = controller->queueMonitor();
        controller->showOperationQueueMonitor();
        // The same pointer shows that the second show reused the monitor, and its single timer
        // that nothing was started twice.
        EXPECT_EQ(controller->queueMonitor(), first);
        EXPECT_EQ(first->timersRunning(), 1);
        controller->hideOperationQueueMonitor();
        EXPECT_FALSE(first->window()->isVisible());
    }
    // The folder is a static setting, so it is put back for the tests that follow.
    VMRUploaderPrefs::setStoreFolder({});
}
