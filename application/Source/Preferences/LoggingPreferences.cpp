/*
 * Builds a pane of two user-default check boxes, a note and a button that shows or hides the sound
 * statistics window. Each control is bound through PaneControls to a key, either of the user
 * defaults or of the pane itself. The pane's own two keys are computed in valueForKey() and stored
 * nowhere, so a method that changes what they depend on must call changedValueForKey() afterwards,
 * or the note and the button text go stale.
 */
#include "LoggingPreferences.h"

#include "AudioSettings_Leopard.h"
#include "Logging.h"
#include "NSObject+Additions.h"
#include "PaneControls.h"
#include "PreferencesController.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// The constant exists only so that its initialiser registers the factory during static
// initialisation.
const bool registered = [] {
    GenericPreferencesPaneController2::registerClass(QStringLiteral("LoggingPreferences"), [] { return new LoggingPreferences; });
    return true;
}();

QString localized(const char* text) { return QCoreApplication::translate("Preferences", text); }

const QString kUnregisterPerian = QStringLiteral("unregisterPerianComponents");
const QString kShowWarningIcon = QStringLiteral("showWarningIcon");
const QString kSoundGraphButtonText = QStringLiteral("soundGraphButtonText");

} // namespace

// Read once and kept as the baseline for showWarningIcon(), so it must not follow later changes of
// the default.
LoggingPreferences::LoggingPreferences() : unregisterPerian_(UserDefaults::standard().boolForKey(kUnregisterPerian)) {}

QString LoggingPreferences::paneName() const { return localized("Support"); }

QString LoggingPreferences::paneToolTip() const { return localized("Support and logging options"); }

QString LoggingPreferences::soundGraphButtonText() const
{
    if (PreferencesController* c = controller())
        return c->soundGraphIsShowing() ? localized("Hide sound graph...") : localized("Show sound graph...");
    return QStringLiteral("Show sound graph...");
}

void LoggingPreferences::toggleSoundStatistics()
{
    if (PreferencesController* c = controller())
        c->showSyncGraph();
    // Must come after showSyncGraph(), because the text depends on whether the window is showing
    // by then.
    NSObjectAdditions::changedValueForKey(*this, kSoundGraphButtonText);
}

// The check box calls this after it has stored the new value, so showWarningIcon() already
// compares that value when the notice goes out.
void LoggingPreferences::setUnregisterPerian()
{
    AudioSettings_Leopard::recacheAvailableFormatNames();
    NSObjectAdditions::changedValueForKey(*this, kShowWarningIcon);
}

// If the run started with true, unticking gives false != true and the note shows; ticking again
// gives true != true and hides it.
bool LoggingPreferences::showWarningIcon() const { return UserDefaults::standard().boolForKey(kUnregisterPerian) != unregisterPerian_; }

QVariant LoggingPreferences::valueForKey(const QString& key) const
{
    if (key == kShowWarningIcon)
        return showWarningIcon();
    if (key == kSoundGraphButtonText)
        return soundGraphButtonText();
    return GenericPreferencesPaneController2::valueForKey(key);
}

QWidget* LoggingPreferences::loadView()
{
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    layout->addWidget(PaneControls::defaultsCheckBox(kVMRLoggingEnabled, localized("Write diagnostic log lines (for support requests)"), view,
                                                     [](bool on) { Logging::setLoggingEnabled(on); }));
    layout->addWidget(PaneControls::defaultsCheckBox(kUnregisterPerian, localized("Leave out outside codec components at start"), view,
                                                     [this](bool) { setUnregisterPerian(); }));
    layout->addWidget(PaneControls::noteWhile(*this, kShowWarningIcon, localized("This change takes effect when Glimtra HD is next started."), view));
    auto* graph = new QPushButton(view);
    graph->setObjectName(kSoundGraphButtonText);
    // Also gives the button its first text, as follow() applies the current value at once.
    PaneControls::follow(*this, kSoundGraphButtonText, graph, [graph](const QVariant& v) { graph->setText(v.toString()); });
    QObject::connect(graph, &QPushButton::clicked, this, [this] { toggleSoundStatistics(); });
    layout->addWidget(graph, 0, Qt::AlignLeft);
    layout->addStretch();
    return view;
}
