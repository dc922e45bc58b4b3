// A window assembled from the interface kit, shown on a real X server and read back from the
// screen: the polished frame, a hosted layer tree with a shadow, a lock button and a crop view.

#include "CALayerWithEvents.h"
#include "LayerHostView.h"
#include "NSCropView.h"
#include "PolishedWindow.h"
#include "TestSupport.h"
#include "VMRLockButton.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

namespace {

bool isGrey(const QColor& c, int tolerance = 2)
{
    return std::abs(c.red() - c.green()) <= tolerance && std::abs(c.green() - c.blue()) <= tolerance;
}

TEST(ViewsScreenshot, AssembledWindowShowsItsViewsOnScreen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (run under scripts/with-session)";

    PolishedWindow window;
    window.setWindowTitle(QStringLiteral("Glimtra"));
    window.setGeometry(100, 100, 420, 300);
    QWidget* content = window.contentView(); // starts 25 below the window's top

    auto* host = new LayerHostView(content);
    host->setGeometry(20, 20, 200, 150);
    auto root = CALayerWithEvents::layer();
    root->setBackgroundColor(Qt::white);
    host->setRootLayer(root);
    auto box = Layer::layer();
    box->setFrame(QRectF(40, 40, 80, 60));
    box->setBackgroundColor(Qt::red);
    box->setShadowOpacity(1);
    box->setShadowRadius(0);
    box->setShadowOffset(QSizeF(8, -8));
    root->addSublayer(box);

    auto* lock = new VMRLockButton(content);
    lock->setGeometry(240, 20, 17, 17);
    lock->setLocked(true);

    auto* crop = new NSCropView(content);
    crop->setGeometry(240, 60, 160, 120);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    crop->setCroppingEnabled(true);
    ASSERT_TRUE(crop->setCroppingRectAndRedrawRectInPoints(QRectF(40, 30, 80, 60)));
    testsupport::spin(300); // let the server show every paint

    const QRect g = window.geometry();
    const QImage shot = window.screen()->grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage();
    ASSERT_EQ(shot.size(), QSize(420, 300));
    auto at = [&](int x, int y) { return shot.pixelColor(x, y); };

    // The frame: gradient title bar, the light body, the darker bottom bar.
    EXPECT_TRUE(isGrey(at(150, 12)));
    EXPECT_GE(at(150, 12).red(), 139);
    EXPECT_LE(at(150, 12).red(), 200);
    EXPECT_EQ(at(30, 220), QColor(224, 224, 224));
    EXPECT_TRUE(isGrey(at(150, 285)));
    EXPECT_LT(at(150, 285).red(), 224);

    // The layer tree: white root, red box, its shadow 8 right and 8 down.
    const QPoint hostOrigin(20, 25 + 20);
    auto layerPoint = [&](int x, int y) { return at(hostOrigin.x() + x, hostOrigin.y() + 150 - 1 - y); };
    EXPECT_EQ(layerPoint(10, 10), QColor(Qt::white));
    EXPECT_EQ(layerPoint(80, 70), QColor(Qt::red));
    EXPECT_EQ(layerPoint(124, 36), QColor(Qt::black));
    EXPECT_EQ(layerPoint(44, 36), QColor(Qt::white)); // left of the shadow

    // The lock button's padlock in red over its grey pill.
    const QColor padlock = at(240 + 8, 25 + 20 + 10);
    EXPECT_GT(padlock.red(), padlock.green() + 60);
    EXPECT_TRUE(isGrey(at(240 + 3, 25 + 20 + 8)));

    // The crop view shades the body outside its rectangle and leaves it clear inside.
    const QPoint cropOrigin(240, 25 + 60);
    auto cropPoint = [&](int x, int y) { return at(cropOrigin.x() + x, cropOrigin.y() + 120 - 1 - y); };
    EXPECT_NEAR(cropPoint(10, 10).red(), 56, 3); // 224 under black at 0.75
    EXPECT_EQ(cropPoint(80, 60), QColor(224, 224, 224));
}

} // namespace
