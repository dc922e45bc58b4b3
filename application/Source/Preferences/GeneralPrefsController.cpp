/*
 * Builds the General pane from controls that PaneControls ties to user-defaults keys, and warns
 * while the taskbar setting differs from the one read when the pane was constructed. When that
 * check box changes, setShowItemInDock() passes the stored value to DockUtils and announces
 * "showWarningIcon". The warning's value is not stored: it is worked out by comparison whenever
 * the key is read.
 */
#include "GeneralPrefsController.h"

#include "DockUtils.h"
#include "NSObject+Additions.h"
#include "PaneControls.h"
#include "PreferencesController.h"
#include "UserDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QFormLayout>
#include <QGroupBox>
#include <QSpinBox>
#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace {
// The name must equal the "PrincipalClass" of the pane list, by which the pane is created.
const bool registered = [] {
    GenericPreferencesPaneController2::registerClass(QStringLiteral("GeneralPrefsController"),
                                                     [] { return new GeneralPrefsController; });
    return true;
}();

QString localized(const char* text) { return QCoreApplication::translate("Preferences", text); }
const QString kShowWarningIcon = QStringLiteral("showWarningIcon");
} // namespace

GeneralPrefsController::GeneralPrefsController()
    : showInDockOnLoad_(UserDefaults::standard().boolForKey(kShowIconInDockKey))
{
}

QString GeneralPrefsController::paneName() const { return localized("General"); }

QString GeneralPrefsController::paneToolTip() const { return localized("General options"); }

// Takes no argument but reads the setting back from the defaults, so it has to be called after the
// new value is stored.
void GeneralPrefsController::setShowItemInDock()
{
    DockUtils::setShowInDock(UserDefaults::standard().boolForKey(kShowIconInDockKey));
    NSObjectAdditions::changedValueForKey(*this, kShowWarningIcon);
}

bool GeneralPrefsController::showWarningIcon() const
{
    // Started with true and now unticked, false != true shows the warning; ticking the box again
    // makes both sides equal and the warning goes. This works because showInDockOnLoad_ is set in
    // the constructor and left alone here.
    return UserDefaults::standard().boolForKey(kShowIconInDockKey) != showInDockOnLoad_;
}

QVariant GeneralPrefsController::valueForKey(const QString& key) const
{
    if (key == kShowWarningIcon)
        return showWarningIcon();
    return GenericPreferencesPaneController2::valueForKey(key);
}

QWidget* GeneralPrefsController::loadView()
{
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    const struct {
        const char* key;
        const char* title;
    } switches[] = {{"promptToSaveChanges", "Ask before discarding changed presets"},
                    {"hideWindowBeforeRecording", "Hide the main window while recording"},
                    {"playSoundWhenRecordingDone", "Play a sound when a recording is complete"},
                    {"showStatusInMenuBar", "Show the recording status in the panel"},
                    {"showIconInDock", "Show the application in the taskbar"}};
    for (const auto& s : switches) {
        const QString key = QString::fromLatin1(s.key);
        // The key is captured by value because the callback outlives the loop. It acts for the
        // taskbar switch alone; if the last row's key differed from kShowIconInDockKey, that
        // change would not reach DockUtils or the warning.
        layout->addWidget(PaneControls::defaultsCheckBox(key, localized(s.title), view, [this, key](bool) {
            if (key == kShowIconInDockKey)
                setShowItemInDock();
        }));
    }
    // Follows the pane's own key, so the announcement in setShowItemInDock() is what brings the
    // note up or takes it away.
    layout->addWidget(PaneControls::noteWhile(*this, kShowWarningIcon, localized("The taskbar change takes effect when Glimtra HD is next started."), view));

    // What a recorder's user sets before a take: the countdown, the names, the disk's reserve
    // and the preview's load.
    auto group = [&](const char* title) {
        // Each call puts a titled box below the earlier ones and returns its form, so the order of
        // the calls is the order on screen.
        auto* box = new QGroupBox(localized(title), view);
        layout->addWidget(box);
        return new QFormLayout(box);
    };
    QFormLayout* countdown = group("Countdown");
    countdown->addRow(PaneControls::defaultsCheckBox(QStringLiteral("enableCountdown"), localized("Count down before recording"), view));
    // The range starts at 1: a countdown of no length is not offered, as the check box above turns
    // it off.
    countdown->addRow(localized("Length:"),
                      PaneControls::defaultsSpinBox(QStringLiteral("countdownTimer"), 1, 30, localized(" seconds"), view));
    countdown->addRow(PaneControls::defaultsCheckBox(QStringLiteral("playCountdownSounds"), localized("Play the countdown sounds"), view));

    QFormLayout* names = group("Recording names");
    // Each title carries an explicit number, so the rows can be reordered without changing the
    // number of a method.
    names->addRow(localized("Name new recordings:"),
                  PaneControls::defaultsComboBox(kRecordingNamingMethod,
                                                 {{1, localized("After what they show")},
                                                  {2, localized("With a number in sequence")},
                                                  {3, localized("Ask for the name of each take")}},
                                                 view));
    names->addRow(localized("Name prefix:"), PaneControls::defaultsLineEdit(kRecordingPrefix, view));

    QFormLayout* space = group("Disk space");
    auto* lowSpace = PaneControls::defaultsCheckBox(QStringLiteral("stopRecordingWhenLowSpace"),
                                                   localized("Stop recording when free disk space runs low"), view);
    space->addRow(lowSpace);
    auto* threshold = PaneControls::defaultsSpinBox(QStringLiteral("lowSpaceThresholdInMb"), 100, 1000000, localized(" MB"), view);
    // toggled reports only later changes, so the starting state is set by hand; otherwise the
    // limit could be edited while the switch is off, until its first toggle.
    threshold->setEnabled(lowSpace->isChecked());
    connect(lowSpace, &QCheckBox::toggled, threshold, &QWidget::setEnabled);
    space->addRow(localized("Stop below:"), threshold);

    QFormLayout* preview = group("Preview");
    preview->addRow(localized("Show at most:"),
                    PaneControls::defaultsSpinBox(QStringLiteral("maxFpsDuringPreview"), 1, 60, localized(" frames a second"), view));
    // Takes up the spare height, which keeps the boxes together at the top.
    layout->addStretch();
    return view;
}
