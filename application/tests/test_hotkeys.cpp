// The stored key combinations: which tapped keys match which action, what the menus show, what
// the tap handler does with a key, the trust monitor's warning, question and tap reset, and the
// main menu's keys in the application's other windows.

#include "EventTap.h"
#include "GlobalHotKeys.h"
#include "HotKeyCenter.h"
#include "HotKeyTapHandler.h"
#include "KeyboardLayout.h"
#include "MenuKeyEquivalents.h"
#include "PreferencesController.h"
#include "TestSupport.h"
#include "TrustController.h"
#include "UserDefaults.h"
#include "test_hotkeys_support.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QKeySequence>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A fixed layout, stored defaults of the registered table on a file of the test's own.
class HotKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        defaults = std::make_unique<UserDefaults>(QStringLiteral("test.hotkeys"), dir.filePath(QStringLiteral("prefs.plist")));
        defaults->registerDefaults(PreferencesController::defaults());
        useLayout(QStringLiteral("us"));
    }
    void useLayout(const QString& name)
    {
        QString why;
        layout = KeyboardLayout::fromNames(name, {}, &why);
        ASSERT_TRUE(layout) << why.toStdString();
        center = std::make_unique<HotKeyCenter>(*defaults);
        center->setKeyboardLayout(layout);
        center->setTrustCheck([this] { return trusted; });
    }
    // A key press at a virtual key's place with the desktop's modifiers (EventTap flags).
    TapEvent press(int virtualKey, uint64_t tapFlags) const
    {
        TapEvent e;
        e.type = TapEventType::KeyDown;
        e.keyCode = layout->keyCodeForVirtualKey(virtualKey);
        e.flags = tapFlags;
        return e;
    }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<const KeyboardLayout> layout;
    std::unique_ptr<HotKeyCenter> center;
    bool trusted = true;
};

constexpr uint64_t kCtrl = kEventFlagControl, kShift = kEventFlagShift, kAlt = kEventFlagAlternate,
                   kSuper = kEventFlagCommand, kCaps = kEventFlagAlphaShift;

} // namespace

TEST_F(HotKeys, TappedKeysMatchTheStoredCombinationsByTheirModifiersAndPlace)
{
    const struct {
        int virtualKey;
        uint64_t flags;
        const QString& action;
        bool matches;
    } cases[] = {
        {18, kCtrl | kShift, kPrefsStartRecording, true},          // the stored Command is Ctrl
        {18, kCtrl | kAlt | kShift, kPrefsStartRecording, true},   // a modifier more still matches
        {18, kCtrl | kShift | kCaps, kPrefsStartRecording, true},  // Caps Lock changes nothing
        {18, kCtrl, kPrefsStartRecording, false},                  // Shift missing
        {18, kSuper | kShift, kPrefsStartRecording, false},        // Super is the stored Control
        {19, kCtrl | kShift, kPrefsStartRecording, false},
        {19, kCtrl | kShift, kPrefsStopRecording, true},
        {47, kCtrl, kPrefsPauseResume, true},
        {47, 0, kPrefsPauseResume, false},
        {42, kCtrl | kShift, kPrefsRetakeRecording, true},
        {27, kCtrl | kShift, kPrefsAbortRecording, true},
        {8, kCtrl | kShift | kCaps, kPrefsToggleCamera, true},
        {8, kCtrl | kShift, kPrefsAbortRecording, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(center->eventMatches(press(c.virtualKey, c.flags), c.action), c.matches)
            << "key " << c.virtualKey << " flags " << std::hex << c.flags << " " << c.action.toStdString();

    // Push-to-talk has no key: nothing matches it, keys with text or without.
    for (int key : {18, 0, 49, 36, 53, 122, 126})
        for (uint64_t flags : {uint64_t(0), kCtrl | kShift})
            EXPECT_FALSE(center->isPushToTalk(press(key, flags))) << key;
    // A press without a key code (nothing the layout knows) matches nothing either.
    EXPECT_FALSE(center->isStartEvent(press(-1, kCtrl | kShift)));
}

TEST_F(HotKeys, OnAnotherLayoutTheCombinationIsTheKeyAtItsPlace)
{
    useLayout(QStringLiteral("de"));
    defaults->setInteger(kPrefsToggleCamera + QStringLiteral("ComboCode"), 6); // the US 'z' place, 'y' here
    EXPECT_TRUE(center->isToggleCameraEvent(press(6, kCtrl | kShift)));
    EXPECT_FALSE(center->isToggleCameraEvent(press(16, kCtrl | kShift))); // the US 'y' place types 'z'
    EXPECT_EQ(center->convertVirtualIntoString({0x120000, 6}), QStringLiteral("y"));
    useLayout(QStringLiteral("fr"));
    EXPECT_EQ(center->convertVirtualIntoString({0x120000, 18}), QStringLiteral("&"));
    EXPECT_TRUE(center->isStartEvent(press(18, kCtrl | kShift)));
    EXPECT_EQ(center->convertVirtualIntoString({0, -1}), QString());
}

// Abort skips its question only for a Shift that the user adds (a click on the menu item with
// Shift held), never for the Shift that the abort key's own combination holds.
TEST_F(HotKeys, OnlyAShiftAddedToTheAbortKeyIsHeld)
{
    const struct {
        int comboFlags; // the stored combination's modifiers
        int held;       // Qt modifiers held when abort is chosen
        bool added;
    } cases[] = {
        {0x120000, Qt::CTRL | Qt::SHIFT, false}, // the default key pressed
        {0x120000, Qt::SHIFT, true},             // a click with Shift
        {0x120000, 0, false},
        {0x120000, Qt::CTRL, false},
        {0x100000, Qt::CTRL | Qt::SHIFT, true}, // a key without Shift, pressed with Shift added
        {0x100000, Qt::SHIFT, true},
        {0x100000, Qt::CTRL, false},
    };
    for (const auto& c : cases) {
        defaults->setInteger(kPrefsAbortRecording + QStringLiteral("Flags"), c.comboFlags);
        EXPECT_EQ(center->shiftAddedTo(kPrefsAbortRecording, c.held), c.added) << std::hex << c.comboFlags << " held " << c.held;
    }
}

TEST_F(HotKeys, MenusShowTheStoredCombinationsAndFollowTheirChanges)
{
    using Item = HotKeyCenter::MenuItem;
    QAction record(QStringLiteral("Record")), stop(QStringLiteral("Stop")), pause(QStringLiteral("Pause")),
        abort(QStringLiteral("Abort")), statusPause(QStringLiteral("Pause"));
    center->setMenuItem(Item::Record, &record);
    center->setMenuItem(Item::Stop, &stop);
    center->setMenuItem(Item::Pause, &pause);
    center->setMenuItem(Item::Abort, &abort);
    center->setMenuItem(Item::StatusPause, &statusPause);
    bool paused = true;
    center->setPausedCheck([&] { return paused; });
    center->rebindMenuShortcuts();
    EXPECT_EQ(record.shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_1));
    EXPECT_EQ(stop.shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_2));
    EXPECT_EQ(pause.shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Period));
    EXPECT_EQ(abort.shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Minus));
    EXPECT_EQ(pause.text(), QStringLiteral("Resume"));
    EXPECT_EQ(statusPause.text(), QStringLiteral("Resume"));
    paused = false;
    center->rebindMenuShortcuts();
    EXPECT_EQ(pause.text(), QStringLiteral("Pause"));
    EXPECT_EQ(statusPause.text(), QStringLiteral("Pause"));

    // What the Shortcuts pane stores reaches the menus without a rebind being asked for.
    defaults->setInteger(kPrefsStopRecording + QStringLiteral("Flags"), 0x80000 | 0x40000); // Option-Control
    defaults->setInteger(kPrefsStopRecording + QStringLiteral("ComboCode"), 36);            // Return
    EXPECT_TRUE(testsupport::waitUntil([&] { return stop.shortcut() == QKeySequence(Qt::ALT | Qt::META | Qt::Key_Return); }));
    defaults->setInteger(kPrefsStopRecording + QStringLiteral("ComboCode"), -1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return stop.shortcut().isEmpty(); }));
    EXPECT_FALSE(center->isStopEvent(press(36, kAlt | kSuper)));
    EXPECT_EQ(center->systemHotKeyCount(), 0) << "trusted with global hot keys: nothing is grabbed";
}


TEST_F(HotKeys, TheTapHandlerActsOnlyWhereTheSettingsSayAndHidesWhatItConsumes)
{
    FakeHotKeyHost host;
    HotKeyTapHandler handler(*center, host, *defaults);
    auto hand = [&](int key, uint64_t flags) {
        const TapEvent e = press(key, flags);
        return handler.eventTapController(nullptr, &e, uint32_t(TapEventType::KeyDown)) != nullptr;
    };
    EXPECT_TRUE(hand(19, kCtrl | kShift)); // stop while idle: nothing
    EXPECT_EQ(host.records, 0);
    EXPECT_TRUE(hand(18, kCtrl | kShift));
    EXPECT_TRUE(hand(18, kCtrl | kShift)); // start while recording: nothing
    EXPECT_EQ(host.records, 1);
    EXPECT_TRUE(hand(47, kCtrl));
    EXPECT_TRUE(hand(8, kCtrl | kShift));
    EXPECT_TRUE(hand(19, kCtrl | kShift));
    EXPECT_EQ(host.records, 2);
    EXPECT_EQ(host.pauses, 1);
    EXPECT_EQ(host.cameras, 1);
    EXPECT_FALSE(hand(27, kCtrl | kShift)) << "abort is consumed";
    EXPECT_FALSE(hand(42, kCtrl | kShift)) << "retake is consumed";
    EXPECT_EQ(host.aborts, 1);
    EXPECT_EQ(host.abortsWithoutQuestion, 0) << "the abort key's own Shift skipped the question";
    EXPECT_EQ(host.retakes, 1);

    // While the preferences show (the Shortcuts pane records keys) abort and retake pass on.
    bool showing = true;
    center->setPreferencesShowing([&] { return showing; });
    EXPECT_TRUE(hand(27, kCtrl | kShift));
    EXPECT_TRUE(hand(42, kCtrl | kShift));
    EXPECT_EQ(host.aborts, 1);
    EXPECT_EQ(host.retakes, 1);
    showing = false;

    // This program active: its menus serve the keys, abort aside.
    host.active = true;
    EXPECT_TRUE(hand(18, kCtrl | kShift));
    EXPECT_FALSE(hand(27, kCtrl | kShift));
    EXPECT_EQ(host.records, 2);
    EXPECT_EQ(host.aborts, 2);
    // ... unless the abort menu item's shortcut answers it there: still consumed, asked once.
    QAction abortItem(QStringLiteral("Abort Recording"));
    center->setMenuItem(HotKeyCenter::MenuItem::Abort, &abortItem);
    center->rebindMenuShortcuts();
    EXPECT_FALSE(hand(27, kCtrl | kShift));
    EXPECT_EQ(host.aborts, 2);
    host.active = false;
    EXPECT_FALSE(hand(27, kCtrl | kShift));
    EXPECT_EQ(host.aborts, 3);

    // Global hot keys off, or no trust: keys elsewhere do nothing.
    for (int round = 0; round < 2; ++round) {
        defaults->setBool(kHotkeysAreGlobal, round != 0);
        trusted = round == 0;
        EXPECT_TRUE(hand(18, kCtrl | kShift));
        EXPECT_EQ(host.records, 2);
    }

    // The caption hides the camera, stop and pause keys, and nothing else.
    const struct {
        int key;
        uint64_t flags;
        bool hidden;
    } caption[] = {{8, kCtrl | kShift, true}, {19, kCtrl | kShift, true}, {47, kCtrl, true},
                   {18, kCtrl | kShift, false}, {8, kShift, false}, {0, 0, false}};
    for (const auto& c : caption) {
        const TapEvent e = press(c.key, c.flags);
        EXPECT_EQ(handler.shouldIgnoreEvent(&e), c.hidden) << c.key;
    }
}

TEST_F(HotKeys, LosingAccessWarnsAsksAndSwitchesTheCaptionOffUntilItIsBack)
{
    // Cancel with the box ticked: never asked again, but the warning still shows.
    ScriptedQuestions alerts({AlertResponse{1, false}, AlertResponse{1, true}, AlertResponse{0, false}});
    FakeHotKeyHost host;
    HotKeyTapHandler handler(*center, host, *defaults);
    handler.setTrustCheck([this] { return trusted; });
    int opened = 0;
    handler.trustController().setPreferencesOpener([&] { return ++opened, true; });

    trusted = false;
    handler.turnOnKeyboardIfTrusted();
    handler.turnOnKeyboardIfTrusted(); // no change: nothing again
    ASSERT_EQ(alerts.asked.size(), 1);
    EXPECT_EQ(alerts.asked[0].messageText, QStringLiteral("Accessibility disabled"));
    EXPECT_EQ(alerts.asked[0].buttons, QStringList({QStringLiteral("Open Preferences"), QStringLiteral("Cancel")}));
    EXPECT_EQ(alerts.asked[0].suppressionTitle, QStringLiteral("Don't ask me this again (only applied if you press Cancel)"));
    EXPECT_EQ(host.warnings, QStringList{QStringLiteral("Please enable access for assistive devices in Universal Access")});
    EXPECT_EQ(host.preset.value(QStringLiteral("showKeyboardInRecording")), QVariant(false));
    EXPECT_EQ(host.resets, 1);

    trusted = true;
    handler.turnOnKeyboardIfTrusted();
    EXPECT_EQ(host.preset.value(QStringLiteral("showKeyboardInRecording")), QVariant(true));
    EXPECT_EQ(host.warnings.last(), QString());
    EXPECT_EQ(host.resets, 2);

    trusted = false;
    handler.turnOnKeyboardIfTrusted(); // Cancel, box ticked
    EXPECT_TRUE(defaults->boolForKey(QStringLiteral("neverWantToSeeAssistiveQuestionAgain")));
    trusted = true;
    handler.turnOnKeyboardIfTrusted();
    trusted = false;
    handler.turnOnKeyboardIfTrusted();
    EXPECT_EQ(alerts.asked.size(), 2);
    EXPECT_EQ(host.warnings.last(), QStringLiteral("Please enable access for assistive devices in Universal Access"));
    EXPECT_EQ(opened, 0);
    defaults->setBool(QStringLiteral("neverWantToSeeAssistiveQuestionAgain"), false);
    handler.prompToEnableAssistive(); // "Open Preferences"
    EXPECT_EQ(opened, 1);
}

TEST_F(HotKeys, WithTheWarningHiddenALossOfAccessAsksNothingButStillResetsTheTap)
{
    ScriptedQuestions alerts;
    defaults->setBool(QStringLiteral("hideAssistiveDevicesWarning"), true);
    FakeHotKeyHost host;
    HotKeyTapHandler handler(*center, host, *defaults);
    handler.setTrustCheck([this] { return trusted; });
    trusted = false;
    handler.turnOnKeyboardIfTrusted();
    EXPECT_TRUE(alerts.asked.isEmpty());
    EXPECT_EQ(host.warnings, QStringList{QString()});
    EXPECT_EQ(host.preset.value(QStringLiteral("showKeyboardInRecording")), QVariant(true));
    EXPECT_EQ(host.resets, 1);
    // Without a preset the state is only remembered: no reset, nothing at the next tick either.
    host.withPreset = false;
    trusted = true;
    handler.turnOnKeyboardIfTrusted();
    host.withPreset = true;
    handler.turnOnKeyboardIfTrusted();
    EXPECT_EQ(host.resets, 1);
}

// The main menu's keys in a window that has no menu bar of its own, as in the timer window or
// the presets editor while the main window is hidden, and in one of the menus while it is open.
TEST(MenuKeyEquivalentsTest, KeysPassedOverByTheControlsOfAnyWindowReachTheMainMenu)
{
    QMainWindow main; // never shown: its own shortcuts cannot fire
    QMenu* edit = main.menuBar()->addMenu(QStringLiteral("Edit"));
    QAction* undo = edit->addAction(QStringLiteral("Undo"));
    undo->setShortcut(QKeySequence::Undo);
    QMenu* capture = main.menuBar()->addMenu(QStringLiteral("Capture"));
    QAction* stop = capture->addMenu(QStringLiteral("Recording"))->addAction(QStringLiteral("Stop"));
    stop->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_2));
    // The edit menu decides when it opens whether there is anything to undo; closed, its
    // item keeps its key.
    bool canUndo = false;
    QObject::connect(edit, &QMenu::aboutToShow, [&] { undo->setEnabled(canUndo); });
    QObject::connect(edit, &QMenu::aboutToHide, [&] { undo->setEnabled(true); });
    int undone = 0, stopped = 0;
    QObject::connect(undo, &QAction::triggered, [&] { ++undone; });
    QObject::connect(stop, &QAction::triggered, [&] { ++stopped; });

    MenuKeyEquivalents keys;
    keys.addMenus(main.menuBar());
    QWidget other;
    auto* field = new QLineEdit(&other);
    auto* button = new QPushButton(QStringLiteral("Button"), &other);
    button->move(0, 40);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));

    QTest::keyClick(button, Qt::Key_2, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(stopped, 1) << "passed on by the button, taken in its window";
    QTest::keyClick(button, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(undone, 1);
    // A text field undoes its own typing.
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("typed"));
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(undone, 1);
    EXPECT_TRUE(field->text().isEmpty()) << field->text().toStdString();
    // In an open menu the item is asked first, as its menu opens.
    capture->popup(other.geometry().center());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(capture));
    QTest::keyClick(capture, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(undone, 1) << "nothing to undo";
    canUndo = true;
    QTest::keyClick(capture, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(undone, 2);
    capture->hide();
    EXPECT_TRUE(undo->isEnabled()) << "the closed menu's item lost its key";
    // A key no item has, and any key while a modal dialog shows, reach no item.
    QTest::keyClick(button, Qt::Key_3, Qt::ControlModifier | Qt::ShiftModifier);
    QDialog modal;
    modal.setModal(true);
    modal.show();
    modal.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&modal));
    QTest::keyClick(&modal, Qt::Key_2, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(capture, Qt::Key_2, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(stopped, 1);
    // The items served in alerts act there, and only they.
    keys.serveInAlerts({stop});
    QTest::keyClick(&modal, Qt::Key_2, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(stopped, 2);
    QTest::keyClick(&modal, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(undone, 2);
    modal.hide();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    QTest::keyClick(button, Qt::Key_2, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(stopped, 3) << "once, by the window's own item, not again by the alerts' filter";
}
