// The main window's capture-area items on the X server: the Capture menu item and the capture
// segment open the selection windows with the main window out of the way and the preview paused;
// Escape brings the window back with the area as it was, a drawn area reaches the preset and the
// session, a preset that follows the pointer picks a window, and no selection window is left.
#include "TestSupport.h"
#include "support/PresetFixture.h"
#include "support/QuietSession.h"
#include "support/XTestClient.h"

#include "CaptureAreaSelection.h"
#include "DrawSelectionController.h"
#include "DrawSelectionWindow.h"
#include "LayerHostView.h"
#include "MainWindow.h"
#include "MainWindowSession.h"
#include "PreferencesController.h"
#include "ScreenDisplays.h"
#include "UserDefaults.h"
#include "UserPresetsController.h"
#include "VMRAlert.h"
#include "VMRSegmentedControl.h"

#include <QAction>
#include <QApplication>
#include <gtest/gtest.h>

// Xlib last: its macros would break the headers above.
#include <X11/keysym.h>

using namespace preset_test;

namespace {

// Held through a shared pointer by the fixture and by each session the factory makes, so pauses
// and recalculations stay readable whichever session object is current, and the count runs on
// through a whole test.
struct SessionLog {
    bool paused = false;
    int areaRecalculations = 0;
};

// The preview session as far as the capture-area selection touches it.
class AreaSession : public QuietSession {
public:
    explicit AreaSession(std::shared_ptr<SessionLog> log) : log_(std::move(log)) {}
    bool paused() const override { return log_->paused; }
    // A toggle, not a set: a second call resumes. The check for a running preview in expectBack()
    // therefore holds only if the calls since the start come to an even number.
    void pause() override { log_->paused = !log_->paused; }
    void forceCaptureAreaRecalculation() override { ++log_->areaRecalculations; }

private:
    std::shared_ptr<SessionLog> log_;
};

class MainWindowCaptureAreaTest : public PresetStoreTest {
protected:
    void SetUp() override
    {
        // Skipping returns from SetUp() at once, but GoogleTest still calls TearDown(), where
        // controller_ is then null and resetting it does nothing.
        if (!ScreenDisplays::available())
            GTEST_SKIP() << "needs an X server (run under scripts/with-session)";
        PresetStoreTest::SetUp();
        PreferencesController::initialize();
        // The presenter is a member of this fixture, so TearDown() takes the pointer back before
        // the member is destroyed.
        VMRAlert::setPresenter(&alerts_);
        // A preset identifier stored earlier must not decide which preset is current, since the
        // end of SetUp() expects preset_.
        UserDefaults::standard().removeObjectForKey(QStringLiteral("lastUsedPresetID"));
        UserDefaults::standard().setBool(QStringLiteral("snapToSingleScreen"), false);
        // Must come before the first call of model(), which would otherwise flip about a height of
        // 0.
        H = ScreenDisplays::mainDisplayBounds().height();
        preset_ = newPreset();
        preset_->setCaptureArea(model(QRect(600, 400, 120, 90)));
        save();

        controller_ = std::make_unique<UserPresetsController>(nullptr, nullptr);
        controller_->presetsController().setManagedObjectContext(context_.get());
        // The local copy lets the factory own a share of the log instead of capturing the fixture.
        auto log = log_;
        controller_->setSessionFactory([log](UserPresetsController&, bool, const QString&) {
            return std::make_unique<AreaSession>(log);
        });
        controller_->setPreviewRetryDelay(0.05);
        controller_->awakeFromNib();
        controller_->showMainWindow();
        controller_->applicationStarted();
        testsupport::spin(150);
        ASSERT_EQ(controller_->currentPreset(), preset_);
        ASSERT_NE(controller_->capture(), nullptr) << "the preview runs";
    }
    void TearDown() override
    {
        // The controller goes first, while the alert presenter and the managed object context it
        // was given still exist; the spin then lets the event loop handle what its destruction
        // left queued.
        controller_.reset();
        testsupport::spin(150);
        VMRAlert::setPresenter(nullptr);
        PresetStoreTest::TearDown();
    }
    // Turns a rectangle measured from the top of the screen into one measured from the bottom. On
    // a screen 1080 high, y 400 with height 90 becomes 1080 - 400 - 90 = 590; x and the size stay.
    QRectF model(const QRect& x) const { return QRectF(x.x(), H - x.y() - x.height(), x.width(), x.height()); }

    // What the user sees while the selection is open.
    void expectSelecting()
    {
        testsupport::spin(150);
        // A fatal failure here ends only this helper, so the calling test still goes on to its key
        // presses and to expectBack().
        ASSERT_TRUE(controller_->settingCaptureArea());
        EXPECT_TRUE(controller_->valueForKey(QStringLiteral("settingCaptureArea")).toBool());
        EXPECT_FALSE(controller_->valueForKey(QStringLiteral("recordingButtonEnabled")).toBool());
        EXPECT_FALSE(controller_->mainWindow()->isVisible()) << "the main window is out of the way";
        EXPECT_TRUE(log_->paused) << "the preview does not run meanwhile";
        const QList<DrawSelectionWindow*> windows = controller_->areaSelection()->drawController()->windows();
        ASSERT_FALSE(windows.isEmpty());
        for (DrawSelectionWindow* w : windows)
            EXPECT_TRUE(w->isVisible());
    }
    void expectBack()
    {
        EXPECT_TRUE(testsupport::waitUntil([this] { return !controller_->settingCaptureArea(); }, 3000));
        testsupport::spin(50); // the ended selection is freed from the event loop
        EXPECT_TRUE(controller_->valueForKey(QStringLiteral("recordingButtonEnabled")).toBool());
        EXPECT_TRUE(controller_->mainWindow()->isVisible()) << "the main window is back";
        EXPECT_FALSE(log_->paused) << "the preview runs again";
        // Counts visible top-level widgets that are also layer host views, leaving out the main
        // window; a hidden one does not count.
        int stray = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            stray += (w != controller_->mainWindow() && w->isVisible() && dynamic_cast<const LayerHostView*>(w)) ? 1 : 0;
        EXPECT_EQ(stray, 0) << "no selection window is left";
    }

    XSessionLock lock_;
    XFakeInput input_;
    double H = 0;
    ScriptedAlertPresenter alerts_;
    Preset* preset_ = nullptr;
    std::shared_ptr<SessionLog> log_ = std::make_shared<SessionLog>();
    std::unique_ptr<UserPresetsController> controller_;
};

} // namespace

// The three rounds build on each other: the area drawn in the second is the one the last Escape
// has to preserve.
TEST_F(MainWindowCaptureAreaTest, MenuItemAndSegmentOpenTheSelectionAndGiveTheWindowBack)
{
    EXPECT_NE(controller_->desktopCover(), nullptr) << "the capture pane has the desktop cover";

    controller_->mainWindow()->selectCaptureAreaAction->trigger();
    expectSelecting();
    input_.tap(XK_Escape);
    expectBack();
    EXPECT_EQ(preset_->captureArea(), model(QRect(600, 400, 120, 90))) << "Escape keeps the area";
    EXPECT_EQ(log_->areaRecalculations, 0);

    VMRSegmentedControl* segment = controller_->mainWindow()->captureSegment;
    // The segment is selected before its signal is emitted by hand, so a receiver that asks for
    // the selection finds segment 0.
    segment->setSelected(true, 0);
    emit segment->action(segment);
    expectSelecting();
    // Drags from (100, 100) to (300, 250), which gives the 200 by 150 area expected below. The
    // spins between the steps let the application handle each event before the next one arrives.
    input_.moveTo(100, 100);
    testsupport::spin(30);
    input_.button(1, true);
    testsupport::spin(30);
    input_.moveTo(200, 170);
    testsupport::spin(30);
    input_.moveTo(300, 250);
    testsupport::spin(30);
    input_.button(1, false);
    testsupport::spin(50);
    input_.tap(XK_Return);
    expectBack();
    EXPECT_EQ(preset_->captureArea(), model(QRect(100, 100, 200, 150))) << "the drawn area reaches the preset";
    // The count covers the whole test, so 1 also means that the cancelled first round added
    // nothing.
    EXPECT_EQ(log_->areaRecalculations, 1) << "and the session";

    // Changed while no selection is open, so that the next one starts with this mode.
    preset_->setMouseFollowMode(2); // following the pointer: the user points at a window
    controller_->mainWindow()->selectCaptureAreaAction->trigger();
    expectSelecting();
    EXPECT_EQ(controller_->areaSelection()->drawController()->selectionMethod(), DrawSelectionController::WindowPick);
    input_.tap(XK_Escape);
    expectBack();
    EXPECT_EQ(preset_->captureArea(), model(QRect(100, 100, 200, 150)));
}
