#pragma once
// A view controller: one view and a represented object that observers follow. Every settings
// pane of the main window derives from it; its represented object is the selected preset
// (QVariant holding a ManagedObject*, or invalid for none).
//
// Subclasses react to a new represented object in representedObjectChangedNewObject(), which is
// called only while observersEnabled() is true (a change made while it is off is not replayed
// later), and only until unbindProperties(). recording() follows kRecordingStateChanged, so that
// the pane's controls can be disabled while a recording runs. Main thread.

#include "NotificationCenter.h"

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QWidget>

// Posted by the main window controller whenever its capture session changes and after each
// stop; object: a bool, whether a recording runs.
inline const QString kRecordingStateChanged = QStringLiteral("kRecordingStateChanged");

class VMRNSViewController : public QObject {
    Q_OBJECT
public:
    explicit VMRNSViewController(QObject* parent = nullptr);
    ~VMRNSViewController() override;

    // Made on first use by loadView().
    QWidget* view();
    void setView(QWidget* view) { view_ = view; }
    bool isViewLoaded() const { return view_ != nullptr; }

    QVariant representedObject() const { return representedObject_; }
    virtual void setRepresentedObject(const QVariant& object);

    bool observersEnabled() const { return observersEnabled_; }
    virtual void setObserversEnabled(bool enabled) { observersEnabled_ = enabled; }
    bool recording() const { return recording_; }
    void setRecording(bool recording);

    // kRecordingStateChanged arrived (main thread).
    void recordingModeChanged(const Notification& notification);

    // Sent by the panel tracker when the application quits.
    virtual void appTerminating() {}
    // Stops following the represented object; called when the application quits. Subclasses
    // extend it (calling the base) to drop their own observers.
    virtual void unbindProperties();

signals:
    void representedObjectChanged(const QVariant& object);
    void recordingChanged(bool recording);

protected:
    virtual QWidget* loadView() { return new QWidget; }
    // The hook for subclasses: the represented object changed from oldObject to newObject.
    virtual void representedObjectChangedNewObject(const QVariant& oldObject, const QVariant& newObject);
    void aboutToQuit() { unbindProperties(); }

private:
    QPointer<QWidget> view_;
    QVariant representedObject_;
    bool observersEnabled_ = true;
    bool recording_ = false;
    bool observingRepresentedObject_ = true;
};
