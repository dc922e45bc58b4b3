#pragma once
// The main window's sessions as capture sessions (Capture): the session factory that the
// application uses. Main thread.

#include "UserPresetsController.h"

namespace CaptureSessionAdapter {

// Makes a Capture for the controller (its preset source and view delegate) and the recordings
// store of the application delegate.
UserPresetsController::SessionFactory factory();

} // namespace CaptureSessionAdapter
