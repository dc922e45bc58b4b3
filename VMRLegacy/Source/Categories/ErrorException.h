#pragma once
// A named exception that carries an error object: QuickTime status codes as errors of the OSStatus
// domain, C library failures as errors of the POSIX domain.
//
//   ErrorException::raiseStatus("QTAtomException", err, "QTInsertChild(%@) failed", type);
//   ErrorException::raiseErrno("WriteFailed", "write(%d)", fd);
//
// Catch it as ErrorException to reach error(), or as VMRException for the name and reason.
// The helpers in NSExceptionLongDescription print any exception.

#include "MacTypes.h"
#include "VMRException.h"

#include <QByteArray>
#include <QString>
#include <cerrno>
#include <exception>

class ErrorException : public VMRException {
public:
    ErrorException(const QString& name, const QString& reason, const VMRError& error, const QVariantMap& userInfo = {});

    const VMRError& error() const { return error_; }

    // "reason: the error's localized description"
    QString description() const;
    // "reason - localized description", then one line each for the error's failure reason and
    // recovery suggestion (when present) and, for an OSStatus error, "[name] comment" of the status.
    QString longDescription() const;
    // "name: description()"
    const char* what() const noexcept override { return what_.constData(); }

    template <typename Format, typename... Args>
    static ErrorException exceptionWithName(const QString& name, const VMRError& error, const Format& format,
                                            const Args&... args)
    {
        return ErrorException(name, stringWithFormat(format, args...), error);
    }
    template <typename Format, typename... Args>
    [[noreturn]] static void raise(const QString& name, const VMRError& error, const Format& format, const Args&... args)
    {
        throw exceptionWithName(name, error, format, args...);
    }
    // With an OSStatus-domain error of the status.
    template <typename Format, typename... Args>
    [[noreturn]] static void raiseStatus(const QString& name, OSStatus status, const Format& format,
                                         const Args&... args)
    {
        throw exceptionWithName(name, statusError(status), format, args...);
    }
    // With a POSIX-domain error of the current errno (read before the reason is formatted).
    template <typename Format, typename... Args>
    [[noreturn]] static void raiseErrno(const QString& name, const Format& format, const Args&... args)
    {
        const int code = errno;
        throw exceptionWithName(name, posixError(code), format, args...);
    }

    static VMRError statusError(OSStatus status);
    // The description key holds the C library's text for the code.
    static VMRError posixError(int code);

private:
    VMRError error_;
    QByteArray what_;
};

// The symbolic name of a status ("paramErr") and its comment ("error in user parameter list");
// an unknown status gives its number as the name and an empty comment.
QString statusErrorName(OSStatus status);
QString statusErrorComment(OSStatus status);

// Printing helpers for every exception.
namespace NSExceptionLongDescription {

// An ErrorException's longDescription(), a VMRException's description(), else what().
QString longDescription(const std::exception& e);
// Writes "program: description" and a line end to standard error.
void output(const std::exception& e);

} // namespace NSExceptionLongDescription
