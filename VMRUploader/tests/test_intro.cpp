// The hosting intro's decision and the first-time prompt's tips.

#include "IntroWindow.h"
#include "IntroWindowController.h"
#include "NotificationCenter.h"
#include "TipRotation.h"
#include "UserDefaults.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace {

// Stands in for the host application: "answer" is its reply to whether the intro was shown before,
// and "tried" counts how often it is told that the user tries the uploader.
class Shown : public IntroWindowDelegate {
public:
    bool answer = false;
    int tried = 0;
    bool shownIntroWindowBefore(bool) override { return answer; }
    void tryingUploaderNow() override { ++tried; }
};

} // namespace

TEST(IntroWindow, ShownFromTheThirdRunUntilTheUserSaysNoForThatProduct)
{
    UserDefaults& d = UserDefaults::standard();
    // Both keys live in the shared defaults. A count left by another test would bring the intro up
    // before the third call.
    d.removeObjectForKey(kVMRUpTimesRun);
    d.removeObjectForKey(kUploadIntro);
    // Each call counts as a run, even when it returns false: the stored count goes 1, 2, 3 and the
    // third call is the first to say yes.
    EXPECT_FALSE(IntroWindowController::possiblyLaunchIntroWindowWithProduct("Glimtra HD", nullptr));
    EXPECT_FALSE(IntroWindowController::possiblyLaunchIntroWindowWithProduct("Glimtra HD", nullptr));
    EXPECT_TRUE(IntroWindowController::possiblyLaunchIntroWindowWithProduct("Glimtra HD", nullptr));
    EXPECT_EQ(d.objectForKey(kVMRUpTimesRun).toInt(), 3);

    Shown delegate;
    delegate.answer = true; // the application knows better
    // The count has already reached 3 here, so the refusal comes from the delegate's answer alone.
    EXPECT_FALSE(IntroWindowController::possiblyLaunchIntroWindowWithProduct("Glimtra HD", &delegate));

    // Closing with false leaves the intro enabled, as the next call shows; only true, passed to
    // tryItNow below, stores a refusal.
    IntroWindowController::ok("Glimtra HD", false);
    EXPECT_TRUE(IntroWindowController::possiblyLaunchIntroWindowWithProduct("Glimtra HD", nullptr));
    int posted = 0;
    // The lambda refers to a local counter, so the observer has to be removed before the test
    // returns.
    auto token = NotificationCenter::defaultCenter().addObserver(kShowUploaderUINotification, nullptr, [&](const Notification&) {
        ++posted;
    });
    delegate.answer = false;
    // One call has three effects, checked in turn below: the notification is posted, the delegate
    // is told and the refusal is stored for this product.
    IntroWindowController::tryItNow("Glimtra HD", true, &delegate);
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(delegate.tried, 1);
    EXPECT_FALSE(IntroWindowController::possiblyLaunchIntroWindowWithProduct("Glimtra HD", nullptr));
    // "Braskel" is asked about for the first time and is accepted at once: the run count is shared
    // by the products, while the refusal is kept for each one.
    EXPECT_TRUE(IntroWindowController::possiblyLaunchIntroWindowWithProduct("Braskel", nullptr));
    EXPECT_EQ(IntroWindowController::imageNameForProduct("Braskel"), "Braskel-Intro");
    // A product without a picture of its own gets the "Glimtra-Intro" one.
    EXPECT_EQ(IntroWindowController::imageNameForProduct("Other"), "Glimtra-Intro");
}

TEST(TipRotation, StartsAtTheFirstTipAndWrapsAfterTheSixth)
{
    TipRotation tips;
    // The steps below count on six tips: five increments lead from tip 1 to tip 6, and the next
    // one wraps round to tip 1.
    ASSERT_EQ(tips.tips().size(), 6);
    tips.start();
    EXPECT_EQ(tips.currentTip(),
              "Tip 1:   You can rename your footage or update descriptions at any time using the Tandrel Publishing manager.");
    for (int i = 0; i < 5; ++i)
        tips.incrementTipAndStart();
    EXPECT_TRUE(tips.currentTip().startsWith("Tip 6:   You can check your usage by logging into your account at "));
    tips.incrementTipAndStart();
    EXPECT_TRUE(tips.currentTip().startsWith("Tip 1:   "));
    tips.stop();
    // Called directly to play the part of a timer that fires late. After stop() it must not move
    // on to another tip.
    tips.fadeOutCurrentTip(); // scheduled before the stop: does nothing
    EXPECT_TRUE(tips.currentTip().startsWith("Tip 1:   "));
}

TEST(IntroWindow, TheWindowAppearsOnTheThirdCallAndTryingNowDeclinesItForGood)
{
    UserDefaults& d = UserDefaults::standard();
    d.removeObjectForKey(kVMRUpTimesRun);
    d.removeObjectForKey(kUploadIntro);
    EXPECT_EQ(IntroWindow::possiblyLaunchIntroWindowWithProduct("Glimtra HD", nullptr), nullptr);
    EXPECT_EQ(IntroWindow::possiblyLaunchIntroWindowWithProduct("Glimtra HD", nullptr), nullptr);
    // The window deletes itself after closing. A QPointer turns null when that happens, where a
    // plain pointer would dangle.
    QPointer<IntroWindow> window = IntroWindow::possiblyLaunchIntroWindowWithProduct("Glimtra HD", nullptr);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window->size(), QSize(IntroWindow::kWidth, IntroWindow::kHeight));
    // The picture's name comes from the product's, with the space turned into a hyphen.
    EXPECT_EQ(window->picture()->objectName(), "Glimtra-HD-Intro");
    EXPECT_TRUE(window->tryNowButton()->isDefault());
    EXPECT_FALSE(window->checkBox()->isChecked());

    Shown delegate;
    int posted = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(kShowUploaderUINotification, nullptr, [&](const Notification&) {
        ++posted;
    });
    // The box is ticked before the click, because the click closes the window and settles the
    // choice that the last check reads back.
    window->checkBox()->setChecked(true);
    window->tryNowButton()->click();
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(posted, 1);
    EXPECT_FALSE(window && window->isVisible());
    // Deferred deletions are carried out by a running event loop, and the test has none at this
    // point. Delivering them by hand makes the deletion happen now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window); // the closed window is gone
    EXPECT_EQ(IntroWindow::possiblyLaunchIntroWindowWithProduct("Glimtra HD", nullptr), nullptr);
}
