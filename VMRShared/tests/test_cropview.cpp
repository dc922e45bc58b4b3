// The crop view: its geometry rules under the mouse (the 3-handle minimum, edges that stay,
// limits at the frame), the rectangle from screen coordinates, the crawling border and what it
// draws. Coordinates in the checks are the view's y-up ones.

#include "NSCropView.h"
#include "TestSupport.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class CropViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        view.resize(400, 300);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.setCroppingEnabled(true);
        ASSERT_TRUE(view.setCroppingRectAndRedrawRectInPoints(QRectF(50, 50, 100, 100)));
    }
    QPoint at(double x, double y) const { return QPoint(int(x), int(view.height() - y)); }
    void hover(double x, double y) { QTest::mouseMove(&view, at(x, y)); }
    void press(double x, double y) { QTest::mousePress(&view, Qt::LeftButton, {}, at(x, y)); }
    void dragTo(double x, double y) { QTest::mouseMove(&view, at(x, y)); }
    void release(double x, double y) { QTest::mouseRelease(&view, Qt::LeftButton, {}, at(x, y)); }

    NSCropView view;
};

TEST_F(CropViewTest, ResizingBelowThreeHandlesIsIgnored)
{
    hover(145, 145); // the top-right handle
    EXPECT_EQ(view.theCorner(), NSCropView::TopRight);
    EXPECT_EQ(view.cursor().shape(), Qt::CrossCursor);
    press(145, 145);
    dragTo(79, 150); // 29 wide
    EXPECT_EQ(view.croppingRect(), QRectF(50, 50, 100, 100));
    dragTo(80, 150); // 30 wide
    EXPECT_EQ(view.croppingRect(), QRectF(50, 50, 30, 100));
    release(80, 150);
    EXPECT_EQ(view.theCorner(), NSCropView::None);
}

TEST_F(CropViewTest, BottomLeftPastTheLeftEdgeKeepsTheRightEdge)
{
    hover(55, 55);
    EXPECT_EQ(view.theCorner(), NSCropView::BottomLeft);
    press(55, 55);
    dragTo(-20, 60);
    EXPECT_EQ(view.croppingRect(), QRectF(0, 60, 150, 90)); // right and top edges where they were
    release(-20, 60);
}

TEST_F(CropViewTest, MovingStopsAtTheFrame)
{
    hover(100, 100);
    EXPECT_EQ(view.theCorner(), NSCropView::Move);
    EXPECT_EQ(view.cursor().shape(), Qt::OpenHandCursor);
    press(100, 100);
    dragTo(600, 100);
    EXPECT_EQ(view.croppingRect(), QRectF(300, 50, 100, 100)); // frame width minus rectangle width
    dragTo(-400, 900);
    EXPECT_EQ(view.croppingRect(), QRectF(0, 200, 100, 100));
    // Entering a handle with the button down keeps the current code.
    EXPECT_EQ(view.theCorner(), NSCropView::Move);
    release(-400, 900);
}

TEST_F(CropViewTest, BorderCrawlsWhileEnabled)
{
    EXPECT_TRUE(view.repaintTimer().isActive());
    EXPECT_EQ(view.repaintTimer().interval(), 100);
    const int phase = view.phase();
    view.repaint();
    view.repaint();
    EXPECT_EQ(view.phase(), phase + 2);
    view.setCroppingEnabled(false);
    EXPECT_FALSE(view.repaintTimer().isActive());
    view.repaint();
    EXPECT_EQ(view.phase(), phase + 2); // nothing drawn, nothing advanced
}

TEST_F(CropViewTest, OutsideIsShadedInsideIsClear)
{
    ASSERT_TRUE(view.setCroppingRectAndRedrawRectInPoints(QRectF(50, 50, 100, 80)));
    QImage img(view.size(), QImage::Format_ARGB32);
    img.fill(Qt::white);
    view.render(&img, QPoint(), QRegion(), QWidget::RenderFlags()); // without the window's own background
    auto grey = [&](double x, double y) { return qGray(img.pixel(at(x, y))); };
    EXPECT_NEAR(grey(10, 10), 64, 2);   // black at 0.75 over white
    EXPECT_NEAR(grey(200, 90), 64, 2);  // to the right
    EXPECT_NEAR(grey(100, 200), 64, 2); // above
    EXPECT_EQ(grey(100, 90), 255);      // inside
    EXPECT_EQ(grey(55, 55), 255);       // a handle: white

    view.setDrawInsideRect(true);
    img.fill(Qt::white);
    view.render(&img, QPoint(), QRegion(), QWidget::RenderFlags());
    EXPECT_NEAR(grey(100, 90), 247, 2); // grey 0.5 at 0.06
}

TEST(CropView, RectangleFromTheScreenIsFlooredInTheWindow)
{
    const int screenHeight = QGuiApplication::primaryScreen()->geometry().height();
    NSCropView view;
    view.setWindowFlag(Qt::FramelessWindowHint); // no frame, so the geometry is the window's
    // The window's bottom-left corner at the screen's bottom-left (y-up screen coordinates).
    view.setGeometry(0, screenHeight - 300, 400, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_EQ(view.geometry(), QRect(0, screenHeight - 300, 400, 300));
    view.setCroppingRect(QRectF(10.7, 20.2, 100.9, 50.5));
    EXPECT_EQ(view.croppingRect(), QRectF(10, 20, 100, 50));

    view.move(100, screenHeight - 300 - 50); // window origin now (100, 50)
    ASSERT_TRUE(testsupport::waitUntil([&] { return view.geometry().x() == 100; }));
    view.setCroppingRect(QRectF(110.7, 70.2, 100.9, 50.5));
    EXPECT_EQ(view.croppingRect(), QRectF(10, 20, 100, 50));
}

TEST(CropView, DragsWorkInAViewAwayFromTheWindowOrigin)
{
    QWidget window;
    window.resize(500, 400);
    NSCropView view(&window);
    view.setGeometry(50, 40, 400, 300); // its bottom-left at (50, 60) of the window, y-up
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    view.setCroppingEnabled(true);
    ASSERT_TRUE(view.setCroppingRectAndRedrawRectInPoints(QRectF(50, 50, 100, 100)));
    EXPECT_EQ(view.croppingRect(), QRectF(100, 110, 100, 100)); // kept in window coordinates
    auto at = [&](double x, double y) { return QPoint(int(x), int(300 - y)); };
    QTest::mouseMove(&view, at(145, 145));
    ASSERT_EQ(view.theCorner(), NSCropView::TopRight);
    QTest::mousePress(&view, Qt::LeftButton, {}, at(145, 145));
    QTest::mouseMove(&view, at(180, 170));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, at(180, 170));
    EXPECT_EQ(view.croppingRectForView(), QRectF(50, 50, 130, 120)); // the pointer, in the view's terms
}

TEST(CropView, WithoutAWindowNothingChanges)
{
    NSCropView view;
    EXPECT_FALSE(view.setCroppingRectAndRedrawRectInPoints(QRectF(1, 2, 3, 4)));
    EXPECT_EQ(view.croppingRect(), QRectF());
}

} // namespace
