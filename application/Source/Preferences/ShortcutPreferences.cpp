/*
 * Builds a form of key recorders and ties each one to a pair of stored integers. shortcutNames()
 * drives everything: loadView() makes one recorder per name, files it in recorders_ under that
 * name, and lets awakeFromNib() fill it from the user defaults. From then on a change in a
 * recorder goes straight through writeKeyComboNamed() to the standard defaults, so the pane has no
 * separate step for applying or saving.
 */
#include "ShortcutPreferences.h"

#include "PaneControls.h"

#include "Log.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QLabel>
#include <QWidget>

namespace {

// Runs during static initialization, so that the pane list can refer to the class by its name
// alone; the bool exists to give the initializer something to set.
const bool registered = [] {
    GenericPreferencesPaneController2::registerClass(QStringLiteral("ShortcutPreferences"), [] { return new ShortcutPreferences; });
    return true;
}();

QString localized(const char* text) { return QCoreApplication::translate("Preferences", text); }

} // namespace

// loadView() pairs these names with its titles by position, and each name is also the stem of two
// defaults keys. Reordering the list mislabels fields; renaming an entry loses the stored
// combination.
const QStringList& ShortcutPreferences::shortcutNames()
{
    static const QStringList names{QStringLiteral("shortcutStartRecording"), QStringLiteral("shortcutStopRecording"),
                                   QStringLiteral("shortcutPauseResume"),    QStringLiteral("shortcutAbortRecording"),
                                   QStringLiteral("shortcutRetakeRecording"), QStringLiteral("shortcutToggleCamera")};
    return names;
}

QString ShortcutPreferences::paneName() const { return localized("Shortcuts"); }

QString ShortcutPreferences::paneToolTip() const { return localized("Shortcut key definitions"); }

// For "shortcutStartRecording" this reads "shortcutStartRecordingFlags" and
// "shortcutStartRecordingComboCode".
KeyCombo ShortcutPreferences::createComboFrom(const UserDefaults& defaults, const QString& name)
{
    KeyCombo combo;
    combo.flags = uint32_t(defaults.integerForKey(flagPathForKey(name)));
    combo.code = int16_t(defaults.integerForKey(codePathForKey(name)));
    return combo;
}

void ShortcutPreferences::writeKeyComboNamed(const QString& name, const KeyCombo& combo)
{
    UserDefaults& d = UserDefaults::standard();
    d.setInteger(flagPathForKey(name), combo.flags);
    d.setInteger(codePathForKey(name), combo.code);
    d.synchronize();
    VMR_LOG_VERBOSE(Application, "%@ Code: %d, Flag: %d = %@", name, combo.code, int(combo.flags), KeyComboRecorder::readableText(combo));
}

// A recorder dies with its view while its hash entry stays, hence the null check.
void ShortcutPreferences::awakeFromNib()
{
    for (auto it = recorders_.cbegin(); it != recorders_.cend(); ++it)
        if (it.value())
            it.value()->setKeyCombo(createComboFrom(UserDefaults::standard(), it.key()));
}

QWidget* ShortcutPreferences::loadView()
{
    auto* view = new QWidget;
    auto* form = new QFormLayout(view);
    const char* titles[] = {"Start recording:", "Stop recording:", "Pause / resume:", "Abort recording:", "Retake recording:",
                            "Show or hide the camera:"};
    // Must stay in step with titles, which needs an entry for each name.
    for (qsizetype i = 0; i < shortcutNames().size(); ++i) {
        const QString name = shortcutNames()[i];
        auto* recorder = new KeyComboRecorder(view);
        recorder->setObjectName(name);
        recorder->setOnChange([this, name](const KeyCombo& combo) { writeKeyComboNamed(name, combo); });
        recorders_.insert(name, recorder);
        auto* label = new QLabel(localized(titles[i]), view);
        label->setBuddy(recorder);
        // Assistive tools name the field after its label, without the colon.
        QString accessibleName = label->text();
        // Tested first because a translated title may have no colon, and its last letter must then
        // stay.
        if (accessibleName.endsWith(QLatin1Char(':')))
            accessibleName.chop(1);
        recorder->setAccessibleName(accessibleName);
        form->addRow(label, recorder);
    }
    form->addRow(PaneControls::defaultsCheckBox(QStringLiteral("hotkeysAreGlobal"), localized("The shortcuts also work while other programs are in front"), view));
    auto* note = new QLabel(localized("Click a field and press the new combination; Backspace clears it, Escape keeps it."), view);
    note->setWordWrap(true);
    form->addRow(note);
    // Comes last because it fills only recorders already in recorders_.
    awakeFromNib();
    return view;
}
