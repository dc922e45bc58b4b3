#pragma once
// A split view's two pane frames kept in the standard user defaults under a caller's key, as
// eight "%f" numbers separated by blanks (pane 0 x, y, width, height, then pane 1). Main thread.

#include <QString>

class QSplitter;

namespace NSSplitViewDefaults {

// The splitter needs at least two panes.
void saveDefault(const QSplitter& splitter, const QString& key);
// Only a value of eight numbers changes anything: then both panes take their sizes along the
// split from it and the splitter lays them out again.
void restoreDefault(QSplitter& splitter, const QString& key);

} // namespace NSSplitViewDefaults
