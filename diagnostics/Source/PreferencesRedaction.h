#pragma once
// A product's preferences as a support ticket may carry them: every value that holds a password,
// a token, a developer key or an account's e-mail address is replaced by "<removed>", at any depth
// of the list. The keys that count as secret: account data ("cm-*", which includes the store
// account's legacy token and its encryption key), anything ending in "Password", "Token" or
// "Email" in any case (the upload services' legacy "<service>uploadPassword" entries, which a
// failed move to the Secret Service leaves behind), and "uploadDeveloperKey". The rest stays as
// it is, so that support sees the product's settings. Thread-safe.

#include <QString>
#include <QVariant>

namespace PreferencesRedaction {

inline const QString kRemovedValue = QStringLiteral("<removed>");

bool isSecretKey(const QString& key);
// The value with every secret replaced, through dictionaries and arrays.
QVariant redacted(const QVariant& value);
// Reads the property list at source and writes its redacted form as an XML property list to
// destination. False with *error when the source is not a readable property list (nothing is
// written then: a file that cannot be read cannot be cleaned).
bool writeRedactedCopy(const QString& source, const QString& destination, QString* error);

} // namespace PreferencesRedaction
