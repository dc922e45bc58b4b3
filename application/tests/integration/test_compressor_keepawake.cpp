// Keeping the desktop awake while recording: the session bus's screen saver hears of user
// activity where one answers (here a stand-in that owns its name), and nothing is sent where
// none does; the X server's screen saver is reset. A recording's backlog, encoded after the
// stop, keeps it awake too when the user asks for it. A bus that stops answering holds up no
// frame.
#include "../test_session_support.h"
#include "test_compressor_session.h"

#include "GLRenderers.h"
#include "ScreenDisplays.h"
#include "ScreenSaverPoke.h"
#include "ScreenShmGrabber.h"
#include "UserActivity.h"
#include "VMRMovie.h"
#include "XConnection.h"
#include "support/RecordingScene.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QScopeGuard>
#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

// Stands in for the desktop's screen saver. As a virtual object it gets the calls to its path in
// handleMessage, without declared slots, and counts them by member name. The counts move while
// events are processed, so the waits in this file run the event loop instead of just sleeping.
class FakeScreenSaver : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        // The interface has the same name as the service, so kService serves for both. A call that
        // names another interface is not counted.
        if (message.interface() == UserActivity::kService && message.member() == QStringLiteral("SimulateUserActivity"))
            ++calls;
        if (message.member() == QStringLiteral("Marker"))
            ++markers;
        // True tells Qt that the message has been dealt with, whatever its member, so Qt sends no
        // error reply of its own.
        return true;
    }
    // Every call asked for before now has been sent and has arrived.
    bool flush(const QDBusConnection& bus)
    {
        // Remembers the count so that a marker from an earlier flush is not taken for this one's.
        const int before = markers;
        QElapsedTimer sent;
        sent.start();
        // Requests still waiting to be sent go first; a marker sent ahead of them would prove
        // nothing about them. After 10 s the marker is sent anyway.
        while (UserActivity::laterRequestsPending() > 0 && sent.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        bus.send(QDBusMessage::createMethodCall(UserActivity::kService, UserActivity::kPath, UserActivity::kService, QStringLiteral("Marker")));
        QElapsedTimer t;
        t.start();
        while (markers == before && t.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // False when the marker did not arrive within its own 10 s, so a flush can take up to
        // about 20 s before it fails.
        return markers > before;
    }
    int calls = 0;
    int markers = 0;
};

} // namespace

TEST(CompressorKeepAwake, TheSessionScreenSaverHearsOfActivityWhereOneAnswers)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        GTEST_SKIP() << "needs a session bus (run under scripts/with-session)";
    if (bus.interface()->isServiceRegistered(UserActivity::kService).value())
        GTEST_SKIP() << "a real screen saver owns the name";
    EXPECT_FALSE(UserActivity::simulateUserActivity()) << "nobody answers: nothing is sent";

    FakeScreenSaver saver;
    // The object is registered before the name, so that it is in place to receive calls as soon as
    // the service can be found.
    ASSERT_TRUE(bus.registerVirtualObject(UserActivity::kPath, &saver));
    ASSERT_TRUE(bus.registerService(UserActivity::kService));
    EXPECT_TRUE(UserActivity::simulateUserActivity());
    QElapsedTimer t;
    t.start();
    // The request returns before the call has been counted; it arrives while events are processed,
    // within 5 s at most.
    while (saver.calls == 0 && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(saver.calls, 1);
    // Frees the name again, since the tests below skip themselves when they find it owned, and
    // takes the object off the bus before the local saver is destroyed.
    bus.unregisterService(UserActivity::kService);
    bus.unregisterObject(UserActivity::kPath);

    // Holds with and without an X server: the reset reports success exactly where a connection is
    // available.
    EXPECT_EQ(resetScreenSaver(), XConnection::available());
}

class CompressorKeepAwakeSession : public sessiontest::SessionTest {};

// Records twice, with the setting on and then off. Each time frames are held back before the
// compressor, the recording is stopped, and the pokes counted from then on are compared with the
// backlog that was still to be encoded.
TEST_F(CompressorKeepAwakeSession, ABacklogEncodedAfterTheStopKeepsTheScreenSaverAwakeWhenTheUserAsks)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !ScreenShmGrabber::available() || !GLRenderers::available())
        GTEST_SKIP() << "needs a session bus, an X server with XShm and OpenGL (run under scripts/with-session)";
    if (bus.interface()->isServiceRegistered(UserActivity::kService).value())
        GTEST_SKIP() << "a real screen saver owns the name";
    XSessionLock lock;
    XFakeInput().moveTo(1000, 700);
    FakeScreenSaver saver;
    ASSERT_TRUE(bus.registerVirtualObject(UserActivity::kPath, &saver));
    ASSERT_TRUE(bus.registerService(UserActivity::kService));
    // Runs on a failed assertion too, and before the saver is destroyed, because it is declared
    // after it. Removing the key keeps the setting from leaking into other tests.
    auto unregister = qScopeGuard([&] {
        bus.unregisterService(UserActivity::kService);
        bus.unregisterObject(UserActivity::kPath);
        UserDefaults::standard().removeObjectForKey(QStringLiteral("preventSleepWhileCompressing"));
    });
    testsupport::RecordingScene scene;
    machine_->screens = {QRectF(ScreenDisplays::mainDisplayBounds())};
    preset()->setCaptureArea(compressortest::topLeftArea(320, 240));
    preset()->setVideoFrameRate(15);

    for (const bool prevent : {true, false}) {
        SCOPED_TRACE(prevent ? "preventSleepWhileCompressing on" : "off");
        // Has to be set before the session is made, which is when the pipeline takes it over.
        UserDefaults::standard().setBool(QStringLiteral("preventSleepWhileCompressing"), prevent);
        session_ = std::make_unique<Capture>(&presets_, recordings_.get(), &view_, false,
                                             finalName() + (prevent ? QString() : QStringLiteral(".2.mov")), nullptr);
        Capture& s = *session_;
        ASSERT_TRUE(s.started());
        // Held by its own shared pointer, as the pipeline is still used after the session has been
        // stopped.
        std::shared_ptr<CapturePipelineController> pipeline = s.pipeline();
        ASSERT_TRUE(pipeline);
        EXPECT_EQ(pipeline->preventSleepWhileCompressing(), prevent) << "the session takes the user's choice";
        // Every frame may poke, so that each one the compressor takes after the stop shows.
        pipeline->setKeepAwakeInterval(0);
        ASSERT_TRUE(sessiontest::runEventsFor(20, [&] { return s.prerollCompleted(); }));
        // The compressor is held while frames pile up: the backlog of a slow encoder.
        pipeline->setPauseFinalCompressor(true);
        // At 15 fps ten frames take at least about two thirds of a second.
        ASSERT_TRUE(sessiontest::runEventsFor(20, [&] { return pipeline->framesRemainingToBeCompressed() >= 10; }));
        s.setUseRecordingSummaryForName(false);
        Recording* r = s.stop();
        ASSERT_TRUE(r);
        // Pokes made while recording may still be on their way. Without this flush they would be
        // counted after atStop, and the pass with the setting off would fail.
        ASSERT_TRUE(saver.flush(bus));
        const int atStop = saver.calls;
        EXPECT_GT(atStop, 0) << "the grabber's frames keep the desktop awake while recording";
        // Read while the compressor is still held, so that the number doesn't shrink before it is
        // compared with the pokes.
        const int backlog = pipeline->framesRemainingToBeCompressed();
        EXPECT_GE(backlog, 10);
        // Comes before the wait below, since the backlog can't drain while the compressor is
        // paused.
        pipeline->setPauseFinalCompressor(false);
        ASSERT_TRUE(sessiontest::runEventsFor(60, [&] { return !pipeline->stopping(); }));
        EXPECT_EQ(pipeline->framesRemainingToBeCompressed(), 0);
        ASSERT_TRUE(saver.flush(bus));
        // With an interval of 0 a backlog of 12 frames must add at least 12 calls; further ones
        // are allowed. With the setting off the count must not move at all.
        if (prevent)
            EXPECT_GE(saver.calls - atStop, backlog) << "every frame of the backlog told the screen saver";
        else
            EXPECT_EQ(saver.calls, atStop) << "nothing after the stop";
        // The pipeline is disposed of before the movie it fed is closed, and the session goes
        // last, before the next pass makes a new one.
        pipeline->dispose();
        r->movie()->closeMovieStorage();
        session_.reset();
    }
}

// The bus daemon itself stops answering (it is stopped) while a recording pokes the screen
// saver with every frame: frames keep coming, and the pokes are sent once it answers again.
TEST_F(CompressorKeepAwakeSession, FramesKeepComingWhileTheSessionBusDoesNotAnswer)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !ScreenShmGrabber::available() || !GLRenderers::available())
        GTEST_SKIP() << "needs a session bus, an X server with XShm and OpenGL (run under scripts/with-session)";
    // Asked while the daemon still runs, since it could not answer once stopped. A failed reply
    // gives 0, which leads to the skip below.
    const uint daemon = bus.interface()->servicePid(QStringLiteral("org.freedesktop.DBus")).value();
    if (daemon == 0 || daemon == uint(QCoreApplication::applicationPid()))
        GTEST_SKIP() << "the bus daemon's process is not known";
    XSessionLock lock;
    XFakeInput().moveTo(1000, 700);
    testsupport::RecordingScene scene;
    machine_->screens = {QRectF(ScreenDisplays::mainDisplayBounds())};
    preset()->setCaptureArea(compressortest::topLeftArea(320, 240));
    preset()->setVideoFrameRate(15);
    session_ = std::make_unique<Capture>(&presets_, recordings_.get(), &view_, false, finalName(), nullptr);
    Capture& s = *session_;
    ASSERT_TRUE(s.started());
    std::shared_ptr<CapturePipelineController> pipeline = s.pipeline();
    ASSERT_TRUE(pipeline);
    // An interval of 0 lets every frame poke, so a poke that waited for the bus would hold up the
    // very next frames.
    pipeline->setKeepAwakeInterval(0);
    ASSERT_TRUE(sessiontest::runEventsFor(20, [&] { return s.prerollCompleted(); }));
    // The frames pile up before the compressor, where they can be counted.
    pipeline->setPauseFinalCompressor(true);

    // The daemon stays stopped while the holder waits for its input, which ends when this test
    // closes it or dies.
    QProcess holder;
    // The process id is passed as $0. "held" is printed if the stop signal could be sent; head
    // then waits for a byte or the end of its input. The last command follows a semicolon, so the
    // daemon is continued whatever came before.
    holder.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("kill -STOP $0 && echo held && head -c 1 >/dev/null; kill -CONT $0"),
                                        QString::number(daemon)});
    // An assertion that fails while the daemon is stopped still lets it go on, instead of leaving
    // the whole session bus hanging.
    auto release = qScopeGuard([&] {
        holder.closeWriteChannel();
        holder.waitForFinished(10000);
    });
    ASSERT_TRUE(holder.waitForReadyRead(10000) && holder.readAll().startsWith("held")) << "the bus daemon could not be stopped";
    const int before = pipeline->framesRemainingToBeCompressed();
    // Fifteen more frames are about one second of recording at 15 fps, within a limit of 20 s.
    EXPECT_TRUE(sessiontest::runEventsFor(20, [&] { return pipeline->framesRemainingToBeCompressed() >= before + 15; }))
        << "frames stopped with the bus: " << pipeline->framesRemainingToBeCompressed() - before;
    // Checked before the daemon is released, while the requests can't yet have gone out.
    EXPECT_GT(UserActivity::laterRequestsPending(), 0u) << "the frames asked for pokes that wait for the bus";
    // The release is done by hand from here, because the check that follows needs the daemon
    // running and the shell's end confirmed.
    release.dismiss();
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(10000));
    EXPECT_TRUE(sessiontest::runEventsFor(30, [&] { return UserActivity::laterRequestsPending() == 0; }))
        << "the pokes were not sent once the bus answered again";

    s.setUseRecordingSummaryForName(false);
    Recording* r = s.stop();
    ASSERT_TRUE(r);
    // Lets the held frames be encoded; the wait for the end of stopping depends on it.
    pipeline->setPauseFinalCompressor(false);
    ASSERT_TRUE(sessiontest::runEventsFor(60, [&] { return !pipeline->stopping(); }));
    pipeline->dispose();
    r->movie()->closeMovieStorage();
    session_.reset();
}
