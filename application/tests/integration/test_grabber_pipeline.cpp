// The screen grabber as the first stage of a real capture pipeline: frames come from the
// pipeline's pool, are grabbed on the capture timer's thread and handed back to the pipeline.
#include "CapturePipelineController.h"
#include "GLRenderers.h"
#include "ScreenGrabber.h"
#include "ScreenShmGrabber.h"
#include "support/PipelineTestSupport.h"
#include "support/ScreenGrabberStages.h"
#include "support/XTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using pipelinetest::ScreenGrabberStages;

TEST(GrabberPipeline, FramesFlowFromTheScreenThroughThePipelinesPool)
{
    if (!ScreenShmGrabber::available() || !GLRenderers::available())
        GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
    XSessionLock lock;
    pipelinetest::FakeRectProvider provider;
    provider.rect = QRectF(100, 100, 320, 240);
    ScreenGrabberStages stages;
    auto pipeline = CapturePipelineController::create(QSizeF(320, 240), true, 30.0, &provider, 0, false, 0, nullptr,
                                                      nullptr, stages);
    ASSERT_TRUE(pipeline);
    ASSERT_TRUE(stages.made);
    pipeline->start();
    ScreenGrabber* grabber = stages.made;
    for (int i = 0; i < 300 && grabber->frame_number() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(grabber->frame_number(), 4);
    EXPECT_GT(pipeline->lastFrameMicroseconds(), pipeline->firstFrameMicroseconds()) << "read-back frames reached the pipeline";
    EXPECT_GT(provider.grabsCompleted.load(), 0);
    pipeline->stop();
    pipeline->abort();
    pipeline->dispose();
    EXPECT_TRUE(pipeline->disposed());
}
