#pragma once
// The polite ways a desktop session asks a program to end (SIGTERM from the session or `kill`,
// SIGINT from a terminal, SIGHUP when the terminal goes) turned into one call on the main thread,
// so that the program can end through its normal quit sequence instead of dying mid-write.
//
// The signal handler only writes one byte to a pipe; the main thread's event loop reads it.
// install() and uninstall() on the main thread, with a Qt event loop there.

#include <functional>

namespace TerminationSignals {

// Calls handler (main thread) with the signal number each time one of the signals arrives.
// A second install replaces the handler. False when the pipe or the handlers could not be set up.
bool install(std::function<void(int signalNumber)> handler);
// The signals get their default action back.
void uninstall();
// Whether one of the signals has come since install(), from any thread: set by the signal
// handler itself, so that a wait on another thread that the main thread is held up by (a
// question to the user through a desktop service, say) can give way to the quit at once.
bool requested();

} // namespace TerminationSignals
