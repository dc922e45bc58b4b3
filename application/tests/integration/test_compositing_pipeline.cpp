// The overlays of a real capture pipeline: the pipeline takes compositors, its grabber makes and
// draws their images on the capture thread, and stopping lets every compositor go.
#include "BaseCompositor.h"
#include "CapturePipelineController.h"
#include "CompositedImage.h"
#include "CompositorRegistry.h"
#include "GLRenderers.h"
#include "ScreenGrabber.h"
#include "ScreenShmGrabber.h"
#include "support/PipelineTestSupport.h"
#include "support/ScreenGrabberStages.h"
#include "support/XTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using pipelinetest::ScreenGrabberStages;

// An overlay that paints nothing and counts the calls it gets, so that the test can follow its
// life from being added to being let go. The counters are atomic because drawing happens on the
// capture thread while the test thread reads them.
class Counted : public BaseCompositor {
public:
    explicit Counted(const QString& name) : BaseCompositor(name) { setSize(QSizeF(24, 24)); }
    void preRenderCallbackFrom(CompositedImage& image) override
    {
        ++drawn;
        // The placement repeats the 24 x 24 size set in the constructor, at full opacity.
        image.setAbsolutePlacement(QRectF(10, 10, 24, 24), 1);
    }
    void managedByController(CompositionManagement&) override { ++managed; }
    void noLongerManagedBy(CompositionManagement&) override { ++released; }
    void resourcesAreAllocatedToYou(CompositionManagement& registry) override
    {
        BaseCompositor::resourcesAreAllocatedToYou(registry);
        ++allocated;
    }
    std::atomic<int> drawn{0}, managed{0}, released{0}, allocated{0};
};

} // namespace

TEST(CompositingPipeline, ThePipelinesGrabberDrawsItsCompositorsUntilStop)
{
    if (!ScreenShmGrabber::available() || !GLRenderers::available())
        GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
    XSessionLock lock;
    pipelinetest::FakeRectProvider provider;
    provider.rect = QRectF(100, 100, 320, 240);
    ScreenGrabberStages stages;
    auto pipeline = CapturePipelineController::create(QSizeF(320, 240), false, 30.0, &provider, 0, false, 0, nullptr,
                                                      nullptr, stages);
    ASSERT_TRUE(pipeline);
    auto overlay = std::make_shared<Counted>(QStringLiteral("overlay"));
    CompositionManagement& management = *pipeline;
    management.addCompositor(overlay);
    // The count is read straight after adding and before the start, so the overlay has to be told
    // within addCompositor itself.
    EXPECT_EQ(overlay->managed.load(), 1);
    pipeline->start();
    // Waits at most 300 x 10 ms, about 3 s, for three draws.
    for (int i = 0; i < 300 && overlay->drawn.load() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(overlay->drawn.load(), 3) << "drawn on the capture thread";
    // Three or more draws share one allocation: the resources are not handed out again for each
    // frame.
    EXPECT_EQ(overlay->allocated.load(), 1);
    EXPECT_EQ(overlay->roundedOutputSize(), QSizeF(320, 240));
    EXPECT_TRUE(pipeline->compositors().hasCompositingJobs());
    // A rebuilt OpenGL set-up makes every overlay draw again.
    overlay->setChanged(false);
    // The flag was cleared just before, and Counted's own draw callback doesn't clear it, unlike
    // one that repaints on change.
    pipeline->openGLHasChanged();
    EXPECT_TRUE(overlay->changed());

    pipeline->stop();
    // Read right after stop returns, so the overlay must have been let go by then, exactly once.
    EXPECT_EQ(overlay->released.load(), 1);
    EXPECT_FALSE(pipeline->compositors().hasCompositingJobs());
    auto late = std::make_shared<Counted>(QStringLiteral("late"));
    management.addCompositor(late);
    EXPECT_EQ(late->managed.load(), 0) << "ignored after stop";
    pipeline->abort();
    pipeline->dispose();
}
