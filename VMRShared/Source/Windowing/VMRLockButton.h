#pragma once
// A round padlock button that toggles the "locked" property of the object it represents. Its
// own `locked` (the red padlock) follows that property when the object announces changes of it;
// a click does not change it directly. Missing or unsuitable objects are logged as warnings.
// Main thread.

#include <QPointer>
#include <QWidget>

class VMRLockButton : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool locked READ isLocked WRITE setLocked)
public:
    explicit VMRLockButton(QWidget* parent = nullptr);
    ~VMRLockButton() override;

    bool isLocked() const { return locked_; }
    void setLocked(bool flag);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool flag) { highlighted_ = flag; }
    // An object with a readable and writable "locked" property (not owned).
    QObject* representedObject() const { return representedObject_; }
    void setRepresentedObject(QObject* object);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private Q_SLOTS:
    void followRepresentedObject();

private:
    bool locked_ = false;
    bool highlighted_ = false;
    QPointer<QObject> representedObject_;
    QMetaObject::Connection binding_;
};
