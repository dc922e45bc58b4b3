#pragma once
// An object that answers actions by name: menu items and undo actions hold a target and the
// name of the action to send it, as the interface files and stored undo steps name them
// ("setSpecificOutputSize:"). Each target registers its entry points in its constructor.
//
// respondsToSelector() and perform() may be called from any thread once registration is done;
// registration itself belongs to the constructor of the target (one thread).
// perform() runs the action on the calling thread.

#include <QHash>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

class SelectorTarget {
public:
    using Action = std::function<void(const QVariant& argument)>;

    SelectorTarget() : alive_(std::make_shared<int>(0)) {}
    virtual ~SelectorTarget() = default;
    SelectorTarget(const SelectorTarget&) = delete;
    SelectorTarget& operator=(const SelectorTarget&) = delete;

    bool respondsToSelector(const QString& selector) const { return actions_.contains(selector); }
    // Sends the action; false (nothing run) when the target has no action of that name.
    bool perform(const QString& selector, const QVariant& argument = {}) const
    {
        const auto it = actions_.constFind(selector);
        if (it == actions_.constEnd())
            return false;
        it.value()(argument);
        return true;
    }

    // Expires when the target goes, so that stored actions (undo steps) can tell.
    std::weak_ptr<void> lifetime() const { return alive_; }

protected:
    void registerSelector(const QString& selector, Action action) { actions_.insert(selector, std::move(action)); }

private:
    QHash<QString, Action> actions_;
    std::shared_ptr<int> alive_;
};
