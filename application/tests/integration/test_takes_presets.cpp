// Takes with each factory preset as a fresh start makes it, a take during which the screen
// changes size, and takes of a square capture area letterboxed into a wide movie with the sample
// watermark reaching into the left band (disk stage on and off), through the real program:
// judged by the rules of the table (TakeTable.h).

#include "ScreenSize.h"
#include "TakeTable.h"

#include <QImage>
#include <QSet>

#include <algorithm>

using taketable::Fault;
using taketable::Row;
using taketable::Run;
using taketable::Shape;
using taketable::TakesAndFaults;

namespace {

// A plain take with a factory preset chosen before the program starts (the program's record of
// the preset used last names it), after the countdown as a fresh start has it (the session
// prerolls through it). soundTracks: the sound tracks the preset records.
Row withPreset(const char* name, const char* preset, int soundTracks)
{
    Row r = taketable::row(name, Shape::Plain, Fault::NoFault);
    r.preset = QString::fromUtf8(preset);
    r.countdown = true;
    r.soundTracks = soundTracks;
    return r;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(FactoryPresets, TakesAndFaults,
                         ::testing::Values(withPreset("CaptureForWeb", "Capture for web", 2),
                                           withPreset("Demonstration", "Demonstration preset", 2),
                                           withPreset("Display1To720p", "Display 1 to 720p", 1),
                                           withPreset("Display1FullSized", "Display 1 (full sized)", 1)),
                         taketable::rowName);

namespace {

using screensize::xrandr;

// The distinct pictures of a movie's last seconds, as decoded.
int distinctPicturesAtTheEnd(const QString& movie, double seconds)
{
    const double length = taketable::tracksOf(movie).video;
    const QString hashes =
        taketable::sh(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"),
                                                 QString::number(std::max(0.0, length - seconds)), QStringLiteral("-i"), movie,
                                                 QStringLiteral("-map"), QStringLiteral("0:v:0"), QStringLiteral("-f"),
                                                 QStringLiteral("framemd5"), QStringLiteral("-")});
    QSet<QString> distinct;
    for (const QString& line : hashes.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('#')) || line.trimmed().isEmpty())
            continue;
        distinct.insert(line.section(QLatin1Char(','), -1).trimmed());
    }
    return int(distinct.size());
}

class TakesWithScreenChanges : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a display and a session bus (run under scripts/with-session)";
    }
    XSessionLock lock;
};

} // namespace

// The screen shrinks in the middle of a take (its monitor no longer fits and goes off): the take
// goes on recording what the smaller screen shows, its movie is whole, and the capture for the
// preview is built again once the take has ended.
TEST_F(TakesWithScreenChanges, AScreenThatChangesSizeMidTakeIsRecordedOnAndPreviewedAfterwards)
{
    screensize::Kept screen;
    ASSERT_TRUE(screen.valid()) << "no size or mode in xrandr's answer";
    ASSERT_NE(screen.size(), QLatin1String("1600x900")) << "the screen must start at another size";
    Row r = taketable::row("ScreenChangesSize", Shape::Plain, Fault::NoFault);
    r.seconds = 6;
    r.during = [](taketable::Run& run) {
        // The scene goes on changing around the change of size, in reach of the capture area.
        run.scene->play(3);
        const QString said = xrandr({QStringLiteral("--fb"), QStringLiteral("1600x900")});
        if (!xrandr({}).contains(QLatin1String("current 1600 x 900")))
            run.fail(QStringLiteral("the screen did not change size: ") + said);
        run.scene->play(3);
    };
    const QStringList failures = taketable::run(r, [](taketable::Run& run) {
        const QString out = run.recorder.output();
        for (const char* line : {"Exception while resetting OpenGL state", "Unable to build the capture pipeline"})
            if (out.contains(QLatin1String(line)))
                run.fail(QStringLiteral("the program logged \"%1\"").arg(QLatin1String(line)));
        // The take's first movie (the judge's own take after it comes second, by name or not):
        // the one whose picture lasts longest.
        QString longest;
        double most = 0;
        for (const QString& m : taketable::moviesLeft(run)) {
            const double v = taketable::tracksOf(m).video;
            if (v > most) {
                most = v;
                longest = m;
            }
        }
        if (longest.isEmpty())
            return;
        if (distinctPicturesAtTheEnd(longest, 2.0) < 2)
            run.fail(QStringLiteral("the picture stands still after the screen changed size in ") + QFileInfo(longest).fileName());
    });
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
}

namespace {

// The picture at a moment of a movie, as ffmpeg decodes it (null when it cannot).
QImage frameOf(const QString& movie, double seconds, const QString& png)
{
    int status = 0;
    taketable::sh(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"), QString::number(seconds),
                                             QStringLiteral("-i"), movie, QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-y"), png},
                  &status);
    return status == 0 ? QImage(png) : QImage();
}

// A 1000 x 1000 capture area into the 768 x 432 movie of "Capture for web": a 432 x 432 picture
// between bands 168 wide. The preset's sample watermark lies on the movie's picture from x 38
// (at 0.05 of its width): it is painted into the left band and stays there through the take.
Row watermarkInTheBands(const char* name, bool diskStage)
{
    Row r = taketable::row(name, Shape::Plain, Fault::NoFault, diskStage);
    r.presets = [](Preset& p) {
        p.setCaptureArea(QRectF(400, 40, 1000, 1000));
        p.setVideoSize(QSizeF(768, 432));
        p.setMouseFollowMode(0);
    };
    r.after = [](Run& run) {
        const QStringList movies = taketable::moviesLeft(run);
        if (movies.isEmpty())
            return;
        for (const double at : {0.5, 2.0}) {
            const QImage frame = frameOf(movies.first(), at, run.dir.filePath(QStringLiteral("frame.png")));
            if (frame.size() != QSize(768, 432)) {
                run.fail(QStringLiteral("no 768 x 432 picture at %1 s of the movie").arg(at));
                continue;
            }
            // The columns of the left band that hold a lit pixel: the watermark's, from its
            // left edge to the picture's.
            QList<int> lit;
            for (int x = 0; x < 168; ++x)
                for (int y = 0; y < frame.height(); ++y)
                    if (qGray(frame.pixel(x, y)) > 60) {
                        lit.append(x);
                        break;
                    }
            const int inWatermark = int(std::count_if(lit.cbegin(), lit.cend(), [](int x) { return x >= 38; }));
            if (lit.isEmpty() || lit.first() < 36 || inWatermark < 125)
                run.fail(QStringLiteral("at %1 s the watermark covers %2 of the left band's columns 38..167, from column %3")
                             .arg(at)
                             .arg(inWatermark)
                             .arg(lit.isEmpty() ? -1 : lit.first()));
        }
    };
    return r;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(LetterboxedWatermark, TakesAndFaults,
                         ::testing::Values(watermarkInTheBands("DiskStageOff", false), watermarkInTheBands("DiskStageOn", true)),
                         taketable::rowName);
