#pragma once
// Key-value observing: the one mechanism by which an object tells others that one of its values
// changed. Observers are told on the thread that changed the value, or queued to the main thread
// when they ask for it. Thread-safe; callbacks run without the observer lock held.

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class Observable {
public:
    struct Change {
        QString key;
        QVariant oldValue;
        QVariant newValue;
        bool initial = false; // the call that ObserveInitial makes at registration
    };
    using Callback = std::function<void(const Change&)>;
    using ObserverId = quint64;
    enum Option : int {
        ObserveNone = 0,
        ObserveInitial = 1,            // call once at registration with the current value
        ObserveOnMainThread = 2,       // queue every call to the main thread
    };

    Observable();
    virtual ~Observable();
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    ObserverId addObserver(const QString& key, Callback callback, int options = ObserveNone);
    // After this returns, the observer is not called again (a call already queued to the main
    // thread is dropped).
    void removeObserver(ObserverId id);
    int observerCount(const QString& key) const;

    // The value that observers receive; subclasses answer their keys.
    virtual QVariant valueForKey(const QString& key) const;

    // Changes of `key` are also announced under each dependent key.
    void setDependentKeys(const QString& key, const QStringList& dependents);

protected:
    // Tells the observers of key (and of its dependent keys) about a change.
    void didChangeValueForKey(const QString& key, const QVariant& oldValue, const QVariant& newValue);

private:
    struct Entry {
        ObserverId id;
        QString key;
        Callback callback;
        int options;
        std::shared_ptr<std::atomic<bool>> alive;
    };
    void deliver(const Entry& e, const Change& c);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    QHash<QString, QStringList> dependents_;
    ObserverId nextId_ = 1;
};
