/*
 * Tracks a press from mouse down to release, then calls the target's method by name through Qt's
 * meta-object system. mouseDown() blocks in a nested event loop while an application-wide filter
 * feeds the moves to mouseDragged(), which switches between pressed and normal. The release only
 * records whether it fell inside the layer; performAction() runs once the loop has ended. Escape
 * ends the press without an action.
 */
#include "ButtonLayer.h"

#include "LayerHostView.h"
#include "Log.h"
#include "VMRException.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QMouseEvent>

void ButtonLayer::setEnabled(bool enabled)
{
    enabled_ = enabled;
    update();
}

void ButtonLayer::setState(int state)
{
    state_ = state;
    update();
}

void ButtonLayer::setSelectorAndTarget(const QByteArray& selector, QObject* target)
{
    setTarget(target);
    setSelector(selector);
}

void ButtonLayer::performAction()
{
    setState(Pressed);
    // The destructor runs on each way out, early returns and exceptions included. It touches the
    // layer, so the layer must outlive the action.
    struct BackToNormal {
        ButtonLayer* self;
        ~BackToNormal() { self->setState(Normal); }
    } backToNormal{this};
    if (selector_.isEmpty() || !target_)
        return;
    const QMetaObject* meta = target_->metaObject();
    // Qt looks methods up by full signature: "buttonPressed" becomes
    // "buttonPressed(ButtonLayer*)". The method must be a slot or Q_INVOKABLE, or the index is -1.
    const int index = meta->indexOfMethod(QMetaObject::normalizedSignature(selector_ + "(ButtonLayer*)").constData());
    if (index < 0) {
        VMR_LOG_ERROR(Application, "*** Error, %@ does not respond to selector %s", target_->objectName().isEmpty() ? QString::fromLatin1(meta->className()) : target_->objectName(), selector_.constData());
        return;
    }
    // A direct call returns only when the action is done, so the return to normal comes after it.
    meta->method(index).invoke(target_.data(), Qt::DirectConnection, Q_ARG(ButtonLayer*, this));
}
bool ButtonLayer::mouseMoved(const QMouseEvent& event)
{
    // A disabled layer counts as normal even with the pointer inside it.
    const int wanted = (eventWithinLayerFrame(event) && enabled_) ? Hover : Normal;
    if (wanted != state_)
        setState(wanted);
    return false; // other layers see the movement too
}

bool ButtonLayer::mouseDragged(const QMouseEvent& event)
{
    const int wanted = eventWithinLayerFrame(event) ? Pressed : Normal;
    if (wanted != state_)
        setState(wanted);
    return CALayerWithEvents::mouseDragged(event);
}

namespace {

// Takes the mouse and key events of the application until the press ends, as the button's
// own tracking loop.
class PressTracker : public QObject {
public:
    explicit PressTracker(ButtonLayer& button) : button_(button) {}
    void run()
    {
        // On the application object the filter sees events before their receivers do; returning
        // true keeps them from the widgets.
        qApp->installEventFilter(this);
        loop_.exec();
        qApp->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        switch (e->type()) {
        case QEvent::MouseMove:
            button_.mouseDragged(*static_cast<QMouseEvent*>(e));
            return true;
        case QEvent::MouseButtonRelease: {
            auto* m = static_cast<QMouseEvent*>(e);
            if (m->button() != Qt::LeftButton)
                return true;
            // The action runs after the loop has ended, not inside the filter.
            pending_ = button_.eventWithinLayerFrame(*m);
            loop_.quit();
            return true;
        }
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape)
                loop_.quit();
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyRelease:
            return true;
        default:
            // Paint, timer and other events go on to their receivers, so the interface keeps
            // drawing during the press.
            return false;
        }
    }

public:
    bool pending_ = false;

private:
    ButtonLayer& button_;
    QEventLoop loop_;
};

} // namespace

bool ButtonLayer::mouseDown(const QMouseEvent& event)
{
    if (!eventWithinLayerFrame(event) || !enabled_)
        return false;
    LayerHostView* host = rootLayer()->hostView();
    QWidget* mainWindow = host ? host->window() : QApplication::activeWindow();
    // Checked before the state changes, so the throw leaves the layer as it was.
    if (!mainWindow)
        throw VMRException(QStringLiteral("LayerEvents"), QStringLiteral("Cannot handle mouse down, there appears to be no main window"));
    setState(Pressed);
    // Keeps the layer alive through the loop even if the tree drops it meanwhile.
    auto self = shared_from_this();
    PressTracker tracker(*this);
    tracker.run();
    if (tracker.pending_)
        performAction();
    return true;
}
