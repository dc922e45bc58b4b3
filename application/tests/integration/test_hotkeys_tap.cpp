// The hot keys on the real event tap: keys typed through XTest reach the tap handler first and
// the keystroke caption's observer after it, as in a recording session.

#include "EventCapture.h"
#include "HotKeyCenter.h"
#include "PreferencesController.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "support/XTestClient.h"
#include "test_hotkeys_support.h"

#include <QAction>
#include <QKeySequence>
#include <QTemporaryDir>
#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace {

// What a later observer (the session's caption) receives, and whether it would show it.
class CaptionObserver : public EventCaptureObserver {
public:
    explicit CaptionObserver(HotKeyTapHandler& handler) : handler_(handler) {}
    const TapEvent* eventTapController(SimpleEventTap*, const TapEvent* event, uint32_t type) override
    {
        if (event && type == uint32_t(TapEventType::KeyDown))
            seen << qMakePair(event->keySym, !handler_.shouldIgnoreEvent(event));
        return event;
    }
    bool saw(uint32_t keySym) const
    {
        for (const auto& s : seen)
            if (s.first == keySym)
                return true;
        return false;
    }
    QList<QPair<uint32_t, bool>> seen; // keysym at the event's level, shown
private:
    HotKeyTapHandler& handler_;
};

class HotKeysOnTheTap : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!EventTap::isTrusted())
            GTEST_SKIP() << "needs an X server with RECORD (run under scripts/with-session)";
        ASSERT_TRUE(dir.isValid());
        defaults = std::make_unique<UserDefaults>(QStringLiteral("test.hotkeys"), dir.filePath(QStringLiteral("prefs.plist")));
        defaults->registerDefaults(PreferencesController::defaults());
        center = std::make_unique<HotKeyCenter>(*defaults);
        handler = std::make_shared<HotKeyTapHandler>(*center, host, *defaults);
        caption = std::make_shared<CaptionObserver>(*handler);
        capture.addObserver(handler);
        capture.addObserver(caption);
        ASSERT_TRUE(testsupport::waitUntil([&] { return capture.eventTap()->isStarted(); }, 10000));
    }
    void chord(std::initializer_list<unsigned long> modifiers, unsigned long key) { input.chord(modifiers, key); }
    // A plain key after the others: once the caption has it, everything before was handled.
    void settle(unsigned long key)
    {
        input.tap(key);
        ASSERT_TRUE(testsupport::waitUntil([&] { return caption->saw(uint32_t(key)); }));
    }

    XSessionLock lock;
    XFakeInput input;
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<HotKeyCenter> center;
    FakeHotKeyHost host;
    std::shared_ptr<HotKeyTapHandler> handler;
    std::shared_ptr<CaptionObserver> caption;
    EventCapture capture;
};

} // namespace

TEST_F(HotKeysOnTheTap, KeysTypedInAnotherWindowActAndTheCaptionNeverShowsTheHotKeys)
{
    XTestClientWindow other(QRect(200, 200, 300, 200), QStringLiteral("another program"));
    other.focus();
    chord({XK_Control_L, XK_Shift_L}, XK_1);
    settle(XK_a);
    EXPECT_EQ(host.records, 1);
    EXPECT_TRUE(host.recording_);
    chord({XK_Control_L}, XK_period);
    chord({XK_Control_L, XK_Shift_L}, XK_c);
    chord({XK_Control_L, XK_Shift_L}, XK_minus);
    chord({XK_Control_L, XK_Shift_L}, XK_2);
    settle(XK_b);
    EXPECT_EQ(host.pauses, 1);
    EXPECT_EQ(host.cameras, 1);
    EXPECT_EQ(host.aborts, 1);
    EXPECT_EQ(host.records, 2);
    EXPECT_FALSE(host.recording_);

    // The caption got the start key to show, the pause, camera and stop keys to hide, and
    // never the abort key, which the handler consumed.
    const QList<QPair<uint32_t, bool>> expected{{XK_exclam, true},  {XK_a, true},        {XK_period, false},
                                                {XK_C, false},      {XK_at, false},      {XK_b, true}};
    EXPECT_EQ(caption->seen, expected);
}

TEST_F(HotKeysOnTheTap, WithGlobalHotKeysOffOrThePreferencesOpenTheKeysPassBy)
{
    defaults->setBool(kHotkeysAreGlobal, false);
    chord({XK_Control_L, XK_Shift_L}, XK_1);
    settle(XK_a);
    EXPECT_EQ(host.records, 0);
    EXPECT_TRUE(caption->saw(XK_exclam)) << "the key still reaches the caption";

    // Abort acts in either mode, except while the preferences show.
    chord({XK_Control_L, XK_Shift_L}, XK_minus);
    settle(XK_b);
    EXPECT_EQ(host.aborts, 1);
    EXPECT_FALSE(caption->saw(XK_underscore));
    center->setPreferencesShowing([] { return true; });
    chord({XK_Control_L, XK_Shift_L}, XK_minus);
    settle(XK_c);
    EXPECT_EQ(host.aborts, 1);
    EXPECT_TRUE(caption->saw(XK_underscore));
}

TEST(HotKeyGrabs, WithoutTrustTheMenuItemsCombinationsAreGrabbedUnlessTheKeysAreToActOnlyHere)
{
    if (!EventTap::isTrusted())
        GTEST_SKIP() << "needs an X server (run under scripts/with-session)";
    XSessionLock lock;
    QTemporaryDir dir;
    UserDefaults defaults(QStringLiteral("test.hotkeys"), dir.filePath(QStringLiteral("prefs.plist")));
    defaults.registerDefaults(PreferencesController::defaults());
    HotKeyCenter center(defaults);
    bool trusted = false;
    center.setTrustCheck([&] { return trusted; });
    QAction record(QStringLiteral("Record")), stop(QStringLiteral("Stop")), statusStart(QStringLiteral("Start Recording"));
    center.setMenuItem(HotKeyCenter::MenuItem::Record, &record);
    center.setMenuItem(HotKeyCenter::MenuItem::Stop, &stop);
    center.setMenuItem(HotKeyCenter::MenuItem::StatusStart, &statusStart);
    int records = 0, stops = 0, starts = 0;
    QObject::connect(&record, &QAction::triggered, [&] { ++records; });
    QObject::connect(&stop, &QAction::triggered, [&] { ++stops; });
    QObject::connect(&statusStart, &QAction::triggered, [&] { ++starts; });
    center.rebindMenuShortcuts();
    EXPECT_EQ(center.systemHotKeyCount(), 3);

    XTestClientWindow other(QRect(200, 200, 300, 200), QStringLiteral("another program"));
    other.focus();
    XFakeInput input;
    auto chord = [&](unsigned long key) { input.chord({XK_Control_L, XK_Shift_L}, key); };
    chord(XK_1);
    chord(XK_2);
    ASSERT_TRUE(testsupport::waitUntil([&] { return stops == 1; }));
    // One action per key: the status item's start, registered first, answers the shared combination.
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(records, 0);

    // Keys meant to act only here, or a tap that serves them: nothing stays grabbed.
    defaults.setBool(kHotkeysAreGlobal, false);
    EXPECT_TRUE(testsupport::waitUntil([&] { return center.systemHotKeyCount() == 0; }));
    defaults.setBool(kHotkeysAreGlobal, true);
    EXPECT_TRUE(testsupport::waitUntil([&] { return center.systemHotKeyCount() == 3; }));
    trusted = true;
    center.rebindMenuShortcuts();
    EXPECT_EQ(center.systemHotKeyCount(), 0);
    EXPECT_EQ(record.shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_1)) << "the menus still show them";
}
