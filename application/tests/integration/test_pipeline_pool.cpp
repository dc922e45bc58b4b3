// The frame pool, the throttle, the queues and the routing of a capture pipeline, on real
// OpenGL frames (EGL on Mesa) and the test session's displays, with small stand-in stages.

#include "CapturePipelineController.h"
#include "GLCapturedRawFrame.h"
#include "GLContext.h"
#include "GLTexture.h"
#include "HostTime.h"
#include "PixelBuffer.h"
#include "SavedSettings.h"
#include "TestSupport.h"
#include "VMRException.h"
#include "VMRMovie.h"
#include "support/PipelineTestSupport.h"

#include <gtest/gtest.h>

using namespace pipelinetest;

namespace {

class PipelinePool : public PipelineFixture {
protected:
    // A frame as the grabber hands it over.
    std::shared_ptr<RawFrame> grab(bool keyframe = false)
    {
        auto frame = pipeline->getFrameFromIdle();
        // A refused request is passed on as null, so callers can test for it.
        if (frame)
            frame->setKeyframe(keyframe);
        return frame;
    }

    // Has neither size nor picture and is not counted by glFrames(). The uid ranges differ from
    // queue to queue only to keep the frames apart.
    static std::shared_ptr<RawFrame> proxy(int uid, bool keyframe = false)
    {
        auto f = std::make_shared<RawFrame>(QSizeF(), false, uid);
        f->setKeyframe(keyframe);
        return f;
    }
};

// The delegate's calls need not have arrived when the call that causes them returns, so the
// counters are atomic and the tests poll them.
class CountingDelegate : public CapturePipelineDelegate {
public:
    void grabberIsBeingThrottled(CapturePipelineController&) override { ++throttled; }
    void previewFrame(const std::shared_ptr<RawFrame>&) override { ++previews; }
    std::atomic<int> throttled{0};
    std::atomic<int> previews{0};
};

} // namespace

TEST(PipelineGLFrame, BackingTextureIsMadeOnceFromTheBufferAndAnewAfterBeingThrownAway)
{
    auto context = GLContext::create();
    // Texture names can be made and deleted only while a context is current in this thread.
    GLScopedCurrent current(*context);

    // The width is odd on purpose: 101 pixels need 51 texels when two share one, while the second
    // frame below, with a texel for each pixel, needs all 101.
    GLCapturedRawFrame yuv(QSizeF(101, 40), true, 1);
    const uint32_t name = yuv.backingTextureWithStorage(0);
    EXPECT_NE(name, 0u);
    EXPECT_TRUE(yuv.texCreated());
    // Two 4:2:2 pixels travel in one texel; an odd last pixel has one of its own.
    EXPECT_EQ(GLTexture::levelSize(GLTexture::Rectangle, name), QSize(51, 40));
    EXPECT_EQ(uint32_t(GLContext::integer(GL_TEXTURE_BINDING_RECTANGLE)), name);
    const uint64_t made = yuv.textureCreationTime();
    EXPECT_NE(made, 0u);
    // With a texture in place, another storage argument changes neither the name nor the creation
    // time.
    EXPECT_EQ(yuv.backingTextureWithStorage(12345), name);
    EXPECT_EQ(yuv.textureCreationTime(), made);

    GLCapturedRawFrame rgb(QSizeF(101, 40), false, 2);
    EXPECT_EQ(GLTexture::levelSize(GLTexture::Rectangle, rgb.backingTextureWithStorage(0)), QSize(101, 40));

    yuv.throwAwayTexture();
    EXPECT_EQ(yuv.texName(), GLCapturedRawFrame::kNoTexture);
    const uint32_t again = yuv.backingTextureWithStorage(0);
    EXPECT_NE(again, GLCapturedRawFrame::kNoTexture);
    EXPECT_TRUE(yuv.texCreated());
    EXPECT_GT(yuv.textureCreationTime(), made);
    // Unbinds the rectangle target, then frees all three names by hand, the thrown-away one
    // included.
    GLTexture::bindName(GLTexture::Rectangle, 0);
    for (GLuint n : {GLuint(name), GLuint(again), GLuint(rgb.texName())})
        glDeleteTextures(1, &n);
}

TEST_F(PipelinePool, ConstructionAnswersNullWithoutAGrabberAndAPreviewHasNoCompressor)
{
    // A grabber that cannot be made shows as a null pipeline, not as an exception.
    stages.failGrabber = true;
    EXPECT_EQ(CapturePipelineController::create(QSizeF(320, 240), false, 30, &provider, 0, false, 0, nullptr, nullptr,
                                                stages),
              nullptr);
    stages.failGrabber = false;
    make(false);
    EXPECT_NE(stages.grabber, nullptr);
    EXPECT_NE(pipeline->diskStage(), nullptr);
    EXPECT_FALSE(pipeline->hasCompressor());
    // Caught by hand because the exception's name and reason are checked as well as its type.
    try {
        pipeline->filename();
        ADD_FAILURE() << "a preview answered a file name";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("Pipeline"));
        EXPECT_EQ(e.reason(), QStringLiteral("Movie exists, but it has no name."));
    }
}

TEST_F(PipelinePool, RecordingHasACompressorThatFillsGapsUnlessDurationsVary)
{
    make(true);
    EXPECT_TRUE(pipeline->hasCompressor());
    EXPECT_TRUE(stages.duplicateMissingFrames);
    EXPECT_EQ(pipeline->filename(), QStringLiteral("/tmp/pipeline-test.mov"));
    // The name comes from the movie, so a movie without one fails in the same way as a preview
    // without a movie.
    pipeline->setMovie(std::make_shared<VMRMovie>());
    EXPECT_THROW(pipeline->filename(), VMRException);
}

TEST_F(PipelinePool, CaptureRectangleStaysInsideTheDisplays)
{
    // The session's screen is 1920 x 1080.
    struct Case {
        QRectF asked;
        int maxTexture;
        QRectF answered;
    };
    // A rectangle is moved, not cut, to fit the screen: 1900 + 400 passes 1920, so x becomes 1920
    // - 400 = 1520, and 900 + 480 passes 1080, so y becomes 600. One wider than the screen keeps
    // its right edge there, 1920 - 2000 = -80. Negative origins move to 0. Only the texture limit
    // shortens a side: 3000 becomes 1024.
    const Case cases[] = {
        {QRectF(1900, 100, 400, 300), 8192, QRectF(1520, 100, 400, 300)},
        {QRectF(0, 0, 2000, 300), 8192, QRectF(-80, 0, 2000, 300)},
        {QRectF(-50, -20, 100, 100), 8192, QRectF(0, 0, 100, 100)},
        {QRectF(100, 900, 640, 480), 8192, QRectF(100, 600, 640, 480)},
        {QRectF(0, 0, 3000, 300), 1024, QRectF(0, 0, 1024, 300)},
    };
    for (const Case& c : cases) {
        stages.maxTexture = c.maxTexture;
        make(false);
        // Set after the pipeline is made: the provider is asked again when captureRect() is
        // called.
        provider.rect = c.asked;
        EXPECT_EQ(pipeline->captureRect(), c.answered) << c.asked.x() << "," << c.asked.width();
        drop();
    }
}

TEST_F(PipelinePool, TwentyPooledFramesRefuseARequestThatNoIdleFrameCanAnswer)
{
    make(false);
    CountingDelegate delegate;
    pipeline->setDelegate(&delegate);
    pipeline->start();
    // Keeps the frames away from the pile, so that each further request has to make a new one.
    std::vector<std::shared_ptr<GLCapturedRawFrame>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(pipeline->getFrameFromIdle());
    // The pile is a stack: the frame given back last is the one handed out next.
    pipeline->returnFrameToIdlePile(held[0]);
    pipeline->returnFrameToIdlePile(held[2]);
    EXPECT_EQ(pipeline->idleFrames(), 2);
    held[2] = pipeline->getFrameFromIdle();
    ASSERT_TRUE(held[2]);
    // Frames are numbered from 0 in the order they are made, so the third one carries uid 2.
    EXPECT_EQ(held[2]->uid(), 2);
    EXPECT_EQ(held[2]->stuffDoneToUs(), QStringLiteral("reuse"));
    held[0] = pipeline->getFrameFromIdle();
    EXPECT_EQ(held[0]->uid(), 0);

    // Three frames exist already; these seventeen fill the pool to its limit of 20.
    for (int i = 3; i < 20; ++i) {
        held.push_back(pipeline->getFrameFromIdle());
        ASSERT_TRUE(held.back()) << "frame " << i;
        EXPECT_EQ(held.back()->uid(), i);
        EXPECT_EQ(held.back()->stuffDoneToUs(), QStringLiteral("created"));
    }
    EXPECT_EQ(pipeline->glFrames(), 20);
    const double load = pipeline->loadFactor();
    EXPECT_EQ(pipeline->getFrameFromIdle(), nullptr);
    // A refusal enters the running average like a frame with load 0: 0.9 times the old value plus
    // 0.1 times 0.
    EXPECT_DOUBLE_EQ(pipeline->loadFactor(), load * 0.9);
    EXPECT_TRUE(testsupport::waitUntil([&] { return delegate.throttled.load() == 1; }));
    // Leaves time for a second notification, which a single refusal must not send.
    testsupport::spin(50);
    EXPECT_EQ(delegate.throttled.load(), 1);
    // A full pool still hands out what comes back to it, at once and without making a frame: a
    // request is refused only when answering it would take a 21st.
    const int32_t uid = held[5]->uid();
    pipeline->returnFrameToIdlePile(held[5]);
    held[5] = pipeline->getFrameFromIdle();
    ASSERT_TRUE(held[5]);
    EXPECT_EQ(held[5]->uid(), uid);
    EXPECT_EQ(held[5]->stuffDoneToUs(), QStringLiteral("reuse"));
    EXPECT_EQ(pipeline->glFrames(), 20);
    EXPECT_EQ(pipeline->getFrameFromIdle(), nullptr);
    EXPECT_EQ(pipeline->glFrames(), 20);
}

TEST_F(PipelinePool, FrameIdleForTwentyOnePassesIsRetiredWithItsTexture)
{
    auto context = GLContext::create();
    GLScopedCurrent current(*context);
    make(false);
    pipeline->start();
    auto frame = pipeline->getFrameFromIdle();
    // Stays with the test throughout, so the pool still counts one frame after the other has been
    // retired.
    auto other = pipeline->getFrameFromIdle();
    const uint32_t name = frame->backingTextureWithStorage(0);
    // Watches the frame without keeping it alive. Once the test has dropped its own pointer, this
    // expires as soon as the pipeline lets go too.
    std::weak_ptr<GLCapturedRawFrame> watch = frame;
    // Returning counts as the first pass; 19 more keep the frame.
    pipeline->returnFrameToIdlePile(frame);
    frame.reset();
    for (int i = 0; i < 19; ++i)
        pipeline->deleteTexturesForIdleGLFrames();
    EXPECT_EQ(pipeline->idleFrames(), 1);
    EXPECT_TRUE(stages.grabber->queuedTextures().empty());
    // The return and the 19 passes above make 20, so this is the twenty-first, which retires the
    // frame.
    pipeline->deleteTexturesForIdleGLFrames();
    EXPECT_EQ(pipeline->idleFrames(), 0);
    EXPECT_EQ(pipeline->glFrames(), 1);
    EXPECT_EQ(stages.grabber->queuedTextures(), std::vector<uint32_t>{name});
    EXPECT_TRUE(watch.expired());
    GLuint n = name;
    glDeleteTextures(1, &n);
}

// What a backlog took is given back once it has drained, counted in frames: the pool retires the
// frames it made for the backlog, and the heap is asked once to hand its free pages back.
TEST_F(PipelinePool, ABacklogsFramesAndMemoryAreGivenBackOnceItHasDrained)
{
    struct Case {
        const char* what;
        // The number of frames queued while the compressor is held, and so also the number the
        // pool has to make.
        int behind;
        int giveBacks;
    };
    // Nineteen is one below the pool's limit of 20, so no request is refused while the backlog
    // builds up.
    const Case cases[] = {{"a short queue", 12, 0}, {"a backlog", 19, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Mode 0 keeps the disk stage out, so the whole backlog waits for the compressor.
        make(true, 0);
        pipeline->start();
        stages.compressor->hold = true;
        for (int i = 0; i < c.behind; ++i)
            pipeline->doWhateverWithGrabbedFrame(grab());
        EXPECT_EQ(pipeline->glFrames(), c.behind);
        // Waits for both conditions, as a written frame may not be back in the pile yet. Going on
        // too early would make the next request create a frame and spoil the count of frames made.
        auto allBack = [&](int64_t written) {
            return testsupport::waitUntil([&] {
                return stages.compressor->written.load() == written && pipeline->idleFrames() == pipeline->glFrames();
            });
        };
        stages.compressor->hold = false;
        ASSERT_TRUE(allBack(c.behind));
        EXPECT_EQ(pipeline->heapGiveBacks(), 0) << "not while it drains";
        // A steady recording: each frame encoded before the next is grabbed.
        for (int i = 1; i <= 40; ++i) {
            // The pile is a stack, so the same frame is handed out each time while the ones below
            // it stay idle. Forty rounds are more than the 21 passes after which an idle frame is
            // retired.
            pipeline->doWhateverWithGrabbedFrame(grab());
            ASSERT_TRUE(allBack(c.behind + i)) << "frame " << i;
        }
        EXPECT_EQ(pipeline->glFrames(), 1) << "the frames made for the backlog are retired";
        // framesMade() counts each frame ever made, glFrames() those that still exist.
        EXPECT_EQ(pipeline->framesMade(), c.behind) << "and none made again";
        EXPECT_EQ(pipeline->heapGiveBacks(), c.giveBacks);
        drop();
    }
}

TEST_F(PipelinePool, TexturesOfAnOldContextAndAfterAnOpenGLChangeAreThrownAway)
{
    auto context = GLContext::create();
    GLScopedCurrent current(*context);
    make(false);
    pipeline->start();
    auto a = pipeline->getFrameFromIdle();
    auto b = pipeline->getFrameFromIdle();
    const uint32_t nameA = a->backingTextureWithStorage(0);
    const uint32_t nameB = b->backingTextureWithStorage(0);
    // The grabber rebuilt its contexts after a was textured.
    stages.grabber->contextTime.store(a->textureCreationTime() + 1);
    pipeline->returnFrameToIdlePile(a);
    // The grabber's contexts are now one tick younger than this texture, so its name means nothing
    // in them and is forgotten when the frame comes back.
    EXPECT_EQ(a->texName(), GLCapturedRawFrame::kNoTexture);

    pipeline->openGLHasChanged();
    // This frame was never given back, so the change reaches frames in use as well as idle ones.
    EXPECT_EQ(b->texName(), GLCapturedRawFrame::kNoTexture);
    const auto queued = stages.grabber->queuedTextures();
    // Exactly once: OpenGL may give a deleted name to a new texture, and a second deletion would
    // then hit that one.
    EXPECT_EQ(std::count(queued.begin(), queued.end(), nameB), 1);
    for (GLuint n : {GLuint(nameA), GLuint(nameB)})
        glDeleteTextures(1, &n);
}

TEST_F(PipelinePool, ProxiesAreNeverPooledAndFramesAfterStopAreReleased)
{
    make(true);
    pipeline->start();
    auto frame = pipeline->getFrameFromIdle();
    pipeline->returnFrameToIdlePile(proxy(99));
    EXPECT_EQ(pipeline->idleFrames(), 0);
    // The proxy is ignored; the one frame counted is the one the test still holds.
    EXPECT_EQ(pipeline->glFrames(), 1);

    pipeline->stop();
    std::weak_ptr<GLCapturedRawFrame> watch = frame;
    pipeline->returnFrameToIdlePile(frame);
    frame.reset();
    // After stop() a returned frame is not kept for reuse, so the test's pointer was the last one.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(pipeline->glFrames(), 0);
    EXPECT_EQ(pipeline->idleFrames(), 0);
    pipeline->finalCompressorHasCompleted();
}

TEST_F(PipelinePool, BacklogsThatRefuseFrameRequests)
{
    struct Case {
        const char* what;
        // 0 leaves the disk stage out, 1 lets a compressor backlog switch it on, 2 has it on from
        // the first keyframe.
        int lowCPUMode;
        int preCompress;
        int preDisk;
        bool preroll;
        bool refused;
    };
    // The limits are 50 frames waiting for the compressor and 30 for the disk stage, and a request
    // is refused when the number itself is reached. In mode 1 the disk stage can take the
    // overflow, so 50 is no reason to refuse. A preroll lifts both limits.
    const Case cases[] = {
        {"49 for the compressor", 0, 49, 0, false, false},
        {"50 for the compressor", 0, 50, 0, false, true},
        {"50 for the compressor, disk stage possible", 1, 50, 0, false, false},
        {"29 for the disk stage", 2, 0, 29, false, false},
        {"30 for the disk stage", 2, 0, 30, false, true},
        {"30 for the disk stage during a preroll", 2, 0, 30, true, false},
        {"50 for the compressor during a preroll", 0, 50, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make(true, c.lowCPUMode);
        pipeline->start();
        stages.compressor->hold = true;
        stages.disk->hold = true;
        // The pool makes no more than 20 frames, so a queue of 50 can only be filled with proxies.
        for (int i = 0; i < c.preCompress; ++i)
            pipeline->pushFrameOntoPreCompressQueue(proxy(1000 + i));
        // The first keyframe starts the disk stage; from then on every frame waits for it.
        for (int i = 0; i < c.preDisk; ++i)
            pipeline->doWhateverWithGrabbedFrame(proxy(2000 + i, i == 0));
        ASSERT_EQ(pipeline->preCompressFrames(), c.preCompress);
        ASSERT_EQ(int(pipeline->preDiskStageFrames()), c.preDisk);
        // Begun only after the queues are full, because frames routed during a preroll are treated
        // differently.
        if (c.preroll)
            pipeline->prerollRequired();
        auto frame = pipeline->getFrameFromIdle();
        EXPECT_EQ(frame == nullptr, c.refused);
        frame.reset();
        drop();
    }
}

TEST_F(PipelinePool, CompressorBacklogSwitchesTheDiskStageOnAtTheNextKeyframe)
{
    make(true, 1);
    pipeline->start();
    stages.compressor->hold = true;
    stages.disk->hold = true;
    for (int i = 0; i < 15; ++i)
        pipeline->pushFrameOntoPreCompressQueue(proxy(1000 + i));
    // The backlog is looked at when a frame is routed, so pushing 15 frames straight into the
    // queue changes nothing yet.
    EXPECT_EQ(pipeline->diskStageState(), 0);

    pipeline->doWhateverWithGrabbedFrame(grab(false));
    // State 1 means that the disk stage is wanted but still waits for a keyframe; 0 is off and 2
    // is running.
    EXPECT_EQ(pipeline->diskStageState(), 1);
    EXPECT_EQ(pipeline->preCompressFrames(), 16); // still to the compressor
    EXPECT_EQ(stages.grabber->keyframeRequests.load(), 1);
    pipeline->doWhateverWithGrabbedFrame(grab(false));
    EXPECT_EQ(pipeline->preCompressFrames(), 17);
    // Asked for again with each frame that is not a keyframe, until one arrives.
    EXPECT_EQ(stages.grabber->keyframeRequests.load(), 2);
    EXPECT_EQ(stages.log.count("disk.start"), 0);

    pipeline->doWhateverWithGrabbedFrame(grab(true));
    EXPECT_EQ(pipeline->diskStageState(), 2);
    EXPECT_EQ(stages.log.count("disk.start"), 1);
    EXPECT_EQ(pipeline->preDiskStageFrames(), 1u);
    // The 17 frames already queued stay with the compressor; only frames from the keyframe on take
    // the new way.
    EXPECT_EQ(pipeline->preCompressFrames(), 17);
    // Never back: even without a backlog every frame goes to the disk stage.
    pipeline->doWhateverWithGrabbedFrame(grab(false));
    EXPECT_EQ(pipeline->preDiskStageFrames(), 2u);
    EXPECT_EQ(stages.log.count("disk.start"), 1);
}

TEST_F(PipelinePool, PreviewFramesGoBackToThePileAndRecordingFramesToTheCompressor)
{
    make(false);
    CountingDelegate delegate;
    pipeline->setDelegate(&delegate);
    pipeline->start();
    auto frame = grab();
    pipeline->doWhateverWithGrabbedFrame(frame);
    EXPECT_EQ(pipeline->idleFrames(), 1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return delegate.previews.load() == 1; }));
    // The delegate is a local object, so the pipeline is made to forget it.
    pipeline->setDelegate(nullptr);
    make(true, 0);
    pipeline->start();
    stages.compressor->hold = true;
    auto f = grab();
    pipeline->doWhateverWithGrabbedFrame(f);
    EXPECT_EQ(pipeline->preCompressFrames(), 1);
    EXPECT_EQ(pipeline->diskStageState(), 0);
    // The frame keeps a trail of its steps, joined by commas. The cast is needed because grab()
    // answers the base type.
    EXPECT_EQ(std::dynamic_pointer_cast<GLCapturedRawFrame>(f)->stuffDoneToUs(), QStringLiteral("created, compress queue"));
    stages.compressor->hold = false;
    EXPECT_TRUE(testsupport::waitUntil([&] { return pipeline->idleFrames() == 1; }));
    EXPECT_EQ(stages.compressor->written.load(), 1);
}

TEST_F(PipelinePool, FrameThatAStageFailsOnGoesBackToThePile)
{
    make(true, 2);
    pipeline->start();
    // In mode 2 a keyframe starts the disk stage, so the failure comes up inside the routing call
    // and reaches the caller.
    stages.disk->failStart = true;
    auto frame = grab(true);
    EXPECT_THROW(pipeline->doWhateverWithGrabbedFrame(frame), VMRException);
    EXPECT_EQ(pipeline->idleFrames(), 1);
    EXPECT_EQ(pipeline->preDiskStageFrames(), 0u);
    EXPECT_EQ(pipeline->preCompressFrames(), 0);
    // The pool is not drained by failures: twenty failed frames later frames are still handed out.
    for (int i = 0; i < 20; ++i)
        EXPECT_THROW(pipeline->doWhateverWithGrabbedFrame(grab(true)), VMRException);
    // Had each failure kept its frame, the 21 failures would have used up all 20 frames and this
    // request would be refused. The count of 1 below shows that the same frame was used
    // throughout.
    EXPECT_NE(grab(), nullptr);
    EXPECT_EQ(pipeline->glFrames(), 1);
}

TEST_F(PipelinePool, CompressorGateHoldsProxiesBackWhileTheDiskStageIsBehind)
{
    make(true, 1);
    pipeline->start();
    stages.compressor->hold = true;
    stages.disk->hold = true;
    pipeline->pushFrameOntoPreCompressQueue(proxy(500));
    // A compressor backlog switches the disk stage on; the keyframes then wait for it.
    for (int i = 0; i < 15; ++i)
        pipeline->pushFrameOntoPreCompressQueue(proxy(600 + i));
    // With 16 frames waiting the backlog is already past 15, so the first keyframe starts the disk
    // stage and all six wait there.
    for (int i = 0; i < 6; ++i)
        pipeline->doWhateverWithGrabbedFrame(proxy(700 + i, true));
    ASSERT_EQ(pipeline->diskStageState(), 2);
    ASSERT_EQ(pipeline->preDiskStageFrames(), 6u);

    clearCapturedLogLines();
    EXPECT_FALSE(pipeline->isFrameForCompressor());
    EXPECT_TRUE(capturedLogLines().contains(QStringLiteral("Final compressor asked for a frame and we throttled.")));
    // Refused until the disk stage has emptied its queue once ...
    stages.disk->hold = false;
    EXPECT_TRUE(testsupport::waitUntil([&] { return pipeline->preDiskStageFrames() == 0; }));
    // The question changes the state: the call that finds the queue empty still answers no and
    // lifts the throttle for the next one. An extra call before this line would swap the answers.
    EXPECT_FALSE(pipeline->isFrameForCompressor());
    // ... and the request after that is served.
    EXPECT_TRUE(pipeline->isFrameForCompressor());
    EXPECT_NE(pipeline->getFrameForCompressor(), nullptr);
}

TEST_F(PipelinePool, AlwaysOnDiskStageFeedsTheCompressorOnlyWhilePaused)
{
    make(true, 2);
    pipeline->start();
    stages.compressor->hold = true;
    pipeline->pushFrameOntoPreCompressQueue(proxy(1));
    // A frame is waiting, but with the disk stage always on that is not enough while the recording
    // runs.
    EXPECT_FALSE(pipeline->isFrameForCompressor());
    EXPECT_TRUE(pipeline->pause());
    EXPECT_TRUE(pipeline->isFrameForCompressor());
    // This switch wins over the pause that had just opened the gate.
    pipeline->setPauseFinalCompressor(true);
    EXPECT_FALSE(pipeline->isFrameForCompressor());
}

TEST_F(PipelinePool, RoutingMeasuresTheCaptureRateAndTheLoad)
{
    make(false);
    pipeline->start();
    vmr_useconds();
    const int64_t second = int64_t(VMR_USECONDS_TIMESCALE);
    // Stamp and load are chosen by the test, so both averages can be worked out exactly. Preview
    // frames go straight back to the pile, so one frame serves all the calls.
    auto route = [&](int64_t stamp, float load) {
        auto f = pipeline->getFrameFromIdle();
        f->setTimeStamp(stamp);
        f->setLoad_factor(load);
        pipeline->doWhateverWithGrabbedFrame(f);
    };
    route(5 * second, 1.0f);
    EXPECT_FLOAT_EQ(pipeline->actualCaptureRate(), 30.0f); // one frame tells no rate
    // The load starts at 0.5, and each frame adds a tenth of its own: 0.9 * 0.5 + 0.1 * 1.0 =
    // 0.55.
    EXPECT_DOUBLE_EQ(pipeline->loadFactor(), 0.9 * 0.5 + 0.1);
    route(5 * second + second / 10, 0.0f);
    // A gap of a tenth of a second is 10 frames per second, weighted with a twentieth: 0.95 * 30 +
    // 0.05 * 10 = 29.
    EXPECT_FLOAT_EQ(pipeline->actualCaptureRate(), 0.95f * 30 + 0.05f * 10);
    // This frame's load is 0, so the average only shrinks: 0.9 * 0.55 = 0.495.
    EXPECT_DOUBLE_EQ(pipeline->loadFactor(), 0.9 * (0.9 * 0.5 + 0.1));
    // A repeated stamp leaves the rate alone instead of dividing by zero.
    route(5 * second + second / 10, 0.0f);
    EXPECT_FLOAT_EQ(pipeline->actualCaptureRate(), 0.95f * 30 + 0.05f * 10);
    // Set by the first routed frame and left alone by the later ones.
    EXPECT_EQ(pipeline->firstFrameMicroseconds(), 5 * second);
}
