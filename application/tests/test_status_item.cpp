// The status item: the rendered picture's state icon and its opacity, the time it shows, and
// showing and hiding with "showStatusInMenuBar" (with its one-second refresh).

#include "HotKeyCenter.h"
#include "KeyboardLayout.h"
#include "MenuBarController.h"
#include "PreferencesController.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "test_status_support.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QSet>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

class StatusItemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PreferencesController::initialize();
        defaults().removeObjectForKey(QStringLiteral("showStatusInMenuBar"));
    }
    void TearDown() override { defaults().removeObjectForKey(QStringLiteral("showStatusInMenuBar")); }
    FakeStatusHost host_;
};

// The icon's pixels in the rendered picture: its colour and the opacity it was drawn with.
QColor iconCentre(const QImage& picture)
{
    const QRect r = MenuBarController::iconRect(picture.size());
    return picture.pixelColor(r.left() + 8, r.top() + 10);
}

TEST_F(StatusItemTest, TheRenderedPictureShowsTheStateIconWithItsOpacity)
{
    const struct {
        bool prerolling, recording, throttled;
        MenuBarController::Icon icon;
        const char* name;
        double opacity;
    } cases[] = {
        {true, true, false, MenuBarController::Icon::Preroll, "preroll", 0.9},
        {true, false, false, MenuBarController::Icon::Preroll, "preroll", 0.3},
        {true, true, true, MenuBarController::Icon::Preroll, "preroll", 0.9},
        {false, true, true, MenuBarController::Icon::Warning, "warning", 0.9},
        {false, true, false, MenuBarController::Icon::AllGood, "allgood", 0.9},
        {false, false, true, MenuBarController::Icon::WarningOff, "warning-off", 0.3},
    };
    MenuBarController item(&host_);
    for (const auto& c : cases) {
        host_.prerolling_ = c.prerolling;
        host_.recording_ = c.recording;
        host_.throttled_ = c.throttled;
        item.updateIcon();
        EXPECT_EQ(MenuBarController::iconName(item.icon()), QString::fromLatin1(c.name));
        const QColor drawn = iconCentre(item.image());
        const QImage alone = MenuBarController::iconImage(c.icon);
        const QColor full = alone.pixelColor(8, 10);
        EXPECT_NEAR(drawn.alphaF(), c.opacity * full.alphaF(), 0.02) << c.name;
        // Unpremultiplied, the colour is the icon's own.
        EXPECT_NEAR(drawn.redF(), full.redF(), 0.03) << c.name;
        EXPECT_NEAR(drawn.greenF(), full.greenF(), 0.03) << c.name;
        EXPECT_NEAR(drawn.blueF(), full.blueF(), 0.03) << c.name;
    }
    // The four icons are told apart by colour.
    QSet<QRgb> colours;
    for (auto icon : {MenuBarController::Icon::Preroll, MenuBarController::Icon::Warning,
                      MenuBarController::Icon::AllGood, MenuBarController::Icon::WarningOff}) {
        const QImage alone = MenuBarController::iconImage(icon);
        colours.insert(alone.pixel(8, 10));
    }
    EXPECT_EQ(colours.size(), 4);
}

TEST_F(StatusItemTest, TheTimeIsZeroWhilePrerollingOrWithoutASession)
{
    MenuBarController item(&host_);
    host_.recording_ = true;
    host_.prerolling_ = true;
    EXPECT_EQ(item.timeText(), QStringLiteral("00:00:00"));
    host_.prerolling_ = false;
    EXPECT_EQ(item.timeText(), QStringLiteral("00:00:07"));
    // The picture changes with the time.
    item.updateIcon();
    const QImage at7 = item.image().copy();
    host_.session_->time = QStringLiteral("00:01:00");
    item.updateIcon();
    EXPECT_NE(at7, item.image());
    host_.recording_ = false; // the last session time stays while the session exists
    EXPECT_EQ(item.timeText(), QStringLiteral("00:01:00"));
    host_.session_.reset();
    EXPECT_EQ(item.timeText(), QStringLiteral("00:00:00"));
}

TEST_F(StatusItemTest, HiddenByTheDefaultItHasNoLengthAndShowingStartsTheRefresh)
{
    defaults().setBool(QStringLiteral("showStatusInMenuBar"), false);
    MenuBarController item(&host_);
    EXPECT_FALSE(item.enabled());
    EXPECT_EQ(item.length(), 0.0);
    EXPECT_FALSE(item.refreshTimerRunning());

    defaults().setBool(QStringLiteral("showStatusInMenuBar"), true);
    ASSERT_TRUE(waitUntil([&] { return item.enabled(); }));
    EXPECT_EQ(item.length(), 74.0);
    EXPECT_TRUE(item.refreshTimerRunning());

    // The refresh redraws without any change being told: a new time appears within a second or so.
    host_.recording_ = true;
    host_.session_->time = QStringLiteral("00:00:42");
    const QImage before = item.image().copy();
    EXPECT_TRUE(waitUntil([&] { return item.image() != before; }, 3000));

    defaults().setBool(QStringLiteral("showStatusInMenuBar"), false);
    ASSERT_TRUE(waitUntil([&] { return !item.enabled(); }));
    EXPECT_EQ(item.length(), 0.0);
    EXPECT_FALSE(item.refreshTimerRunning());
}

TEST_F(StatusItemTest, TheMenuStartsStopsAndAborts)
{
    MenuBarController item(&host_);
    // The items show the stored combinations once the hot keys have put them there.
    HotKeyCenter hotKeys(defaults());
    hotKeys.setKeyboardLayout(KeyboardLayout::fromNames(QStringLiteral("us")));
    hotKeys.setTrustCheck([] { return true; });
    hotKeys.setMenuItem(HotKeyCenter::MenuItem::StatusStart, item.startMenuItem());
    hotKeys.setMenuItem(HotKeyCenter::MenuItem::StatusStop, item.stopMenuItem());
    hotKeys.setMenuItem(HotKeyCenter::MenuItem::StatusAbort, item.abortMenuItem());
    hotKeys.rebindMenuShortcuts();
    EXPECT_EQ(item.startMenuItem()->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_1));
    EXPECT_EQ(item.stopMenuItem()->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_2));
    EXPECT_EQ(item.abortMenuItem()->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Minus));
    item.startMenuItem()->trigger();
    EXPECT_TRUE(host_.recording());
    item.startMenuItem()->trigger(); // start while recording does not stop
    EXPECT_TRUE(host_.recording());
    item.stopMenuItem()->trigger();
    EXPECT_FALSE(host_.recording());
    // Idle, stop and abort are not offered: they do nothing; a recording is aborted.
    item.stopMenuItem()->trigger();
    item.abortMenuItem()->trigger();
    EXPECT_EQ(host_.records, 2);
    EXPECT_EQ(host_.aborts, 0);
    item.startMenuItem()->trigger();
    item.abortMenuItem()->trigger();
    EXPECT_EQ(host_.records, 3);
    EXPECT_EQ(host_.aborts, 1);
}

} // namespace

// A tray that offers a square slot (or none known) gets the state icon alone; the name and the
// time move to the tool tip and the menu's first line.
TEST_F(StatusItemTest, InASquareSlotTheIconStandsAloneAndTheMenuReadsTheTime)
{
    MenuBarController item(&host_);
    host_.recording_ = true;
    host_.prerolling_ = false;
    host_.session_->time = QStringLiteral("00:02:05");
    item.updateIcon();
    const QImage shown = item.trayImage();
    EXPECT_EQ(shown.width(), shown.height());
    const QColor centre = shown.pixelColor(8, 10);
    const QColor own = MenuBarController::iconImage(MenuBarController::Icon::AllGood).pixelColor(8, 10);
    EXPECT_NEAR(centre.alphaF(), 0.9 * own.alphaF(), 0.02);
    EXPECT_NEAR(centre.redF(), own.redF(), 0.03);
    ASSERT_EQ(item.menu()->actions().first(), item.statusLineItem());
    EXPECT_EQ(item.statusLineItem()->text(), QStringLiteral("Glimtra HD 00:02:05"));
    EXPECT_FALSE(item.statusLineItem()->isEnabled());
}
