/*
 * Keeps a pane's represented object, its view made on demand and its recording flag. A new object
 * is stored, announced by signal and then passed to the subclass hook. Each pane enters a shared
 * list in its constructor and leaves it in its destructor, and one notification observer walks
 * that list to update the recording flags.
 */
#include "VMRNSViewController.h"

#include <QCoreApplication>
#include <QList>

namespace {

// Every pane hears the recording state through one registration, made when the library is
// loaded, so that panes come and go without touching the notification center.
QList<VMRNSViewController*>& livePanes()
{
    static QList<VMRNSViewController*> panes;
    return panes;
}

const NotificationCenter::Token recordingObserver = NotificationCenter::defaultCenter().addObserver(
    kRecordingStateChanged, nullptr,
    [](const Notification& n) {
        // Walks a copy, since a pane's reaction may create or destroy panes; contains() then skips
        // those that are gone, whose pointers would dangle.
        for (VMRNSViewController* pane : QList<VMRNSViewController*>(livePanes()))
            if (livePanes().contains(pane))
                pane->recordingModeChanged(n);
    },
    true);

} // namespace

VMRNSViewController::VMRNSViewController(QObject* parent) : QObject(parent)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &VMRNSViewController::aboutToQuit);
    livePanes().append(this);
}

VMRNSViewController::~VMRNSViewController()
{
    livePanes().removeOne(this);
    // The QPointer is null when a parent widget has already destroyed the view, so it is not
    // deleted twice.
    delete view_.data();
}

QWidget* VMRNSViewController::view()
{
    if (!view_)
        view_ = loadView();
    return view_;
}

void VMRNSViewController::setRepresentedObject(const QVariant& object)
{
    if (object == representedObject_)
        return;
    const QVariant old = representedObject_;
    representedObject_ = object;
    emit representedObjectChanged(object);
    // Only the hook is held back; the signal above goes out regardless.
    if (observersEnabled_ && observingRepresentedObject_)
        representedObjectChangedNewObject(old, object);
}

void VMRNSViewController::representedObjectChangedNewObject(const QVariant&, const QVariant&) {}

void VMRNSViewController::setRecording(bool recording)
{
    if (recording == recording_)
        return;
    recording_ = recording;
    emit recordingChanged(recording);
}

void VMRNSViewController::recordingModeChanged(const Notification& notification)
{
    setRecording(notification.object.toBool());
}

void VMRNSViewController::unbindProperties() { observingRepresentedObject_ = false; }
