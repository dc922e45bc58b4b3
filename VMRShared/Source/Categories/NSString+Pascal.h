#pragma once
// Pascal strings, four-character codes and byte texts of media-file structures. Pure functions,
// thread-safe.

#include <QString>

#include <array>
#include <cstdint>

namespace NSStringPascal {

using PascalString = std::array<uint8_t, 256>; // length byte, characters, zeros

QString trimWhitespace(const QString& text); // white space and newlines at both ends
// Throws VMRException "CannotConvert" for 256 characters or more. Characters beyond Latin-1
// become "?".
PascalString pascalString(const QString& text);
// The four characters of a code, first byte first; the empty text for 0.
QString osTypeToString(uint32_t code);
// The code of a text of one to four Latin-1 characters (padded with blanks); 0 for anything else.
uint32_t stringToOSType(const QString& text);
// The characters of a length-prefixed string behind the handle; empty for a null handle or
// length 0. The length byte is read unsigned, so up to 255 characters come back.
QString handleToString(const uint8_t* const* handle);
// Sixteen byte values, each as " %3d".
QString sixteenBytesToString(const uint8_t* bytes);

} // namespace NSStringPascal
