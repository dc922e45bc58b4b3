#pragma once
// Pop-up menus at a view: the view's own menu (set with setMenu) just below its bottom-left
// corner, or any menu at a point of the view's window. While a menu is up, the sender's tool-tip
// is cleared so that it does not cover the menu. Main thread.

#include <QPoint>

class QMenu;
class QWidget;

namespace NSViewVMR_Additions {

void setMenu(QWidget* view, QMenu* menu);
QMenu* menu(const QWidget* view);
// point: the window's widget coordinates. Opens the menu there and returns at once; the
// sender's tool-tip comes back when the menu closes.
void showMenu(QWidget* view, QWidget* sender, QMenu* menu, const QPoint& point);
void showMenu(QWidget* view, QWidget* sender);
// One unit left of and two below the view's bottom-left corner, in the window's coordinates.
QPoint menuPoint(const QWidget* view);

} // namespace NSViewVMR_Additions
