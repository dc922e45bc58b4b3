// The overlays in the movie as the user sees them, through the real program and read back from
// its movies: shortcuts in the keystroke caption typed as people type them (a modifier held a
// moment before the key), overlays reaching into the letterbox bands at their opacity, the
// overlays' order while a click animates beside them, and the default camera frame inside the
// picture. Judged by the rules of the table too (TakeTable.h).

#include "LayerProperties.h"
#include "Watermark.h"
#include "support/CameraPreset.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QTextLayout>
#include <QImage>

#include "TakeTable.h"

#include <algorithm>

using taketable::Row;
using taketable::Run;
using taketable::TakesAndFaults;

namespace {

// Every picture of a crop of a movie (x, y from the top left), in the order decoded: each one the
// movie stores (fps 0), or so many a second.
QList<QImage> picturesOf(const QString& movie, const QRect& crop, int fps = 0)
{
    QString filter = QStringLiteral("crop=%1:%2:%3:%4").arg(crop.width()).arg(crop.height()).arg(crop.x()).arg(crop.y());
    if (fps > 0)
        filter += QStringLiteral(",fps=%1").arg(fps);
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), movie, QStringLiteral("-map"),
                                            QStringLiteral("0:v:0"), QStringLiteral("-vf"), filter, QStringLiteral("-fps_mode"),
                                            fps > 0 ? QStringLiteral("cfr") : QStringLiteral("passthrough"), QStringLiteral("-f"),
                                            QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"), QStringLiteral("-")});
    QByteArray raw;
    while (ffmpeg.state() != QProcess::NotRunning || ffmpeg.bytesAvailable() > 0) {
        ffmpeg.waitForReadyRead(1000);
        raw += ffmpeg.readAllStandardOutput();
    }
    QList<QImage> pictures;
    const qsizetype size = qsizetype(crop.width()) * crop.height() * 3;
    for (qsizetype at = 0; at + size <= raw.size(); at += size)
        pictures.append(QImage(reinterpret_cast<const uchar*>(raw.constData() + at), crop.width(), crop.height(), crop.width() * 3,
                               QImage::Format_RGB888)
                            .copy());
    return pictures;
}

QString artifactsFolder()
{
    const QString dir = qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", testsupport::binDir() + QStringLiteral("/../test-artifacts"));
    QDir().mkpath(dir);
    return dir;
}

// The pictures of the take's movie (as picturesOf), each also kept among the test's artifacts as
// overlays-<row>-<n>.png to be looked at when there are a few a second; none without a movie.
QList<QImage> picturesOfTheTake(Run& run, const QRect& crop, int fps)
{
    const QStringList movies = taketable::moviesLeft(run);
    if (movies.isEmpty())
        return {};
    const QList<QImage> pictures = picturesOf(movies.first(), crop, fps);
    if (fps > 0 && fps <= 2)
        for (qsizetype i = 0; i < pictures.size(); ++i)
            pictures[i].save(artifactsFolder() + QStringLiteral("/overlays-%1-%2.png").arg(QLatin1String(run.row.name)).arg(i));
    if (pictures.isEmpty())
        run.fail(QStringLiteral("no picture in the movie"));
    return pictures;
}

// Pixels whose grey differs by more than the encoder's noise.
int differing(const QImage& a, const QImage& b)
{
    int n = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x)
            if (std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y))) > 40)
                ++n;
    return n;
}

void setWatermarks(Preset& p, double opacity, const QRectF& frame)
{
    for (Watermark* w : p.watermarks())
        if (LayerProperties* l = w->properties()) {
            QVariantMap options = l->options();
            options.insert(kOpacity, opacity);
            l->setOptions(options);
            if (!frame.isEmpty())
                l->setFramePosition(frame);
        }
}

// Every preset records that area (screen coordinates, y up) into a movie of that size, fixed,
// with the caption on and the logo at that opacity and place.
void captionAndLogo(Preset& p, const QRectF& area, const QSizeF& video, double logoOpacity, const QRectF& logo)
{
    p.setValue(QStringLiteral("showKeyboardInRecording"), true);
    p.setCaptureArea(area);
    p.setVideoSize(video);
    p.setMouseFollowMode(0);
    setWatermarks(p, logoOpacity, logo);
}

// --- shortcuts in the caption ---

// 640 x 360 of the screen at its own size: the caption is 576 x 40, from 12 above the bottom.
const QRect kCaption(32, 308, 576, 40);

void typeShortcuts(Run& run)
{
    XFakeInput& in = run.scene->input();
    // Each caption fades out before the next begins (2 s and 0.9 s of fading).
    auto apart = [] { testsupport::spin(3500); };
    // A moment in which frames are drawn while a modifier is held alone.
    auto moment = [] { testsupport::spin(300); };
    apart();
    in.chord({XK_Control_L}, XK_f); // pressed together: within one frame
    apart();
    in.key(XK_Control_L, true);
    moment();
    in.tap(XK_f);
    in.key(XK_Control_L, false);
    apart();
    in.chord({XK_Shift_L, XK_Control_L}, XK_b);
    apart();
    in.key(XK_Shift_L, true);
    in.key(XK_Control_L, true);
    moment();
    in.tap(XK_b);
    in.key(XK_Control_L, false);
    in.key(XK_Shift_L, false);
    apart();
    in.key(XK_Shift_L, true);
    moment();
    in.chord({XK_Control_L}, XK_b);
    moment();
    in.key(XK_Shift_L, false);
    apart();
}

// The width of a caption's text: from the first to the last column that holds a pixel of its
// light lettering.
int letteringWidth(const QImage& caption)
{
    int first = -1, last = -1;
    for (int x = 0; x < caption.width(); ++x)
        for (int y = 0; y < caption.height(); ++y)
            if (qGray(caption.pixel(x, y)) > 150) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
    return first < 0 ? 0 : last - first + 1;
}

// The captions the movie shows one after another, each at its fullest (the picture of its run
// that differs most from the caption-less one).
QList<QImage> captionsOf(const QList<QImage>& pictures)
{
    QList<QImage> captions;
    if (pictures.isEmpty())
        return captions;
    const QImage blank = pictures.first();
    int best = 0;
    QImage fullest;
    for (const QImage& p : pictures) {
        const int d = differing(p, blank);
        if (d > 300 && d > best) {
            best = d;
            fullest = p;
        } else if (d <= 300 && best > 0) {
            captions.append(fullest);
            best = 0;
        }
    }
    if (best > 0)
        captions.append(fullest);
    return captions;
}

Row shortcutsTyped()
{
    Row r = taketable::row("ShortcutsWithTheModifierHeldFirst", taketable::Shape::Plain, taketable::Fault::NoFault);
    r.presets = [](Preset& p) {
        // The logo out of the caption's way: its light border would read as lettering.
        captionAndLogo(p, QRectF(400, 100, 640, 360), QSizeF(640, 360), 100, QRectF(0.02, 0.75, 0.2, 0.1));
    };
    r.during = typeShortcuts;
    r.after = [](Run& run) {
        const QList<QImage> captions = captionsOf(picturesOfTheTake(run, kCaption, 0));
        for (qsizetype i = 0; i < captions.size(); ++i)
            captions[i].save(artifactsFolder() + QStringLiteral("/overlays-caption-%1.png").arg(i + 1));
        if (captions.size() != 5) {
            run.fail(QStringLiteral("%1 captions in the movie, not the 5 typed").arg(captions.size()));
            return;
        }
        // Each as the text it should read: the width of its lettering against the width that
        // text takes in the caption's font (a modifier lost, or one written twice, is a symbol's
        // width off).
        struct Typed {
            const char* what;
            const char* reads;
        };
        const Typed typed[] = {{"Control-f pressed together", "\u2303f"},
                               {"Control held, then f", "\u2303f"},
                               {"Control-Shift-b pressed together", "\u2303\u21E7B"},
                               {"Shift and Control held, then b", "\u2303\u21E7B"},
                               {"Shift held, Control-b, Shift let go", "\u2303\u21E7B"}};
        QFont font;
        font.setPixelSize(int(kCaption.height() / 1.3));
        const QFontMetricsF metrics(font);
        for (int i = 0; i < 5; ++i) {
            const int expected = int(std::lround(metrics.tightBoundingRect(QString::fromUtf8(typed[i].reads)).width()));
            const int seen = letteringWidth(captions[i]);
            if (std::abs(seen - expected) > 5)
                run.fail(QStringLiteral("%1: the caption's lettering is %2 wide, not the %3 of \"%4\"")
                             .arg(QLatin1String(typed[i].what))
                             .arg(seen)
                             .arg(expected)
                             .arg(QString::fromUtf8(typed[i].reads)));
        }
    };
    return r;
}

// The mean colour of a rectangle of a picture.
QColor meanOf(const QImage& picture, const QRect& r)
{
    double red = 0, green = 0, blue = 0;
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x, ++n) {
            const QRgb c = picture.pixel(x, y);
            red += qRed(c);
            green += qGreen(c);
            blue += qBlue(c);
        }
    return n ? QColor(int(red / n), int(green / n), int(blue / n)) : QColor();
}

int farthest(const QColor& a, const QColor& b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// Keys whose symbols no installed font may hold (Escape; Space where every key is shown): the
// caption reads the symbol where the font draws it, else the key's name, never a missing glyph.
Row keyWithoutAGlyph(const char* name, KeySym key, char32_t symbol, const char* words, bool showAll)
{
    Row r = taketable::row(name, taketable::Shape::Plain, taketable::Fault::NoFault);
    if (showAll)
        r.settings = {QStringLiteral("-alwaysShowAllModifiers"), QStringLiteral("YES")};
    r.presets = [](Preset& p) { captionAndLogo(p, QRectF(400, 100, 640, 360), QSizeF(640, 360), 100, QRectF(0.02, 0.75, 0.2, 0.1)); };
    r.during = [key](Run& run) {
        testsupport::spin(1000);
        run.scene->input().tap(key);
        testsupport::spin(2000);
    };
    r.after = [name, symbol, words](Run& run) {
        const QList<QImage> captions = captionsOf(picturesOfTheTake(run, kCaption, 0));
        if (captions.size() != 1) {
            run.fail(QStringLiteral("%1 captions in the movie, not the one typed").arg(captions.size()));
            return;
        }
        captions[0].save(artifactsFolder() + QStringLiteral("/overlays-%1.png").arg(QLatin1String(name)));
        QFont font;
        font.setPixelSize(int(kCaption.height() / 1.3));
        const QString glyph = QString::fromUcs4(&symbol, 1);
        QTextLayout layout(glyph, font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        bool drawn = !layout.glyphRuns().isEmpty();
        for (const QGlyphRun& g : layout.glyphRuns())
            drawn = drawn && !g.glyphIndexes().contains(0);
        const QString reads = drawn ? glyph : QString::fromUtf8(words);
        const int expected = int(std::lround(QFontMetricsF(font).tightBoundingRect(reads).width()));
        const int seen = letteringWidth(captions[0]);
        if (std::abs(seen - expected) > 5)
            run.fail(QStringLiteral("the caption's lettering is %1 wide, not the %2 of \"%3\"").arg(seen).arg(expected).arg(reads));
    };
    return r;
}

// A modifier tapped alone while the caption still shows, then the stop from the script: the
// movie keeps everything up to the stop (only the stopping hot key's own presses are cut).
Row modifierTappedBeforeTheStop()
{
    Row r = taketable::row("ModifierTappedAloneBeforeAScriptedStop", taketable::Shape::Plain, taketable::Fault::NoFault);
    r.presets = [](Preset& p) { captionAndLogo(p, QRectF(400, 100, 640, 360), QSizeF(640, 360), 100, QRectF(0.02, 0.75, 0.2, 0.1)); };
    r.during = [](Run& run) {
        XFakeInput& in = run.scene->input();
        testsupport::spin(1500);
        for (const KeySym k : {XK_a, XK_b, XK_c})
            in.tap(k);
        testsupport::spin(500);
        in.tap(XK_Control_L);
        testsupport::spin(1500);
    };
    return r;
}

// --- overlays in the letterbox bands ---

// Keys pressed now and then, so that the caption stays up.
void keepTheCaptionUp(Run& run, double seconds)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < qint64(seconds * 1000)) {
        run.scene->input().tap(XK_period);
        testsupport::spin(400);
    }
}

// Into the 768 x 432 movie, on the screen's plain background: a 1000 x 1000 area between bands
// 168 wide at the left and right, which the sample logo at 45 % opacity and the caption both cross
// at the left; or a 1000 x 300 area between bands 101 high above and below, the logo crossing the
// lower one's edge (row 331) and the caption inside that band. Either looks the same on both
// sides of an edge.
Row bandsAtTheirOpacity(const char* name, bool diskStage, bool horizontal)
{
    Row r = taketable::row(name, taketable::Shape::Plain, taketable::Fault::NoFault, diskStage);
    r.seconds = 4;
    r.presets = [horizontal](Preset& p) {
        if (horizontal)
            captionAndLogo(p, QRectF(900, 300, 1000, 300), QSizeF(768, 432), 45, QRectF(0.05, 0.15, 0.4, 0.2));
        else
            captionAndLogo(p, QRectF(1000, 40, 1000, 1000), QSizeF(768, 432), 45, QRectF(0.05, 0.5, 0.4, 0.25));
    };
    r.during = [](Run& run) { keepTheCaptionUp(run, 4); };
    r.after = [horizontal](Run& run) {
        const QList<QImage> pictures = picturesOfTheTake(run, QRect(0, 0, 768, 432), 1);
        if (pictures.size() < 3) {
            run.fail(QStringLiteral("%1 pictures in the movie").arg(pictures.size()));
            return;
        }
        // The logo inside its border, and the edge it crosses (a few pixels either side of it
        // left out).
        const QRect logo = horizontal ? QRect(45, 290, 291, 70) : QRect(45, 118, 291, 89);
        auto inBand = [&](int x, int y) { return horizontal ? y >= 331 : x < 168; };
        auto nearTheEdge = [&](int x, int y) { return horizontal ? std::abs(y - 331) < 6 : x > 160 && x < 200; };
        // From the second second on, the caption and the logo have been drawn over many frames.
        for (qsizetype i = 2; i < pictures.size(); ++i) {
            const QImage& p = pictures[i];
            // The caption's box (rows 370 to 417) above its text, by the left and the right band's
            // edge (168 and 600).
            for (const int edge : {168, 600}) {
                if (horizontal)
                    break;
                const QColor band = meanOf(p, edge == 168 ? QRect(150, 374, 15, 8) : QRect(603, 374, 15, 8));
                const QColor picture = meanOf(p, edge == 168 ? QRect(171, 374, 15, 8) : QRect(582, 374, 15, 8));
                if (farthest(band, picture) > 8)
                    run.fail(QStringLiteral("at %1 s the caption is %2 in the band and %3 over the picture, at the edge %4")
                                 .arg(i)
                                 .arg(band.name(), picture.name())
                                 .arg(edge));
            }
            // The logo's squares, its light and its dark ones, in the band and over the picture.
            int bandLight = 0, bandDark = 255, pictureLight = 0, pictureDark = 255;
            for (int y = logo.top(); y <= logo.bottom(); ++y)
                for (int x = logo.left(); x <= logo.right(); ++x) {
                    if (nearTheEdge(x, y))
                        continue;
                    const int blue = qBlue(p.pixel(x, y));
                    int& light = inBand(x, y) ? bandLight : pictureLight;
                    int& dark = inBand(x, y) ? bandDark : pictureDark;
                    light = std::max(light, blue);
                    dark = std::min(dark, blue);
                }
            if (std::abs(bandLight - pictureLight) > 12 || std::abs(bandDark - pictureDark) > 12)
                run.fail(QStringLiteral("at %1 s the logo's squares are %2 and %3 blue in the band, %4 and %5 over the picture")
                             .arg(i)
                             .arg(bandLight)
                             .arg(bandDark)
                             .arg(pictureLight)
                             .arg(pictureDark));
        }
    };
    return r;
}

// --- the default camera frame ---

// The test-pattern camera (4:3) into the 16:9 movie at the frame stored in the preset.
// inside: the frame is to lie inside the picture with its top border; else it is the user's,
// cut off at the top as it was placed, at those columns.
Row cameraFrame(const char* name, const QRectF& stored, bool inside)
{
    Row r = taketable::row(name, taketable::Shape::Plain, taketable::Fault::NoFault);
    r.presets = [stored](Preset& p) {
        qputenv("GLIMTRA_SYNTHETIC_CAMERA", "320x240");
        cameratest::useTestPatternCamera(p, QRectF(1000, 40, 768, 432), {});
        p.setVideoSize(QSizeF(768, 432));
        p.setVideoFrameRate(30);
        p.setMouseFollowMode(0);
        p.setCameraPosition(stored);
    };
    r.after = [stored, inside](Run& run) {
        qunsetenv("GLIMTRA_SYNTHETIC_CAMERA");
        const QList<QImage> pictures = picturesOfTheTake(run, QRect(0, 0, 768, 432), 1);
        if (pictures.isEmpty())
            return;
        // The last picture: the camera has long been showing. Its columns, inside the border.
        const QImage& p = pictures.last();
        const int left = int(stored.x() * 768) + 12, right = int((stored.x() + stored.width()) * 768) - 12;
        auto litIn = [&](int y, int least) {
            int n = 0;
            for (int x = left; x <= right; ++x) {
                const QRgb c = p.pixel(x, y);
                n += std::max({qRed(c), qGreen(c), qBlue(c)}) >= least ? 1 : 0;
            }
            return n;
        };
        int topBorder = -1;
        for (int y = 0; y < 432 && topBorder < 0; ++y)
            if (litIn(y, 100) > (right - left) / 2)
                topBorder = y;
        if (inside && (topBorder < 3 || litIn(0, 100) > 0))
            run.fail(QStringLiteral("the camera reaches the movie's top (its first row at %1): cut off").arg(topBorder));
        if (!inside && litIn(0, 100) < (right - left) / 2)
            run.fail(QStringLiteral("the camera the user placed across the top is not where it was placed"));
    };
    return r;
}

// --- the overlays' order ---

// The caption over the logo, which a click animation beside the logo (not touching the caption)
// keeps being drawn again: the caption stays on top in every frame.
Row orderWhileAClickAnimates()
{
    Row r = taketable::row("CaptionOverTheLogoWhileAClickAnimates", taketable::Shape::Plain, taketable::Fault::NoFault);
    r.settings = {QStringLiteral("-describeClicksInKeyboardOverlay"), QStringLiteral("YES")};
    r.presets = [](Preset& p) {
        // The screen from (400, 280) down, at its own size, with the take's window in it; the
        // logo on rows 252 to 342 of the movie, columns 224 to 352: under the caption's box (from
        // 308).
        captionAndLogo(p, QRectF(400, 440, 640, 360), QSizeF(640, 360), 100, QRectF(0.35, 0.05, 0.2, 0.25));
    };
    r.during = [](Run& run) {
        testsupport::spin(1000);
        // The animation's 128 x 128 about (288, 200) of the movie reaches the logo, not the caption.
        run.scene->input().moveTo(400 + 288, 280 + 200);
        testsupport::spin(300);
        run.scene->input().click(1);
        testsupport::spin(3500);
    };
    r.after = [](Run& run) {
        // Where the caption lies over the logo, every thirtieth of a second.
        const QList<QImage> pictures = picturesOfTheTake(run, QRect(224, 310, 128, 30), 30);
        int first = -1;
        for (qsizetype i = 1; i < pictures.size() && first < 0; ++i)
            if (differing(pictures[i], pictures[0]) > 300)
                first = int(i);
        if (first < 0) {
            run.fail(QStringLiteral("the click's caption never shows over the logo"));
            return;
        }
        // It stays on top for the two seconds it is up (1.5 s of them judged), also while the
        // animation beside it plays.
        for (int i = first; i < std::min<int>(int(pictures.size()), first + 45); ++i)
            if (differing(pictures[i], pictures[0]) <= 300) {
                run.fail(QStringLiteral("%1 s after the click the logo covers the caption").arg(double(i - first) / 30, 0, 'f', 2));
                break;
            }
    };
    return r;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(LetterboxBands, TakesAndFaults,
                         ::testing::Values(bandsAtTheirOpacity("DiskStageOff", false, false), bandsAtTheirOpacity("DiskStageOn", true, false),
                                           bandsAtTheirOpacity("AboveAndBelow", false, true)),
                         taketable::rowName);

INSTANTIATE_TEST_SUITE_P(OverlayOrder, TakesAndFaults, ::testing::Values(orderWhileAClickAnimates()), taketable::rowName);

INSTANTIATE_TEST_SUITE_P(CameraFrame, TakesAndFaults,
                         ::testing::Values(cameraFrame("EarlierDefaultStored", QRectF(0.6, 0.6, 0.37, 0.75 * 0.37 * 768 / 432), true),
                                           cameraFrame("PlacedByTheUser", QRectF(0.05, 0.7, 0.37, 0.5), false)),
                         taketable::rowName);

INSTANTIATE_TEST_SUITE_P(KeystrokeCaptions, TakesAndFaults,
                         ::testing::Values(shortcutsTyped(), keyWithoutAGlyph("EscapeWhereNoFontHasItsSymbol", XK_Escape, 0x241B, "Esc", false),
                                           keyWithoutAGlyph("SpaceWithEveryKeyShown", XK_space, 0x2420, "Space", true),
                                           modifierTappedBeforeTheStop()),
                         taketable::rowName);
