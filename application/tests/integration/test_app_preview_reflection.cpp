// The live preview of the main window on a screen where nothing else changes: its own paints
// are on the screen it captures, and capturing them would redraw them again and again. The
// grabber's log of the changed areas it takes (kLoggingQuartzUpdates) and of its capture area and
// scale (kLoggingCapture), both in the preview's output pixels, shows what it captured.
#include "TestSupport.h"

#include "WindowList.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "support/ProgramFixture.h"

namespace {

// Every changed area the grabber took, in output pixels, y-up.
QList<QRect> takenAreas(const QString& log)
{
    static const QRegularExpression line(
        QStringLiteral(R"(Rect updated by quartz .* repaint request \{\{(-?\d+),(-?\d+)\},\{(\d+),(\d+)\}\})"));
    QList<QRect> out;
    for (auto it = line.globalMatch(log); it.hasNext();) {
        const auto m = it.next();
        out.append(QRect(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt()));
    }
    return out;
}

// A small window of the test's own whose colour it changes: the one change on the screen beside
// the recorder's windows.
class ColourSquare {
public:
    explicit ColourSquare(const QRect& r) : display_(XOpenDisplay(nullptr))
    {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), r.x(), r.y(), unsigned(r.width()), unsigned(r.height()),
                                0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &a);
        XMapRaised(display_, window_);
        XSync(display_, False);
    }
    ~ColourSquare()
    {
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    void paint(unsigned long pixel)
    {
        XSetWindowBackground(display_, window_, pixel);
        XClearWindow(display_, window_);
        XSync(display_, False);
    }

private:
    Display* display_;
    Window window_ = 0;
};

class PreviewReflection : public testsupport::ProgramTest {};

TEST_F(PreviewReflection, ThePreviewCapturesTheChangesBesideItButNotItsOwnPaints)
{
    start({QStringLiteral("-vmrLoggingEnabled"), QStringLiteral("YES"), QStringLiteral("-applicationLoggingLevel"),
           QStringLiteral("4"), QStringLiteral("-kLoggingQuartzUpdates"), QStringLiteral("YES"),
           QStringLiteral("-kLoggingCapture"), QStringLiteral("YES")});
    const auto main = window(QStringLiteral("Glimtra HD Plus - Capture for web"));
    ASSERT_TRUE(main) << "no main window";
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    const QSize screen(DisplayWidth(x, DefaultScreen(x)), DisplayHeight(x, DefaultScreen(x)));
    XCloseDisplay(x);

    // The preview's capture area (output pixels, y-up) and its scale, from the first frame.
    QString log;
    QRegularExpressionMatch area;
    static const QRegularExpression areaLine(
        QStringLiteral(R"(Capture area is \{\{(-?\d+),(-?\d+)\},\{(\d+),(\d+)\}\} and coeff=([0-9.]+))"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return (area = areaLine.match(log += QString::fromUtf8(app.readAll()))).hasMatch(); }, 60000))
        << log.toStdString();
    const double coeff = area.captured(5).toDouble();
    const auto toOutput = [&](const QRect& r) { // screen y-down to output y-up
        return QRectF(r.x() / coeff, (screen.height() - r.y() - r.height()) / coeff, r.width() / coeff, r.height() / coeff)
            .toAlignedRect();
    };
    const QRect captured(qRound(area.captured(1).toInt() * coeff), 0, qRound(area.captured(3).toInt() * coeff), 0);
    // A narrow square in the captured strip beside the main window, whose preview fills most of
    // the captured area.
    const int left = captured.x(), right = captured.x() + captured.width(), top = main->frame.y() + 40;
    QRect square;
    if (main->frame.x() - left >= 10)
        square = QRect(left + 2, top, main->frame.x() - left - 4, 120);
    else if (right - (main->frame.x() + main->frame.width()) >= 10)
        square = QRect(main->frame.x() + main->frame.width() + 2, top, right - main->frame.x() - main->frame.width() - 4, 120);
    ASSERT_FALSE(square.isNull()) << "the main window leaves no captured strip beside it";
    ASSERT_FALSE(main->frame.intersects(square));
    // The main window less its toolbar rows above and its recordings strip below, whose buttons
    // and meters change by themselves: the preview's part of it.
    const QRect previewOnOutput = toOutput(main->frame.adjusted(40, 80, -40, -80));
    const QRect cornerOnOutput = toOutput(square).adjusted(-8, -8, 8, 8);
    log += QString::fromUtf8(app.readAll());
    const qsizetype first = takenAreas(log).size();

    // Each colour of the square is captured (the preview shows it and so paints itself); only
    // then comes the next. From the first, only the square's changes are taken. A change that
    // falls into a whole picture (a keyframe) is captured too but names no area: the square is
    // painted again then, so that its change comes as an area of its own.
    static const QRegularExpression keyframeLine(QStringLiteral("Keyframe: previous_frame"));
    ColourSquare colourSquare(square);
    const unsigned long colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
    for (unsigned long colour : colours) {
        log += QString::fromUtf8(app.readAll());
        const qsizetype before = takenAreas(log).size();
        qsizetype paintedAt = log.size();
        int paints = 1;
        colourSquare.paint(colour);
        const bool captured = testsupport::waitUntil(
            [&] {
                log += QString::fromUtf8(app.readAll());
                const QList<QRect> taken = takenAreas(log);
                for (qsizetype i = before; i < taken.size(); ++i)
                    if (taken[i].intersects(cornerOnOutput))
                        return true;
                if (keyframeLine.match(log, paintedAt).hasMatch() && paints < 20) {
                    paintedAt = log.size();
                    ++paints;
                    colourSquare.paint(colour);
                }
                return false;
            },
            30000);
        const auto mainNow = findWindow(QStringLiteral("Glimtra HD Plus - Capture for web"));
        ASSERT_TRUE(captured) << "the square's change was not captured (painted " << paints << " times); the square on the output "
                              << cornerOnOutput.x() << "," << cornerOnOutput.y() << " " << cornerOnOutput.width() << "x"
                              << cornerOnOutput.height() << ", the main window at the start " << main->frame.x() << ","
                              << main->frame.y() << " " << main->frame.width() << "x" << main->frame.height() << ", now "
                              << (mainNow ? QStringLiteral("%1,%2 %3x%4").arg(mainNow->frame.x()).arg(mainNow->frame.y())
                                                .arg(mainNow->frame.width()).arg(mainNow->frame.height())
                                          : QStringLiteral("gone")).toStdString()
                              << "\n" << log.toStdString();
    }
    const QList<QRect> taken = takenAreas(log);
    for (const QRect& r : taken.mid(first))
        EXPECT_FALSE(previewOnOutput.contains(r)) << "the preview captured a change inside itself: " << r.x() << "," << r.y()
                                                << " " << r.width() << "x" << r.height();
}

} // namespace
