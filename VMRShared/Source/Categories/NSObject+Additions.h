#pragma once
// Helpers on observed objects (Observable): forcing a change notice, observing many keys at once,
// unwrapping a possible list, and a release that warns about other owners. Thread-safe as
// Observable is.

#include "Format.h"
#include "Log.h"
#include "Observable.h"

#include <QList>
#include <QMetaType>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <typeinfo>

// The value that bindings show for "no selection".
struct NoSelectionMarker {
    bool operator==(const NoSelectionMarker&) const { return true; }
};
Q_DECLARE_METATYPE(NoSelectionMarker)

namespace NSObjectAdditions {

inline QVariant noSelectionMarker() { return QVariant::fromValue(NoSelectionMarker{}); }

// Tells the key's observers that it changed (old and new value: the current one), so they read it
// again. On the calling thread.
void changedValueForKey(Observable& object, const QString& key);
// The same on the main thread, without waiting; nothing happens when the object is gone by then.
void changedValueForKeyOnMainThread(const std::shared_ptr<Observable>& object, const QString& key);

// Invalid for the no-selection marker and for an empty list; a list's first element; any other
// value itself.
QVariant firstObjectFromPossibleArray(const QVariant& value);

} // namespace NSObjectAdditions

namespace NSObjectVMR_Observation {

// Registers the observer for each key path in order; the answer removes them again.
QList<Observable::ObserverId> addObserver(Observable& object, const Observable::Callback& observer,
                                          const QStringList& keyPaths, int options = Observable::ObserveNone);
void removeObserver(Observable& object, const QList<Observable::ObserverId>& observations);

} // namespace NSObjectVMR_Observation

namespace NSObjectSanity {

// Drops this reference; first writes " *** BAD *** Object %@ release called, but won't because
// retain count is %d" to the system log when other owners keep the object alive.
template <typename T>
void releaseAndCheckReleased(std::shared_ptr<T>& object)
{
    if (object && object.use_count() >= 2) {
        QString what;
        if constexpr (HasDescription<T>)
            what = object->description();
        else
            what = QStringLiteral("<%1 %2>").arg(QString::fromLatin1(typeid(T).name())).arg(quintptr(object.get()), 0, 16);
        vmr_consoleMessage(stringWithFormat(" *** BAD *** Object %@ release called, but won't because retain count is %d",
                                            what, int(object.use_count())));
    }
    object.reset();
}

} // namespace NSObjectSanity
