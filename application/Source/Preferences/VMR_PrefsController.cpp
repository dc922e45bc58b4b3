/*
 * Creates the panes from their descriptions and shows them one at a time in a single window. The
 * constructor sends each description through activatePane(), which files the pane under its
 * display name; that name is also the key of its toolbar item and the value stored as the last
 * pane. The first show builds window and toolbar, then picks a pane; that choice, toolbar clicks
 * and showPreferencePane() all end in loadPrefsPaneNamed(), which swaps the views, sizes the
 * window and stores the name. Pane views are moved out of the window when replaced, so they can be
 * shown again.
 */
#include "VMR_PrefsController.h"

#include <algorithm>

#include "BundleResources.h"
#include "Format.h"
#include "GenericPreferencesPaneController2.h"
#include "Log.h"
#include "NSApplication+Identification.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "VMRException.h"
#include "VMRToolbarButtonCell.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QLocale>
#include <QMainWindow>
#include <QScreen>
#include <QToolBar>

#include <limits>

namespace {

// The window tells its controller when the user closes it; it is hidden, not destroyed.
class PreferencesWindow : public QMainWindow {
public:
    explicit PreferencesWindow(VMR_PrefsController* owner) : owner_(owner) {}

protected:
    void closeEvent(QCloseEvent* event) override
    {
        QMainWindow::closeEvent(event);
        // Comes after the base class has handled the event; the window is not yet hidden when the
        // delegate hears of it.
        owner_->windowWillClose();
    }

private:
    // Not owned. The controller deletes the window in its destructor, so this pointer outlasts its
    // use.
    VMR_PrefsController* owner_;
};

// Qt's upper bound for a widget's size, used as "no limit" in a direction the pane may be resized
// in.
constexpr int kLargest = QWIDGETSIZE_MAX;

} // namespace

VMR_PrefsController::VMR_PrefsController(const QVariantList& panes, PreferencesController* controller)
{
    // A constructor that throws gets no destructor call, so the panes made before the faulty
    // description must be deleted here.
    try {
        for (const QVariant& d : panes)
            activatePane(d.toMap(), controller);
    } catch (...) {
        qDeleteAll(panes_);
        throw;
    }
}

// The window goes first and takes the view it is showing with it, while the panes still exist.
VMR_PrefsController::~VMR_PrefsController()
{
    delete window_.data();
    qDeleteAll(panes_);
}

// Content that is not a JSON array also gives an empty list. With no panes, the first show ends in
// the alert and no window.
QVariantList VMR_PrefsController::applicationPaneList()
{
    QFile f(BundleResources::mainBundleResourcePath() + QStringLiteral("/Preferences.json"));
    if (!f.open(QIODevice::ReadOnly)) {
        VMR_LOG_ERROR(Application, "The preference pane list %@ cannot be read", f.fileName());
        return {};
    }
    return QJsonDocument::fromJson(f.readAll()).toVariant().toList();
}

// Pane names are translated, so a name stored under one locale would not be found under another; a
// key per locale, such as one ending in "de_DE", keeps them apart.
QString VMR_PrefsController::lastPaneKey()
{
    return NSApplicationIdentification::applicationIdentifier()
           + stringWithFormat("_Preferences_Last_Pane_Defaults_Key_%@", QLocale().name());
}

// Both checks come before the pane is created, so a throw leaves the panes as they were. A second
// pane with the same display name replaces the first, which is deleted, and moves to the end of
// the order.
void VMR_PrefsController::activatePane(const QVariantMap& description, PreferencesController* controller)
{
    const QString className = description.value(QStringLiteral("PrincipalClass")).toString();
    if (className.isEmpty())
        throw VMRException(QStringLiteral("NSInternalInconsistencyException"),
                           stringWithFormat("Could not obtain name of Principal Class for PreferencePane %@. No PrincipalClass entry.",
                                            QVariant(description)));
    if (!GenericPreferencesPaneController2::isClassRegistered(className))
        throw VMRException(QStringLiteral("NSInternalInconsistencyException"),
                           stringWithFormat("Did not load pane because its Principal Class %@ cannot be found.", className));
    GenericPreferencesPaneController2* pane = GenericPreferencesPaneController2::create(className);
    if (!pane)
        return;
    pane->setDictionary(description);
    pane->setController(controller);
    const QString name = pane->paneName();
    delete panes_.value(name);
    panesOrder_.removeAll(name);
    panesOrder_.append(name);
    panes_.insert(name, pane);
}

void VMR_PrefsController::showPreferencesWindow()
{
    createPreferencesWindowAndDisplay(true);
}

// Does not make the window: without one, loadPrefsPaneNamed() beeps and nothing is shown.
void VMR_PrefsController::showPreferencePane(const QString& name)
{
    loadPreferencePaneNamed(name);
}

void VMR_PrefsController::createPreferencesWindowAndDisplay(bool display)
{
    // The window exists after the first show, hidden or not. It is centred only when hidden, so a
    // visible one stays where the user put it. On a 1920x1040 area at the origin, a 520x360 window
    // moves to (959-259, 519-179) = (700, 340).
    if (window_) {
        if (alwaysOpensCentered_ && !window_->isVisible())
            if (QScreen* s = window_->screen())
                window_->move(s->availableGeometry().center() - window_->rect().center());
        window_->show();
        window_->raise();
        window_->activateWindow();
        return;
    }
    auto* w = new PreferencesWindow(this);
    window_ = w;
    w->setWindowTitle(QCoreApplication::translate("Preferences", "Preferences"));
    w->setCentralWidget(new QWidget(w));
    w->resize(350, 200);
    // The delegate positions the window before a pane is loaded, because loadPrefsPaneNamed()
    // keeps the top left corner it finds. The toolbar must exist by then too, as its size enters
    // the window's.
    if (delegate_)
        delegate_->placePreferencesWindow(w);
    createPrefsToolbar();

    UserDefaults& defaults = UserDefaults::standard();
    // A registered default only answers while nothing is stored, so the first pane opens on first
    // use and a remembered one wins afterwards.
    if (!panesOrder_.isEmpty())
        defaults.registerDefaults({{lastPaneKey(), panesOrder_.first()}});
    const QString last = defaults.stringForKey(lastPaneKey());
    if (!(panesOrder_.contains(last) && loadPrefsPaneNamed(last, false))) {
        VMR_LOG_INFO(Application, "Could not load last-used preference pane \"%@\". Trying to load another pane instead.", last);
        bool loaded = false;
        // Takes the first pane in order that loads, skipping the one that has just failed. The one
        // that loads becomes the remembered pane.
        for (const QString& name : std::as_const(panesOrder_))
            if (name != last && (loaded = loadPrefsPaneNamed(name, false)))
                break;
        if (!loaded) {
            VMR_LOG_ERROR(Application, "Could not load any valid preference panes.");
            auto alert = VMRAlert::alertWithMessageText(
                QCoreApplication::translate("Preferences", "Preferences"), QStringLiteral("OK"), {}, {},
                stringWithFormat("Preferences are not available for %@.", NSApplicationIdentification::appNameByBundle()));
            alert->runModal();
            // Removes the empty window, so that the next show starts from the beginning instead of
            // raising it.
            destroyPreferencesWindow();
            return;
        }
    }
    if (display) {
        w->show();
        w->raise();
        w->activateWindow();
    }
}

void VMR_PrefsController::destroyPreferencesWindow()
{
    // The panes' views live in the window; the panes keep theirs, so take them out first.
    if (window_)
        if (QWidget* content = window_->takeCentralWidget())
            content->setParent(nullptr);
    // Deleting the window clears window_ by itself, being a QPointer, but toolbar and actions die
    // with their parent and leave plain pointers that must be reset here.
    delete window_.data();
    toolbar_ = nullptr;
    toolbarItems_.clear();
}

bool VMR_PrefsController::toolbarShown() const { return toolbar_ && toolbar_->parent() == window_.data(); }

void VMR_PrefsController::createPrefsToolbar()
{
    toolbarItems_.clear();
    installToolbarButtonAccessibility();
    toolbar_ = new QToolBar(window_);
    toolbar_->setObjectName(NSApplicationIdentification::applicationIdentifier() + QStringLiteral("_Preferences_Toolbar_Identifier"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    for (const QString& name : std::as_const(panesOrder_)) {
        GenericPreferencesPaneController2* pane = panes_.value(name);
        if (!pane) {
            VMR_LOG_INFO(Application, "Could not create toolbar item for preference pane \"%@\", because that pane does not exist.", name);
            continue;
        }
        QAction* item = toolbar_->addAction(pane->paneIcon(), name);
        item->setObjectName(name);
        item->setCheckable(true);
        if (!pane->paneToolTip().isEmpty())
            item->setToolTip(pane->paneToolTip());
        connect(item, &QAction::triggered, this, [this, name] { prefsToolbarItemClicked(name); });
        toolbarItems_.insert(name, item);
    }
    if (toolbarItems_.size() > 1 || alwaysShowsToolbar_) {
        window_->addToolBar(toolbar_);
    } else {
        VMR_LOG_INFO(Application, "Not showing toolbar in Preferences window because there is only one preference pane loaded. You can override this behaviour using -[setAlwaysShowsToolbar:YES].");
        delete toolbar_;
        toolbar_ = nullptr;
    }
}

// Compares with the window title, which holds the shown pane's name while there is a toolbar.
// Clicking the shown pane's item would uncheck it, so it is checked again; setChecked() does not
// emit triggered, so this does not loop.
void VMR_PrefsController::prefsToolbarItemClicked(const QString& identifier)
{
    if (window_ && identifier != window_->windowTitle())
        loadPrefsPaneNamed(identifier, true);
    else if (QAction* item = toolbarItems_.value(identifier))
        item->setChecked(true);
}

// Returns false, with the old content untouched, when window, pane or view is missing. With
// display false the pane is put in place and remembered, but the window is not shown.
bool VMR_PrefsController::loadPrefsPaneNamed(const QString& name, bool display)
{
    if (!window_) {
        QApplication::beep();
        VMR_LOG_INFO(Application, "Could not load \"%@\" preference pane because the Preferences window seems to no longer exist.", name);
        return false;
    }
    GenericPreferencesPaneController2* pane = panes_.value(name);
    if (!pane) {
        VMR_LOG_INFO(Application, "Could not load preference pane \"%@\", because that pane does not exist.", name);
        return false;
    }
    QWidget* view = pane->view();
    if (!view) {
        VMR_LOG_INFO(Application, "Could not load \"%@\" preference pane because its view could not be loaded from the bundle.", name);
        return false;
    }
    // The window keeps its top edge and its toolbar; the content takes the pane's size.
    const QPoint topLeft = window_->pos();
    // setCentralWidget() deletes the widget it replaces, so the old one is taken out first. A
    // pane's view is detached and kept for its next turn; the plain placeholder from the window's
    // creation belongs to no pane and is deleted.
    if (QWidget* old = window_->takeCentralWidget())
        if (old != view) {
            old->hide();
            bool isPaneView = false;
            for (GenericPreferencesPaneController2* p : std::as_const(panes_))
                isPaneView = isPaneView || p->view() == old;
            if (isPaneView)
                old->setParent(nullptr);
            else
                delete old;
        }
    // Each pane at its own height, as the user left it only where it may be resized (a view never
    // shown carries a default size of no meaning).
    QSize natural = view->sizeHint().expandedTo(view->minimumSizeHint()).expandedTo(view->minimumSize());
    // As wide as the toolbar at least: a narrower window would fold the last panes' tabs away.
    if (toolbarShown())
        natural.setWidth(std::max(natural.width(), toolbar_->sizeHint().width()));
    const QSize left = view->testAttribute(Qt::WA_WState_ExplicitShowHide) ? view->size() : natural;
    // With a size hint of 400x300 and a toolbar 520 wide, natural is 520x300. If the view was left
    // 450 high, a pane that allows vertical resizing gets 520x450, any other 520x300.
    const QSize paneSize(pane->allowsHorizontalResizing() ? std::max(natural.width(), left.width()) : natural.width(),
                         pane->allowsVerticalResizing() ? std::max(natural.height(), left.height()) : natural.height());
    view->resize(paneSize);
    window_->setCentralWidget(view);
    view->show();
    const int toolbarHeight = toolbarShown() ? toolbar_->sizeHint().height() : 0;
    const QSize fixed(paneSize.width(), paneSize.height() + toolbarHeight);
    // In a direction the pane may not be resized in, minimum and maximum are equal, which pins the
    // window: 520x300 under a toolbar 60 high gives 520x360.
    window_->setMinimumSize(fixed);
    window_->setMaximumSize(pane->allowsHorizontalResizing() ? kLargest : fixed.width(),
                            pane->allowsVerticalResizing() ? kLargest : fixed.height());
    window_->resize(fixed);
    window_->move(topLeft);
    // Checks the shown pane's item and unchecks the rest, also when the pane was not chosen by a
    // click.
    for (auto it = toolbarItems_.constBegin(); it != toolbarItems_.constEnd(); ++it)
        it.value()->setChecked(it.key() == name);
    if (toolbarShown())
        window_->setWindowTitle(name);
    UserDefaults::standard().setObject(lastPaneKey(), name);
    if (display)
        window_->show();
    return true;
}

// Searches panesOrder_, so a pane left out of the order is not found, though it is still loaded.
GenericPreferencesPaneController2* VMR_PrefsController::controllerWithClassname(const QString& className) const
{
    for (const QString& name : panesOrder_)
        if (GenericPreferencesPaneController2* p = panes_.value(name); p && p->className() == className)
            return p;
    return nullptr;
}

// Panes not named stay loaded but get no toolbar item and are not tried on first show. An existing
// toolbar is not rebuilt, so call this before the window is made.
void VMR_PrefsController::setPanesOrder(const QStringList& names)
{
    QStringList order;
    for (const QString& n : names) {
        if (panes_.contains(n))
            order.append(n);
        else
            VMR_LOG_INFO(Application, "Did not add preference pane \"%@\" to the toolbar ordering array, because that pane does not exist.", n);
    }
    panesOrder_ = order;
}

// Sorts by the numeric "Order" value through the map's ascending keys; text that is no number
// counts as 0.
void VMR_PrefsController::setPanesOrderAutomatically()
{
    QMap<qint64, QString> byOrder; // one pane per place
    for (auto it = panes_.constBegin(); it != panes_.constEnd(); ++it)
        byOrder.insert(it.value()->order().toString().toLongLong(), it.key());
    panesOrder_ = byOrder.values();
}

void VMR_PrefsController::windowWillClose()
{
    if (delegate_)
        delegate_->prefsWindowClosed();
}

QMainWindow* VMR_PrefsController::preferencesWindow() const { return window_; }
