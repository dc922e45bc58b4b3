#pragma once
// The application's one undo history, open to every thread. The undo manager of the platform
// may only be touched on the main thread, while many edits (device callbacks, capture-session
// threads) happen elsewhere: a registration is packed (target, action name, argument list) and
// registered on the main thread, at once when the caller is on it, otherwise in a later turn of
// the main loop, in the order the registrations were made, joining the undo group open then.
//
// Undo actions take no argument or one; only the first object of an argument list is used.
// The target is not owned: an undo step whose target has gone does nothing when undone.
// Register from any thread; undo(), redo() and undoManager() belong to the main thread.

#include "SelectorTarget.h"
#include "UndoManager.h"

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>

// The packed registration that crosses to the main thread.
struct UndoPack {
    const SelectorTarget* target = nullptr;
    std::weak_ptr<void> targetLifetime;
    QString selector;
    QVariantList args; // empty, or the one argument
};

class VMRUndoManager {
public:
    VMRUndoManager();
    ~VMRUndoManager();
    VMRUndoManager(const VMRUndoManager&) = delete;
    VMRUndoManager& operator=(const VMRUndoManager&) = delete;

    // The wrapped platform undo manager, for windows and edit menus.
    UndoManager* undoManager() const { return undo_.get(); }

    // An invalid object gives an empty argument list.
    void registerUndoWithTarget(const SelectorTarget* target, const QString& selector, const QVariant& object);
    void registerUndoWithTarget(const SelectorTarget* target, const QString& selector);
    // Packs and registers, on the main thread now or from any other thread later. A null
    // target raises "No arguments" at once, on the caller's thread.
    void registerUndoWithTargetArgs(const SelectorTarget* target, const QString& selector, const QVariantList& args);
    // Main thread: registers one pack. A null pack raises "No arguments", "Args cannot be nil".
    void doRegisterUndo(const UndoPack* pack);

private:
    std::shared_ptr<UndoManager> undo_;
};
