#pragma once
// Four-character codes and counted (Pascal) strings as QuickTime's classic interfaces hand them
// over. Thread-safe.

#include "MacTypes.h"

#include <QByteArray>
#include <QString>

namespace NSStringMacTypes {

enum class TextEncoding {
    MacOSRoman,
    ASCII,
    ISOLatin1,
    UTF8,
    UTF16BigEndian,
    UTF16LittleEndian,
};

// A Pascal string: a length byte, then that many Mac OS Roman characters. Null gives "".
QString stringWithPascalString(const unsigned char* pascal);
// The Pascal string a handle holds; a null handle (or block) gives "".
QString stringWithPStringHandle(Handle handle);
// A length field of lengthBytes bytes (1 to 8) in the given byte order, then that many bytes of
// text. A length beyond the data gives a null QString; a lengthBytes outside 1 to 8 raises
// NSNumberFromDataException.
QString stringWithCountedString(const QByteArray& data, int lengthBytes, int byteOrder, TextEncoding encoding);

// The four characters of a code, first character from the high byte, read as Mac OS Roman.
// A code of 0 gives four NUL characters.
QString stringWithOSType(OSType code);
// The code of a four-character text; 0 for any other length or for characters outside Mac OS Roman.
OSType asOSType(const QString& text);
// A code for log lines: "'avc1'" when its last character is printable (33 or more as a signed
// byte), otherwise the "%#08x" hex form; "0x00000000" for 0.
QString printableOSType(OSType code);

// Text in and out of Mac OS Roman; characters outside it become '?' when encoding.
QString fromMacOSRoman(const char* bytes, qsizetype size);
QByteArray toMacOSRoman(const QString& text, bool* ok = nullptr);

} // namespace NSStringMacTypes
