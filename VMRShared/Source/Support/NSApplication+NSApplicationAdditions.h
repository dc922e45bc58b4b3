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
// The same, for an application that cannot go on (its settings cannot be opened or written):
// the process then ends with a status that says so, for the script or launcher that started it.
void terminateForFailure(const void* sender);
bool terminatedForFailure();
// An empty handler restores the default (QCoreApplication::quit, queued to the main thread).
void setTerminationHandler(TerminationHandler handler);

void relaunch(const void* sender);

} // namespace NSApplicationAdditions
