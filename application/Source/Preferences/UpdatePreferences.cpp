/*
 * Lays out two check boxes bound to user defaults, a button for an immediate check and a note. The
 * pane does no update work itself: it reaches the beta warning and the update check through
 * controller(), which activatePane() sets before the view is asked for.
 */
#include "UpdatePreferences.h"

#include "PaneControls.h"
#include "PreferencesController.h"
#include "SoftwareUpdateController.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// Makes the class known by name before a pane list is read.
const bool registered = [] {
    GenericPreferencesPaneController2::registerClass(QStringLiteral("UpdatePreferences"), [] { return new UpdatePreferences; });
    return true;
}();

QString localized(const char* text) { return QCoreApplication::translate("Preferences", text); }

} // namespace

QString UpdatePreferences::paneName() const { return localized("Update"); }

QString UpdatePreferences::paneToolTip() const { return localized("Software update options"); }

QWidget* UpdatePreferences::loadView()
{
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    layout->addWidget(PaneControls::defaultsCheckBox(kAutomaticUpdateChecksKey, localized("Check for updates when Glimtra HD starts"), view));
    // The callback acts only on switching on; switching off asks nothing.
    layout->addWidget(PaneControls::defaultsCheckBox(kCheckForBetaUpdatesKey, localized("Include beta versions"), view, [this](bool on) {
        if (on && controller())
            controller()->checkForBetaUpdates();
    }));
    auto* check = new QPushButton(localized("Check Now"), view);
    check->setObjectName(QStringLiteral("checkNow"));
    // Decided once, when the view is built, so the update controller has to be set before then for
    // the button to be usable.
    check->setEnabled(controller() && controller()->updateController());
    // Looks the update controller up again at each click, since setUpdateController() may have
    // changed or cleared it after the view was built.
    QObject::connect(check, &QPushButton::clicked, this, [this] {
        if (controller() && controller()->updateController())
            controller()->updateController()->visualCheckForUpdates();
    });
    layout->addWidget(check, 0, Qt::AlignLeft);
    auto* note = new QLabel(localized("Glimtra HD never changes its own installation: a newer version is offered on its download "
                               "page, and installed with your package manager or from there."),
                            view);
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addStretch();
    return view;
}
