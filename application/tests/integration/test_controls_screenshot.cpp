// A window with a sample of each custom-control family, shown on a real X server and read
// back from the screen at known points. The screenshot is kept as a test artifact
// ($GLIMTRA_TEST_ARTIFACTS, else test-artifacts beside the test programs' folder).

#include "CIFilter.h"
#include "GradientView.h"
#include "HUDGradientVariants.h"
#include "LCDPanel.h"
#include "LayerHostView.h"
#include "LevelMeter.h"
#include "PolishedMetalControls.h"
#include "PolishedWindow.h"
#include "Progress.h"
#include "SampleCIView.h"
#include "TestSupport.h"
#include "TextLayer.h"
#include "VMRSegmentedControl.h"
#include "VMRToolbarButtonCell.h"
#include "VerticalProgress.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

namespace {

bool isGrey(const QColor& c, int tolerance = 3)
{
    return std::abs(c.red() - c.green()) <= tolerance && std::abs(c.green() - c.blue()) <= tolerance;
}

QString artifactDir()
{
    const QString dir = qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", testsupport::binDir() + QStringLiteral("/../test-artifacts"));
    QDir().mkpath(dir);
    return QDir(dir).absolutePath();
}

TEST(ControlsScreenshot, WindowWithEachControlFamilyShowsThemOnScreen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (run under scripts/with-session)";

    PolishedWindow window;
    window.setWindowTitle(QStringLiteral("Controls"));
    window.setGeometry(60, 60, 640, 420);
    QWidget* content = window.contentView(); // 25 below the window's top

    auto* toolbar = new GradientView(content);
    toolbar->setGeometry(0, 0, 640, 30);
    toolbar->coloriseAsToolbar();

    auto* button = new PolishedMetalButton(QStringLiteral("Record"), content);
    button->setGeometry(20, 40, 100, 24);
    auto* check = new PolishedMetalCheckBox(QStringLiteral("Camera"), content);
    check->setGeometry(140, 42, 120, 18);
    check->setChecked(true);
    auto* slider = new PolishedMetalSlider(Qt::Horizontal, content);
    slider->setGeometry(280, 40, 160, 24);
    slider->setValue(50);

    auto* hud = new QWidget(content);
    hud->setGeometry(20, 80, 300, 60);
    hud->setAutoFillBackground(true);
    QPalette dark = hud->palette();
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    hud->setPalette(dark);
    auto* hudButton = new HUDButton(QStringLiteral("Options"), hud);
    hudButton->setCell(std::make_unique<HUDGradientButtonCell>());
    hudButton->setGeometry(10, 10, 100, 24);
    auto* hudProgress = new HUDGradientProgressIndicator(hud);
    hudProgress->setGeometry(130, 16, 150, 12);
    hudProgress->setDoubleValue(0.6);

    auto* lcd = new LCDPanel(content);
    lcd->setGeometry(340, 80, 120, 40);
    lcd->setGlass(true);
    auto* level = new VerticalProgress(content);
    level->setGeometry(480, 80, 16, 80);
    level->setEdgeColor(Qt::black);
    level->setPercentage(0.5f);
    auto* meter = new LevelMeterView(content);
    meter->setGeometry(20, 160, 200, 12);
    meter->setFloatValue(60);

    auto* host = new LayerHostView(content);
    host->setGeometry(240, 160, 120, 120);
    auto root = Layer::layer();
    root->setBackgroundColor(Qt::white);
    host->setRootLayer(root);
    auto pieLayer = std::make_shared<DelegatedLayer>();
    pieLayer->setFrame(QRectF(0, 0, 120, 120));
    auto pie = std::make_shared<ProgressSlice>();
    pie->setProgress(0.25f);
    pieLayer->setDrawer([pie](QPainter& p, Layer& l) { pie->drawLayer(p, l); });
    root->addSublayer(pieLayer);

    auto* toolbarButton = new VMRToolbarButton(content);
    toolbarButton->setGeometry(380, 180, 40, 40);
    toolbarButton->setChecked(true);
    auto* segments = new VMRSegmentedControl(content);
    segments->setGeometry(20, 190, 200, 24);
    segments->setSegmentCount(3);
    segments->setLabel(QStringLiteral("Capture"), 0);
    segments->setLabel(QStringLiteral("Audio"), 1);
    segments->setLabel(QStringLiteral("Output"), 2);
    segments->setSelected(true, 1);

    auto* picture = new CIViewWithLayer(content);
    picture->setGeometry(440, 180, 160, 90);
    QImage frame(160, 120, QImage::Format_ARGB32);
    frame.fill(Qt::red);
    picture->setImage(frame);
    picture->setCleanRect(QRectF(0, 0, 160, 120));
    picture->setDisplaySize(QSizeF(160, 120));

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    testsupport::spin(400);
    const QRect g = window.geometry();
    const QImage shot = window.screen()->grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage();
    ASSERT_EQ(shot.size(), QSize(640, 420));
    const QString path = artifactDir() + QStringLiteral("/controls-screenshot.png");
    EXPECT_TRUE(shot.save(path)) << path.toStdString();
    auto at = [&](int x, int y) { return shot.pixelColor(x, 25 + y); }; // content coordinates

    // The toolbar gradient with its dark bottom line.
    EXPECT_EQ(at(320, 29), QColor(64, 64, 64));
    EXPECT_TRUE(isGrey(at(320, 10)));
    // The polished button's light face, the check mark dark in its box.
    EXPECT_TRUE(isGrey(at(70, 50)));
    EXPECT_GT(at(70, 50).red(), 170);
    int darkInBox = 0;
    for (int y = 42; y < 60; ++y)
        for (int x = 140; x < 158; ++x)
            darkInBox += qGray(at(x, y).rgb()) < 90;
    EXPECT_GT(darkInBox, 10);
    // The slider's dark bar beside the light knob in the middle.
    EXPECT_LT(qGray(at(300, 52).rgb()), 110);
    EXPECT_GT(qGray(at(357, 48).rgb()), 150);
    // The heads-up progress: the done part lighter than the rest.
    EXPECT_GT(qGray(at(150 + 40, 80 + 22).rgb()), qGray(at(150 + 130, 80 + 22).rgb()) + 20);
    EXPECT_GT(qGray(at(40, 102).rgb()), 40); // the grey button face over the dark panel
    // The glass LCD face.
    EXPECT_EQ(at(400, 88), QColor(210, 215, 185));
    // The level bar: the fill in its lower half only.
    EXPECT_LT(qGray(at(488, 150).rgb()), 160);
    EXPECT_EQ(at(488, 95), QColor(224, 224, 224));
    // The level meter: lit green at the start, unlit near the end.
    EXPECT_GT(at(40, 166).green(), at(200, 166).green() + 30);
    // The pie: the done quarter (12 to 3 o'clock) shows the blue disc, the rest white.
    EXPECT_GT(at(240 + 80, 160 + 40).blue(), at(240 + 80, 160 + 40).red() + 40);
    EXPECT_GT(at(240 + 40, 160 + 40).red(), 220);
    // The toolbar button when on: darker edge lines than its middle.
    EXPECT_LT(at(380, 200).red(), at(400, 200).red());
    // The selected segment.
    EXPECT_EQ(at(100, 202), QColor(150, 150, 150));
    // The picture, letterboxed: red in the middle, black bars at the sides.
    EXPECT_EQ(at(520, 225), QColor(Qt::red));
    EXPECT_EQ(at(445, 225), QColor(Qt::black));
}

TEST(PictureViews, EmptyViewsShowTheirClearColourAndBoundsSetTheProjectionOnce)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (run under scripts/with-session)";
    QWidget window;
    window.setGeometry(50, 50, 300, 120);
    auto* plain = new SampleCIView(&window);
    plain->setGeometry(0, 0, 140, 100);
    auto* layered = new CIViewWithLayer(&window);
    layered->setGeometry(150, 0, 140, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    testsupport::spin(200);
    EXPECT_EQ(plain->grabFramebuffer().pixelColor(70, 50).alpha(), 0);
    EXPECT_EQ(layered->grabFramebuffer().pixelColor(70, 50), QColor(Qt::black));

    // A wide picture in a tall display size: full width, centred vertically.
    QImage wide(200, 100, QImage::Format_ARGB32);
    wide.fill(Qt::green);
    layered->setImage(wide);
    layered->setDisplaySize(QSizeF(200, 50));
    const QImage img = layered->grabFramebuffer();
    EXPECT_EQ(img.pixelColor(70, 50), QColor(Qt::green));
    EXPECT_EQ(img.pixelColor(70, 5), QColor(Qt::black));
    EXPECT_EQ(layered->lastDrawnRect(), QRectF(0, 32.5, 140, 35));
    const int updates = layered->matrixUpdates();
    layered->grabFramebuffer();
    EXPECT_EQ(layered->matrixUpdates(), updates);
    layered->resize(120, 100);
    layered->grabFramebuffer();
    EXPECT_EQ(layered->matrixUpdates(), updates + 1);
}

} // namespace
