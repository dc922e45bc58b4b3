/*
 * Exercises the capture path from device lookup to delivered pixels with the synthetic camera, and
 * the error path with a device node that does not exist. The camera comes from an environment
 * variable, so no hardware is needed.
 */
#include "CameraCapture.h"
#include "CameraDevices.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

TEST(CameraCapture, TheTestPatternCameraIsListedWhenAskedForAndDeliversBarsAtTheOutputSize)
{
    qputenv("GLIMTRA_SYNTHETIC_CAMERA", "320x240");
    const auto found = CameraDevices::deviceWithUniqueID(CameraDevices::testPatternCameraID());
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->synthetic);
    EXPECT_EQ(CameraDevices::syntheticCameraSize(), QSize(320, 240));
    // This value stays set while the camera is opened, so the native size expected below is the
    // default and not 320 x 240. It still counts as a request for the synthetic camera.
    qputenv("GLIMTRA_SYNTHETIC_CAMERA", "99999x3"); // not a camera size: the default
    EXPECT_EQ(CameraDevices::syntheticCameraSize(), QSize(1280, 720));

    auto camera = CameraCapture::open(*found);
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->formatSizes(), QList<QSize>{QSize(1280, 720)});
    camera->setOutputSize(QSize(160, 90));
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<PixelBuffer> got;
    int frames = 0;
    camera->setFrameHandler([&](const std::shared_ptr<PixelBuffer>& b) {
        std::lock_guard l(m);
        // The third picture is kept, which shows that delivery goes on after the first. The shared
        // pointer keeps its buffer from being overwritten by later frames.
        if (++frames == 3)
            got = b;
        cv.notify_all();
    });
    ASSERT_TRUE(camera->start());
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return got != nullptr; }));
    }
    // The handler captures locals of this test by reference, so it is cleared and the camera
    // stopped before they go out of scope.
    camera->setFrameHandler({});
    camera->stop();
    EXPECT_FALSE(camera->isRunning());
    ASSERT_EQ(got->pixelFormat(), kPixelFormat32BGRA);
    ASSERT_EQ(got->width(), 160);
    ASSERT_EQ(got->height(), 90);
    PixelBufferLock lock(*got);
    for (int bar = 0; bar < 8; ++bar) {
        // Eight bars across 160 pixels are 20 pixels each, so bar 3 is sampled at x = 70, its
        // middle. Row 45 is the middle of the 90 rows, away from edges blurred by scaling.
        const int x = bar * 20 + 10;
        const uint8_t* p = lock.data() + 45 * got->bytesPerRow() + x * 4;
        const uint32_t rgb = CameraCapture::testPatternBarColour(bar);
        EXPECT_EQ(p[2], (rgb >> 16) & 0xFF) << bar;
        EXPECT_EQ(p[1], (rgb >> 8) & 0xFF) << bar;
        EXPECT_EQ(p[0], rgb & 0xFF) << bar;
        EXPECT_EQ(p[3], 0xFF);
    }
    qunsetenv("GLIMTRA_SYNTHETIC_CAMERA");
}

TEST(CameraCapture, AMissingDeviceNodeIsAClearError)
{
    QString error;
    EXPECT_FALSE(CameraCapture::open(CameraDevice{"x", "Gone", "/dev/no-such-video", false}, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("/dev/no-such-video"))) << error.toStdString();
}
