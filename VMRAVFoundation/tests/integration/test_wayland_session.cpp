// The capture session on a Wayland session: the screen comes through the portal and PipeWire,
// the user is asked once, and a refusal is an error the user can read.
#include "FidelityCode.h"
#include "ScreenDisplays.h"
#include "SharedSurface.h"
#include "TestSupport.h"
#include "support/WaylandRig.h"
#include "UserDefaults.h"
#include "VMRAVFoundationImpl.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace {

// Pixels of a picture's rectangle that differ clearly from another picture's.
int differingPixels(const QImage& a, const QImage& b, const QRect& r)
{
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            n += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) > 90;
        }
    return n;
}

struct Frames {
    std::mutex lock;
    int count = 0;
    QList<QImage> pictures; // the last few
    QRectF area;
};

class WaylandSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!waylandrig::inside())
            GTEST_SKIP() << "needs the Wayland rig (scripts/with-wayland-session)";
        session = std::static_pointer_cast<VMRAVFoundationImpl>(VMRAVFoundationSession::createSession());
    }
    void TearDown() override
    {
        if (session)
            session->cleanUp();
        QFile::remove(waylandrig::controlFile("refuse"));
    }
    bool start(const QRectF& area, VMRError* error)
    {
        // A start begins with a stop, which lets the block go: set it afterwards.
        const bool ok = session->startUsing(ScreenDisplays::mainDisplayID(), 30, area, error);
        session->setFrameProcessorBlock([this](VMRAVFoundation* s) {
            auto sample = s->consumeBuffer();
            if (!sample)
                return;
            std::lock_guard g(frames.lock);
            ++frames.count;
            frames.area = sample->areaOnDisplay();
            frames.pictures.append(QImage(sample->pixelBuffer(), int(sample->width()), int(sample->height()), int(sample->bytesPerRow()),
                                          QImage::Format_RGB32)
                                       .copy());
            if (frames.pictures.size() > 3)
                frames.pictures.removeFirst();
            s->returnBuffer(sample);
        });
        return ok;
    }

    std::shared_ptr<VMRAVFoundationImpl> session;
    Frames frames;
};

TEST_F(WaylandSession, CropOfAWaylandClientWithThePointerAndTheScreenChosenOnce)
{
    const QRect display = ScreenDisplays::mainDisplayBounds();
    ASSERT_EQ(display.size(), QSize(1280, 720));
    UserDefaults::standard().removeObjectForKey(VMRAVFoundationImpl::kScreenCastRestoreToken);
    const int asksBefore = waylandrig::askCount();

    // The test client's window lies at 12,72 (top left), 250 pixels square; take a crop around
    // its top left corner: y-up, relative to the display.
    const QRect crop(0, 60, 300, 200);
    const QRectF yUp(crop.x(), display.height() - crop.y() - crop.height(), crop.width(), crop.height());
    VMRError error;
    ASSERT_TRUE(start(yUp, &error)) << error.description().toStdString();
    QProcess client;
    client.start(QStringLiteral("weston-simple-shm"), {});
    ASSERT_TRUE(client.waitForStarted());
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard g(frames.lock);
        return frames.count > 20;
    }, 20000));
    client.terminate();
    client.waitForFinished();
    {
        std::lock_guard g(frames.lock);
        EXPECT_EQ(frames.area, yUp);
        const QImage& last = frames.pictures.last();
        ASSERT_EQ(last.size(), crop.size());
        // Inside the window the client's drawing changes from frame to frame; left of it the
        // desktop stays.
        const QImage& before = frames.pictures.first();
        int changedInside = 0;
        for (int y = 40; y < 190; ++y)
            for (int x = 40; x < 240; ++x)
                changedInside += before.pixel(x, y) != last.pixel(x, y);
        EXPECT_GT(changedInside, 1000);
        EXPECT_EQ(qRgb(255, 255, 255), last.pixel(12 + 5, 72 - 60 + 5) | 0xFF000000) << "the window's white frame is where it should be";
        EXPECT_NE(qRgb(255, 255, 255), last.pixel(5, 5) | 0xFF000000);
    }

    // The pointer, from the stream's metadata, drawn in where it rests: over the desktop right of
    // the window (crop pixels 280,140).
    QImage without;
    {
        std::lock_guard g(frames.lock);
        without = frames.pictures.last();
        frames.count = 0;
    }
    const QRect underPointer(280, 140, 12, 18);
    waylandrig::movePointer(280, 200);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard g(frames.lock);
        return frames.count > 0 && differingPixels(frames.pictures.last(), without, underPointer) > 20;
    }, 20000)) << "no pointer drawn at its place";

    EXPECT_EQ(waylandrig::askCount(), asksBefore + 1);
    EXPECT_FALSE(UserDefaults::standard().stringForKey(VMRAVFoundationImpl::kScreenCastRestoreToken).isEmpty());

    // A second recording: the kept token spares the question.
    session->stop();
    ASSERT_TRUE(start(yUp, &error)) << error.description().toStdString();
    EXPECT_EQ(waylandrig::askCount(), asksBefore + 1);
}

// The recorder starts programs of its own while a recording runs (sound helpers, the worker). One
// started while the screen is shared must not hold on to the stream's PipeWire connection: the
// closed stream would stay in the graph, and the stream of every later recording would never start.
TEST_F(WaylandSession, RecordingsAfterOneThatStartedAProgramStillStream)
{
    QProcess helper; // runs until its input closes
    const QRectF whole(0, 0, 1280, 720);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        VMRError error;
        ASSERT_TRUE(start(whole, &error)) << error.description().toStdString();
        {
            std::lock_guard g(frames.lock);
            frames.count = 0;
        }
        waylandrig::movePointer(200 + 100 * round, 300);
        ASSERT_TRUE(testsupport::waitUntil([&] {
            std::lock_guard g(frames.lock);
            return frames.count > 0;
        }, 20000)) << "no frame";
        if (round == 0) {
            helper.start(QStringLiteral("cat"), {});
            ASSERT_TRUE(helper.waitForStarted());
        }
        session->stop();
    }
    helper.closeWriteChannel();
    helper.waitForFinished();
}

TEST_F(WaylandSession, ARefusedScreenIsAClearError)
{
    QFile refuse(waylandrig::controlFile("refuse"));
    ASSERT_TRUE(refuse.open(QIODevice::WriteOnly));
    refuse.close();
    VMRError error;
    EXPECT_FALSE(start(QRectF(0, 0, 100, 100), &error));
    EXPECT_EQ(error.domain, kVMRAVFoundationDomain);
    EXPECT_EQ(error.code, 3);
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("The screen was not shared with Glimtra HD, so there is nothing to record."));
    EXPECT_FALSE(session->running());
}

// Numbers the rig's numbered client showed: in the buffers the compositor sent, and in the
// frames the session handed on.
struct Numbered {
    std::mutex lock;
    std::set<int> sent;
    std::set<int> handedOn;
};

// The number in a picture of the whole monitor where the compositor places the numbered
// client's window (320,40 on the rig's empty monitor), or -1.
int clientNumber(const uint8_t* pixels, int bytesPerRow, const QSize& size)
{
    const int x = 320 + fidelitycode::kRowX, y = 40 + fidelitycode::kRowY;
    if (size.width() < x + fidelitycode::kRowWidth || size.height() <= y + fidelitycode::kSquare)
        return -1;
    return fidelitycode::readBgrx(pixels, bytesPerRow, x, y);
}

// Starts the rig's numbered client (scripts/wayland-rig/code-client), its log in dir.
bool startNumberedClient(QProcess& client, const QTemporaryDir& dir)
{
    client.start(QStringLiteral(GLIMTRA_SOURCE_DIR "/scripts/wayland-rig/code-client"), {dir.filePath(QStringLiteral("client.log"))});
    return client.waitForStarted();
}

// How many frames the numbered client started in dir has drawn so far.
int clientFramesDrawn(const QTemporaryDir& dir)
{
    QFile log(dir.filePath(QStringLiteral("client.log")));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    int frames = 0;
    while (!log.atEnd())
        if (log.readLine().startsWith("frame "))
            ++frames;
    return frames;
}

// Starts the session on the whole monitor at 30 frames a second; each frame handed on that shows
// the numbered client goes to handedOn with its number and the point it stands for.
bool startNumbered(VMRAVFoundationImpl& session, VMRError* error, std::function<void(int number, int64_t point)> handedOn)
{
    if (!session.startUsing(ScreenDisplays::mainDisplayID(), 30, QRectF(0, 0, 1280, 720), error))
        return false;
    // A start begins with a stop, which lets the block go: it is set afterwards.
    session.setFrameProcessorBlock([handedOn](VMRAVFoundation* s) {
        auto sample = s->consumeBuffer();
        if (!sample)
            return;
        const int n = clientNumber(sample->pixelBuffer(), int(sample->bytesPerRow()), QSize(int(sample->width()), int(sample->height())));
        s->returnBuffer(sample);
        if (n >= 0)
            handedOn(n, s->announcedFrameTime());
    });
    return true;
}

// A recorder's recordings each start the session anew: the first one the portal asks for, the
// next one the kept token starts without asking, with a portal session and a stream of its own.
// In both, every frame of a client drawing at the capture rate that the compositor sent is
// handed on, none merged into the next or dropped (the compositor itself may leave some out
// when the machine is busy, which the session cannot help).
TEST_F(WaylandSession, ASecondTakeWithTheKeptTokenHandsOnEveryFrameSentAsTheFirstDid)
{
    ASSERT_EQ(ScreenDisplays::mainDisplayBounds().size(), QSize(1280, 720));
    UserDefaults::standard().removeObjectForKey(VMRAVFoundationImpl::kScreenCastRestoreToken);
    const int asksBefore = waylandrig::askCount();
    // Shared with the session's threads, which may outlive a failed take.
    auto seen = std::make_shared<Numbered>();
    Numbered& numbered = *seen;
    session->setStreamObserver([seen](const uint8_t* pixels, int bytesPerRow, const QSize& size) {
        const int n = clientNumber(pixels, bytesPerRow, size);
        std::lock_guard g(seen->lock);
        if (n >= 0)
            seen->sent.insert(n);
    });
    QTemporaryDir dir;
    QProcess client;
    ASSERT_TRUE(startNumberedClient(client, dir));
    // The takes begin once the client draws at its rate, not while its window comes onto the
    // screen (the compositor then sends frames faster than the rate, of which some must go).
    ASSERT_TRUE(testsupport::waitUntil([&] { return clientFramesDrawn(dir) >= 15; }, 30000)) << "the client draws nothing";
    const char* takes[] = {"the first take, asked for", "the second take, with the kept token"};
    for (const char* take : takes) {
        SCOPED_TRACE(take);
        {
            std::lock_guard g(numbered.lock);
            numbered.sent.clear();
            numbered.handedOn.clear();
        }
        VMRError error;
        ASSERT_TRUE(startNumbered(*session, &error, [seen](int n, int64_t) {
            std::lock_guard g(seen->lock);
            seen->handedOn.insert(n);
        })) << error.description().toStdString();
        // Two seconds of the client's frames.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            std::lock_guard g(numbered.lock);
            return numbered.handedOn.size() >= 60;
        }, 30000)) << "the client's frames do not come";
        session->stop();
        std::lock_guard g(numbered.lock);
        const int first = *numbered.handedOn.begin(), last = *numbered.handedOn.rbegin();
        std::set<int> sentMeanwhile;
        for (int n : numbered.sent)
            if (n >= first && n <= last)
                sentMeanwhile.insert(n);
        std::string missing;
        for (int n : sentMeanwhile)
            if (!numbered.handedOn.count(n))
                missing += " " + std::to_string(n);
        EXPECT_EQ(numbered.handedOn, sentMeanwhile) << "sent but not handed on:" << missing;
    }
    EXPECT_EQ(waylandrig::askCount(), asksBefore + 1) << "the second take asked again";
    client.terminate();
    client.waitForFinished();
}

// The capture engine changes the rate while a recording runs (it lowers it when the compressor
// falls behind, and raises it again): the frames from then on stand for the frame times of the
// new rate, each the point the session tells the engine, and they keep coming.
TEST_F(WaylandSession, ACaptureRateChangeMidStreamTakesEffectAtTheNextFrames)
{
    struct Announced {
        int number;
        int64_t point;
    };
    struct Seen {
        std::mutex lock;
        std::vector<Announced> frames;
    };
    auto seen = std::make_shared<Seen>();
    QTemporaryDir dir;
    QProcess client;
    ASSERT_TRUE(startNumberedClient(client, dir));
    VMRError error;
    ASSERT_TRUE(startNumbered(*session, &error, [seen](int n, int64_t point) {
        std::lock_guard g(seen->lock);
        seen->frames.push_back({n, point});
    })) << error.description().toStdString();
    const auto framesSoFar = [&] {
        std::lock_guard g(seen->lock);
        return seen->frames.size();
    };
    const auto waitForMore = [&](size_t more) {
        const size_t target = framesSoFar() + more;
        return testsupport::waitUntil([&] { return framesSoFar() >= target; }, 30000);
    };
    // 30 a second, then 12, then 30 again; the frames already on their way when the rate changes
    // are left out.
    const int rates[] = {30, 12, 30};
    size_t begins[3];
    for (int i = 0; i < 3; ++i) {
        session->setCaptureRate(float(rates[i]));
        EXPECT_EQ(session->captureRate(), float(rates[i]));
        begins[i] = framesSoFar() + 2;
        ASSERT_TRUE(waitForMore(i == 1 ? 20 : 40)) << "no frames at " << rates[i] << " a second";
    }
    session->stop();
    std::lock_guard g(seen->lock);
    const std::vector<Announced>& f = seen->frames;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(rates[i]);
        const size_t end = i < 2 ? begins[i + 1] - 2 : f.size();
        const int64_t q = VMRAVFoundationImpl::AnnouncementGrid::quantum(rates[i]);
        for (size_t k = begins[i] + 1; k < end; ++k) {
            EXPECT_GE(f[k].number, f[k - 1].number) << "frame " << k << " shows an older client frame";
            EXPECT_GT(f[k].point, f[k - 1].point);
            EXPECT_EQ((f[k].point - f[k - 1].point) % q, 0) << "frame " << k << " does not stand for a frame time of the rate";
        }
    }
    client.terminate();
    client.waitForFinished();
}

// Counts the session's ticks, and those of them that brought a new frame.
class TickCounter : public VMRAVFoundationDelegate {
public:
    void vmrAVFoundationReceivedAnotherFrame(VMRAVFoundation* s) override
    {
        auto sample = s->consumeBuffer();
        ++ticks;
        if (sample) {
            ++frames;
            s->returnBuffer(sample);
        }
    }
    bool vmrAVFoundationWantsTickWithoutFrame(VMRAVFoundation*) override { return wanted.load(); }
    std::atomic<bool> wanted{false};
    std::atomic<int> ticks{0};
    std::atomic<int> frames{0};
};

// The compositor sends nothing while the screen is still; a delegate that wants ticks all the
// same gets one in each frame time without a frame.
TEST_F(WaylandSession, AStillScreenTicksADelegateThatWantsTicksWithoutFrames)
{
    TickCounter counter;
    counter.wanted = true;
    VMRError error;
    ASSERT_TRUE(session->startUsing(ScreenDisplays::mainDisplayID(), 30, QRectF(0, 0, 1280, 720), &error))
        << error.description().toStdString();
    session->setDelegate(&counter);
    waylandrig::movePointer(640, 360); // a first frame, then a still screen
    ASSERT_TRUE(testsupport::waitUntil([&] { return counter.frames.load() > 0; }, 20000)) << "no frame";
    ASSERT_TRUE(testsupport::waitUntil([&] { return counter.ticks.load() - counter.frames.load() >= 30; }, 20000))
        << "ticks without a frame: " << counter.ticks.load() - counter.frames.load();
    counter.wanted = false;
    session->stop();
    session->setDelegate(nullptr);
}

} // namespace
