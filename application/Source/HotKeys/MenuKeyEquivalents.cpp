#include "MenuKeyEquivalents.h"

#include "KeyboardLayout.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QWidget>

namespace {

// The item's menu updates its items' state before it opens (the edit menu asks the history);
// a key equivalent sees the same state.
void validate(QAction* item)
{
    for (QObject* o : item->associatedObjects())
        if (auto* menu = qobject_cast<QMenu*>(o))
            emit menu->aboutToShow();
}

void collect(const QList<QAction*>& actions, QList<QAction*>& out)
{
    for (QAction* a : actions) {
        if (a->menu())
            collect(a->menu()->actions(), out);
        else if (!a->shortcut().isEmpty())
            out.append(a);
    }
}

} // namespace

MenuKeyEquivalents::MenuKeyEquivalents(QObject* parent) : QObject(parent)
{
    if (qApp)
        qApp->installEventFilter(this);
}

MenuKeyEquivalents::~MenuKeyEquivalents()
{
    if (qApp)
        qApp->removeEventFilter(this);
}

void MenuKeyEquivalents::addMenus(QWidget* menuBarOrMenu)
{
    if (menuBarOrMenu)
        menus_.append(menuBarOrMenu);
}

QAction* MenuKeyEquivalents::actionForKey(const QKeyEvent& event) const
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
    QList<QAction*> items;
    for (const QPointer<QWidget>& m : menus_)
        if (m)
            collect(m->actions(), items);
    for (QAction* item : std::as_const(items)) {
        if (!keys.contains(item->shortcut()))
            continue;
        validate(item);
        if (item->isEnabled())
            return item;
    }
    return nullptr;
}

bool MenuKeyEquivalents::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return false;
    auto* window = static_cast<QWidget*>(watched);
    // At the window the key has passed every control unused; a modal dialog keeps it.
    if (!window->isWindow() || QApplication::activeModalWidget())
        return false;
    if (QAction* item = actionForKey(*static_cast<QKeyEvent*>(event))) {
        item->trigger();
        return true;
    }
    return false;
}
