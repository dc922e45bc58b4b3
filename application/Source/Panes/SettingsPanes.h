#pragma once
// Small helpers for the settings panes: the preset a represented object holds, and a plain way
// to show a pane for one preset in a window of its own (tools, tests, the main window while it
// has no tab for the pane). Main thread.

#include <QString>
#include <QVariant>

class Preset;
class QWidget;
class VMRNSViewController;

namespace SettingsPanes {

// The Preset a represented object holds (a ManagedObject*), else null.
Preset* presetFrom(const QVariant& object);
// The represented object for a preset (invalid for null).
QVariant objectFor(Preset* preset);

// A new top-level window (owned by the caller) holding the pane's view, with the pane showing
// preset; the window is not shown yet.
QWidget* windowForPane(VMRNSViewController* pane, Preset* preset, const QString& title);

} // namespace SettingsPanes
