/*
 * Turns an object's state into archive bytes and back, logging failures of either direction
 * instead of passing them on. The header's templates first send the object through conforming(),
 * whose exception for a type that is no Momento does reach the caller.
 */
#include "NSObject+Momento.h"

#include "Log.h"
#include "VMRException.h"

#include <cxxabi.h>
#include <cstdlib>
#include <memory>

namespace NSObjectVMR_Momento::detail {

QString className(const std::type_info& type)
{
    // The demangler allocates its buffer with malloc, hence free as the deleter. If it fails, the
    // mangled name is used.
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled.get() : type.name());
    // The last "::" outside template arguments ends the namespaces.
    int depth = 0;
    // Counting angle brackets keeps a "::" inside template arguments from cutting the name:
    // "a::B<c::D>" gives "B<c::D>".
    qsizetype cut = -1;
    for (qsizetype i = 0; i + 1 < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c == u'<')
            ++depth;
        else if (c == u'>')
            --depth;
        else if (depth == 0 && c == u':' && name.at(i + 1) == u':')
            cut = i + 2;
    }
    return cut > 0 ? name.mid(cut) : name;
}

Momento* conforming(Momento* asMomento, const std::type_info& type)
{
    if (!asMomento)
        throw VMRException(QStringLiteral("Momento"),
                           stringWithFormat("Object %@ does not conform to Momento protocol", className(type)));
    return asMomento;
}

namespace {
QString describe(const std::exception& e)
{
    if (const auto* v = dynamic_cast<const VMRException*>(&e))
        return v->description();
    return QString::fromUtf8(e.what());
}
} // namespace

QByteArray createMomentoData(Momento& object)
{
    try {
        KeyedArchiver archiver;
        object.storeMomento(archiver);
        return archiver.finishEncoding();
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Shared, "Error creating momento, %@", describe(e));
    } catch (...) {
        VMR_LOG_ERROR(Shared, "Error creating momento, %@", "unknown exception");
    }
    return {};
}

void restoreMomentoFromData(Momento& object, const QByteArray& data, const QSet<QString>& allowedClasses)
{
    try {
        KeyedUnarchiver unarchiver(data, allowedClasses);
        // Nothing is rolled back when this throws: whatever restoreMomento() had set by then stays
        // set, and only the log tells of the failure.
        object.restoreMomento(unarchiver);
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Shared, "Error restoring momento, %@", describe(e));
    } catch (...) {
        VMR_LOG_ERROR(Shared, "Error restoring momento, %@", "unknown exception");
    }
}

} // namespace NSObjectVMR_Momento::detail
