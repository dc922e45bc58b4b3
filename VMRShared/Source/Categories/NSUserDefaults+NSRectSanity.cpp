/*
 * Splits a rectangle into four float entries, each under the given key plus a suffix, and joins
 * them again. Both writers and the reader must use the same suffixes, since a misspelt one would
 * read as 0 and not as an error.
 */
#include "NSUserDefaults+NSRectSanity.h"

#include "UserDefaults.h"

namespace {

QString part(const QString& key, const char* suffix) { return key + QLatin1String(suffix); }

} // namespace

namespace NSUserDefaultsNSRectSanity {

void setRect(UserDefaults& defaults, const QRectF& rect, const QString& key)
{
    // Narrowing to float keeps about seven digits: 0.5 comes back exactly, 16777217 as 16777216.
    defaults.setFloat(part(key, ".x"), float(rect.x()));
    defaults.setFloat(part(key, ".y"), float(rect.y()));
    defaults.setFloat(part(key, ".width"), float(rect.width()));
    defaults.setFloat(part(key, ".height"), float(rect.height()));
}

QRectF rectForKey(const UserDefaults& defaults, const QString& key)
{
    return QRectF(defaults.floatForKey(part(key, ".x")), defaults.floatForKey(part(key, ".y")),
                  defaults.floatForKey(part(key, ".width")), defaults.floatForKey(part(key, ".height")));
}

} // namespace NSUserDefaultsNSRectSanity

namespace NSMutableDictionaryNSRectSanity {

void setRect(QVariantMap& dictionary, const QRectF& rect, const QString& key)
{
    // insert() replaces the values of an earlier rectangle under the same key.
    dictionary.insert(part(key, ".x"), float(rect.x()));
    dictionary.insert(part(key, ".y"), float(rect.y()));
    dictionary.insert(part(key, ".width"), float(rect.width()));
    dictionary.insert(part(key, ".height"), float(rect.height()));
}

} // namespace NSMutableDictionaryNSRectSanity
