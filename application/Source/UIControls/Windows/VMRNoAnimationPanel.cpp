/*
 * Opens a tool window, posting the about-to-show notice ahead of show() and raise(); a repeated
 * call posts it again.
 */
#include "VMRNoAnimationPanel.h"

#include "NotificationCenter.h"

VMRNoAnimationPanel::VMRNoAnimationPanel(QWidget* parent) : QWidget(parent, Qt::Tool) {}

void VMRNoAnimationPanel::orderFront()
{
    NotificationCenter::defaultCenter().postNotification(kWindowAboutToShow, this, {},
                                                         QVariant::fromValue(static_cast<QObject*>(this)));
    show();
    raise();
}
