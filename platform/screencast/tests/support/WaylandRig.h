#pragma once
// What tests see of the Wayland rig (scripts/with-wayland-session): whether they run inside it,
// how often its portal backend would have asked the user, its refusal switch, and its pointer.
#include <QString>

namespace waylandrig {

bool inside();
// A file in the backend's control folder ("asks", "refuse").
QString controlFile(const char* name);
// Selections the backend would have shown to the user so far.
int askCount();
// Moves the compositor's pointer (monitor pixels); a failed call fails the test.
void movePointer(double x, double y);

} // namespace waylandrig
