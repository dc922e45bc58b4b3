#pragma once
// Keeps a set of settings panes on the selection of the presets list: when the selection
// changes, every tracked pane gets the selected preset as its represented object, in the order
// the panes were added. Switches the panes' observers off and on around bulk changes of presets
// and passes the application's termination on to them. A pane that throws while it takes the
// new preset is logged ("Error setting selection, %@") and the others are still served.
//
// The presets list is a selection model whose rows carry their object under
// NSTreeControllerVMR_Additions::kRepresentedObjectRole; without one, setSelectedPreset() gives
// the selection directly. Main thread.

#include <QItemSelectionModel>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariant>


class VMRNSViewController;

// A tracker's delegate that wants to hear the selected object after the panes got it.
class GlimtraPropertiesPanelTrackerDelegate {
public:
    virtual ~GlimtraPropertiesPanelTrackerDelegate() = default;
    virtual void setSelection(const QVariant& selectedObject) = 0;
};

class GlimtraPropertiesPanelTracker : public QObject {
    Q_OBJECT
public:
    explicit GlimtraPropertiesPanelTracker(QObject* parent = nullptr) : QObject(parent) {}
    explicit GlimtraPropertiesPanelTracker(QItemSelectionModel* presetController, QObject* parent = nullptr);
    ~GlimtraPropertiesPanelTracker() override;

    QItemSelectionModel* presetController() const { return presetController_; }
    void setPresetController(QItemSelectionModel* controller);
    QList<VMRNSViewController*> controllers() const;
    // Appends a pane; nil is ignored. A pane added after addBindings gets the selection at once.
    void addController(VMRNSViewController* controller);
    // Not owned. Told the selection when it is a GlimtraPropertiesPanelTrackerDelegate.
    QObject* delegate() const { return delegate_; }
    void setDelegate(QObject* delegate) { delegate_ = delegate; }

    // Follows the presets list from now on (and hands out its current selection); call it
    // after all panes are added.
    void addBindings();
    // The key exists only as the target of the binding.
    QVariant selection() const { return {}; }
    // value: what the binding passed (invalid: nothing selected). Each pane gets the list's
    // single selected object, or nothing when value is invalid; then the delegate is told.
    void setSelection(const QVariant& value);

    // Without a presets list: the selected preset itself.
    QVariant selectedPreset() const { return selectedPreset_; }
    void setSelectedPreset(const QVariant& preset);

    bool observersEnabled() const { return observersEnabled_; }
    // Stored and passed to every pane, in list order.
    void setObserversEnabled(bool enabled);

    // appTerminating to every pane, in list order.
    void sendAppTerminating();
    // Every pane loses its preset and its binding, the tracker stops following the list, and
    // the pane list is emptied.
    void unbindProperties();
    // The application quits: every pane hears it and drops its bindings (the list stays).
    void appTerminating();

private:
    QVariant selectedObject() const;
    void selectionDidChange();

    QPointer<QItemSelectionModel> presetController_;
    QList<QPointer<VMRNSViewController>> controllers_;
    QPointer<QObject> delegate_;
    QVariant selectedPreset_;
    QMetaObject::Connection selectionBinding_;
    bool observersEnabled_ = true;
    bool bound_ = false;
};
