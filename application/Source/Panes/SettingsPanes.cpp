/*
 * Converts between presets and the variants that panes hold as represented objects, and wraps a
 * pane in a window.
 */
#include "SettingsPanes.h"

#include "Preset.h"
#include "VMRNSViewController.h"

#include <QVBoxLayout>
#include <QWidget>

namespace SettingsPanes {

// A managed object of another class also gives null, through the dynamic cast.
Preset* presetFrom(const QVariant& object)
{
    if (!object.isValid() || !object.canConvert<ManagedObject*>())
        return nullptr;
    return dynamic_cast<Preset*>(object.value<ManagedObject*>());
}

QVariant objectFor(Preset* preset)
{
    // Stored as ManagedObject*, the type presetFrom asks for.
    return preset ? QVariant::fromValue<ManagedObject*>(preset) : QVariant();
}

QWidget* windowForPane(VMRNSViewController* pane, Preset* preset, const QString& title)
{
    auto* window = new QWidget;
    window->setWindowTitle(title);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget* view = pane->view();
    layout->addWidget(view);
    // Takes the larger of each dimension: 300x200 and 640x100 give 640x200.
    window->resize(view->sizeHint().expandedTo(view->size()));
    pane->setRepresentedObject(objectFor(preset));
    return window;
}

} // namespace SettingsPanes
