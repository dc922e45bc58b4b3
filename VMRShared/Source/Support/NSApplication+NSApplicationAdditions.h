#pragma once
// Ending and restarting the application. terminate() asks the application to quit once control
// is back in its event loop; the application (or a test) may put its own handler in place.
// relaunch() starts the relaunch helper, an outside program at
// <shared framework resources>/relaunch.app/Contents/MacOS/relaunch, with the executable's path
// and this process's id, and then terminates; without the helper it does nothing. Thread-safe.

#include <functional>

namespace NSApplicationAdditions {

using TerminationHandler = std::function<void(const void* sender)>;

void terminate(const void* sender);
// An empty handler restores the default (QCoreApplication::quit, queued to the main thread).
void setTerminationHandler(TerminationHandler handler);

void relaunch(const void* sender);

} // namespace NSApplicationAdditions
