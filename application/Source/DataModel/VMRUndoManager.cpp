#include "VMRUndoManager.h"

#include "Threads.h"
#include "VMRException.h"

#include <mutex>

namespace {
// Serialises registrations with anything else that holds the history while it changes.
std::recursive_mutex undoMonitor;
} // namespace

VMRUndoManager::VMRUndoManager() : undo_(std::make_shared<UndoManager>()) {}

VMRUndoManager::~VMRUndoManager() = default;

void VMRUndoManager::registerUndoWithTarget(const SelectorTarget* target, const QString& selector, const QVariant& object)
{
    registerUndoWithTargetArgs(target, selector, object.isValid() ? QVariantList{object} : QVariantList{});
}

void VMRUndoManager::registerUndoWithTarget(const SelectorTarget* target, const QString& selector)
{
    registerUndoWithTargetArgs(target, selector, {});
}

void VMRUndoManager::registerUndoWithTargetArgs(const SelectorTarget* target, const QString& selector,
                                                const QVariantList& args)
{
    if (!target)
        throw VMRException(QStringLiteral("No arguments"), QStringLiteral("Target cannot be nil"));
    auto pack = std::make_shared<UndoPack>(UndoPack{target, target->lifetime(), selector, args});
    if (isMainThread()) {
        doRegisterUndo(pack.get());
        return;
    }
    // The history may be gone by the time the main loop turns; the platform manager is shared
    // with the queued call so that it outlives it.
    std::weak_ptr<UndoManager> weakUndo = undo_;
    performOnMainThread(
        [this, weakUndo, pack] {
            if (weakUndo.lock())
                doRegisterUndo(pack.get());
        },
        false);
}

void VMRUndoManager::doRegisterUndo(const UndoPack* pack)
{
    if (!pack)
        throw VMRException(QStringLiteral("No arguments"), QStringLiteral("Args cannot be nil"));
    const QVariant argument = pack->args.isEmpty() ? QVariant() : pack->args.first();
    const SelectorTarget* target = pack->target;
    const std::weak_ptr<void> lifetime = pack->targetLifetime;
    const QString selector = pack->selector;
    std::lock_guard lock(undoMonitor);
    undo_->registerUndo([target, lifetime, selector, argument] {
        if (!lifetime.expired())
            target->perform(selector, argument);
    });
}
