#pragma once
// Buttons that open their menu. Main thread.

class QAbstractButton;

namespace NSControlVMR_Additions {

// A click shows the button's menu (NSViewVMR_Additions::setMenu) below it.
void setupCellTargetToSelfShowMenu(QAbstractButton* control);

} // namespace NSControlVMR_Additions
