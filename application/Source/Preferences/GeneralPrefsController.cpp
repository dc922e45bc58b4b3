#include "GeneralPrefsController.h"

#include "DockUtils.h"
#include "NSObject+Additions.h"
#include "PaneControls.h"
#include "UserDefaults.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace {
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

void GeneralPrefsController::setShowItemInDock()
{
    DockUtils::setShowInDock(UserDefaults::standard().boolForKey(kShowIconInDockKey));
    NSObjectAdditions::changedValueForKey(*this, kShowWarningIcon);
}

bool GeneralPrefsController::showWarningIcon() const
{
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
        layout->addWidget(PaneControls::defaultsCheckBox(key, localized(s.title), view, [this, key](bool) {
            if (key == kShowIconInDockKey)
                setShowItemInDock();
        }));
    }
    auto* warning = new QLabel(localized("The taskbar change takes effect when Glimtra HD is next started."), view);
    warning->setObjectName(kShowWarningIcon);
    PaneControls::follow(*this, kShowWarningIcon, warning, [warning](const QVariant& v) { warning->setVisible(v.toBool()); });
    layout->addWidget(warning);
    layout->addStretch();
    return view;
}
