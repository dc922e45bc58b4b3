#include "ScreenCastPortal.h"
#include "ScreenCastStream.h"
#include "TestSupport.h"
#include "support/WaylandRig.h"
#include "VMRException.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

struct Seen {
    std::mutex lock;
    int frames = 0;
    int framesWithDamage = 0;
    QRect damageBounds;
    QSize size;
    ScreenCastPointer pointer;
    QImage first, last;
};

// The bounding box of the pixels that differ clearly between two frames (the desktop's gradient
// is dithered from frame to frame).
QRect changedArea(const QImage& a, const QImage& b)
{
    QRect box;
    for (int y = 0; y < a.height(); ++y) {
        const auto* ra = reinterpret_cast<const uint32_t*>(a.constScanLine(y));
        const auto* rb = reinterpret_cast<const uint32_t*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            if (std::abs(qRed(ra[x]) - qRed(rb[x])) > 32 || std::abs(qGreen(ra[x]) - qGreen(rb[x])) > 32
                || std::abs(qBlue(ra[x]) - qBlue(rb[x])) > 32)
                box |= QRect(x, y, 1, 1);
    }
    return box;
}

class WaylandScreenCast : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!waylandrig::inside())
            GTEST_SKIP() << "needs the Wayland rig (scripts/with-wayland-session)";
    }
};

TEST_F(WaylandScreenCast, MonitorStreamsAClientsDrawingAndThePointer)
{
    ASSERT_TRUE(ScreenCastPortal::waylandSession());
    ASSERT_TRUE(ScreenCastPortal::available());
    ScreenCastPortal portal;
    const ScreenCastGrant& grant = portal.open(ScreenCastPortal::Monitor, QString());
    ASSERT_EQ(grant.sources.size(), 1);
    EXPECT_EQ(grant.sources[0].size, QSize(1280, 720));
    EXPECT_EQ(grant.sources[0].position, QPoint(0, 0));
    EXPECT_TRUE(grant.cursorAsMetadata);

    Seen seen;
    ScreenCastStream stream(grant.pipeWireFd, grant.sources[0].nodeId, [&](const ScreenCastFrame& f, const ScreenCastPointer& p) {
        std::lock_guard g(seen.lock);
        seen.pointer = p;
        if (!f.pixels)
            return;
        ++seen.frames;
        seen.size = QSize(f.width, f.height);
        QImage copy = QImage(f.pixels, f.width, f.height, f.bytesPerRow, QImage::Format_RGB32).copy();
        (seen.first.isNull() ? seen.first : seen.last) = copy;
        if (f.damageCount > 0) {
            ++seen.framesWithDamage;
            for (int i = 0; i < f.damageCount; ++i)
                seen.damageBounds |= f.damage[i];
        }
    });
    ASSERT_TRUE(stream.waitUntilStreaming(10000)) << stream.error().toStdString();

    QProcess client;
    client.start(QStringLiteral("weston-simple-shm"), {});
    ASSERT_TRUE(client.waitForStarted());
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard g(seen.lock);
        return seen.frames > 30 && !changedArea(seen.first, seen.last).isEmpty();
    }, 20000)) << seen.frames << " frames, none showing the client";
    client.terminate();
    client.waitForFinished();

    // The pointer comes as metadata: its place, and its picture and hot spot when the compositor
    // has one to send (Mutter sends a new stream the picture only when it changes, which the
    // rig's still pointer may never do), never drawn into the frames.
    waylandrig::movePointer(600, 400);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard g(seen.lock);
        return seen.pointer.known && seen.pointer.position == QPoint(600, 400);
    }, 20000)) << "pointer at " << seen.pointer.position.x() << "," << seen.pointer.position.y();
    std::lock_guard g(seen.lock);
    const QSize pictureSize = seen.pointer.image.isNull() ? QSize(24, 24) : seen.pointer.image.size();
    if (!seen.pointer.image.isNull())
        EXPECT_TRUE(QRect(QPoint(0, 0), pictureSize).contains(seen.pointer.hotSpot));
    const QRect pointerRect(QPoint(600, 400) - seen.pointer.hotSpot, pictureSize);
    EXPECT_EQ(seen.size, QSize(1280, 720));
    // The client's window changes, the rest of the screen does not; damage, where the stream
    // carries it, covers the change.
    const QRect changed = changedArea(seen.first, seen.last);
    ASSERT_FALSE(changed.isEmpty());
    EXPECT_LT(changed.width() * changed.height(), 1280 * 720 / 2);
    EXPECT_EQ(changedArea(seen.last.copy(pointerRect), seen.first.copy(pointerRect)), QRect()) << "the compositor drew the pointer in";
    if (seen.framesWithDamage > 0) {
        EXPECT_TRUE(seen.damageBounds.contains(changed));
    }
}

TEST_F(WaylandScreenCast, RestoreTokenSkipsTheQuestionAndRefusalIsClear)
{
    QString token;
    const int before = waylandrig::askCount();
    {
        ScreenCastPortal portal;
        token = portal.open(ScreenCastPortal::Monitor, QString()).restoreToken;
    }
    ASSERT_FALSE(token.isEmpty());
    EXPECT_EQ(waylandrig::askCount(), before + 1);
    {
        ScreenCastPortal portal;
        const ScreenCastGrant& grant = portal.open(ScreenCastPortal::Monitor, token);
        EXPECT_EQ(grant.sources.size(), 1);
        EXPECT_FALSE(grant.restoreToken.isEmpty());
    }
    EXPECT_EQ(waylandrig::askCount(), before + 1) << "the restore token did not spare the question";

    QFile refuse(waylandrig::controlFile("refuse"));
    ASSERT_TRUE(refuse.open(QIODevice::WriteOnly));
    refuse.close();
    ScreenCastPortal portal;
    try {
        portal.open(ScreenCastPortal::Monitor, QString());
        ADD_FAILURE() << "a refused start gave a grant";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("ScreenCastRefused"));
        EXPECT_TRUE(e.reason().contains(QStringLiteral("Start"))) << e.reason().toStdString();
    }
    QFile::remove(waylandrig::controlFile("refuse"));
}

// A recorder's second recording opens a portal session of its own with the token the first kept,
// and its stream must agree what the first one's did: the monitor's size, and a highest rate no
// lower than the capture session's highest (30 a second), which a restored session asking or
// being offered a slower stream would lose frames to.
TEST_F(WaylandScreenCast, ARestoredSessionsStreamAgreesTheFormatOfTheFirst)
{
    QString token;
    QSize sizes[2];
    double rates[2] = {0, 0};
    for (int take = 0; take < 2; ++take) {
        SCOPED_TRACE(take == 0 ? "asked for" : "restored");
        ScreenCastPortal portal;
        const ScreenCastGrant& grant = portal.open(ScreenCastPortal::Monitor, token);
        ASSERT_EQ(grant.sources.size(), 1);
        token = grant.restoreToken;
        ScreenCastStream stream(grant.pipeWireFd, grant.sources[0].nodeId, [](const ScreenCastFrame&, const ScreenCastPointer&) {});
        ASSERT_TRUE(stream.waitUntilStreaming(10000)) << stream.error().toStdString();
        sizes[take] = stream.frameSize();
        rates[take] = stream.maxFrameRate();
        EXPECT_EQ(sizes[take], grant.sources[0].size);
        EXPECT_GE(rates[take], 30.0);
        ASSERT_FALSE(token.isEmpty());
    }
    EXPECT_EQ(sizes[1], sizes[0]);
    EXPECT_EQ(rates[1], rates[0]);
}

// The caller's thread waits for the portal's answers and does nothing else meanwhile: a timer
// or a queued call of its own that ran in the middle of open() would find the caller half-way
// through its work (a recording that a countdown starts while the preview that then replaces it
// is being built).
TEST_F(WaylandScreenCast, OpenRunsNoneOfTheCallersOtherWorkMeanwhile)
{
    bool timerFired = false;
    bool queuedCallRan = false;
    QTimer::singleShot(0, QCoreApplication::instance(), [&] { timerFired = true; });
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { queuedCallRan = true; }, Qt::QueuedConnection);
    {
        ScreenCastPortal portal;
        const ScreenCastGrant& grant = portal.open(ScreenCastPortal::Monitor, QString());
        EXPECT_EQ(grant.sources.size(), 1);
        EXPECT_FALSE(timerFired) << "a timer of the caller's thread fired inside open()";
        EXPECT_FALSE(queuedCallRan) << "a queued call of the caller's thread ran inside open()";
    }
    // They run once the caller's loop runs again.
    for (int i = 0; i < 1000 && !(timerFired && queuedCallRan); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(timerFired);
    EXPECT_TRUE(queuedCallRan);
}

} // namespace
