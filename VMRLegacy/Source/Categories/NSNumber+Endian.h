#pragma once
// Integers held in raw bytes of either byte order.

#include "MacTypes.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

// Name of the exception numberWithBytes raises.
inline const QString NSNumberFromDataException = QStringLiteral("NSNumberFromDataException");

namespace NSNumberEndian {

// The integer in 1 to 8 bytes: kByteOrderBigEndian reads the first byte as the most significant,
// any other order the last. Signed values are sign-extended from their top bit. The result holds a
// qint64 when signed, else a quint64. No bytes, or more than 8, raise NSNumberFromDataException.
QVariant numberWithBytes(const QByteArray& data, int byteOrder, bool isSigned);

} // namespace NSNumberEndian
