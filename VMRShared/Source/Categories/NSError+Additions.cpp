/*
 * Builds error values from exceptions or plain messages, and carries call stacks inside an
 * exception's user information. The error functions all end in the four-argument
 * errorWithException(), which fills the dictionary. For stacks, withCallStack() stores return
 * addresses at the throw, and backtraceSymbols() later turns them into text, so symbol lookup is
 * paid for only when somebody asks.
 */
#include "NSError+Additions.h"

#include <QVariantList>

#include <cstdlib>
#include <execinfo.h>
#include <vector>

namespace NSErrorVMR_Additions {

VMRError errorWithException(const std::exception* exception, const QString& message, long code, const QString& domain)
{
    QVariantMap info{{kErrorDescriptionKey, message}};
    if (exception) {
        // Null for exceptions of other types, which then contribute just their what() text, read
        // as UTF-8.
        const auto* named = dynamic_cast<const VMRException*>(exception);
        info.insert(kErrorFailureReasonKey, named ? named->reason() : QString::fromUtf8(exception->what()));
        if (named)
            for (auto it = named->userInfo().begin(); it != named->userInfo().end(); ++it)
                info.insert(it.key(), it.value());
    }
    return VMRError{domain, code, info};
}

VMRError errorWithException(const std::exception* exception, const QString& message, const QString& domain)
{
    return errorWithException(exception, message, -1, domain);
}

VMRError errorWithDomain(const QString& domain, long code, const QString& message)
{
    return errorWithException(nullptr, message, code, domain);
}

} // namespace NSErrorVMR_Additions

namespace NSExceptionStackTrace {

namespace {
// Frames kept for an exception; deeper stacks are cut.
constexpr int kMaxFrames = 128;
} // namespace

QVariantMap withCallStack(QVariantMap userInfo)
{
    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    QVariantList addresses;
    // Addresses are kept as integers, which a QVariant holds without a registered pointer type;
    // backtraceSymbols() casts them back.
    for (int i = 1; i < n; ++i) // without this function's own frame
        addresses << QVariant::fromValue(qulonglong(reinterpret_cast<quintptr>(frames[i])));
    userInfo.insert(kCallStackReturnAddressesKey, addresses);
    return userInfo;
}

QStringList backtraceSymbols(const VMRException& exception)
{
    // Without the key, value() gives an invalid variant and toList() an empty list.
    const QVariantList addresses = exception.userInfo().value(kCallStackReturnAddressesKey).toList();
    if (addresses.isEmpty())
        return {};
    std::vector<void*> frames;
    for (const QVariant& a : addresses)
        frames.push_back(reinterpret_cast<void*>(quintptr(a.toULongLong())));
    char** symbols = ::backtrace_symbols(frames.data(), int(frames.size()));
    QStringList out;
    if (!symbols)
        return out;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!symbols[i] || !*symbols[i])
            break;
        out << QString::fromLocal8Bit(symbols[i]);
    }
    // backtrace_symbols() allocates the array and its texts as one block, so this single free
    // releases everything; the texts must be copied before it.
    std::free(symbols);
    return out;
}

QString stackTraceForException(const VMRException& exception)
{
    QString out;
    for (const QString& line : backtraceSymbols(exception))
        out += line + QLatin1Char('\n');
    return out;
}

} // namespace NSExceptionStackTrace
