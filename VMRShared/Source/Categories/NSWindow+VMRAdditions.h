#pragma once
// Window placement. Main thread.

class QWidget;

namespace NSWindowVMRAdditions {

// Centres the window on other when other is visible (origin rounded through float), else on
// its screen.
void centerOverWindow(QWidget* window, const QWidget* other);

} // namespace NSWindowVMRAdditions
