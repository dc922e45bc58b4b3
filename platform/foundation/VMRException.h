#pragma once
// Named exceptions and error objects of the whole system.
//
//   throw VMRException("NoTrack", stringWithFormat("NewMovieTrack() failed (%d)", err));
//   VMRError{"Capture", -1, {{kErrorDescriptionKey, text}}}

#include "Format.h"

#include <QString>
#include <QVariantMap>
#include <exception>

class VMRException : public std::exception {
public:
    VMRException(QString name, QString reason, QVariantMap userInfo = {});

    const QString& name() const { return name_; }
    const QString& reason() const { return reason_; }
    const QVariantMap& userInfo() const { return userInfo_; }
    // "name: reason", for log lines.
    QString description() const;
    const char* what() const noexcept override { return what_.constData(); }

private:
    QString name_;
    QString reason_;
    QVariantMap userInfo_;
    QByteArray what_;
};

// userInfo keys of error objects.
inline const QString kErrorDescriptionKey = QStringLiteral("NSLocalizedDescription");
inline const QString kErrorFailureReasonKey = QStringLiteral("NSLocalizedFailureReason");
inline const QString kErrorRecoverySuggestionKey = QStringLiteral("NSLocalizedRecoverySuggestion");
inline const QString kErrorUnderlyingErrorKey = QStringLiteral("NSUnderlyingError");
inline const QString kErrorFilePathKey = QStringLiteral("NSFilePath");

// Well-known error domains.
inline const QString kPOSIXErrorDomain = QStringLiteral("NSPOSIXErrorDomain");
inline const QString kOSStatusErrorDomain = QStringLiteral("NSOSStatusErrorDomain");
inline const QString kCocoaErrorDomain = QStringLiteral("NSCocoaErrorDomain");

struct VMRError {
    QString domain;
    long code = 0;
    QVariantMap userInfo;

    bool isNull() const { return domain.isEmpty() && code == 0 && userInfo.isEmpty(); }
    // The description the user sees: the description key, else a sentence from domain and code.
    QString localizedDescription() const;
    QString localizedFailureReason() const { return userInfo.value(kErrorFailureReasonKey).toString(); }
    // The description with the heart of the failure reason, for a line of a window: a reason
    // passed up through several layers ("A: Error Domain=... \"B: C: The codec 'x' is not
    // available: ...\"") is shortened to its last sentence, from its last clause that begins
    // with a capital letter. The description alone without a reason or where the reason says it.
    QString descriptionWithShortReason() const;
    QString description() const;
    bool operator==(const VMRError&) const = default;
};
