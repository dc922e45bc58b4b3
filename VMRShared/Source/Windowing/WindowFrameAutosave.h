#pragma once
// A window's place and size kept in the user defaults under "NSWindow Frame <name>" (the text
// "x y width height", the frame of the window without its decorations): put back when the window
// is shown the next time the program runs, saved whenever it is shown, moved or resized. A stored frame
// that no screen shows any longer is moved onto the nearest screen. Main thread.

#include <QString>

class QApplication;
class QWidget;

namespace WindowFrameAutosave {

// The defaults key of a name.
QString keyFor(const QString& name);
// Puts the stored frame on the window; false when none is stored (the window is left as it is).
// A window whose size is its own (fixed, or laid out) keeps it: only its place is restored.
bool restore(QWidget* window, const QString& name, bool placeOnly = false);
// From now on the window's place, as it shows, moves and resizes, is saved under the name.
void keep(QWidget* window, const QString& name);
// From now on every window of the program with a title bar opens inside the usable area of its
// screen, title bar and all: moved in, and made smaller down to its minimum where it is larger.
// Windows that open inside it, frameless ones and those put back by restore() are left where
// they are, and so is every window once it has been placed.
void keepWindowsOnScreen(QApplication& application);

} // namespace WindowFrameAutosave
