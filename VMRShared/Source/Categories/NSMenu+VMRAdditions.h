#pragma once
// Menus with titles in a small font: copying a menu's items (titles, fonts and data only) into a
// new submenu, and switching a menu tree's titles to the small font. Main thread.

#include <QFont>
#include <QString>

class QMenu;

namespace NSMenuVMRAdditions {

// The menu font at the system's label size; made once, kept for the process.
QFont smallMenuTitleFont();
// Inserts at the top of `receiver` an item titled `title` (small font) with a new submenu of
// that title holding copies of source's items: separators as separators, other items with their
// title, font and data. Actions, shortcuts, states and submenus are not copied. Answers the
// new submenu (owned by receiver).
QMenu* copyMenu(QMenu& receiver, const QMenu& source, const QString& title);
// Every item of the menu and its submenus (depth first) shows its title in the small font.
void copyTitlesToAttributesTitlesSmall(QMenu& menu);

} // namespace NSMenuVMRAdditions
