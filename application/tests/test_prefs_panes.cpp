// The preference panes: the taskbar warning of the General pane, the Storage pane's folder walk
// (restarted when the folder changes under it, stopped when the window closes), the Shortcuts
// pane's recorders and what they store, the Support pane's sound-graph button, and the settings
// a recorder's user sets in the General and Shortcuts panes.
#include "DockUtils.h"
#include "GeneralPrefsController.h"
#include "LocationPreferences.h"
#include "LoggingPreferences.h"
#include "PreferencesController.h"
#include "PropertyList.h"
#include "ShortcutPreferences.h"
#include "UserDefaults.h"
#include "VMR_PrefsController.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMap>
#include <QMainWindow>
#include <QTemporaryDir>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace {

// Runs the event loop until the condition holds (or a generous guard runs out).
template <typename Condition>
bool waitFor(Condition condition)
{
    // Thirty seconds bound the wait, so a condition that stays false ends in a failed expectation
    // instead of a test run that hangs.
    QDeadlineTimer guard(30000);
    // The condition is asked before any event is handled, so one that already holds returns at
    // once. Each pass handles events for at most 20 ms, which brings the loop back to the
    // condition and the deadline even when events keep coming.
    while (!condition() && !guard.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more instead of reporting why the loop ended: a condition that came true in the
    // last pass still counts when the guard has run out by then.
    return condition();
}

// One step of a folder walk that the test lets go on.
class Gate {
public:
    // A gate stays open once opened. It may therefore be opened before the other thread gets to
    // waitOpen(), and whoever comes later passes straight through.
    void open()
    {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void waitOpen()
    {
        std::unique_lock lock(m_);
        // The predicate is needed for two cases: a spurious wakeup must not let the waiter
        // through, and a gate opened earlier sends no further notification, so the flag has to be
        // looked at before sleeping.
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The ASSERT only leaves this helper, not the calling test. The file is flushed and closed when f
// goes out of scope, so its full size is on disk by the time the caller measures the folder.
void writeBytes(const QString& path, qsizetype size)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
}

// The panes work on the process-wide standard defaults and on DockUtils' path, so what one test
// leaves there would reach the next. A test that changes keys other than the two restored here has
// to remove them itself.
class PanesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PreferencesController::initialize();
        savedTemporary_ = UserDefaults::standard().objectForKey(kTemporaryStoragePath);
    }
    void TearDown() override
    {
        // Done here and not at the end of the tests, because TearDown also runs after a failed
        // ASSERT has left a test early. By now a test's local temporary directories are gone, so
        // paths into them must not stay set.
        UserDefaults::standard().setObject(kTemporaryStoragePath, savedTemporary_);
        DockUtils::setInfoPlistPath({});
        UserDefaults::standard().removeObjectForKey(kShowIconInDockKey);
    }
    QVariant savedTemporary_;
};

} // namespace

TEST_F(PanesTest, SwitchingTheTaskbarBoxTwiceBackHidesTheRestartWarningAgain)
{
    QTemporaryDir dir;
    // The directory is empty, so there is no configuration file yet, which counts as shown. With
    // the setting also true, both sides agree when the pane is built and no warning is due.
    DockUtils::setInfoPlistPath(dir.filePath(QStringLiteral("Info.plist")));
    UserDefaults::standard().setBool(kShowIconInDockKey, true);
    GeneralPrefsController pane;
    QWidget* view = pane.view();
    auto* box = view->findChild<QCheckBox*>(kShowIconInDockKey);
    auto* warning = view->findChild<QLabel*>(QStringLiteral("showWarningIcon"));
    ASSERT_TRUE(box && warning);
    int notices = 0;
    const auto id = pane.addObserver(QStringLiteral("showWarningIcon"), [&](const Observable::Change&) { ++notices; });
    // The view is never put on screen, so isVisible() would be false throughout. isVisibleTo(view)
    // tells whether the label would show if the view did.
    EXPECT_FALSE(warning->isVisibleTo(view));

    box->setChecked(false);
    EXPECT_TRUE(pane.showWarningIcon());
    EXPECT_TRUE(warning->isVisibleTo(view));
    EXPECT_FALSE(DockUtils::isShownInDock());
    EXPECT_EQ(PropertyList::readFile(DockUtils::infoPlistPath()).toMap().value(kLSUIElementKey).toString(), QStringLiteral("1"));

    box->setChecked(true);
    EXPECT_FALSE(pane.showWarningIcon());
    EXPECT_FALSE(warning->isVisibleTo(view));
    EXPECT_TRUE(DockUtils::isShownInDock());
    // One notice for each real change: false to true on the first switch, true to false on the
    // second.
    EXPECT_EQ(notices, 2);
    // The counter is declared after the pane and destroyed before it, so the observer that refers
    // to it is taken off while both still exist.
    pane.removeObserver(id);
}

TEST_F(PanesTest, AFolderChangeDuringTheWalkStopsItAndTheNewFolderIsMeasuredFromTheStart)
{
    QTemporaryDir first, second;
    // Different sizes, 1,048,576 and 3,145,728 bytes, so that a result left over from the first
    // folder cannot pass for that of the second.
    writeBytes(first.filePath(QStringLiteral("a")), 1 << 20);
    writeBytes(second.filePath(QStringLiteral("b")), 3 << 20);
    UserDefaults::standard().setObject(kTemporaryStoragePath, first.path());

    LocationPreferences pane;
    Gate walking, goOn;
    // The sizer runs on a thread other than the test's: it blocks on goOn, which the test opens
    // later. The list it fills is read by the test as well, hence the mutex.
    std::mutex m;
    QStringList walked;
    bool answerAfterSwitch = true;
    pane.setFolderSizer([&](const QString& folder, FolderSizeDelegate* delegate) -> float {
        {
            std::lock_guard lock(m);
            walked.append(folder);
        }
        // Only the first folder gets the staged walk. Any other folder goes to the real sizer, so
        // the final figure is a true measurement.
        if (folder != first.path())
            return NSFileManagerNameForTempFile::sizeOfFolderInMb(folder, delegate);
        // A long walk of the first folder: one report, then the folder changes, then the next.
        delegate->progressDuringDiscovery(folder, 1);
        walking.open();
        goOn.waitOpen();
        // A false answer tells the walk to stop. The variable starts as true, so the test fails if
        // this second report is never made or is answered as though nothing had changed.
        answerAfterSwitch = delegate->progressDuringDiscovery(folder, 2);
        return answerAfterSwitch ? 2 : 0;
    });
    QWidget window;
    pane.view()->setParent(&window);
    window.show();
    // The event loop has to run until the measurement has begun, because waitOpen() below blocks
    // this thread without handling events. The gate then makes sure that the first report has been
    // made.
    ASSERT_TRUE(waitFor([&] { return pane.findingTemporarySize(); }));
    walking.waitOpen();
    // The folder changes while the walk is held between its two reports. switchedFolders() is
    // checked before goOn opens, so the first walk cannot have ended in between.
    UserDefaults::standard().setObject(kTemporaryStoragePath, second.path());
    EXPECT_TRUE(pane.switchedFolders());
    goOn.open();

    // The sizer answers in megabytes and the pane holds gigabytes, hence the division: 3 MB would
    // read as about 0.0029. The comparison below is exact, so both figures have to come from the
    // same calculation.
    const float expected = NSFileManagerNameForTempFile::sizeOfFolderInMb(second.path()) / 1024;
    ASSERT_GT(expected, 0);
    // That no measurement is running is not enough, since this could also be so between the two
    // walks; the second walk must have been recorded and its size taken over. The mutex is taken
    // anew for each look, as holding it through the wait would block the sizer.
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard lock(m);
        return !pane.findingTemporarySize() && walked.size() >= 2 && pane.temporarySize() == expected;
    }));
    EXPECT_FALSE(answerAfterSwitch);
    std::lock_guard lock(m);
    // The first folder was entered once and not taken up again after the switch.
    EXPECT_EQ(walked.count(first.path()), 1);
    EXPECT_EQ(walked.last(), second.path());
}

TEST_F(PanesTest, ClosingThePreferencesWindowStopsTheWalkAndTheSizeReadsZero)
{
    QTemporaryDir folder;
    UserDefaults::standard().setObject(kTemporaryStoragePath, folder.path());
    PreferencesController prefs;
    prefs.setPaneList({QVariantMap{{QStringLiteral("PrincipalClass"), QStringLiteral("LocationPreferences")}}});
    prefs.showPreferences();
    // The cast relies on the class name that was listed just above. A pane that was not found
    // stays null through the cast and is caught by the next line.
    auto* pane = static_cast<LocationPreferences*>(prefs.prefsController()->controllerWithClassname(QStringLiteral("LocationPreferences")));
    ASSERT_TRUE(pane);
    Gate walking, goOn;
    std::atomic<int> walks{0};
    // Both start as the opposite of what is expected at the end, so a sizer that never ran cannot
    // satisfy the checks. They are atomic because the walk's thread writes them.
    std::atomic<bool> before{false}, after{true};
    // Set before the queued first measurement runs.
    pane->setFolderSizer([&](const QString& f, FolderSizeDelegate* delegate) -> float {
        ++walks;
        // 5 * 1024 MB are 5 GB found so far. The pane must read zero after the stop, not this
        // partial figure.
        before = delegate->progressDuringDiscovery(f, 5 * 1024);
        walking.open();
        goOn.waitOpen();
        after = delegate->progressDuringDiscovery(f, 6 * 1024);
        return after ? 6 * 1024 : 0;
    });
    ASSERT_TRUE(waitFor([&] { return pane->findingTemporarySize(); }));
    walking.waitOpen();
    // The window closes while the walk waits at goOn, so the next report is certain to come after
    // the close and has to be answered with false.
    prefs.prefsController()->preferencesWindow()->close();
    goOn.open();
    EXPECT_TRUE(waitFor([&] { return !pane->findingTemporarySize(); }));
    EXPECT_TRUE(before);
    EXPECT_FALSE(after);
    EXPECT_EQ(pane->temporarySize(), 0.0f);
    EXPECT_EQ(walks, 1);
}

TEST_F(PanesTest, ARecordedShortcutIsStoredAtOnceAsTwoIntegersAndReadBackAfterARestart)
{
    const QString name = QStringLiteral("shortcutStopRecording");
    ShortcutPreferences pane;
    pane.view();
    KeyComboRecorder* recorder = pane.recorder(name);
    ASSERT_TRUE(recorder);
    // The stored defaults at load.
    EXPECT_EQ(recorder->keyCombo(), ShortcutPreferences::createComboFrom(UserDefaults::standard(), name));
    // Ctrl is stored as Command and Super as Control, as the hot keys and menus read them back.
    const Qt::KeyboardModifiers ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
    // The flags are sums of one bit per modifier: 0x100000 for Ctrl, 0x20000 for Shift, 0x80000
    // for Alt and 0x40000 for Super. Ctrl+Shift gives 0x120000 and Ctrl+Alt gives 0x180000. A
    // cleared shortcut has no flags and the code -1, since 0 and above are left to real keys.
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        quint32 scanCode; // the X key code, when the event has one
        qint64 flags, code;
    } cases[] = {
        {Qt::Key_2, ctrlShift, 0, 0x120000, 19},
        {Qt::Key_At, ctrlShift, 0, 0x120000, 19},                      // Shift+2 as a US layout reports it
        {Qt::Key_Ccedilla, Qt::ControlModifier, 10 + 8, 0x100000, 25}, // by its place: the key of '9'
        {Qt::Key_C, Qt::ControlModifier | Qt::AltModifier, 0, 0x180000, 8},
        {Qt::Key_F5, Qt::NoModifier, 0, 0, 96},
        {Qt::Key_Backslash, Qt::MetaModifier, 0, 0x40000, 42},
        {Qt::Key_Backspace, Qt::NoModifier, 0, 0, -1},                 // clears
    };
    for (const auto& c : cases) {
        // An accepted key ends the recording, so each row has to start it again.
        recorder->setRecording(true);
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, c.scanCode, 0, 0);
        // Sent straight to the recorder, without need of keyboard focus, and handled before the
        // call returns. The stored values can therefore be checked without running the event loop.
        QCoreApplication::sendEvent(recorder, &press);
        EXPECT_FALSE(recorder->isRecording());
        EXPECT_EQ(UserDefaults::standard().integerForKey(name + QStringLiteral("Flags")), c.flags) << c.key;
        EXPECT_EQ(UserDefaults::standard().integerForKey(name + QStringLiteral("ComboCode")), c.code) << c.key;
    }
    // A modifier alone keeps recording; Escape ends it without a change.
    recorder->setRecording(true);
    QKeyEvent shift(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier);
    QCoreApplication::sendEvent(recorder, &shift);
    EXPECT_TRUE(recorder->isRecording());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(recorder, &escape);
    EXPECT_FALSE(recorder->isRecording());
    // The last row of the table cleared the shortcut, so -1 here means that neither Shift nor
    // Escape stored anything.
    EXPECT_EQ(UserDefaults::standard().integerForKey(name + QStringLiteral("ComboCode")), -1);

    recorder->setRecording(true);
    QKeyEvent one(QEvent::KeyPress, Qt::Key_1, Qt::ControlModifier | Qt::ShiftModifier);
    QCoreApplication::sendEvent(recorder, &one);
    // Written to the file at once: another process (the next start) reads the same combination.
    const QVariantMap file = PropertyList::readFile(UserDefaults::standard().filePath()).toMap();
    EXPECT_EQ(file.value(name + QStringLiteral("Flags")).toLongLong(), 0x120000);
    EXPECT_EQ(file.value(name + QStringLiteral("ComboCode")).toLongLong(), 18);
    ShortcutPreferences next;
    next.view();
    EXPECT_EQ(next.recorder(name)->keyCombo(), (KeyCombo{0x120000, 18}));
    EXPECT_EQ(KeyComboRecorder::readableText(next.recorder(name)->keyCombo()), QStringLiteral("Ctrl+Shift+1"));
    // The fixture does not restore these two keys, and a combination left behind would become the
    // starting value of later tests.
    UserDefaults::standard().removeObjectForKey(name + QStringLiteral("Flags"));
    UserDefaults::standard().removeObjectForKey(name + QStringLiteral("ComboCode"));
}

// A pane is as tall as it was laid out when the preferences window showed it: its restart note,
// shown later, squeezes none of its controls.
TEST_F(PanesTest, ARestartNoteShownInItsPaneSqueezesNoControl)
{
    QTemporaryDir dir;
    DockUtils::setInfoPlistPath(dir.filePath(QStringLiteral("Info.plist")));
    UserDefaults::standard().setBool(kShowIconInDockKey, true);
    // Both settings get a known value before the panes are built, so that the click below is a
    // change away from what was loaded and brings up the note.
    UserDefaults::standard().setBool(QStringLiteral("unregisterPerianComponents"), false);
    GeneralPrefsController general;
    LoggingPreferences support;
    const struct {
        const char* pane;
        QWidget* view;
        QString box; // the setting whose change needs a restart
    } panes[] = {{"General", general.view(), kShowIconInDockKey}, {"Support", support.view(), QStringLiteral("unregisterPerianComponents")}};
    for (const auto& p : panes) {
        SCOPED_TRACE(p.pane);
        // Shown at its own size in a window that keeps it, as the preferences window shows a pane.
        QWidget window;
        // The fixed size keeps the window from growing when the note appears. Space for it has to
        // be there already, or the layout would take it from the controls.
        window.setFixedSize(p.view->sizeHint());
        p.view->setParent(&window);
        p.view->setGeometry(QRect(QPoint(0, 0), window.size()));
        window.show();
        // The layout has to be carried out before the heights are noted; the same goes for the
        // second call, after the click.
        QCoreApplication::processEvents();
        QMap<QWidget*, int> heights;
        for (QWidget* w : p.view->findChildren<QWidget*>())
            if (qobject_cast<QAbstractButton*>(w))
                heights.insert(w, w->height());
        auto* box = p.view->findChild<QCheckBox*>(p.box);
        ASSERT_TRUE(box);
        box->click();
        QCoreApplication::processEvents();
        auto* note = p.view->findChild<QLabel*>(QStringLiteral("showWarningIcon"));
        ASSERT_TRUE(note && note->isVisible());
        for (auto it = heights.constBegin(); it != heights.constEnd(); ++it) {
            EXPECT_EQ(it.key()->height(), it.value()) << it.key()->objectName().toStdString() << " changed its height";
            EXPECT_GE(it.key()->height(), it.key()->sizeHint().height()) << it.key()->objectName().toStdString() << " is squeezed";
        }
        box->click();
        // A widget deletes its children, and the window ends with this round. The view is taken
        // out first because the pane still uses it.
        p.view->setParent(nullptr);
    }
    UserDefaults::standard().removeObjectForKey(QStringLiteral("unregisterPerianComponents"));
}

TEST_F(PanesTest, TheSupportPanesSoundGraphButtonFollowsTheStatisticsWindow)
{
    LoggingPreferences alone;
    EXPECT_EQ(alone.soundGraphButtonText(), QStringLiteral("Show sound graph..."));
    PreferencesController prefs;
    LoggingPreferences pane;
    pane.setController(&prefs);
    QStringList seen;
    const auto id = pane.addObserver(QStringLiteral("soundGraphButtonText"),
                                     [&](const Observable::Change& c) { seen.append(c.newValue.toString()); });
    EXPECT_EQ(pane.soundGraphButtonText(), QStringLiteral("Show sound graph..."));
    pane.toggleSoundStatistics();
    EXPECT_TRUE(prefs.soundGraphIsShowing());
    pane.toggleSoundStatistics();
    EXPECT_FALSE(prefs.soundGraphIsShowing());
    // The observer was added after the controller was set, so the list holds just the two toggles,
    // in order.
    EXPECT_EQ(seen, (QStringList{"Hide sound graph...", "Show sound graph..."}));
    pane.removeObserver(id);
}

TEST_F(PanesTest, TheGeneralPaneSetsTheCountdownNamesLowSpaceStopAndPreviewRate)
{
    UserDefaults& d = UserDefaults::standard();
    const QStringList keys{"enableCountdown", "countdownTimer", "playCountdownSounds", "recordingNamingMethod", "recordingPrefix",
                           "stopRecordingWhenLowSpace", "lowSpaceThresholdInMb", "maxFpsDuringPreview"};
    // With nothing stored the pane starts from the defaults, which have the three boxes checked;
    // that is why one click on each stores false.
    for (const QString& k : keys)
        d.removeObjectForKey(k);
    GeneralPrefsController pane;
    QWidget* view = pane.view();
    // What the user does with each control, and what is stored then.
    const struct {
        // The key in the defaults is also the object name by which the control is found.
        const char* key;
        std::function<void(QWidget*)> act;
        QVariant stored;
    } cases[] = {
        {"enableCountdown", [](QWidget* w) { static_cast<QCheckBox*>(w)->click(); }, false},
        {"countdownTimer", [](QWidget* w) { static_cast<QSpinBox*>(w)->setValue(7); }, 7},
        {"playCountdownSounds", [](QWidget* w) { static_cast<QCheckBox*>(w)->click(); }, false},
        {"recordingNamingMethod", [](QWidget* w) {
             auto* box = static_cast<QComboBox*>(w);
             box->setCurrentIndex(box->findText(QStringLiteral("Ask for the name of each take")));
             // A combo box emits activated only for a choice made by the user, not for
             // setCurrentIndex(), so the signal is sent by hand. The same holds for
             // editingFinished after setText() in the next row.
             emit box->activated(box->currentIndex());
         }, 3},
        {"recordingPrefix", [](QWidget* w) {
             static_cast<QLineEdit*>(w)->setText(QStringLiteral("  Lesson "));
             emit static_cast<QLineEdit*>(w)->editingFinished();
         }, QStringLiteral("Lesson")},
        {"lowSpaceThresholdInMb", [](QWidget* w) { static_cast<QSpinBox*>(w)->setValue(2500); }, 2500},
        {"maxFpsDuringPreview", [](QWidget* w) { static_cast<QSpinBox*>(w)->setValue(30); }, 30},
        {"stopRecordingWhenLowSpace", [](QWidget* w) { static_cast<QCheckBox*>(w)->click(); }, false},
    };
    // The rows run in order on one pane. The low-space stop comes last because switching it off
    // disables the threshold field, which an earlier row still sets.
    for (const auto& c : cases) {
        QWidget* control = view->findChild<QWidget*>(QString::fromLatin1(c.key));
        ASSERT_TRUE(control) << c.key;
        c.act(control);
        // Compared as text, so the type in which a value is stored does not matter: 7 and "7"
        // agree.
        EXPECT_EQ(d.objectForKey(QString::fromLatin1(c.key)).toString(), c.stored.toString()) << c.key;
    }
    // The threshold only counts while the stop is on.
    EXPECT_FALSE(view->findChild<QSpinBox*>(QStringLiteral("lowSpaceThresholdInMb"))->isEnabled());
    // An empty prefix would name files by nothing: the stored one stays and comes back.
    auto* prefix = view->findChild<QLineEdit*>(QStringLiteral("recordingPrefix"));
    prefix->setText(QStringLiteral("  "));
    emit prefix->editingFinished();
    EXPECT_EQ(d.stringForKey(QStringLiteral("recordingPrefix")), QStringLiteral("Lesson"));
    EXPECT_EQ(prefix->text(), QStringLiteral("Lesson"));
    // A value changed elsewhere (a script) shows at once.
    d.setInteger(QStringLiteral("countdownTimer"), 12);
    // The event loop runs while waiting, so the change may reach the field through a queued event.
    EXPECT_TRUE(waitFor([&] { return view->findChild<QSpinBox*>(QStringLiteral("countdownTimer"))->value() == 12; }));
    for (const QString& k : keys)
        d.removeObjectForKey(k);
}

TEST_F(PanesTest, TheShortcutsPaneSwitchesWhetherTheKeysActWhileOtherProgramsAreInFront)
{
    const QString kGlobalKeys = QStringLiteral("hotkeysAreGlobal");
    UserDefaults& d = UserDefaults::standard();
    // Without a stored value the box must show the default, which is on. A false read after the
    // click is therefore a stored one and not merely a missing key.
    d.removeObjectForKey(kGlobalKeys);
    ShortcutPreferences pane;
    auto* box = pane.view()->findChild<QCheckBox*>(kGlobalKeys);
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isChecked()) << "on by default";
    box->click();
    EXPECT_FALSE(d.boolForKey(kGlobalKeys));
    d.removeObjectForKey(kGlobalKeys);
}
