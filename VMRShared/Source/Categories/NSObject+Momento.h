#pragma once
// The momento protocol: an object saves its state into a keyed archive and restores it from one.
// An object conforms by deriving from Momento. Each call works on the calling thread.

#include "KeyedArchiver.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <type_traits>
#include <typeinfo>

class Momento {
public:
    virtual ~Momento() = default;
    virtual void storeMomento(KeyedArchiver& archiver) = 0;
    virtual void restoreMomento(KeyedUnarchiver& unarchiver) = 0;
};

namespace NSObjectVMR_Momento {

namespace detail {
Momento* conforming(Momento* asMomento, const std::type_info& type);
QByteArray createMomentoData(Momento& object);
void restoreMomentoFromData(Momento& object, const QByteArray& data, const QSet<QString>& allowedClasses);
// The class name of a type, without namespaces.
QString className(const std::type_info& type);

template <typename T>
Momento* asMomento(T& object)
{
    if constexpr (std::is_base_of_v<Momento, T>)
        return &object;
    else if constexpr (std::is_polymorphic_v<T>)
        return dynamic_cast<Momento*>(&object);
    else
        return nullptr;
}
} // namespace detail

// The archive of the object's state. Throws VMRException "Momento" ("Object %@ does not conform
// to Momento protocol") for an object that is no Momento. When storeMomento() throws, the error
// is logged ("Error creating momento, %@") and the answer is empty: a partial state is never
// handed out.
template <typename T>
QByteArray createMomentoData(T& object)
{
    return detail::createMomentoData(*detail::conforming(detail::asMomento(object), typeid(object)));
}

// Restores the state from data (objects of allowedClasses may be in it). The same conformance
// check; a failure inside is logged ("Error restoring momento, %@") and swallowed.
template <typename T>
void restoreMomentoFromData(T& object, const QByteArray& data, const QSet<QString>& allowedClasses = {})
{
    detail::restoreMomentoFromData(*detail::conforming(detail::asMomento(object), typeid(object)), data,
                                   allowedClasses);
}

} // namespace NSObjectVMR_Momento
