#pragma once
// What the application shell offers the shared framework. The application registers its
// implementation at start-up; without one, callers go without (no undo is registered).
//
// Thread-safe registration; the registered object is not owned and must be cleared
// (setShared(nullptr)) before it goes.

#include <QWidget>

class UndoManager;

class ApplicationServices {
public:
    virtual ~ApplicationServices() = default;

    // The undo manager for a window (nullptr: the application's own), through which software
    // volume changes of audio channels are undone. May answer nullptr.
    virtual UndoManager* windowWillReturnUndoManager(QWidget* window) = 0;

    static ApplicationServices* shared();
    static void setShared(ApplicationServices* services);
};
