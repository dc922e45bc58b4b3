/*
 * Applies a new button style or icon size before notifying the delegate, whose direct call
 * therefore runs with the new value already in place.
 */
#include "VMRToolbar.h"

#include <QMetaObject>

void VMRToolbar::setDisplayMode(Qt::ToolButtonStyle mode)
{
    setToolButtonStyle(mode);
    fireChangeDelegate();
}

void VMRToolbar::setSizeMode(const QSize& iconSize)
{
    setIconSize(iconSize);
    fireChangeDelegate();
}

void VMRToolbar::fireChangeDelegate()
{
    if (delegate_ && delegate_->metaObject()->indexOfMethod("toolbarSizeChanged()") >= 0)
        QMetaObject::invokeMethod(delegate_, "toolbarSizeChanged", Qt::DirectConnection);
}
