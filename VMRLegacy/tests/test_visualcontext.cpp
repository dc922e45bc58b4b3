/*
 * Tests how a visual context takes a movie, renders its frames on display link refreshes and
 * reports them by number, image and movie time. A movie is opened through its creator and
 * associated with a context; from then on frames arrive asynchronously, so the tests wait for the
 * frame number to grow or for some refreshes to pass. An association can hand the movie to the
 * link's thread or leave it where it is, and this decides whether a time change is queued or
 * applied at once.
 */
#include "DisplayLink.h"
#include "MovieDocument.h"
#include "QTMovie+TimeAdditions.h"
#include "QTMovieCreator.h"
#include "TestSupport.h"
#include "VMRException.h"
#include "VisualContext.h"
#include "support/LegacyMovieSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>

namespace {

// A 2 s 2vuy movie at 30 frames a second, made once per process.
QString uyvyMovie()
{
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString p = dir.filePath(QStringLiteral("vc.mov"));
        const auto r = legacytest::run(QStringLiteral("ffmpeg"),
                                       {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-t", "2",
                                        "-c:v", "rawvideo", "-pix_fmt", "uyvy422", p});
        return r.exitCode == 0 ? p : QString();
    }();
    return path;
}

// Counts the display link's refreshes, so that a test can let a few go by.
class RefreshCounter : public DisplayLinkHandler {
public:
    int displayLinkCallback(const VideoTimeStamp*, const VideoTimeStamp*, uint64_t, uint64_t*) override
    {
        ++refreshes;
        return 0;
    }
    // Atomic, because the link's callback raises it while the test reads it.
    std::atomic<int> refreshes{0};
};

// Waits until the link has refreshed n more times.
bool letRefreshesPass(int n)
{
    // Registered once and kept in a static, so the same handler serves every call and stays alive
    // until the process ends.
    static const auto counter = [] {
        auto c = std::make_shared<RefreshCounter>();
        DisplayLink::defaultInstance()->registerForCallback(c);
        return c;
    }();
    // The target is relative to the present count, since the link has been running through earlier
    // calls and tests.
    const int target = counter->refreshes.load() + n;
    return testsupport::waitUntil([&] { return counter->refreshes.load() >= target; }, 10000);
}

// Fails when nothing is thrown as well as when name or text differ. Exceptions of other types are
// not caught here and reach gtest.
void expectRaises(const std::function<void()>& fn, const QString& name, const QString& reason)
{
    try {
        fn();
        ADD_FAILURE() << "no exception, expected " << reason.toStdString();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), name);
        EXPECT_EQ(e.reason(), reason);
    }
}

// Keeps the creator alive as long as the movie it opened. Members are destroyed in reverse order,
// so this reference to the movie goes first.
struct Opened {
    std::unique_ptr<QTMovieCreator> creator;
    std::shared_ptr<MovieDocument> movie;
};

Opened openFixture()
{
    Opened o;
    o.creator = std::make_unique<QTMovieCreator>(uyvyMovie());
    o.movie = o.creator->open(true);
    return o;
}

} // namespace

TEST(VisualContext, CreationChecksItsArguments)
{
    const QString zero = QStringLiteral("Attempted to init visual context with zero size in one or more dimension");
    // A width of 0.5 is refused like zero, while 1 × 1 just below is accepted, so each dimension
    // needs at least one whole unit.
    for (const QSizeF size : {QSizeF(0, 200), QSizeF(200, 0), QSizeF(0.5, 10)}) {
        SCOPED_TRACE(size.width());
        expectRaises([&] { VisualContext vc(size); }, QStringLiteral("VisualContext"), zero);
    }
    VisualContext tiny(QSizeF(1.0, 1.0));
    EXPECT_EQ(tiny.lastFrameNumber(), 0u);
    EXPECT_TRUE(tiny.isOperatingOnAThread()) << "until an association says otherwise";
    EXPECT_FALSE(tiny.associatedWith());
    EXPECT_FALSE(tiny.bufferIsAnOpenGLTexture());

    // The addresses of these two variables only stand for something that is not null; neither is a
    // real context or format.
    int context = 0, format = 0;
    expectRaises([&] { VisualContext vc(nullptr, &format); }, QStringLiteral("VisualContext"),
                 QStringLiteral("Cannot initialize with a nil context or format"));
    try {
        VisualContext vc(&context, &format);
        ADD_FAILURE() << "texture contexts do not exist here";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("VisualContext"));
        // Only the beginning is compared because the rest contains an address that differs from
        // run to run.
        EXPECT_TRUE(e.reason().startsWith(QStringLiteral("Unable to allocate a new visual context for GL context:0x")))
            << e.reason().toStdString();
    }
    expectRaises([&] { tiny.associateWithMovie(nullptr); }, QStringLiteral("VisualContext"),
                 QStringLiteral("Cannot associate a VisualContext with a nil movie"));
}

TEST(VisualContext, ARefreshBeforeAnyAssociationReportsTheGenericError)
{
    VisualContext vc(QSizeF(16, 9));
    VideoTimeStamp out;
    EXPECT_EQ(vc.retrieveImageForTime(&out), kVisualContextNotReadyErr);
    // Repeats the check with the plain number, so that a changed constant is noticed too.
    EXPECT_EQ(vc.retrieveImageForTime(&out), -6660);
    EXPECT_EQ(vc.lastFrameNumber(), 0u);
    EXPECT_FALSE(vc.currentFrame());
}

TEST(VisualContext, TheLinkTakesTheMovieOverAndDeliversFramesOfTheContextsSize)
{
    const Opened o = openFixture();
    ASSERT_TRUE(o.movie);
    legacytest::clearCapturedLogLines();
    VisualContext vc(QSizeF(80, 45));
    vc.associateWithMovie(o.movie, true);
    vc.associateWithMovie(o.movie, true); // already associated: nothing happens
    EXPECT_EQ(vc.associatedWith(), o.movie);
    EXPECT_NE(o.movie->visualContext(), nullptr);
    ASSERT_TRUE(testsupport::waitUntil([&] { return vc.lastFrameNumber() >= 1; }, 10000));
    EXPECT_TRUE(vc.isOperatingOnAThread());
    const MovieVisualContext::Image frame = vc.currentFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 80);
    EXPECT_EQ(frame->height(), 45);
    EXPECT_EQ(vc.bufferSize(), QSizeF(80, 45));
    EXPECT_EQ(vc.currentFrameMovieTime(), 0);

    const QStringList lines = legacytest::capturedLogLines();
    // One line for two calls proves that the second association with the same movie was ignored.
    EXPECT_EQ(lines.filter(QStringLiteral("Associated <VisualContext: 0x")).size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("will be rendered on the VC thread Display link")).size(), 1);

    // Nothing changed: a refresh brings no new frame and leaves the image alone.
    ASSERT_TRUE(letRefreshesPass(2));
    // The count is taken after two further refreshes, so that a frame still on its way does not
    // look like a new one. The call then succeeds with 0, and the current frame is the very same
    // image object.
    const unsigned frames = vc.lastFrameNumber();
    VideoTimeStamp out;
    EXPECT_EQ(vc.retrieveImageForTime(&out), 0);
    EXPECT_EQ(vc.lastFrameNumber(), frames);
    EXPECT_EQ(vc.currentFrame(), frame);

    vc.disassociateFromMovie();
    EXPECT_EQ(o.movie->visualContext(), nullptr);
    // After the separation a refresh gives the same error as before the first association.
    EXPECT_EQ(vc.retrieveImageForTime(&out), kVisualContextNotReadyErr);
}

TEST(VisualContext, OnlyTheLastOfSeveralTimeChangesBetweenRefreshesIsApplied)
{
    const Opened o = openFixture();
    ASSERT_TRUE(o.movie);
    VisualContext vc(QSizeF(32, 18));
    vc.associateWithMovie(o.movie, true);
    // Waits for the hand-over as well as for the first frame, because a time change is queued only
    // once the movie is on the link's thread.
    ASSERT_TRUE(testsupport::waitUntil([&] { return vc.lastFrameNumber() >= 1 && vc.isOperatingOnAThread(); }, 10000));
    ASSERT_TRUE(letRefreshesPass(2));

    unsigned before = 0;
    // All three requests are made inside one call, so that they fall between two refreshes; the
    // expected single new frame depends on that. The starting frame number is read here for the
    // same reason.
    vc.performWithMovie([&](MovieDocument* movie) {
        EXPECT_EQ(movie, o.movie.get());
        before = vc.lastFrameNumber();
        // Queued: the movie does not move on this thread.
        vc.setMovieTime(QTTime{500, 1000, 0});
        vc.setMovieTime(QTTime{1000, 1000, 0});
        vc.setMovieTime(QTTime{1500, 1000, 0});
        EXPECT_EQ(movie->currentTime(), 0);
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return vc.lastFrameNumber() > before; }, 10000));
    // Gives any surplus frames four refreshes in which to appear before the number is compared.
    ASSERT_TRUE(letRefreshesPass(4));
    EXPECT_EQ(vc.lastFrameNumber(), before + 1) << "one new frame, not one per request";
    // Both times are converted to thousandths, so the check does not depend on the movie's own
    // time scale. The movie and the delivered frame must both stand at the last request, 1.5 s.
    EXPECT_EQ(QTMovieTimeAdditions::valueInScale(QTMovieTimeAdditions::currentTime(o.movie.get()), 1000), 1500);
    EXPECT_EQ(QTMovieTimeAdditions::valueInScale(QTTime{vc.currentFrameMovieTime(), long(o.movie->timeScale()), 0}, 1000), 1500);
}

TEST(VisualContext, WithoutTheMoveTimeChangesApplyAtOnce)
{
    const Opened o = openFixture();
    ASSERT_TRUE(o.movie);
    VisualContext vc(QSizeF(32, 18));
    vc.associateWithMovie(o.movie, false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return vc.lastFrameNumber() >= 1; }, 10000));
    EXPECT_FALSE(vc.isOperatingOnAThread());
    const unsigned before = vc.lastFrameNumber();
    // One unit at a scale of two is half a second, hence 500 thousandths. The movie has moved as
    // soon as the call returns; the picture follows with a later refresh.
    vc.setMovieTime(QTTime{1, 2, 0});
    EXPECT_EQ(QTMovieTimeAdditions::valueInScale(QTMovieTimeAdditions::currentTime(o.movie.get()), 1000), 500);
    ASSERT_TRUE(testsupport::waitUntil([&] { return vc.lastFrameNumber() > before; }, 10000));
}

// Re-association with another movie moves the context over; the first movie no longer renders into it.
TEST(VisualContext, AssociatingAnotherMovieLeavesTheFirst)
{
    const Opened first = openFixture();
    const Opened second = openFixture();
    ASSERT_TRUE(first.movie && second.movie);
    VisualContext vc(QSizeF(32, 18));
    vc.associateWithMovie(first.movie, true);
    // There is no explicit separation in between: the second association has to detach the first
    // movie by itself, and frames must still arrive afterwards.
    vc.associateWithMovie(second.movie, true);
    EXPECT_EQ(first.movie->visualContext(), nullptr);
    EXPECT_NE(second.movie->visualContext(), nullptr);
    EXPECT_EQ(vc.associatedWith(), second.movie);
    EXPECT_TRUE(testsupport::waitUntil([&] { return vc.lastFrameNumber() >= 1; }, 10000));
}
