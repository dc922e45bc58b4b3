#pragma once
// A round toggle for the hidden flag of a medium: it shows `mediaHidden` (a red ring when set)
// and a click flips the represented object's flag through VMRHiddenButtonRequired. Missing or
// unsuitable objects are logged as warnings. Main thread.

#include <QPointer>
#include <QVariant>
#include <QWidget>

// What the represented object answers.
class VMRHiddenButtonRequired {
public:
    virtual ~VMRHiddenButtonRequired() = default;
    virtual void setHiddenAsNumber(const QVariant& hidden) = 0; // a boolean
    virtual QVariant hiddenAsNumber() const = 0;
};

class VMRHiddenButton : public QWidget {
    Q_OBJECT
public:
    explicit VMRHiddenButton(QWidget* parent = nullptr);
    ~VMRHiddenButton() override;

    bool mediaHidden() const { return mediaHidden_; }
    void setMediaHidden(bool flag);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool flag) { highlighted_ = flag; }
    // Not owned; should adopt VMRHiddenButtonRequired.
    QObject* representedObject() const { return representedObject_; }
    void setRepresentedObject(QObject* object) { representedObject_ = object; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool mediaHidden_ = false;
    bool highlighted_ = false;
    QPointer<QObject> representedObject_;
};
