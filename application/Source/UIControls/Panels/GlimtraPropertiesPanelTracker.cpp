/*
 * Hands the selected preset to a list of panes and then to an optional delegate. The selection
 * comes from the selection model when there is one, else from the stored preset; selectedObject()
 * makes that choice for the other methods. Panes are added first, then addBindings() connects the
 * model's signal and delivers the current selection through selectionDidChange() and
 * setSelection(). unbindProperties() undoes this and empties the list, while appTerminating()
 * leaves list and connection in place.
 */
#include "GlimtraPropertiesPanelTracker.h"

#include "Log.h"
#include "NSArrayController+GetSingleObject.h"
#include "VMRException.h"
#include "VMRNSViewController.h"

#include <QItemSelectionModel>

GlimtraPropertiesPanelTracker::GlimtraPropertiesPanelTracker(QItemSelectionModel* presetController, QObject* parent)
    : QObject(parent), presetController_(presetController)
{
}

GlimtraPropertiesPanelTracker::~GlimtraPropertiesPanelTracker()
{
    if (selectionBinding_)
        disconnect(selectionBinding_);
}

void GlimtraPropertiesPanelTracker::setPresetController(QItemSelectionModel* controller)
{
    presetController_ = controller;
}

QList<VMRNSViewController*> GlimtraPropertiesPanelTracker::controllers() const
{
    QList<VMRNSViewController*> out;
    // A destroyed pane leaves a null QPointer in the list; it is passed over here, so callers use
    // the returned pointers without a check.
    for (const auto& c : controllers_)
        if (c)
            out.append(c);
    return out;
}

void GlimtraPropertiesPanelTracker::addController(VMRNSViewController* controller)
{
    if (!controller)
        return;
    controllers_.append(controller);
    if (bound_)
        controller->setRepresentedObject(selectedObject());
}

QVariant GlimtraPropertiesPanelTracker::selectedObject() const
{
    if (presetController_)
        return NSArrayControllerGetSingleObject::selectedObject(*presetController_);
    return selectedPreset_;
}

void GlimtraPropertiesPanelTracker::addBindings()
{
    bound_ = true;
    // A second call connects nothing more, so one change is not delivered twice, but the selection
    // is handed out again.
    if (presetController_ && !selectionBinding_)
        selectionBinding_ = connect(presetController_, &QItemSelectionModel::selectionChanged, this,
                                    [this] { selectionDidChange(); });
    selectionDidChange();
}

void GlimtraPropertiesPanelTracker::selectionDidChange()
{
    // The binding passes the list's selection; nothing selected passes nil.
    setSelection(selectedObject());
}

void GlimtraPropertiesPanelTracker::setSelection(const QVariant& value)
{
    const QVariant selected = selectedObject();
    // value only decides between an object and none; the object itself is the one read through
    // selectedObject().
    const QVariant given = value.isValid() ? selected : QVariant();
    for (VMRNSViewController* pane : controllers()) {
        try {
            pane->setRepresentedObject(given);
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "Error setting selection, %@", e.description());
        } catch (const std::exception& e) {
            VMR_LOG_ERROR(Application, "Error setting selection, %@", QString::fromUtf8(e.what()));
        }
    }
    if (auto* d = dynamic_cast<GlimtraPropertiesPanelTrackerDelegate*>(delegate_.data()))
        d->setSelection(selected);
}

void GlimtraPropertiesPanelTracker::setSelectedPreset(const QVariant& preset)
{
    selectedPreset_ = preset;
    if (bound_)
        setSelection(preset);
}

void GlimtraPropertiesPanelTracker::setObserversEnabled(bool enabled)
{
    observersEnabled_ = enabled;
    for (VMRNSViewController* pane : controllers())
        pane->setObserversEnabled(enabled);
}

void GlimtraPropertiesPanelTracker::sendAppTerminating()
{
    for (VMRNSViewController* pane : controllers())
        pane->appTerminating();
}

void GlimtraPropertiesPanelTracker::unbindProperties()
{
    // Comes before the panes unbind: the base pane runs its change hook only until its
    // unbindProperties(), so in the other order the hook would miss the loss of the preset.
    setSelection(QVariant());
    for (VMRNSViewController* pane : controllers())
        pane->unbindProperties();
    if (selectionBinding_)
        disconnect(selectionBinding_);
    selectionBinding_ = {};
    bound_ = false;
    controllers_.clear();
}

void GlimtraPropertiesPanelTracker::appTerminating()
{
    for (VMRNSViewController* pane : controllers()) {
        pane->appTerminating();
        pane->unbindProperties();
    }
}
