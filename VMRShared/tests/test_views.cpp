// The shared views: gradients and their angles, window fades, the link and lock buttons, the
// small views and the categories that serve them. Views render offscreen; clicks come from Qt
// Test.

#include "CGUtils.h"
#include "EtchedText.h"
#include "NSBezierPath+VMR_BeziersAreUs.h"
#include "NSGradient+Additions.h"
#include "NSMutableAttributedString+URLTextViewAdditions.h"
#include "NSUserDefaults+KeyCombo.h"
#include "NSUserDefaults+Language.h"
#include "NSView+VMR_Additions.h"
#include "NSWindow+NSWindow_Fades.h"
#include "NSWindow+VMRAdditions.h"
#include "PolishedWindow.h"
#include "SRKeyCodeTransformer+VMRAdditions.h"
#include "TestSupport.h"
#include "URLTextView.h"
#include "UserDefaults.h"
#include "VMRDraggableLink.h"
#include "VMRGradient.h"
#include "VMRHiddenButton.h"
#include "VMRImageView.h"
#include "VMRLockButton.h"
#include "VMRToolTip.h"

#include <QAction>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

using testsupport::waitUntil;

// Paints the widget into an image of its own size. Leaving out DrawWindowBackground keeps the
// given colour wherever the widget paints nothing, so a test can tell untouched pixels from drawn
// ones.
QImage render(QWidget& w, QColor background = Qt::white)
{
    QImage img(w.size(), QImage::Format_ARGB32);
    img.fill(background);
    w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

// qGray weighs the three channels and ignores alpha. For a pure grey it returns the channel value
// itself, so 0.6 white reads as 153.
int greyAt(const QImage& img, int x, int y) { return qGray(img.pixel(x, y)); }

} // namespace

// googletest finds PrintTo through the namespace of its argument. QColor is global, so the unnamed
// namespace is closed around this function and opened again after it. The alpha is printed too,
// since colours may differ in nothing else.
inline void PrintTo(const QColor& c, std::ostream* os) { *os << c.name(QColor::HexArgb).toStdString(); }

namespace {

// Catches what links would open.
class OpenedLinks : public QObject {
    Q_OBJECT
public:
    // While this object lives, QDesktopServices::openUrl calls the slot named "open" for these
    // schemes instead of starting a browser or mail program. The slot is looked up by name at run
    // time, so renaming it would break the tests without a compiler error.
    OpenedLinks()
    {
        for (const char* scheme : {"http", "https", "mailto", "file", "ftp", "smb"})
            QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
    }
    // The handlers are global to the process. Any scheme registered above must be removed here
    // too, or a later openUrl would reach for a destroyed object.
    ~OpenedLinks() override
    {
        for (const char* scheme : {"http", "https", "mailto", "file", "ftp", "smb"})
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls.append(url); }
};

// --- Gradients

TEST(Gradients, EveryPresetHasExactlyItsStops)
{
    using P = VMRGradient::Preset;
    // Expected values are white levels from 0 to 1; those written over 255 are 8-bit greys. Order
    // matters, above all for Uploader, which has two stops at 0.766.
    const struct {
        P preset;
        QList<std::pair<double, double>> stops; // (white, position)
    } table[] = {
        {P::TableView, {{0.9, 0}, {0.85, 1}}},
        {P::Panel, {{0.85, 0}, {0.78, 1}}},
        {P::WhiteButtonBar, {{253 / 255.0, 0}, {244 / 255.0, 0.49}, {236 / 255.0, 0.5}, {247 / 255.0, 1}}},
        {P::DarkGradient, {{0.4, 0}, {0.2, 1}}},
        {P::HUDHeading, {{0.2, 0}, {0.4, 1}}},
        {P::Unified, {{0.875, 0}, {0.772, 0.05}, {0.576, 0.99}, {0.231, 1}}},
        {P::BlackButtonBar, {{0.4, 0}, {111 / 255.0, 0.49}, {119 / 255.0, 0.5}, {108 / 255.0, 1}}},
        {P::PreferencesShadow, {{0.755, 0}, {0.59, 0.5}, {0.752, 1}}},
        {P::Toolbar, {{0.825, 0}, {0.68, 1}}},
        {P::Uploader, {{0.9, 0}, {0.9, 0.75}, {1.0, 0.752}, {1.0, 0.766}, {0.75, 0.766}, {0.7, 1}}},
    };
    for (const auto& row : table) {
        const Gradient g = VMRGradient::presetGradient(row.preset);
        // The count is asserted before the loop because the loop indexes the expected list with
        // the gradient's own count.
        ASSERT_EQ(g.numberOfColorStops(), row.stops.size()) << int(row.preset);
        for (int i = 0; i < g.numberOfColorStops(); ++i) {
            // QColor keeps its channels as 16-bit integers, so the levels come back slightly
            // rounded. Red and blue are both compared, so a tinted stop would show.
            EXPECT_NEAR(g.colorAt(i).redF(), row.stops[i].first, 1e-3) << int(row.preset) << " stop " << i;
            EXPECT_NEAR(g.colorAt(i).blueF(), row.stops[i].first, 1e-3);
            EXPECT_NEAR(g.locationAt(i), row.stops[i].second, 1e-6);
        }
    }
    // The stop at 0.752 is half-transparent white, which the white levels in the table cannot
    // show.
    EXPECT_NEAR(VMRGradient::presetGradient(P::Uploader).colorAt(2).alphaF(), 0.5, 1e-3);

    VMRGradient g;
    g.coloriseForTableView();
    // addColor adds to the two stops of the preset, which makes three.
    g.addColor(Qt::red, 0.5f);
    EXPECT_EQ(g.gradient().numberOfColorStops(), 3);
    g.coloriseForPanel(); // a preset starts afresh
    EXPECT_EQ(g.gradient().numberOfColorStops(), 2);
}

TEST(Gradients, AxisRunsAcrossTheRectangleAlongTheAngle)
{
    const QRectF square(0, 0, 100, 100);
    // Angles 0 and 90 run along an edge, while 180 and -90 run through the middle. Both paint
    // alike, because the colour is constant at right angles to the axis; what counts is the
    // direction and the two ends.
    const struct {
        float angle;
        QPointF from, to;
    } cases[] = {
        {0, {0, 0}, {100, 0}},       {90, {0, 0}, {0, 100}},      {45, {0, 0}, {100, 100}},
        {135, {100, 0}, {0, 100}},   {180, {100, 50}, {0, 50}},   {-90, {50, 100}, {50, 0}},
    };
    for (const auto& c : cases) {
        const QLineF axis = NSGradientAdditions::axisForRect(square, c.angle);
        EXPECT_NEAR(axis.p1().x(), c.from.x(), 1e-3) << c.angle;
        EXPECT_NEAR(axis.p1().y(), c.from.y(), 1e-3) << c.angle;
        EXPECT_NEAR(axis.p2().x(), c.to.x(), 1e-3) << c.angle;
        EXPECT_NEAR(axis.p2().y(), c.to.y(), 1e-3) << c.angle;
    }
    // Any angle spans the rectangle's extent along it.
    const QLineF tilted = NSGradientAdditions::axisForRect(QRectF(0, 0, 200, 50), 30);
    // The length is the rectangle's projection on the axis: 200 * cos 30 + 50 * sin 30 = 173.2 +
    // 25 = 198.2. With a shorter axis the end colours would be reached before the corners.
    EXPECT_NEAR(tilted.length(), 200 * std::cos(M_PI / 6) + 50 * std::sin(M_PI / 6), 1e-2);
}

TEST(Gradients, PaintsFromTheFirstColourToTheLast)
{
    const Gradient blackToWhite(Qt::black, Qt::white);
    QImage img(100, 100, QImage::Format_ARGB32);
    img.fill(Qt::red);
    {
        QPainter p(&img);
        // After the flip y = 0 is the bottom row of the image, so an angle of 90 runs upwards. The
        // pixel checks below use image rows, which still count from the top.
        p.translate(0, 100); // y-up, as the views draw
        p.scale(1, -1);
        NSGradientAdditions::fillRect(blackToWhite, QRectF(0, 0, 50, 100), 90, p);  // bottom to top
        NSGradientAdditions::fillRect(blackToWhite, QRectF(50, 0, 50, 50), 180, p); // right to left
    }
    // Row 97 lies about 2.5 units above the bottom of 100, so its grey is near 0.025 * 255 = 6.
    // The samples stay a few pixels off the edges, hence bounds instead of exact values.
    EXPECT_LT(greyAt(img, 25, 97), 10);   // the bottom of the left half is dark
    EXPECT_GT(greyAt(img, 25, 2), 245);   // its top light
    EXPECT_GT(greyAt(img, 52, 75), 240);  // the lower right quarter: light at its left
    EXPECT_LT(greyAt(img, 97, 75), 15);
    // The second rectangle covers y 0 to 50 in flipped coordinates, which are image rows 50 to 99,
    // so row 25 must still be red.
    EXPECT_EQ(img.pixelColor(75, 25), QColor(Qt::red)); // nothing outside the rectangles

    // A path: the gradient spans the path's own extent and stays inside it.
    QImage disc(100, 100, QImage::Format_ARGB32);
    disc.fill(Qt::red);
    {
        QPainter p(&disc);
        QPainterPath circle;
        circle.addEllipse(QRectF(20, 20, 60, 60));
        NSGradientAdditions::fillBezierPath(blackToWhite, circle, 0, p);
    }
    // The axis spans the circle's extent, x 20 to 80, not the whole image: x = 22 is about 4
    // percent along it, and x = 78 about 97 percent.
    EXPECT_LT(greyAt(disc, 22, 50), 20);
    EXPECT_GT(greyAt(disc, 78, 50), 235);
    // Inside the circle's bounding box but outside the circle itself, so this pixel shows that the
    // fill is clipped to the path.
    EXPECT_EQ(disc.pixelColor(21, 21), QColor(Qt::red));
}

// Two stops at one position are a hard edge in the pixels, not a ramp between their neighbours.
TEST(Gradients, StopsAtOnePositionDrawAHardEdge)
{
    // At a width of 1000 one pixel is 0.001 of the gradient, so the stops at 0.752 and 0.766 fall
    // at x = 752 and 766 and the drop can be located to a pixel.
    QImage img(1000, 4, QImage::Format_ARGB32);
    // On black, half-transparent white shows as about 128, so a reading above 225 proves that the
    // nearly opaque part before the edge was painted.
    img.fill(Qt::black);
    {
        QPainter p(&img);
        NSGradientAdditions::fillRect(VMRGradient::presetGradient(VMRGradient::Preset::Uploader), QRectF(0, 0, 1000, 4), 0, p);
    }
    // Half-transparent white at 0.752 of the width turning opaque up to 0.766, then at once 0.75
    // grey going down to 0.7 at the end.
    int brightest = 0, steepestDrop = 0;
    for (int x = 755; x < 775; ++x) {
        brightest = std::max(brightest, greyAt(img, x, 2));
        steepestDrop = std::max(steepestDrop, greyAt(img, x, 2) - greyAt(img, x + 1, 2));
    }
    EXPECT_GT(brightest, 225) << "the white stop before the edge is drawn";
    EXPECT_GT(steepestDrop, 40) << "from white to grey within one pixel";
    // The expected greys are 0.75 * 255 = 191 just after the edge and 0.7 * 255 = 178.5 at the far
    // end.
    EXPECT_NEAR(greyAt(img, 772, 2), 191, 2);
    EXPECT_NEAR(greyAt(img, 998, 2), 179, 2);

    // Edges at the very ends stay inside 0 to 1.
    const Gradient ends({Qt::black, Qt::white, Qt::white, Qt::black, Qt::black}, {0.0, 0.0, 0.5, 1.0, 1.0});
    QImage e(100, 1, QImage::Format_ARGB32);
    {
        QPainter p(&e);
        NSGradientAdditions::fillRect(ends, QRectF(0, 0, 100, 1), 0, p);
    }
    // The black stop shares position 0 with a white one and so takes up no width: the very first
    // pixel is already white. The pixel at 40 lies between the white stops at 0 and 0.5.
    EXPECT_GT(greyAt(e, 0, 0), 250);
    EXPECT_GT(greyAt(e, 40, 0), 250);
}

// --- Fades

TEST(Fades, CompletionRunsOnceAfterTheWindowIsHidden)
{
    QWidget window;
    window.show();
    int calls = 0;
    bool hiddenAtCall = false;
    NSWindowNSWindow_Fades::fadeOutWhenDone(&window, [&] {
        ++calls;
        // Recorded inside the callback, since a look after the wait could not tell whether hiding
        // came before or after the call.
        hiddenAtCall = !window.isVisible();
    });
    ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
    // Keeps the event loop running a little longer, so that a second, wrong call would have time
    // to arrive.
    testsupport::spin(100);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(hiddenAtCall);
    EXPECT_EQ(window.windowOpacity(), 1.0); // ready to be shown fully again
}

TEST(Fades, ZeroTimeEndsAtTheFirstTickAndFadeInReachesFullOpacity)
{
    QWidget window;
    window.show();
    int done = 0;
    // The flag true fades out, as the hidden window below shows, and 0.0f is the duration.
    NSWindowNSWindow_Fades::fadeWhenDone(&window, [&] { ++done; }, true, 0.0f);
    ASSERT_TRUE(waitUntil([&] { return done > 0; })); // at the first tick, however busy the machine
    testsupport::spin(60);
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(window.isVisible());

    NSWindowNSWindow_Fades::fadeIn(&window, 0.1f);
    EXPECT_TRUE(window.isVisible());
    // fadeIn shows the window at once but almost fully transparent; starting at full opacity would
    // make it flash before the fade.
    EXPECT_LT(window.windowOpacity(), 0.01);
    ASSERT_TRUE(waitUntil([&] { return window.windowOpacity() == 1.0; }));
    // The fade's timer is a child of the window. It may outlive the last opacity change by a few
    // turns of the event loop, so the test also accepts its going a little later.
    EXPECT_TRUE(window.findChildren<QTimer*>().isEmpty() || waitUntil([&] {
        return window.findChildren<QTimer*>().isEmpty();
    })); // the fade's timer goes when it ends
}

// --- Link and lock buttons

class CapturingLink : public VMRDraggableLink {
public:
    int drags = 0;
    QString dragText;
    QImage dragImage;
    QPoint hotSpot;

protected:
    // Takes the place of a real drag, which would run the platform's own drag loop, and records
    // what it would have carried.
    void startDrag(QMimeData* data, const QImage& image, const QPoint& hs) override
    {
        ++drags;
        dragText = data->text();
        dragImage = image;
        hotSpot = hs;
        // The override is handed the mime data and no QDrag is there to take ownership, so it
        // frees the data itself after copying the text.
        delete data;
    }
};

TEST(DraggableLink, ClickOpensOnlyWebAndMailAddresses)
{
    OpenedLinks opened;
    CapturingLink link;
    link.resize(17, 17);
    link.show();
    link.setUrl(QUrl(QStringLiteral("https://example.com/a")));
    QTest::mouseClick(&link, Qt::LeftButton, {}, QPoint(8, 8));
    // The file address is clicked between two allowed ones, so the list below shows both that it
    // was refused and that the link still works afterwards.
    link.setUrl(QUrl(QStringLiteral("file:///etc/passwd")));
    QTest::mouseClick(&link, Qt::LeftButton, {}, QPoint(8, 8));
    link.setUrl(QUrl(QStringLiteral("mailto:someone@example.com")));
    QTest::mouseClick(&link, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_EQ(opened.urls, (QList<QUrl>{QUrl(QStringLiteral("https://example.com/a")),
                                        QUrl(QStringLiteral("mailto:someone@example.com"))}));
    // A release outside after a press opens nothing and clears the pressed look.
    QTest::mousePress(&link, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_TRUE(link.isHighlighted());
    // The point (30, 30) is outside the 17 by 17 button, so this release cancels the click.
    QTest::mouseRelease(&link, Qt::LeftButton, {}, QPoint(30, 30));
    EXPECT_FALSE(link.isHighlighted());
    EXPECT_EQ(opened.urls.size(), 2);
}

TEST(DraggableLink, DragCarriesTheAddressAndTheMenuCopiesIt)
{
    CapturingLink link;
    link.resize(17, 17);
    link.show();
    const QString address = QStringLiteral("https://example.com/recordings/42");
    link.setUrl(QUrl(address));
    QTest::mousePress(&link, Qt::LeftButton, {}, QPoint(8, 8));
    // Moving 4 pixels each way with the button held is enough to start a drag, and it must start
    // once, not again for later events.
    QTest::mouseMove(&link, QPoint(12, 12));
    QTest::mouseRelease(&link, Qt::LeftButton, {}, QPoint(12, 12));
    EXPECT_EQ(link.drags, 1);
    EXPECT_EQ(link.dragText, address);
    // The hot spot is the middle of the bottom edge, so the image hangs above the pointer.
    EXPECT_EQ(link.hotSpot, QPoint(link.dragImage.width() / 2, link.dragImage.height()));

    ASSERT_EQ(link.menu()->actions().size(), 1);
    EXPECT_EQ(link.menu()->actions().first()->text(), QStringLiteral("Copy Link"));
    // A different text goes in first; otherwise an address left over from elsewhere could pass for
    // a copy.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    link.menu()->actions().first()->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), address);

    QTest::mouseClick(&link, Qt::RightButton, {}, QPoint(8, 8));
    // The menu is shown from the event loop, so its visibility is waited for rather than checked
    // at once.
    EXPECT_TRUE(waitUntil([&] { return link.menu()->isVisible(); }));
    link.menu()->hide();
}

TEST(DraggableLink, WithoutAnAddressNothingHappens)
{
    CapturingLink link;
    link.resize(17, 17);
    link.show();
    link.setUrl(QUrl());
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    QTest::mousePress(&link, Qt::LeftButton, {}, QPoint(8, 8));
    // With no address the press is not even accepted visually, so no later move or release can
    // count as a drag or a click.
    EXPECT_FALSE(link.isHighlighted());
    QTest::mouseMove(&link, QPoint(12, 12));
    QTest::mouseRelease(&link, Qt::LeftButton, {}, QPoint(12, 12));
    EXPECT_EQ(link.drags, 0);
    // Called directly, as the menu item would: an empty address must leave the clipboard's content
    // alone.
    link.copyToPasteboard();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));
    EXPECT_EQ(link.menu()->actions().size(), 1); // the copy item is still offered
}

TEST(DraggableLink, DragImageIsNeverWiderThan330)
{
    const QImage small = VMRDraggableLink::createDragImage(QString(), QUrl(QStringLiteral("http://a.b/")));
    EXPECT_LT(small.width(), 330);
    // Both the title and the address are far too long here, so whichever line sets the width runs
    // into the limit of 330.
    const QImage wide = VMRDraggableLink::createDragImage(QString(400, QLatin1Char('W')),
                                                          QUrl(QStringLiteral("http://example.com/") + QString(300, 'x')));
    EXPECT_EQ(wide.width(), 330);
    // The image is drawn at 85 percent opacity: 0.85 * 255 = 216.75, which rounds to 217.
    EXPECT_EQ(qAlpha(wide.pixel(wide.width() / 2, wide.height() / 2)), int(0.85 * 255 + 0.5));
}

class Lockable : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool locked READ locked WRITE setLocked NOTIFY lockedChanged)
public:
    bool locked() const { return locked_; }
    void setLocked(bool l)
    {
        // The value is stored before the signal goes out, because a listener that reads the
        // property in response must find the new state.
        locked_ = l;
        emit lockedChanged();
    }
Q_SIGNALS:
    void lockedChanged();

private:
    // Starts locked, while a fresh button is unlocked, so a locked button after
    // setRepresentedObject shows that the state was read from the object.
    bool locked_ = true;
};

TEST(LockButton, ClickTogglesTheRepresentedObject)
{
    VMRLockButton button;
    button.resize(17, 17);
    button.show();
    Lockable object;
    button.setRepresentedObject(&object);
    EXPECT_TRUE(button.isLocked()); // follows the object
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_FALSE(object.locked());
    EXPECT_FALSE(button.isLocked());

    // QObject::setProperty with an unknown name would quietly add a dynamic property. The check
    // after the click makes sure that the button does not do so.
    QObject plain; // no "locked": left alone
    button.setRepresentedObject(&plain);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_FALSE(plain.property("locked").isValid());

    // Released outside: only the pressed look goes.
    button.setRepresentedObject(&object);
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_TRUE(button.isHighlighted());
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(40, 40));
    EXPECT_FALSE(button.isHighlighted());
    // The first click left the object unlocked, so a toggle by the outside release would show as
    // locked here.
    EXPECT_FALSE(object.locked());

    button.setEnabled(false);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_FALSE(object.locked());
    EXPECT_FALSE(button.isHighlighted());
}

TEST(LockButton, GreysShowTheStateAndTheLockTurnsRed)
{
    VMRLockButton button;
    button.resize(17, 17);
    // The greys are the levels times 255: 0.6 gives 153, 0.4 gives 102, and 0.7 gives 178.5,
    // rounded to 179. The pixel at x = 3 lies on the button's face, left of the padlock.
    EXPECT_EQ(greyAt(render(button), 3, 8), 153); // 0.6
    button.setHighlighted(true);
    EXPECT_EQ(greyAt(render(button), 3, 8), 102); // 0.4
    button.setHighlighted(false);
    button.setEnabled(false);
    EXPECT_EQ(greyAt(render(button), 3, 8), 179); // 0.7
    button.setEnabled(true);
    // The padlock body spans y 5..8 (y-up), x 5.5..10.5: widget row 17-7 = 10.
    const QColor unlocked = render(button).pixelColor(8, 10);
    EXPECT_LT(unlocked.red(), 60);
    button.setLocked(true);
    const QColor locked = render(button).pixelColor(8, 10);
    // Compares red with green instead of fixing a shade, so the test holds for any clearly red
    // lock.
    EXPECT_GT(locked.red(), locked.green() + 80);
}

// Joins two roles: the button takes a QObject, and the hidden flag is reached through the
// VMRHiddenButtonRequired interface, which passes it as a QVariant.
class Hideable : public QObject, public VMRHiddenButtonRequired {
public:
    bool hidden = false;
    void setHiddenAsNumber(const QVariant& v) override { hidden = v.toBool(); }
    QVariant hiddenAsNumber() const override { return hidden; }
};

TEST(HiddenButton, ClickFlipsTheMediumsFlag)
{
    VMRHiddenButton button;
    button.resize(17, 17);
    button.show();
    Hideable medium;
    button.setRepresentedObject(&medium);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_TRUE(medium.hidden);
    // The second click must bring the flag back, which shows that the button toggles the medium's
    // current value rather than just setting it.
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_FALSE(medium.hidden);
}

// --- Link text

TEST(LinkText, WordsBecomeLinksByTheirForm)
{
    using NSMutableAttributedStringURLTextViewAdditions::addressForWord;
    const struct {
        const char* word;
        const char* address; // empty: no link
    } cases[] = {
        {"www.example.com", "http://www.example.com"},
        {"ftp.example.org", "ftp://ftp.example.org"},
        {"ftp://ftp.example.org/pub", "ftp://ftp.example.org/pub"},
        {"gopher.example.org", ""}, // nothing here opens gopher addresses: no link
        {"nap:someone", ""},
        {"https://example.com/x?y=1", "https://example.com/x?y=1"},
        {"mailto:a@b.c", "mailto:a@b.c"},
        {"support@velmarook.com", "mailto:support@velmarook.com"},
        {"example.com", ""},
        {"file:///etc/passwd", ""},     // a local file is never a link
        {"javascript://alert(1)", ""},  // nor another scheme
        {"http://[bad", ""},            // does not parse
        {"http://", ""},                // names no server
        {"https:///path", ""},
        {"ftp://", ""},
        {"mailto:", ""},                // names no mailbox
    };
    for (const auto& c : cases)
        EXPECT_EQ(addressForWord(QLatin1String(c.word)).toString(), QLatin1String(c.address)) << c.word;

    QTextDocument doc(QStringLiteral("visit www.example.com today"));
    NSMutableAttributedStringURLTextViewAdditions::detectURLs(doc, Qt::blue);
    QStringList linked;
    // Walks the first text block. A fragment is a run of characters with one format, so the link
    // stands apart from the words around it, and its text shows exactly which characters were
    // linked.
    for (auto it = doc.begin().begin(); !it.atEnd(); ++it)
        if (it.fragment().charFormat().isAnchor())
            linked << it.fragment().text() + QLatin1Char('=') + it.fragment().charFormat().anchorHref();
    EXPECT_EQ(linked, QStringList{QStringLiteral("www.example.com=http://www.example.com")});
}

TEST(LinkText, PressTracksTheLinkAndReleaseInsideOpensIt)
{
    OpenedLinks opened;
    TransparentURLTextView view;
    view.resize(300, 60);
    view.setLinkedText(QStringLiteral("www.example.com"));
    view.show();
    // The cursor rectangle marks the start of the text; 20 pixels to the right is inside the word.
    // The point is in viewport coordinates, so the mouse events go to the viewport too. The
    // assertion that follows makes sure that it hits the link.
    const QPoint onLink = view.cursorRect(QTextCursor(view.document())).center() + QPoint(20, 0);
    ASSERT_FALSE(view.anchorAt(onLink).isEmpty());
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, onLink);
    EXPECT_TRUE(view.isTrackingLink());
    QTextCursor c(view.document());
    // charFormat() describes the character before the cursor, so position 2 reads the colour of
    // the second letter, well inside the link.
    c.setPosition(2);
    EXPECT_EQ(c.charFormat().foreground().color(), URLTextView::pressedLinkColor());
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, onLink);
    EXPECT_EQ(opened.urls, QList<QUrl>{QUrl(QStringLiteral("http://www.example.com"))});
    c.setPosition(2);
    EXPECT_EQ(c.charFormat().foreground().color(), URLTextView::linkColor());
}

// --- Small views

TEST(SmallViews, ImageViewHasABlackRoundedBodyAndALightTopRim)
{
    VMRImageView view;
    view.resize(60, 40);
    view.setRadius(8);
    // Centred at its own size, the 20 by 10 image covers x 20 to 40 and y 15 to 25 of the 60 by 40
    // view. So (30, 20) falls on it and (10, 20) beside it.
    QImage green(20, 10, QImage::Format_RGB32);
    green.fill(Qt::green);
    view.setImage(green);
    const QImage img = render(view, Qt::magenta);
    EXPECT_EQ(img.pixelColor(30, 20), QColor(Qt::green)); // the image, centred and not enlarged
    EXPECT_EQ(img.pixelColor(10, 20), QColor(Qt::black)); // the body around it
    EXPECT_EQ(img.pixelColor(0, 0), QColor(Qt::magenta)); // a rounded corner
    EXPECT_GT(greyAt(img, 30, 0), 200);                    // the rim: white along the top...
    EXPECT_LT(greyAt(img, 30, 39), 40);                    // ...black at the bottom
}

TEST(SmallViews, RoundRectRadiusIsAtMostHalfTheShorterSide)
{
    const QPainterPath p =
        NSBezierPathVMR_BeziersAreUs::bezierPathWithNiceRoundRectInRect(QRectF(0, 0, 40, 20), 50);
    // The radius of 50 is cut to 20 / 2 = 10. The point (2, 2) is 11.3 from the corner's centre at
    // (10, 10) and so outside; (0.5, 10) is 9.5 away and so inside.
    EXPECT_EQ(p.boundingRect(), QRectF(0, 0, 40, 20));
    EXPECT_TRUE(p.contains(QPointF(0.5, 10)));  // the ends are half circles of radius 10
    EXPECT_FALSE(p.contains(QPointF(2, 2)));
    EXPECT_TRUE(p.contains(QPointF(20, 0.5)));  // the straight middle

    QImage img(100, 100, QImage::Format_ARGB32);
    QPainter painter(&img);
    QPainterPath rounded;
    CGUtils::createRoundedPath(painter, rounded, QRectF(10, 20, 40, 30), 4, 5);
    // The function leaves the painter moved to the rectangle's origin and scaled by 4 and 5. The
    // path is in those units, 40 / 4 = 10 wide and 30 / 5 = 6 high, and fits the rectangle only
    // when drawn with this same painter state.
    EXPECT_EQ(painter.transform().map(QPointF(0, 0)), QPointF(10, 20)); // moved and scaled
    EXPECT_EQ(painter.transform().map(QPointF(1, 1)), QPointF(14, 25));
    EXPECT_EQ(rounded.boundingRect(), QRectF(0, 0, 10, 6));
}

TEST(SmallViews, ToolTipWindowIsSharedUntilReleased)
{
    VMRToolTip::setString(QStringLiteral("first"), QPointF(100, 200));
    QWidget* window = VMRToolTip::sharedWindow();
    ASSERT_NE(window, nullptr);
    // The window sits 10 to the right of the given point and 28 above it in y, whatever the text:
    // the longer one below is shifted by the same amounts.
    EXPECT_EQ(window->pos(), QPoint(110, 172));
    VMRToolTip::setString(QStringLiteral("a longer second text"), QPointF(300, 300));
    EXPECT_EQ(VMRToolTip::sharedWindow(), window);
    EXPECT_EQ(window->pos(), QPoint(310, 272));
    EXPECT_GT(window->width(), 40);
    VMRToolTip::release();
    EXPECT_EQ(VMRToolTip::sharedWindow(), nullptr);
    // After a release the next text must create a window again. The last release keeps that window
    // from lingering into other tests.
    VMRToolTip::setString(QStringLiteral("again"), QPointF(0, 100));
    EXPECT_NE(VMRToolTip::sharedWindow(), nullptr);
    VMRToolTip::release();
}

TEST(SmallViews, CentringOverAWindowOrTheScreen)
{
    QWidget other;
    other.setGeometry(100, 100, 400, 300);
    QWidget window;
    window.resize(100, 50);
    NSWindowVMRAdditions::centerOverWindow(&window, &other); // other hidden: the screen
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // Centres are whole pixels, so halving odd sizes can put each axis off by one; hence a
    // distance of up to 2 is accepted.
    EXPECT_LE((window.frameGeometry().center() - screenCentre).manhattanLength(), 2);
    other.show();
    NSWindowVMRAdditions::centerOverWindow(&window, &other);
    EXPECT_LE((window.frameGeometry().center() - other.frameGeometry().center()).manhattanLength(), 2);
}

TEST(SmallViews, MenuPointIsJustBelowTheView)
{
    QWidget window;
    window.resize(200, 200);
    QWidget child(&window);
    child.setGeometry(30, 40, 50, 20);
    // One pixel left of the view and two below its bottom edge, in the window's coordinates: (30 -
    // 1, 40 + 20 + 2).
    EXPECT_EQ(NSViewVMR_Additions::menuPoint(&child), QPoint(29, 62));

    QMenu menu;
    menu.addAction(QStringLiteral("one"));
    NSViewVMR_Additions::setMenu(&child, &menu);
    child.setToolTip(QStringLiteral("tip"));
    window.show();
    NSViewVMR_Additions::showMenu(&child, &child);
    ASSERT_TRUE(waitUntil([&] { return menu.isVisible(); }));
    EXPECT_TRUE(child.toolTip().isEmpty()); // out of the way while the menu is up
    menu.hide();
    // Hiding the menu must give the tool tip back, so the view has to remember the text for as
    // long as the menu is up.
    EXPECT_EQ(child.toolTip(), QStringLiteral("tip"));
}

TEST(Categories, KeyNamesShortcutDefaultsAndLanguage)
{
    EXPECT_EQ(SRKeyCodeTransformerVMRAdditions::specialStringForCode(122), QStringLiteral("F1"));
    EXPECT_EQ(SRKeyCodeTransformerVMRAdditions::specialStringForCode(49), QStringLiteral("Space"));
    EXPECT_EQ(SRKeyCodeTransformerVMRAdditions::specialStringForCode(36), QString(QChar(0x21A9)));
    // Keys that type an ordinary character have no special name, and the null string tells the
    // caller so.
    EXPECT_TRUE(SRKeyCodeTransformerVMRAdditions::specialStringForCode(0).isNull()); // 'a'

    QVariantMap defaults;
    NSUserDefaultsKeyCombo::setFactoryDefault({0x100000, 70000}, QStringLiteral("record"), defaults);
    const QVariantMap combo = defaults.value(QStringLiteral("ShortcutRecorder record")).toMap();
    // The key code is kept as a 16-bit number, so 70000 wraps to 70000 - 65536 = 4464. The
    // modifier flags need more than 16 bits and are kept whole.
    EXPECT_EQ(combo.value(QStringLiteral("keyCode")).toInt(), int(int16_t(70000)));
    EXPECT_EQ(combo.value(QStringLiteral("modifierFlags")).toUInt(), 0x100000u);

    // The first language in the list decides, and a region suffix is ignored: "en-GB" counts as
    // "en", but "en" in second place does not.
    UserDefaults::standard().setObject(QStringLiteral("AppleLanguages"), QStringList{"en-GB", "fr"});
    EXPECT_TRUE(NSUserDefaultsLanguage::isLanguage(QStringLiteral("en")));
    UserDefaults::standard().setObject(QStringLiteral("AppleLanguages"), QStringList{"fr", "en"});
    EXPECT_FALSE(NSUserDefaultsLanguage::isLanguage(QStringLiteral("en")));
    // The standard defaults are shared by the whole process, so the entry is removed again for the
    // tests that follow.
    UserDefaults::standard().removeObjectForKey(QStringLiteral("AppleLanguages"));
}

// --- Polished window and etched text

TEST(PolishedWindow, BarsAndCorners)
{
    PolishedWindow window;
    window.resize(300, 200);
    window.setWindowTitle(QStringLiteral("Title"));
    window.show();
    EXPECT_EQ(window.titleBarHeight(), 25);
    EXPECT_EQ(window.bottomBarHeight(), 35);
    window.setTitleBarHeight(40);
    // The calculation is static and knows nothing of this window, so the 40 just set has no
    // effect: 100 + 25 = 125.
    EXPECT_EQ(PolishedFrame::frameRectForContentRect(QRectF(0, 0, 300, 100)).height(), 125); // a fixed 25
    window.setTitleBarHeight(25);
    // The content starts below the title bar and reaches the bottom of the window, 200 - 25 = 175.
    // The bottom bar's 35 is not taken off, so content there shares the space with the bar.
    EXPECT_EQ(window.contentView()->geometry(), QRect(0, 25, 300, 175));

    QImage img = render(window, Qt::magenta);
    // The image starts as opaque magenta, so an alpha of 0 means that the window erased its
    // corners and did not just leave them unpainted.
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);      // rounded top corner: cleared, see-through
    EXPECT_EQ(qAlpha(img.pixel(299, 199)), 0);  // rounded bottom corner
    EXPECT_EQ(greyAt(img, 150, 100), 224);                     // the body
    EXPECT_EQ(greyAt(img, 20, 0), 222);                        // the title bar's light top line
    // Both rows are inside the 25 high title bar, near its two ends and away from the light line
    // in row 0.
    const int titleTop = greyAt(img, 20, 2), titleBottom = greyAt(img, 20, 22);
    EXPECT_GT(titleTop, titleBottom);                          // lighter at the top
    EXPECT_GE(titleTop, 150);
    EXPECT_LE(titleBottom, 160);

    window.setHasTitleBar(false);
    EXPECT_EQ(window.titleBarHeight(), 0);
    img = render(window, Qt::magenta);
    // Without a title bar the body grey reaches the corner that was transparent before.
    EXPECT_EQ(greyAt(img, 0, 0), 224);  // square top corners, no title bar
    EXPECT_EQ(greyAt(img, 20, 10), 224);

    window.setMidBarHeight(0, 0);
    const QImage again = render(window, Qt::magenta);
    // Comparing whole images catches a stray line anywhere, not just at a sampled pixel.
    EXPECT_EQ(again, img); // an empty mid bar draws nothing
}

TEST(EtchedText, TextCarriesAWhiteShadowOneUnitBelow)
{
    // The letter l is a plain vertical stroke, so its foot leaves dark text with the shadow
    // directly beneath it.
    EtchedText label(QStringLiteral("llll"));
    QFont f = label.font();
    f.setPixelSize(30);
    label.setFont(f);
    label.resize(100, 50);
    QPalette pal = label.palette();
    pal.setColor(QPalette::WindowText, Qt::black);
    label.setPalette(pal);
    // The middle grey background is neither above 230 nor below 40, so light pixels can come only
    // from the shadow and dark ones only from the text.
    const QImage img = render(label, QColor(128, 128, 128));
    int shadowUnderText = 0;
    // Counts light pixels that have a dark one right above. Rows start at 1 because the row above
    // is read as well.
    for (int y = 1; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (greyAt(img, x, y) > 230 && greyAt(img, x, y - 1) < 40)
                ++shadowUnderText;
    EXPECT_GT(shadowUnderText, 0);
    // An invalid colour switches the shadow off. The count below must then be exactly zero, which
    // also confirms that the text itself leaves no light pixels.
    label.setShadowColor(QColor());
    const QImage plain = render(label, QColor(128, 128, 128));
    int white = 0;
    for (int y = 0; y < plain.height(); ++y)
        for (int x = 0; x < plain.width(); ++x)
            white += greyAt(plain, x, y) > 230;
    EXPECT_EQ(white, 0);
}

} // namespace

#include "test_views.moc"
