#pragma once
// Error objects made from exceptions, and the call stacks that exceptions carry. Pure functions,
// thread-safe.

#include "VMRException.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <exception>

namespace NSErrorVMR_Additions {

// An error whose user information holds the message as description, the exception's reason as
// failure reason (a VMRException's reason, else what()), and a VMRException's own user
// information last (it wins on equal keys). A null exception gives the description alone.
VMRError errorWithException(const std::exception* exception, const QString& message, long code, const QString& domain);
VMRError errorWithException(const std::exception* exception, const QString& message, const QString& domain); // code -1
VMRError errorWithDomain(const QString& domain, long code, const QString& message);

} // namespace NSErrorVMR_Additions

namespace NSExceptionStackTrace {

// The user-information key under which an exception carries its call stack (return addresses).
inline const QString kCallStackReturnAddressesKey = QStringLiteral("callStackReturnAddresses");

// userInfo with the caller's call stack added, for exceptions that should carry it:
//   throw VMRException("Broken", reason, NSExceptionStackTrace::withCallStack());
QVariantMap withCallStack(QVariantMap userInfo = {});
// The exception's frames, symbolised, one text each, up to the first frame without a symbol
// text; empty when the exception carries no stack.
QStringList backtraceSymbols(const VMRException& exception);
// Those texts each followed by "\n"; the empty text when there are none.
QString stackTraceForException(const VMRException& exception);

} // namespace NSExceptionStackTrace
