#pragma once
// A menu described as data: what the catalogue fills and what the main window's Qt menus are
// built from, so that menu contents can be checked without a window. An item's action is sent
// to its target by name with the item's tag as argument.
//
// A model is plain data (one thread at a time); buildQMenu() belongs to the main thread.

#include "SelectorTarget.h"

#include <QList>
#include <QString>

#include <memory>

class QMenu;
class MenuModel;

struct MenuModelItem {
    bool separator = false;
    QString title;
    int tag = 0;
    bool enabled = true;
    QString toolTip;
    const SelectorTarget* target = nullptr; // not owned
    QString action;                         // empty: the item sends nothing
    std::shared_ptr<MenuModel> submenu;
};

class MenuModel {
public:
    explicit MenuModel(QString title = {}) : title_(std::move(title)) {}

    QString title() const { return title_; }
    const QList<MenuModelItem>& items() const { return items_; }
    void addItem(MenuModelItem item) { items_.append(std::move(item)); }
    void addSeparator()
    {
        MenuModelItem s;
        s.separator = true;
        items_.append(std::move(s));
    }
    void removeAllItems() { items_.clear(); }

    // Fills menu with the model's items (after what it holds) in the small menu font; submenus
    // become child menus. Triggering an item with an action performs it on its target.
    static void buildQMenu(QMenu& menu, const MenuModel& model);

private:
    QString title_;
    QList<MenuModelItem> items_;
};
