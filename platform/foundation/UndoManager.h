#pragma once
// Undo and redo stacks of actions. Each registration outside an explicit group is a group of its
// own; beginUndoGrouping/endUndoGrouping join several into one step. An action that registers
// while it is being undone puts its opposite on the redo stack (and the other way round while
// redoing); a new registration outside undo and redo clears the redo stack.
//
// Registration is thread-safe. undo() and redo() run the actions on the calling thread, newest
// first, without the manager's lock held; registrations made from that thread meanwhile become
// the opposite step.

#include <QString>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class UndoManager {
public:
    using Action = std::function<void()>;

    UndoManager() = default;
    virtual ~UndoManager() = default;
    UndoManager(const UndoManager&) = delete;
    UndoManager& operator=(const UndoManager&) = delete;

    // The name is shown in "Undo <name>"; an empty one keeps the group's name as it is.
    void registerUndo(Action action, const QString& actionName = {});
    void setActionName(const QString& name); // names the group being built or the newest one

    void beginUndoGrouping();
    void endUndoGrouping(); // an empty group is dropped
    int groupingLevel() const;

    // Registrations are ignored while disabled (calls nest).
    void disableUndoRegistration();
    void enableUndoRegistration();
    bool isUndoRegistrationEnabled() const;

    bool canUndo() const;
    bool canRedo() const;
    QString undoActionName() const;
    QString redoActionName() const;
    void undo();
    void redo();
    bool isUndoing() const;
    bool isRedoing() const;

    // At most this many steps are kept (0: no limit); the oldest go first.
    void setLevelsOfUndo(int levels);
    int levelsOfUndo() const;
    void removeAllActions();

protected:
    // Told after each undo or redo step (on the thread that ran it).
    virtual void didUndo() {}
    virtual void didRedo() {}

private:
    struct Group {
        QString name;
        std::vector<Action> actions; // in registration order; run newest first
    };
    enum class Mode { Normal, Undoing, Redoing };
    void runTop(std::vector<Group>& from, Mode mode);
    void trim(std::vector<Group>& stack);

    mutable std::recursive_mutex mutex_;
    std::vector<Group> undoStack_;
    std::vector<Group> redoStack_;
    std::vector<Group> open_; // explicit groups being built, innermost last
    Mode mode_ = Mode::Normal;
    std::thread::id modeThread_;
    Group inFlight_; // what the running undo or redo registers
    int disabled_ = 0;
    int levels_ = 0;
};
