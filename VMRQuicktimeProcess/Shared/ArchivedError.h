#pragma once
// An error object in a keyed archive, laid out as the platform's NSError archives itself
// ("NSDomain", "NSCode", "NSUserInfo"). User-information values that are not property lists
// are kept as their description text; an underlying error stays an error.

#include "KeyedArchiver.h"
#include "VMRException.h"

class ArchivedError : public Coding {
public:
    explicit ArchivedError(const VMRError& error) : error_(error) {}
    explicit ArchivedError(KeyedUnarchiver& coder);

    QString className() const override { return QStringLiteral("NSError"); }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    const VMRError& error() const { return error_; }

    // Registers the class with the unarchiver (once; thread-safe).
    static void registerClass();

private:
    VMRError error_;
};
