/*
 * Ties a button's clicked signal to its menu, with the button as context so the connection ends
 * with it.
 */
#include "NSControl+VMR_Additions.h"

#include "NSView+VMR_Additions.h"

#include <QAbstractButton>

namespace NSControlVMR_Additions {

void setupCellTargetToSelfShowMenu(QAbstractButton* control)
{
    QObject::connect(control, &QAbstractButton::clicked, control,
                     [control] { NSViewVMR_Additions::showMenu(control, control); });
}

} // namespace NSControlVMR_Additions
