/*
 * Supplies the Displays pane with its list of graphics cards and its snapping switch. A
 * display-list notification leads, through a queued call, to refreshDisplays(), which announces
 * the "displays" key; the list widget follows that key and fills itself again from displays(). The
 * cards are asked of the provider on each read and not kept here. Toggling the switch goes to
 * displayChanged().
 */
#include "DisplayPreferences.h"

#include "DisplaysProvider.h"
#include "NSObject+Additions.h"
#include "OpenGLGraphics.h"
#include "PaneControls.h"
#include "UserDefaults.h"
#include "VMRAVFoundationLoader.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// The bool exists for its initialiser, which puts the maker in the table during static
// initialisation, so the pane can later be created by name.
const bool registered = [] {
    GenericPreferencesPaneController2::registerClass(QStringLiteral("DisplayPreferences"), [] { return new DisplayPreferences; });
    return true;
}();

QString localized(const char* text) { return QCoreApplication::translate("Preferences", text); }

const QString kDisplays = QStringLiteral("displays");

} // namespace

DisplayPreferences::DisplayPreferences()
{
    // Posted on the thread that refreshed the list, also from inside the provider's own making:
    // the list is read again later, on the main thread.
    displayObserver_ = NotificationCenter::defaultCenter().addObserver(kDPNDisplayListChanged, nullptr, [this](const auto&) {
        QMetaObject::invokeMethod(this, [this] { refreshDisplays(); }, Qt::QueuedConnection);
    });
}

// The observer's callback captures this, so it has to be removed before the pane goes.
DisplayPreferences::~DisplayPreferences() { NotificationCenter::defaultCenter().removeObserver(displayObserver_); }

QString DisplayPreferences::paneName() const { return localized("Displays"); }

QString DisplayPreferences::paneToolTip() const { return localized("Display settings"); }

QList<QVariantMap> DisplayPreferences::displays() const
{
    // A provider that throws gives an empty list: the pane still opens, just without cards.
    try {
        return DisplaysProvider::defaultProvider()->graphicsCardsByRenderID();
    } catch (const VMRException&) {
        return {};
    }
}

void DisplayPreferences::refreshDisplays() { NSObjectAdditions::changedValueForKey(*this, kDisplays); }

void DisplayPreferences::displayChanged()
{
    OpenGLGraphics::reset();
    UserDefaults::standard().synchronize();
}

// Mind the negation: where the AVFoundation loader is available, the check box is greyed out.
bool DisplayPreferences::userAllowedToChangeSnapOption() const { return !VMRAVFoundationLoader::availableOnThisOS(); }

QVariant DisplayPreferences::valueForKey(const QString& key) const
{
    if (key == kDisplays) {
        QVariantList list;
        for (const QVariantMap& card : displays())
            list.append(card);
        return list;
    }
    return GenericPreferencesPaneController2::valueForKey(key);
}

QWidget* DisplayPreferences::loadView()
{
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    layout->addWidget(new QLabel(localized("Graphics cards driving the displays:"), view));
    auto* list = new QListWidget(view);
    list->setObjectName(kDisplays);
    // Reads displays() itself and ignores the value the observer hands over; clearing first keeps
    // a refresh from doubling the rows.
    auto fill = [this, list] {
        list->clear();
        for (const QVariantMap& card : displays())
            list->addItem(localized("%1 (renderer %2)")
                              .arg(card.value(QStringLiteral("name")).toString())
                              .arg(card.value(QStringLiteral("rendererID")).toLongLong()));
    };
    PaneControls::follow(*this, kDisplays, list, [fill](const QVariant&) { fill(); });
    layout->addWidget(list);
    QCheckBox* snap = PaneControls::defaultsCheckBox(QStringLiteral("snapToSingleScreen"), localized("Keep a capture area on one screen"), view,
                                                     [this](bool) { displayChanged(); });
    snap->setEnabled(userAllowedToChangeSnapOption());
    layout->addWidget(snap);
    layout->addStretch();
    return view;
}
