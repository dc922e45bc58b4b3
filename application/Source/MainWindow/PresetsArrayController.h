#pragma once
// The presets of the presets store as the main window lists them: sorted by name without regard
// to letter case, with at most one selected. Observers name key paths as the window binds them:
// "selection" for a new selection, "selection.<key>" for a change of that key of the selected
// preset. A change made on another thread reaches the observers on the main thread.
//
// Main thread.

#include "Observable.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

class ObjectContext;
class Preset;

class PresetsArrayController {
public:
    using Observer = std::function<void(const QString& keyPath)>;

    PresetsArrayController() = default;
    ~PresetsArrayController();
    PresetsArrayController(const PresetsArrayController&) = delete;
    PresetsArrayController& operator=(const PresetsArrayController&) = delete;

    void setManagedObjectContext(ObjectContext* context) { context_ = context; }
    ObjectContext* managedObjectContext() const { return context_; }

    // Fetches every preset of the context again and sorts them; keeps the selection when its
    // preset is still there. False when there is no context or the fetch failed.
    bool fetch();
    // Sorts again (after a rename, an insertion by another controller).
    void rearrange();
    const QList<Preset*>& arrangedObjects() const { return arranged_; }

    // Any thread.
    Preset* selectedObject() const { return selected_.load(); }
    // Selects exactly that preset (or nothing for null); one that is not arranged is added.
    void setSelectedObject(Preset* preset);

    void addObserver(const QStringList& keyPaths, Observer observer);
    void removeObservers();

    // Case-insensitive order of names, the comparison the list and the presets menu use.
    static bool nameLessThan(const QString& a, const QString& b);

private:
    void observeSelected();
    void stopObservingSelected();
    void tell(const QString& keyPath);

    ObjectContext* context_ = nullptr;
    QList<Preset*> arranged_;
    std::atomic<Preset*> selected_{nullptr};
    QList<QPair<QStringList, Observer>> observers_;
    QList<Observable::ObserverId> selectedObservations_;
};
