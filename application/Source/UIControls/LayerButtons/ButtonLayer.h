#pragma once
// A layer that works as a button: hover, press, drag out and back in, release inside, with a
// target and an action. It draws nothing of its own; subclasses draw the three states.
// Main thread.

#include "CALayerWithEvents.h"

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QPointer>

class ButtonLayer : public CALayerWithEvents {
public:
    enum State { Normal = 0, Hover = 1, Pressed = 2 };

    ButtonLayer() = default;
    ~ButtonLayer() override = default;

    // A new button of the given kind whose action is the target's invokable method `selector`
    // (a name such as "buttonPressed"), called with the button layer.
    template <class T = ButtonLayer>
    static std::shared_ptr<T> layerWithSelector(const QByteArray& selector, QObject* target)
    {
        auto l = std::make_shared<T>();
        l->setSelectorAndTarget(selector, target);
        return l;
    }

    int state() const { return state_; }
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    void setSelectorAndTarget(const QByteArray& selector, QObject* target);
    // The target is not owned; a target that goes away leaves the button without one.
    void setTarget(QObject* target) { target_ = target; }
    QObject* target() const { return target_; }
    void setSelector(const QByteArray& selector) { selector_ = selector; }
    QByteArray selector() const { return selector_; }

    // Pressed, the action (or an error line when the target lacks it), normal again; normal
    // also when the action throws.
    void performAction();

    bool mouseDown(const QMouseEvent& event) override;
    bool mouseDragged(const QMouseEvent& event) override;
    bool mouseMoved(const QMouseEvent& event) override;

    void makeUsSizeOfMediumButton() { setFrame(QRectF(0, 0, 20, 20)); }
    void makeUsSizeOfSmallButton() { setFrame(QRectF(0, 0, 15, 15)); }

protected:
    void setState(int state);

private:
    int state_ = Normal;
    bool enabled_ = true;
    QByteArray selector_;
    QPointer<QObject> target_;
};
Q_DECLARE_METATYPE(ButtonLayer*)
