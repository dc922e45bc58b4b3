/*
 * Builds a submenu of plain copies from another menu, and sets the titles of a whole menu tree in
 * one shared small font.
 */
#include "NSMenu+VMRAdditions.h"

#include <QAction>
#include <QApplication>
#include <QMenu>

namespace NSMenuVMRAdditions {

namespace {
// The small label size that menu titles of this kind have always used.
constexpr double kLabelFontSize = 10;
} // namespace

QFont smallMenuTitleFont()
{
    // The first call fixes the font, so a later change of the application's menu font has no
    // effect here.
    static const QFont font = [] {
        QFont f = QApplication::font("QMenu");
        f.setPointSizeF(kLabelFontSize);
        return f;
    }();
    return font;
}

QMenu* copyMenu(QMenu& receiver, const QMenu& source, const QString& title)
{
    auto* submenu = new QMenu(title, &receiver);
    QAction* item = submenu->menuAction();
    item->setFont(smallMenuTitleFont());
    const QList<QAction*> existing = receiver.actions();
    // A null "before" action makes insertMenu() append, which covers an empty receiver.
    receiver.insertMenu(existing.isEmpty() ? nullptr : existing.first(), submenu);
    for (const QAction* a : source.actions()) {
        if (a->isSeparator()) {
            submenu->addSeparator();
            continue;
        }
        QAction* copy = submenu->addAction(a->text());
        copy->setFont(a->font());
        copy->setData(a->data());
    }
    return submenu;
}

void copyTitlesToAttributesTitlesSmall(QMenu& menu)
{
    for (QAction* a : menu.actions()) {
        // A submenu's own title belongs to the action in its parent, so it is styled here, after
        // the submenu's contents.
        if (QMenu* sub = a->menu())
            copyTitlesToAttributesTitlesSmall(*sub);
        a->setFont(smallMenuTitleFont());
    }
}

} // namespace NSMenuVMRAdditions
