// The camera session: preview sizes, lending and giving back the preview output with its grace
// period, and pictures of the test-pattern camera reaching the borrower.
#include "CameraSession.h"

#include "CameraDevices.h"
#include "PixelBuffer.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <atomic>

namespace {

class CountingDelegate : public CameraPreviewDelegate {
public:
    void captureOutputDidOutputVideoFrame(const std::shared_ptr<PixelBuffer>& frame) override
    {
        size.store(frame->width() * 10000 + frame->height());
        ++frames;
    }
    std::atomic<int> frames{0};
    std::atomic<int> size{0};
};

CameraDevice testPattern()
{
    return CameraDevice{CameraDevices::testPatternCameraID(), QStringLiteral("Test Pattern Camera"), QString(), true};
}

bool waitFor(const std::function<bool()>& done, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

} // namespace

TEST(CameraSession, PreviewFrameSizeIsBoundedByTheMaximum)
{
    struct Case {
        QSizeF preferred, expected;
    } cases[] = {
        {{1280, 720}, {640, 480}}, {{320, 240}, {320, 240}}, {{800, 400}, {640, 480}}, {{640, 480}, {640, 480}}};
    for (const Case& c : cases) {
        CameraSession s;
        s.setPreferredPreviewSize(c.preferred);
        EXPECT_EQ(s.framePreviewSize(), c.expected) << c.preferred.width() << "x" << c.preferred.height();
        EXPECT_EQ(s.preview()->pixelBufferSize(), c.expected.toSize());
    }
}

TEST(CameraSession, LendingGivingBackAndTheGracePeriod)
{
    UserDefaults& d = UserDefaults::standard();
    d.setBool(QStringLiteral("enableCountdown"), true);
    d.setInteger(QStringLiteral("countdownTimer"), 5);
    EXPECT_EQ(CameraSession::gracePeriodSeconds(), 7);
    d.setBool(QStringLiteral("enableCountdown"), false);
    EXPECT_EQ(CameraSession::gracePeriodSeconds(), 2);
    // The two seconds without a countdown, whatever defaults an earlier test registered.
    const auto restore = qScopeGuard([&d] {
        d.removeObjectForKey(QStringLiteral("enableCountdown"));
        d.removeObjectForKey(QStringLiteral("countdownTimer"));
    });

    CameraSession s;
    CountingDelegate a, b;
    // A null delegate gets the output without it being attached.
    ASSERT_TRUE(s.previewForObserver(nullptr));
    EXPECT_FALSE(s.previewAttached());

    ASSERT_EQ(s.previewForObserver(&a), s.preview());
    EXPECT_TRUE(s.previewAttached());
    EXPECT_EQ(s.preview()->delegate(), &a);

    // Given back and lent again within the grace period: still attached, the removal cancelled.
    s.returnPreviewToSessionUsingDelegate(&a);
    EXPECT_EQ(s.preview()->delegate(), nullptr);
    EXPECT_TRUE(s.removalScheduled());
    ASSERT_TRUE(s.previewForObserver(&b));
    EXPECT_FALSE(s.removalScheduled());
    EXPECT_TRUE(s.previewAttached());

    // A consumer that is not the borrower cannot take the output from the borrower.
    s.returnPreviewToSessionUsingDelegate(&a);
    EXPECT_EQ(s.preview()->delegate(), &b);
    s.cancelScheduleOfRemoval();

    // Restarting after a size change keeps the borrower; the same size again restarts nothing.
    s.setPreferredPreviewSize(QSizeF(320, 240));
    EXPECT_EQ(s.previewRestarts(), 1);
    s.setPreferredPreviewSize(QSizeF(320, 240));
    EXPECT_EQ(s.previewRestarts(), 1);
    EXPECT_EQ(s.preview()->delegate(), &b);
    EXPECT_FALSE(s.removalScheduled());

    // Given back for good: the output goes when the grace period ends.
    s.returnPreviewToSessionUsingDelegate(&b);
    ASSERT_TRUE(waitFor([&] { return !s.previewAttached(); }, 4000));
}

TEST(CameraSession, TheTestPatternCameraFeedsTheBorrowerAtThePreviewSize)
{
    CameraSession s;
    s.use(testPattern());
    EXPECT_EQ(s.numInputs(), 1);
    EXPECT_TRUE(s.isRunning());
    EXPECT_EQ(s.deviceFormatSizes(), QList<QSize>{CameraDevices::syntheticCameraSize()});
    CameraCapture* input = s.captureSession();
    s.use(testPattern()); // the same camera: nothing happens
    EXPECT_EQ(s.captureSession(), input);

    s.setPreferredPreviewSize(QSizeF(320, 240));
    CountingDelegate a;
    ASSERT_TRUE(s.previewForObserver(&a));
    ASSERT_TRUE(waitFor([&] { return a.frames.load() >= 2; }));
    EXPECT_EQ(a.size.load(), 320 * 10000 + 240);

    // Once given back, the consumer is not called again.
    s.returnPreviewToSessionUsingDelegate(&a);
    const int seen = a.frames.load();
    waitFor([] { return false; }, 200);
    EXPECT_EQ(a.frames.load(), seen);

    s.removeAllInputsAndHoldSessionOpen();
    EXPECT_EQ(s.numInputs(), 0);
    EXPECT_FALSE(s.usingDevice());
    EXPECT_TRUE(s.sessionExists());
}
