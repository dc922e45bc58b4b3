/*
 * Keeps a sorted list of presets and passes on changes of the selection and of the selected
 * preset's keys. A fetch or a new selection changes the list and the atomic selection pointer; the
 * observations on the selected preset are then taken down and set up again, and tell() hands each
 * change to the observers that named its key path. Observations belong to one preset, so they must
 * be removed before the pointer moves on.
 */
#include "PresetsArrayController.h"

#include "NSFetchRequest+NSFetchRequestCategories.h"
#include "ObjectContext.h"
#include "Preset.h"

#include <QSet>

#include <algorithm>

PresetsArrayController::~PresetsArrayController() { stopObservingSelected(); }

bool PresetsArrayController::nameLessThan(const QString& a, const QString& b)
{
    return QString::compare(a, b, Qt::CaseInsensitive) < 0;
}

bool PresetsArrayController::fetch()
{
    if (!context_)
        return false;
    VMRError error;
    QList<ManagedObject*> objects;
    {
        // The lock covers the store access only; observers told of a lost selection below run
        // outside it. A failed fetch returns before the old list is touched.
        ObjectContext::Locker lock(context_);
        objects = context_->fetch(NSFetchRequestCategories::fetchRequestForAll(QStringLiteral("Preset"), context_), &error);
    }
    if (error.code != 0)
        return false;
    arranged_.clear();
    for (ManagedObject* o : objects) {
        if (auto* p = dynamic_cast<Preset*>(o))
            arranged_.append(p);
    }
    if (selected_.load() && !arranged_.contains(selected_.load()))
        setSelectedObject(nullptr);
    rearrange();
    return true;
}

void PresetsArrayController::rearrange()
{
    std::stable_sort(arranged_.begin(), arranged_.end(),
                     [](Preset* a, Preset* b) { return nameLessThan(a->name(), b->name()); });
}

void PresetsArrayController::setSelectedObject(Preset* preset)
{
    if (preset == selected_)
        return;
    stopObservingSelected();
    selected_ = preset;
    if (preset && !arranged_.contains(preset)) {
        arranged_.append(preset);
        rearrange();
    }
    observeSelected();
    tell(QStringLiteral("selection"));
}

void PresetsArrayController::addObserver(const QStringList& keyPaths, Observer observer)
{
    observers_.append({keyPaths, std::move(observer)});
    stopObservingSelected();
    observeSelected();
}

void PresetsArrayController::removeObservers()
{
    stopObservingSelected();
    observers_.clear();
}

void PresetsArrayController::observeSelected()
{
    Preset* selected = selected_.load();
    if (!selected)
        return;
    // A set, so that a key named by several observers is observed once and tell() reaches each of
    // them once per change. "selection.name" loses its first 10 characters and gives "name"; a
    // plain "selection" adds no key.
    QSet<QString> keys;
    for (const auto& [paths, observer] : observers_) {
        for (const QString& path : paths) {
            if (path.startsWith(QLatin1String("selection.")))
                keys.insert(path.mid(10));
        }
    }
    for (const QString& key : keys) {
        selectedObservations_.append(selected->addObserver(
            key, [this, key](const Observable::Change&) { tell(QStringLiteral("selection.") + key); },
            Observable::ObserveOnMainThread));
    }
}

void PresetsArrayController::stopObservingSelected()
{
    if (Preset* p = selected_.load()) {
        for (Observable::ObserverId id : selectedObservations_)
            p->removeObserver(id);
    }
    selectedObservations_.clear();
}

void PresetsArrayController::tell(const QString& keyPath)
{
    // Works on a copy, so that an observer may add or remove observers while it is being told.
    const auto observers = observers_;
    for (const auto& [paths, observer] : observers) {
        if (paths.contains(keyPath))
            observer(keyPath);
    }
}
