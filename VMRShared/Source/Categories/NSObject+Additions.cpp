/*
 * Sends change notices on behalf of observed objects, registers one observer for several keys, and
 * unwraps values that may be lists. The main-thread notice ends in the direct one, so observers
 * get the same arguments either way.
 */
#include "NSObject+Additions.h"

#include "Threads.h"

namespace {

// The change notice is the observed object's own to send; this is the one place that sends it
// on the object's behalf.
struct NoticeAccess : Observable {
    // Naming the member through this derived struct meets the access rule for protected members,
    // and the pointer still applies to a plain Observable.
    static void send(Observable& object, const QString& key)
    {
        const QVariant value = object.valueForKey(key);
        (object.*&NoticeAccess::didChangeValueForKey)(key, value, value);
    }
};

} // namespace

namespace NSObjectAdditions {

void changedValueForKey(Observable& object, const QString& key)
{
    NoticeAccess::send(object, key);
}

void changedValueForKeyOnMainThread(const std::shared_ptr<Observable>& object, const QString& key)
{
    // The queued call carries only a weak reference, so waiting for the main thread does not keep
    // the object alive.
    std::weak_ptr<Observable> weak = object;
    performOnMainThread([weak, key] {
        if (auto o = weak.lock())
            changedValueForKey(*o, key);
    }, false);
}

QVariant firstObjectFromPossibleArray(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<NoSelectionMarker>())
        return {};
    // toList() also converts a QStringList, so both list types share one path.
    if (value.metaType() == QMetaType::fromType<QVariantList>() || value.metaType() == QMetaType::fromType<QStringList>()) {
        const QVariantList list = value.toList();
        return list.isEmpty() ? QVariant() : list.first();
    }
    return value;
}

} // namespace NSObjectAdditions

namespace NSObjectVMR_Observation {

QList<Observable::ObserverId> addObserver(Observable& object, const Observable::Callback& observer,
                                          const QStringList& keyPaths, int options)
{
    QList<Observable::ObserverId> ids;
    for (const QString& key : keyPaths)
        ids << object.addObserver(key, observer, options);
    return ids;
}

void removeObserver(Observable& object, const QList<Observable::ObserverId>& observations)
{
    for (const Observable::ObserverId id : observations)
        object.removeObserver(id);
}

} // namespace NSObjectVMR_Observation
