/*
 * Keeps undo and redo steps as groups of closures and decides, under one mutex, where each new
 * registration goes. While a step runs, registrations from its thread gather in inFlight_;
 * otherwise they join the innermost open group, and with none open they form a step of their own.
 * runTop takes the newest step off one stack, runs it with the lock released and pushes what was
 * gathered onto the other stack. A push onto either stack is followed by trim, which keeps the
 * level limit.
 */
#include "UndoManager.h"

#include <algorithm>

void UndoManager::registerUndo(Action action, const QString& actionName)
{
    if (!action)
        return;
    std::lock_guard lock(mutex_);
    if (disabled_ > 0)
        return;
    // The thread check matters: another thread registering during an undo falls through to the
    // ordinary path, so its action does not end up in the opposite step.
    if (mode_ != Mode::Normal && modeThread_ == std::this_thread::get_id()) {
        inFlight_.actions.push_back(std::move(action));
        if (!actionName.isEmpty())
            inFlight_.name = actionName;
        return;
    }
    if (!open_.empty()) {
        open_.back().actions.push_back(std::move(action));
        if (!actionName.isEmpty())
            open_.back().name = actionName;
        return;
    }
    undoStack_.push_back(Group{actionName, {std::move(action)}});
    // A fresh action makes the undone steps obsolete, since they assume the state before it.
    redoStack_.clear();
    trim(undoStack_);
}

void UndoManager::setActionName(const QString& name)
{
    std::lock_guard lock(mutex_);
    if (mode_ != Mode::Normal && modeThread_ == std::this_thread::get_id())
        inFlight_.name = name;
    else if (!open_.empty())
        open_.back().name = name;
    else if (!undoStack_.empty())
        undoStack_.back().name = name;
}

void UndoManager::beginUndoGrouping()
{
    std::lock_guard lock(mutex_);
    open_.push_back(Group{});
}

void UndoManager::endUndoGrouping()
{
    std::lock_guard lock(mutex_);
    if (open_.empty())
        return;
    Group g = std::move(open_.back());
    open_.pop_back();
    if (g.actions.empty())
        return;
    // A nested group becomes part of its parent instead of a step. Its actions are appended after
    // the parent's, which keeps registration order, and its name is used only when the parent has
    // none. The redo stack is cleared only when the outermost group closes.
    if (!open_.empty()) {
        auto& parent = open_.back();
        parent.actions.insert(parent.actions.end(), std::make_move_iterator(g.actions.begin()),
                              std::make_move_iterator(g.actions.end()));
        if (parent.name.isEmpty())
            parent.name = g.name;
        return;
    }
    undoStack_.push_back(std::move(g));
    redoStack_.clear();
    trim(undoStack_);
}

int UndoManager::groupingLevel() const
{
    std::lock_guard lock(mutex_);
    return int(open_.size());
}

void UndoManager::disableUndoRegistration()
{
    std::lock_guard lock(mutex_);
    ++disabled_;
}

void UndoManager::enableUndoRegistration()
{
    std::lock_guard lock(mutex_);
    if (disabled_ > 0)
        --disabled_;
}

bool UndoManager::isUndoRegistrationEnabled() const
{
    std::lock_guard lock(mutex_);
    return disabled_ == 0;
}

bool UndoManager::canUndo() const
{
    std::lock_guard lock(mutex_);
    return !undoStack_.empty();
}

bool UndoManager::canRedo() const
{
    std::lock_guard lock(mutex_);
    return !redoStack_.empty();
}

QString UndoManager::undoActionName() const
{
    std::lock_guard lock(mutex_);
    return undoStack_.empty() ? QString() : undoStack_.back().name;
}

QString UndoManager::redoActionName() const
{
    std::lock_guard lock(mutex_);
    return redoStack_.empty() ? QString() : redoStack_.back().name;
}

void UndoManager::undo()
{
    runTop(undoStack_, Mode::Undoing);
    didUndo();
}

void UndoManager::redo()
{
    runTop(redoStack_, Mode::Redoing);
    didRedo();
}

void UndoManager::runTop(std::vector<Group>& from, Mode mode)
{
    Group step;
    {
        std::lock_guard lock(mutex_);
        // An action that itself calls undo() or redo() stops here, because mode_ is no longer
        // Normal.
        if (from.empty() || mode_ != Mode::Normal)
            return;
        step = std::move(from.back());
        from.pop_back();
        mode_ = mode;
        modeThread_ = std::this_thread::get_id();
        inFlight_ = Group{step.name, {}};
    }
    // Runs on both the normal and the throwing path; without it mode_ would stay set and block
    // every later undo and redo.
    auto done = [&] {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Normal;
        modeThread_ = {};
        Group opposite = std::move(inFlight_);
        inFlight_ = Group{};
        if (opposite.actions.empty())
            return;
        // The other stack is pushed to directly, not through registerUndo, so redoing one step
        // keeps the remaining redo steps.
        auto& to = mode == Mode::Undoing ? redoStack_ : undoStack_;
        to.push_back(std::move(opposite));
        trim(to);
    };
    try {
        // Actions registered as A, B, C run as C, B, A, each one finding the state it was
        // registered in.
        for (auto it = step.actions.rbegin(); it != step.actions.rend(); ++it)
            (*it)();
    } catch (...) {
        // The failed step is already off its stack; opposites registered before the exception
        // still form a step.
        done();
        throw;
    }
    done();
}

bool UndoManager::isUndoing() const
{
    std::lock_guard lock(mutex_);
    return mode_ == Mode::Undoing;
}

bool UndoManager::isRedoing() const
{
    std::lock_guard lock(mutex_);
    return mode_ == Mode::Redoing;
}

void UndoManager::setLevelsOfUndo(int levels)
{
    std::lock_guard lock(mutex_);
    levels_ = std::max(0, levels);
    trim(undoStack_);
    trim(redoStack_);
}

int UndoManager::levelsOfUndo() const
{
    std::lock_guard lock(mutex_);
    return levels_;
}

void UndoManager::removeAllActions()
{
    std::lock_guard lock(mutex_);
    undoStack_.clear();
    redoStack_.clear();
    open_.clear();
}

void UndoManager::trim(std::vector<Group>& stack)
{
    // The caller holds the mutex. With levels_ 3 and five groups, the two at the front, the
    // oldest, are erased.
    if (levels_ > 0 && int(stack.size()) > levels_)
        stack.erase(stack.begin(), stack.begin() + (int(stack.size()) - levels_));
}
