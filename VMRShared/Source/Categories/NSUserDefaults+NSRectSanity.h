#pragma once
// A rectangle stored as four single-precision numbers under <key>.x, <key>.y, <key>.width and
// <key>.height, in user defaults or in a dictionary. Thread-safe as the store is.

#include <QRectF>
#include <QString>
#include <QVariantMap>

class UserDefaults;

namespace NSUserDefaultsNSRectSanity {

void setRect(UserDefaults& defaults, const QRectF& rect, const QString& key);
// Missing values read as 0, so a key never stored gives the zero rectangle.
QRectF rectForKey(const UserDefaults& defaults, const QString& key);

} // namespace NSUserDefaultsNSRectSanity

namespace NSMutableDictionaryNSRectSanity {

// Stores the four values as float numbers.
void setRect(QVariantMap& dictionary, const QRectF& rect, const QString& key);

} // namespace NSMutableDictionaryNSRectSanity
