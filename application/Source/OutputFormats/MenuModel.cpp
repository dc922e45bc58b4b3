/*
 * Turns a menu model into Qt actions, calling itself for submenus, and appends to what the menu
 * already holds.
 */
#include "MenuModel.h"

#include "NSMenu+VMRAdditions.h"

#include <QAction>
#include <QMenu>

void MenuModel::buildQMenu(QMenu& menu, const MenuModel& model)
{
    const QFont font = NSMenuVMRAdditions::smallMenuTitleFont();
    for (const MenuModelItem& item : model.items()) {
        if (item.separator) {
            menu.addSeparator();
            continue;
        }
        QAction* action = nullptr;
        if (item.submenu) {
            QMenu* sub = menu.addMenu(item.title);
            buildQMenu(*sub, *item.submenu);
            action = sub->menuAction();
        } else {
            action = menu.addAction(item.title);
            if (item.target && !item.action.isEmpty()) {
                const SelectorTarget* target = item.target;
                const QString selector = item.action;
                const int tag = item.tag;
                // Captures copies of the selector and tag, so the model may go once the menu is
                // built. The target is held as a bare pointer and must outlive the action, which
                // is also the connection's context and ends it when destroyed.
                QObject::connect(action, &QAction::triggered, action,
                                 [target, selector, tag] { target->perform(selector, QVariant(tag)); });
            }
        }
        action->setFont(font);
        action->setData(item.tag);
        action->setEnabled(item.enabled);
        if (!item.toolTip.isEmpty())
            action->setToolTip(item.toolTip);
    }
}
