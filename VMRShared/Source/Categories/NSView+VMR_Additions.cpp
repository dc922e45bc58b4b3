/*
 * Opens pop-up menus at a widget and takes the sender's tool-tip away meanwhile. The view's own
 * menu is kept as a pointer in a dynamic property, which does not own it.
 */
#include "NSView+VMR_Additions.h"

#include <QMenu>
#include <QPointer>
#include <QWidget>

namespace NSViewVMR_Additions {

namespace {
const char* const kMenuProperty = "vmrMenu";
}

void setMenu(QWidget* view, QMenu* m)
{
    view->setProperty(kMenuProperty, QVariant::fromValue<QObject*>(m));
}

QMenu* menu(const QWidget* view) { return qobject_cast<QMenu*>(view->property(kMenuProperty).value<QObject*>()); }

QPoint menuPoint(const QWidget* view) { return view->mapTo(view->window(), QPoint(-1, view->height() + 2)); }

void showMenu(QWidget* view, QWidget* sender, QMenu* m, const QPoint& point)
{
    if (!view || !m)
        return;
    // The sender may be destroyed while the menu is up; the guarded pointer is then null.
    QPointer<QWidget> tipOwner(sender);
    if (sender) {
        const QString tip = sender->toolTip();
        sender->setToolTip(QString());
        // The single-shot connection keeps a reused menu from putting back an old text at later
        // closings.
        QObject::connect(m, &QMenu::aboutToHide, m, [tipOwner, tip] {
            if (tipOwner)
                tipOwner->setToolTip(tip);
        }, Qt::SingleShotConnection);
    }
    m->popup(view->window()->mapToGlobal(point));
}

void showMenu(QWidget* view, QWidget* sender) { showMenu(view, sender, menu(view), menuPoint(view)); }

} // namespace NSViewVMR_Additions
