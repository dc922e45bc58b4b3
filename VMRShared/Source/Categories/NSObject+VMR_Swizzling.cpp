/*
 * Keeps a process-wide table of implementations, keyed by class, selector and instance or class
 * side, and swaps two of them on request. The swizzle functions build two VMRMethodDetail objects,
 * whose constructor throws for an unknown method, and then call swizzleWith(), which compares
 * encodings and stored types before the exchange. A detail keeps only names and looks its entry up
 * afresh at each use, so it sees later swaps and registrations. One mutex guards both the map and
 * the contents of the shared entries.
 */
#include "NSObject+VMR_Swizzling.h"

#include "Log.h"

#include <QHash>
#include <QMetaObject>
#include <mutex>

namespace {

// A function-local static is constructed on first use, so registrations made during static
// initialisation elsewhere still find the mutex ready. The table is held the same way.
std::mutex& tableLock()
{
    static std::mutex lock;
    return lock;
}

// Guarded by tableLock().
QHash<QString, VMRMethod>& table()
{
    static QHash<QString, VMRMethod> methods;
    return methods;
}

// Class "Movie" and selector "play" give "-[Movie play]" for the instance side and "+[Movie play]"
// for the class side, so one selector can be registered on both.
QString key(const QString& clazz, const QString& selector, bool forInstance)
{
    return (forInstance ? QStringLiteral("-[") : QStringLiteral("+[")) + clazz + QLatin1Char(' ') + selector
        + QLatin1Char(']');
}

// A class without its own Q_OBJECT macro reports the nearest base class that has one, and methods
// are then looked up under that name.
QString classOf(const QObject* object)
{
    return object ? QString::fromLatin1(object->metaObject()->className()) : QString();
}

} // namespace

// --- VMRMethodTable ------------------------------------------------------------------------------

void VMRMethodTable::addEntry(const QString& clazz, const QString& selector, bool forInstance, std::any implementation,
                              const QByteArray& encoding)
{
    auto entry = std::make_shared<VMRMethodEntry>(VMRMethodEntry{std::move(implementation), encoding});
    std::lock_guard guard(tableLock());
    // Registering an existing key puts a new entry in its place. A VMRMethod handed out earlier
    // still refers to the old entry.
    table().insert(key(clazz, selector, forInstance), std::move(entry));
}

void VMRMethodTable::removeMethod(const QString& clazz, const QString& selector, bool forInstance)
{
    std::lock_guard guard(tableLock());
    table().remove(key(clazz, selector, forInstance));
}

VMRMethod VMRMethodTable::lookup(const QString& clazz, const QString& selector, bool forInstance)
{
    std::lock_guard guard(tableLock());
    return table().value(key(clazz, selector, forInstance));
}

std::any VMRMethodTable::implementation(const VMRMethod& method)
{
    if (!method)
        return {};
    std::lock_guard guard(tableLock());
    // The copy is made while the lock is held, because exchangeImplementations() changes entries
    // in place.
    return method->implementation;
}

QByteArray VMRMethodTable::encoding(const VMRMethod& method)
{
    if (!method)
        return {};
    std::lock_guard guard(tableLock());
    return method->encoding;
}

void VMRMethodTable::exchangeImplementations(const VMRMethod& a, const VMRMethod& b)
{
    if (!a || !b || a == b)
        return;
    std::lock_guard guard(tableLock());
    // Only the implementations change places; both entries stay under their keys with their own
    // encodings. Swapping the same pair again therefore restores the first state.
    std::swap(a->implementation, b->implementation);
}

VMRMethod VMRMethodTable::existing(const QString& clazz, const QString& selector, bool forInstance)
{
    VMRMethod method = lookup(clazz, selector, forInstance);
    if (!method)
        throw VMRException(kUnknownMethodException,
                           stringWithFormat("Cannot find %@ method %s on class %@", forInstance ? "" : "static",
                                            selector, clazz));
    return method;
}

// --- VMRMethodDetail -----------------------------------------------------------------------------

VMRMethodDetail::VMRMethodDetail(const QString& clazz, const QString& selector, bool forInstance)
    : clazz_(clazz), selector_(selector), forInstance_(forInstance)
{
    // Called for its exception only. The entry is not kept, so a method removed later makes
    // method() answer null.
    VMRMethodTable::existing(clazz_, selector_, forInstance_);
}

VMRMethodDetail VMRMethodDetail::methodOnInstance(const QObject* object, const QString& selector)
{
    return VMRMethodDetail(classOf(object), selector, true);
}

VMRMethodDetail VMRMethodDetail::methodOnInstance(const QString& clazz, const QString& selector)
{
    return VMRMethodDetail(clazz, selector, true);
}

VMRMethodDetail VMRMethodDetail::methodOnClass(const QString& clazz, const QString& selector)
{
    return VMRMethodDetail(clazz, selector, false);
}

VMRMethod VMRMethodDetail::method() const
{
    return VMRMethodTable::lookup(clazz_, selector_, forInstance_);
}

std::any VMRMethodDetail::implementation() const
{
    return VMRMethodTable::implementation(method());
}

QByteArray VMRMethodDetail::encoding() const
{
    return VMRMethodTable::encoding(method());
}

QString VMRMethodDetail::description() const
{
    return stringWithFormat("[%@ %s]", clazz_, selector_);
}

bool VMRMethodDetail::swizzleWith(const VMRMethodDetail* other) const
{
    // A null argument is answered with false, whereas a problem with either method throws.
    if (!other)
        return false;
    const VMRMethod mine = method();
    const VMRMethod theirs = other->method();
    const QByteArray myEncoding = VMRMethodTable::encoding(mine);
    const QByteArray theirEncoding = VMRMethodTable::encoding(theirs);
    // encoding() also answers null for a null method, so these two tests catch a method removed
    // since its detail was built as well as an entry registered without an encoding.
    if (myEncoding.isNull())
        throw VMRException(kSignatureProblemException,
                           stringWithFormat("The signature encoding on %@ (the method being replaced) is nil. Cannot swap",
                                            *this));
    if (theirEncoding.isNull())
        throw VMRException(kSignatureProblemException,
                           stringWithFormat("The signature encoding on %@ (the replacement) is nil. Cannot swap", *other));
    // Equal texts over different C++ types (hand-written encodings) would make a later call
    // through the table read the wrong function type; they count as a mismatch too.
    if (myEncoding != theirEncoding
        || VMRMethodTable::implementation(mine).type() != VMRMethodTable::implementation(theirs).type())
        throw VMRException(kSignatureMismatchException,
                           stringWithFormat("Method arguments differ. Cannot replace %@ with %@", *this, *other));

    VMR_LOG_VERBOSE(Application, "Swapping %@ for %@", *this, *other);
    VMRMethodTable::exchangeImplementations(mine, theirs);
    return true;
}

// --- NSObject(VMR_Swizzling) ---------------------------------------------------------------------

namespace NSObjectVMR_Swizzling {

void swizzleMethod(const QString& clazz, const QString& a, const QString& b)
{
    // Both details are built before anything is exchanged, so an unknown name in either one throws
    // with the table unchanged.
    const VMRMethodDetail original = VMRMethodDetail::methodOnInstance(clazz, a);
    const VMRMethodDetail replacement = VMRMethodDetail::methodOnInstance(clazz, b);
    original.swizzleWith(&replacement);
}

void swizzleClassMethodWithInstanceMethodOn(const QString& clazz, const QString& a, const QString& b,
                                            const QString& other)
{
    const VMRMethodDetail original = VMRMethodDetail::methodOnClass(clazz, a);
    // The two sides are crossed here: the entry "+[clazz a]" trades implementations with "-[other
    // b]".
    const VMRMethodDetail replacement = VMRMethodDetail::methodOnInstance(other, b);
    original.swizzleWith(&replacement);
}

void swizzleClassMethodWithInstanceMethodOn(const QString& clazz, const QString& a, const QString& b,
                                            const QObject* other)
{
    // A null object gives an empty class name, so the lookup throws unless a method is registered
    // under that empty name.
    swizzleClassMethodWithInstanceMethodOn(clazz, a, b, classOf(other));
}

void swizzleClassMethodWithClassMethod(const QString& clazz, const QString& a, const QString& b)
{
    const VMRMethodDetail original = VMRMethodDetail::methodOnClass(clazz, a);
    const VMRMethodDetail replacement = VMRMethodDetail::methodOnClass(clazz, b);
    original.swizzleWith(&replacement);
}

} // namespace NSObjectVMR_Swizzling
