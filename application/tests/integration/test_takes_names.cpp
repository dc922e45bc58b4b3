// Takes at the limits of a user's machine, as rows of the table of takes (TakeTable.h): takes
// named after windows whose titles are longer than the movies folder's file system takes (in
// bytes, of one- and two-byte characters, with characters no file name should carry), and takes
// of odd output sizes in each codec the presets offer.

#include "Media.h"
#include "MovieFile.h"
#include "OutputDefaults.h"
#include "SampleDescription.h"
#include "SavedSettings.h"
#include "Track.h"

#include "TakeTable.h"

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <memory>

using taketable::Fault;
using taketable::Row;
using taketable::Run;
using taketable::Shape;
using taketable::TakesAndFaults;

namespace {

// A window of that title under the pointer, in front of the scene and focused: the take (and
// the judge's own take after it) is named after it. The scene's window still shows around it.
Row namedAfter(const char* name, const QString& title)
{
    Row r = taketable::row(name, Shape::Plain, Fault::NoFault);
    r.seconds = 2;
    auto window = std::make_shared<std::unique_ptr<XTestClientWindow>>();
    r.prepare = [window, title](Run&) {
        *window = std::make_unique<XTestClientWindow>(QRect(700, 430, 90, 60), title, 0x605040);
        (*window)->focus();
    };
    r.after = [window, title](Run& run) {
        // Letters, spaces and dashes of the title, as a movie's name keeps them.
        QString kept;
        for (const QChar c : title)
            if (c.isLetter() || c == u'-')
                kept += c;
            else if (c.isSpace())
                kept += u' ';
        kept = kept.simplified();
        const QString start = kept.left(40);
        int named = 0;
        QStringList names;
        for (const QString& movie : taketable::moviesLeft(run)) {
            names.append(QFileInfo(movie).fileName());
            const QString file = QFileInfo(movie).fileName();
            const QByteArray bytes = QFile::encodeName(file);
            if (bytes.size() > 255)
                run.fail(QStringLiteral("a name of %1 bytes: %2").arg(bytes.size()).arg(file));
            if (QString::fromUtf8(bytes).toUtf8() != bytes || file.contains(QChar::ReplacementCharacter))
                run.fail(QStringLiteral("a character cut in two in ") + file);
            if (file.startsWith(u'.') || std::any_of(file.cbegin(), file.cend(), [](QChar c) { return c.category() == QChar::Other_Control; }))
                run.fail(QStringLiteral("a hidden name or a control character: ") + file);
            if (file.contains(start))
                ++named;
        }
        if (named < 1)
            run.fail(QStringLiteral("%1 movies named after the window \"%2...\": %3").arg(named).arg(start, names.join(QStringLiteral(", "))));
        if (!taketable::Recorder::temporaryMovies(run.temporaryFolder).isEmpty())
            run.fail(QStringLiteral("a movie stays in the temporary folder"));
        const QString out = run.recorder.output();
        if (out.contains(QLatin1String("File name too long")))
            run.fail(QStringLiteral("the program met \"File name too long\""));
    };
    return r;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    LongTitles, TakesAndFaults,
    ::testing::Values(
        // 310 characters, with what no name should carry: a leading dot, a slash, control characters.
        namedAfter("TitleOf310Characters",
                   QStringLiteral("./Report/draft\t\x01") + QStringLiteral("Quarterly figures and notes ").repeated(10)
                       + QString(14, u'z')),
        // 125 two-byte letters: 250 bytes.
        namedAfter("TitleOf125AccentedLetters", QString::fromUtf8("\u00e9").repeated(125))),
    taketable::rowName);

namespace {

// What ffprobe says of a movie's picture track: its codec and its size as decoded.
struct Picture {
    int width = 0, height = 0;
    QString codec;
};

Picture pictureOf(const QString& movie)
{
    const QString out = taketable::sh(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                                                QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                                                                QStringLiteral("stream=codec_tag_string,width,height"),
                                                                QStringLiteral("-of"), QStringLiteral("json"), movie});
    const QJsonObject s = QJsonDocument::fromJson(out.toUtf8()).object().value(QStringLiteral("streams")).toArray().at(0).toObject();
    return {s.value(QStringLiteral("width")).toInt(), s.value(QStringLiteral("height")).toInt(),
            s.value(QStringLiteral("codec_tag_string")).toString()};
}

// The odd-size takes record this area (the same place whichever way up it is counted), beside
// the scene's window a strip of this colour reaches past its right edge.
const QRect kArea(260, 270, 960, 540);
constexpr uint32_t kEdge = 0xC08040;

// A take whose movie has an odd size, in the codec of the named settings (every preset gets
// them): the codec's frames are padded to what it takes, and the movie's track has the size
// chosen, as its size and its clean aperture. A strip of one colour down the area's right edge
// reaches the picture's last column and the padding beside it.
Row oddSize(const char* name, const char* settings, int width, int height, const char* fourCC)
{
    Row r = taketable::row(name, Shape::Plain, Fault::NoFault);
    r.seconds = 2;
    auto edge = std::make_shared<std::unique_ptr<XTestClientWindow>>();
    r.prepare = [edge](Run&) {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        *edge = std::make_unique<XTestClientWindow>(QRect(kArea.right() - 199, 0, 400, screen.height()), QStringLiteral("right edge"), kEdge);
    };
    const QString settingsName = QString::fromLatin1(settings);
    r.presets = [settingsName, width, height](Preset& p) {
        p.setCaptureArea(QRectF(kArea));
        p.setMouseFollowMode(0);
        p.setVideoSize(QSizeF(width, height));
        p.setVideoFormatSettings(std::dynamic_pointer_cast<SavedSettings>(OutputDefaultsEnvironment::system().loadSettings(settingsName, true)));
    };
    r.after = [width, height, fourCC, edge](Run& run) {
        for (const QString& movie : taketable::moviesLeft(run)) {
            const QString file = QFileInfo(movie).fileName();
            const Picture seen = pictureOf(movie);
            if (seen.codec != QLatin1String(fourCC))
                run.fail(QStringLiteral("%1 is of the codec '%2'").arg(file, seen.codec));
            // The decoded picture is the size chosen or the codec's frame around it, one column
            // or row more at most. (ffprobe reads neither the track's size nor its clean
            // aperture; our reader does, below.)
            if (seen.width < width || seen.width > width + 1 || seen.height < height || seen.height > height + 1)
                run.fail(QStringLiteral("%1 decodes at %2 x %3").arg(file).arg(seen.width).arg(seen.height));
            try {
                const auto read = MovieFile::open(movie);
                for (Track* t : read->tracks()) {
                    if (t->mediaType() != MediaType::Video)
                        continue;
                    if (t->dimensions() != QSizeF(width, height))
                        run.fail(QStringLiteral("our reader gives %1 a %2 x %3 track").arg(file).arg(t->dimensions().width()).arg(t->dimensions().height()));
                    const SampleDescription d = t->media()->sampleDescription(1);
                    double cw = 0, ch = 0;
                    if (!d.cleanApertureSize(&cw, &ch)) {
                        cw = d.width;
                        ch = d.height;
                    }
                    if (cw != width || ch != height)
                        run.fail(QStringLiteral("our reader gives %1 a clean aperture of %2 x %3").arg(file).arg(cw).arg(ch));
                }
            } catch (const VMRException& e) {
                run.fail(QStringLiteral("our reader cannot open %1: %2").arg(file, e.reason()));
            }
        }
        // A picture of the take's middle, to look at.
        const QStringList movies = taketable::moviesLeft(run);
        if (!movies.isEmpty()) {
            const QString png = QDir(qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", testsupport::binDir() + QStringLiteral("/../test-artifacts"))).filePath(QStringLiteral("odd-size-%1x%2-%3.png").arg(width).arg(height).arg(QLatin1String(fourCC).trimmed()));
            QDir().mkpath(QFileInfo(png).absolutePath());
            taketable::sh(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"), QStringLiteral("1"),
                                                     QStringLiteral("-i"), movies.first(), QStringLiteral("-frames:v"), QStringLiteral("1"),
                                                     QStringLiteral("-y"), png});
            const QImage picture(png);
            if (picture.isNull())
                run.fail(QStringLiteral("no picture decoded from ") + QFileInfo(movies.first()).fileName());
            // A padding column or row repeats the picture's edge (no coloured line beside it).
            auto differs = [](QRgb a, QRgb b) {
                return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            };
            long column = 0, row = 0;
            for (int y = 0; y < std::min(height, picture.height()) && picture.width() > width; ++y)
                column += differs(picture.pixel(width, y), picture.pixel(width - 1, y));
            for (int x = 0; x < std::min(width, picture.width()) && picture.height() > height; ++x)
                row += differs(picture.pixel(x, height), picture.pixel(x, height - 1));
            if (column > 24L * height || row > 24L * width)
                run.fail(QStringLiteral("the padding differs from the picture's edge by %1 (column) and %2 (row) per pixel")
                             .arg(double(column) / height)
                             .arg(double(row) / width));
            // Every column shows the screen: the last one and the padding are the strip's colour.
            for (int x = width - 1; x < picture.width(); ++x) {
                long off = 0;
                for (int y = 0; y < std::min(height, picture.height()); ++y)
                    off += differs(picture.pixel(x, y), kEdge);
                if (off > 24L * height)
                    run.fail(QStringLiteral("column %1 of %2 differs from the screen's edge by %3 per pixel (%4)")
                                 .arg(x)
                                 .arg(picture.width())
                                 .arg(double(off) / height)
                                 .arg(QColor(picture.pixel(x, height / 2)).name()));
            }
        }
        edge->reset();
    };
    return r;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(OddSizes, TakesAndFaults,
                         ::testing::Values(oddSize("H264At384x217", "H264", 384, 217, "avc1"),
                                           oddSize("H264At333x187", "H264", 333, 187, "avc1"),
                                           oddSize("ProResAt641x361", "FCP25fps", 641, 361, "apcn"),
                                           oddSize("AnimationAt641x361", "Apple Animation", 641, 361, "rle "),
                                           // Larger than the screen (1920 x 1080): the picture is scaled up to it.
                                           oddSize("H264At2561x1441", "H264", 2561, 1441, "avc1")),
                         taketable::rowName);

namespace {

// A small file system of the row's own as the temporary folder (the tests run as root),
// unmounted at the end of the row, also when it fails.
struct SmallDisk {
    QString folder;
    bool mount(const QString& where, const char* size)
    {
        QDir().mkpath(where);
        int status = 0;
        taketable::sh(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                QStringLiteral("size=") + QLatin1String(size), QStringLiteral("tmpfs"), where},
                      &status);
        if (status == 0)
            folder = where;
        return status == 0;
    }
    void unmount()
    {
        if (!folder.isEmpty())
            taketable::sh(QStringLiteral("umount"), {QStringLiteral("-l"), folder});
        folder.clear();
    }
    ~SmallDisk() { unmount(); }
};

// The temporary folder on a disk below the low-space limit (64 MB, the limit 1000 MB): the start
// is refused with the reason, for the script (error 1024, status 1) and in one alert, before
// anything is recorded; on a roomy disk again the next start records.
Row startBelowTheLowSpaceLimit()
{
    Row r = taketable::row("TemporaryFolderBelowTheLowSpaceLimit", Shape::Plain, Fault::NoFault);
    r.startFails = true;
    r.alertExpected = true;
    auto disk = std::make_shared<SmallDisk>();
    r.prepare = [disk](Run& run) {
        if (!disk->mount(run.dir.filePath(QStringLiteral("small-temporary")), "64m")) {
            run.fail(QStringLiteral("no small file system for the temporary folder"));
            return;
        }
        const killedrecordings::Ctl set = taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("temporaryStoragePath"), disk->folder});
        if (set.status != 0)
            run.fail(QStringLiteral("the small temporary folder was refused: ") + set.err);
    };
    r.told = [disk](Run& run) {
        if (run.started.status != 1 || !run.started.err.contains(QLatin1String("error 1024")) || !run.started.err.contains(QLatin1String("MB free")))
            run.fail(QStringLiteral("the script was not told why (status %1): %2").arg(run.started.status).arg(run.started.err));
        if (int(taketable::alertWindows().size()) != run.alertsBefore + 1)
            run.fail(QStringLiteral("%1 alerts for one refused start").arg(taketable::alertWindows().size() - run.alertsBefore));
        if (taketable::recordingNow(run))
            run.fail(QStringLiteral("isMovieBeingRecorded is true while the refusal is told"));
        if (!QDir(disk->folder).entryList(QDir::Files).isEmpty())
            run.fail(QStringLiteral("the refused start left files in the temporary folder: ") + QDir(disk->folder).entryList(QDir::Files).join(u' '));
        if (run.recorder.output().contains(QLatin1String("Recording stopped automatically")))
            run.fail(QStringLiteral("a take began and was stopped for low space"));
    };
    r.after = [disk](Run& run) {
        disk->unmount();
        taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("temporaryStoragePath"), run.temporaryFolder});
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.title == QLatin1String("take scene"))
                testsupport::focusWindow(w.windowID);
    };
    return r;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(LowSpace, TakesAndFaults, ::testing::Values(startBelowTheLowSpaceLimit()), taketable::rowName);

namespace {

// A preset the start cannot record with (as an older version stored it): the start is refused
// with the reason, for the script (error 1024, status 1) and in one alert, instead of a take
// that never begins or ends with nothing. The preset mended, the program takes a new start.
Row refusedForThePreset(const char* name, std::function<void(Preset&)> edit, QStringList reason)
{
    Row r = taketable::row(name, Shape::Plain, Fault::NoFault);
    r.startFails = true;
    r.alertExpected = true;
    r.presets = std::move(edit);
    r.told = [reason](Run& run) {
        for (const QString& part : reason)
            if (run.started.status != 1 || !run.started.err.contains(QLatin1String("error 1024")) || !run.started.err.contains(part))
                run.fail(QStringLiteral("the script was not told \"%1\" (status %2): %3").arg(part).arg(run.started.status).arg(run.started.err));
        if (int(taketable::alertWindows().size()) != run.alertsBefore + 1)
            run.fail(QStringLiteral("%1 alerts for one refused start").arg(taketable::alertWindows().size() - run.alertsBefore));
        if (taketable::recordingNow(run))
            run.fail(QStringLiteral("isMovieBeingRecorded is true while the refusal is told"));
        // The alert, to look at.
        const QString png = QDir(qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", testsupport::binDir() + QStringLiteral("/../test-artifacts")))
                                .filePath(QStringLiteral("refused-start-%1.png").arg(QLatin1String(run.row.name)));
        QDir().mkpath(QFileInfo(png).absolutePath());
        taketable::sh(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), png});
    };
    r.after = [](Run& run) {
        if (!run.recorder.quit()) {
            run.fail(QStringLiteral("the program did not quit to have its preset mended"));
            return;
        }
        QString why;
        if (!run.recorder.editPresets(
                [](Preset& p) {
                    p.setVideoSize(QSizeF(768, 432));
                    p.setCaptureArea(QRectF(400, 40, 800, 450));
                },
                &why))
            run.fail(why);
        if (taketable::startProgram(run))
            taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("movieDestination"), run.movies()});
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.title == QLatin1String("take scene"))
                testsupport::focusWindow(w.windowID);
    };
    return r;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    UnrecordablePresets, TakesAndFaults,
    ::testing::Values(refusedForThePreset("OutputOf1x1", [](Preset& p) { p.setVideoSize(QSizeF(1, 1)); },
                                          {QStringLiteral("1 x 1"), QStringLiteral("too small")}),
                      refusedForThePreset("OutputOf20000x20000", [](Preset& p) { p.setVideoSize(QSizeF(20000, 20000)); },
                                          {QStringLiteral("20000 x 20000"), QStringLiteral("too large")}),
                      // Within the encoders' sides, beyond the frames of H.264's largest level.
                      refusedForThePreset("OutputOf8000x8000", [](Preset& p) { p.setVideoSize(QSizeF(8000, 8000)); },
                                          {QStringLiteral("8000 x 8000"), QStringLiteral("too large for H.264")}),
                      // An encoder that takes it, beyond the largest picture the grabber makes.
                      refusedForThePreset("ProResOutputOf5120x2880",
                                          [](Preset& p) {
                                              p.setVideoSize(QSizeF(5120, 2880));
                                              p.setVideoFormatSettings(std::dynamic_pointer_cast<SavedSettings>(
                                                  OutputDefaultsEnvironment::system().loadSettings(QStringLiteral("FCP25fps"), true)));
                                          },
                                          {QStringLiteral("5120 x 2880"), QStringLiteral("at most 4096 x 4096")}),
                      refusedForThePreset("CaptureAreaOfNoWidth", [](Preset& p) { p.setCaptureArea(QRectF(0, 0, 0, 999999)); },
                                          {QStringLiteral("nothing of the screens")})),
    taketable::rowName);
