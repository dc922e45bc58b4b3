#pragma once
// Base64 (RFC 4648 alphabet, "=" padding, no line breaks). Pure functions, thread-safe.

#include <QByteArray>
#include <QString>

#include <optional>

namespace NSStringBase64Encoding {

QString encodeBase64WithData(const QByteArray& data); // null for empty data
QString encodeBase64WithString(const QString& text);  // of its UTF-8 bytes
// Tabs, line feeds, form feeds, carriage returns and blanks are skipped; any other character
// outside the alphabet, "=" where no padding may stand, or a lone last character give nothing.
std::optional<QByteArray> decodeBase64WithString(const QString& text);

} // namespace NSStringBase64Encoding
