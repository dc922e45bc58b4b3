#pragma once
// The user's preferred language. Main thread or any (user defaults are thread-safe).

#include <QString>
#include <QStringList>

namespace NSUserDefaultsLanguage {

// The languages most preferred first: "AppleLanguages" of the standard user defaults when set,
// else the desktop's interface languages.
QStringList preferredLanguages();
// Whether the most preferred language begins with the code ("en" matches "en-GB").
bool isLanguage(const QString& code);

} // namespace NSUserDefaultsLanguage
