#pragma once
// A toolbar that tells its delegate when its size may have changed: after a change of the
// display mode (text, icons or both) or of the icon size it calls the delegate's invokable
// toolbarSizeChanged() when the delegate has one. Main thread.

#include <QPointer>
#include <QToolBar>

class VMRToolbar : public QToolBar {
    Q_OBJECT
public:
    using QToolBar::QToolBar;

    QObject* delegate() const { return delegate_; }
    void setDelegate(QObject* delegate) { delegate_ = delegate; }
    void setDisplayMode(Qt::ToolButtonStyle mode);
    void setSizeMode(const QSize& iconSize);

private:
    void fireChangeDelegate();
    QPointer<QObject> delegate_;
};
