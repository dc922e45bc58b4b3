#include "MenuKeyEquivalents.h"

#include "KeyboardLayout.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QWidget>
#include <QWindow>

namespace {

// The item's menu updates its items' state before it opens (the edit menu asks the history);
// a key equivalent sees the same state, and the menu is then left as it is when closed.
bool enabledAsOnOpening(QAction* item)
{
    QList<QMenu*> menus;
    for (QObject* o : item->associatedObjects())
        if (auto* menu = qobject_cast<QMenu*>(o))
            menus.append(menu);
    for (QMenu* menu : std::as_const(menus))
        emit menu->aboutToShow();
    const bool enabled = item->isEnabled();
    for (QMenu* menu : std::as_const(menus))
        if (!menu->isVisible())
            emit menu->aboutToHide();
    return enabled;
}

// The items, with or without a shortcut: a combination recorded later applies at once.
void collect(const QList<QAction*>& actions, QList<QAction*>& out)
{
    for (QAction* a : actions) {
        if (a->menu())
            collect(a->menu()->actions(), out);
        else if (!a->isSeparator())
            out.append(a);
    }
}

// A window that shows the actions it holds (a menu, a tool bar), or a transient one, takes none.
bool takesMenuItems(const QWidget* window)
{
    if (qobject_cast<const QMenu*>(window) || qobject_cast<const QMenuBar*>(window) || qobject_cast<const QToolBar*>(window))
        return false;
    const Qt::WindowType type = window->windowType();
    if (type != Qt::Window && type != Qt::Dialog && type != Qt::Tool)
        return false;
    return !window->isModal() && window->windowModality() == Qt::NonModal;
}

} // namespace

MenuKeyEquivalents::MenuKeyEquivalents(QObject* parent) : QObject(parent)
{
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &MenuKeyEquivalents::windowActivated);
}

MenuKeyEquivalents::~MenuKeyEquivalents() = default;

void MenuKeyEquivalents::addMenus(QWidget* menuBarOrMenu)
{
    if (!menuBarOrMenu)
        return;
    menus_.append(menuBarOrMenu);
    if (qobject_cast<QMenuBar*>(menuBarOrMenu))
        menuBars_.append(menuBarOrMenu);
    watchPopups(menuBarOrMenu);
    if (QWindow* active = QGuiApplication::focusWindow())
        windowActivated(active);
}

void MenuKeyEquivalents::watchPopups(QWidget* menuBarOrMenu)
{
    if (auto* menu = qobject_cast<QMenu*>(menuBarOrMenu))
        menu->installEventFilter(this);
    for (QAction* a : menuBarOrMenu->actions())
        if (a->menu())
            watchPopups(a->menu());
}

void MenuKeyEquivalents::windowActivated(QWindow* window)
{
    if (!window)
        return;
    QWidget* target = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowHandle() == window)
            target = w;
    if (!target || !takesMenuItems(target))
        return;
    QList<QAction*> items;
    for (const QPointer<QWidget>& bar : std::as_const(menuBars_))
        if (bar)
            collect(bar->actions(), items);
    const QList<QAction*> held = target->actions();
    for (QAction* item : std::as_const(items))
        if (!held.contains(item))
            target->addAction(item);
}

QAction* MenuKeyEquivalents::actionForKey(const QKeyEvent& event) const
{
    QList<QAction*> items;
    for (const QPointer<QWidget>& m : menus_)
        if (m)
            collect(m->actions(), items);
    return matching(event, items);
}

void MenuKeyEquivalents::serveInAlerts(const QList<QAction*>& items)
{
    if (!alertKeys_) {
        alertKeys_ = std::make_unique<AlertKeys>();
        // Every key press passes there first; only those in a modal window of ours are looked at.
        qApp->installEventFilter(alertKeys_.get());
    }
    for (QAction* item : items)
        if (item)
            alertKeys_->items.append(item);
}

QAction* MenuKeyEquivalents::matching(const QKeyEvent& event, const QList<QAction*>& items)
{
    const Qt::KeyboardModifiers mods = event.modifiers() & ~Qt::KeypadModifier;
    // Qt reports a shifted digit as the symbol it types (Ctrl+Shift+2 as Ctrl+Shift+@); the
    // shortcuts name the key itself, so its unshifted symbol is tried too.
    QList<QKeySequence> keys{QKeySequence(QKeyCombination(mods, Qt::Key(event.key())))};
    if (event.nativeScanCode()) {
        // Read at each key, so that a layout switched meanwhile is followed.
        if (const auto layout = KeyboardLayout::current()) {
            const int plain = KeyboardLayout::qtKeyForKeySym(layout->keySymIgnoringModifiers(event.nativeScanCode()));
            if (plain && plain != event.key())
                keys.append(QKeySequence(QKeyCombination(mods, Qt::Key(plain))));
        }
    }
    for (QAction* item : items) {
        if (!keys.contains(item->shortcut()))
            continue;
        if (enabledAsOnOpening(item))
            return item;
    }
    return nullptr;
}

bool MenuKeyEquivalents::eventFilter(QObject* watched, QEvent* event)
{
    // Only the registered menus are watched, for the keys pressed while one is open.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType() || QApplication::activeModalWidget())
        return false;
    if (QAction* item = actionForKey(*static_cast<QKeyEvent*>(event))) {
        item->trigger();
        return true;
    }
    return false;
}

bool MenuKeyEquivalents::AlertKeys::eventFilter(QObject* watched, QEvent* event)
{
    // In a modal alert or dialog of ours that has the focus, the items served there act.
    QWidget* modal = QApplication::activeModalWidget();
    if (event->type() != QEvent::KeyPress || !modal || !watched->isWidgetType()
        || static_cast<QWidget*>(watched)->window() != modal->window())
        return false;
    QList<QAction*> live;
    for (const QPointer<QAction>& item : std::as_const(items))
        if (item)
            live.append(item);
    if (QAction* item = matching(*static_cast<QKeyEvent*>(event), live)) {
        item->trigger();
        return true;
    }
    return false;
}
