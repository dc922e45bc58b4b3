/*
 * Reads the language list and tests its first entry by a plain, case-sensitive prefix.
 */
#include "NSUserDefaults+Language.h"

#include "UserDefaults.h"

#include <QLocale>

namespace NSUserDefaultsLanguage {

QStringList preferredLanguages()
{
    const QStringList stored = UserDefaults::standard().stringArrayForKey(QStringLiteral("AppleLanguages"));
    return stored.isEmpty() ? QLocale::system().uiLanguages() : stored;
}

bool isLanguage(const QString& code)
{
    const QStringList languages = preferredLanguages();
    // startsWith() is true for an empty text, so an empty code is refused first.
    return !languages.isEmpty() && !code.isEmpty() && languages.first().startsWith(code);
}

} // namespace NSUserDefaultsLanguage
