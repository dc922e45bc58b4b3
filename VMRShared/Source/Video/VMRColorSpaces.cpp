/*
 * Supplies the main display's colour space and reads the human-readable name out of an ICC
 * profile. currentColorSpace() tries the display's profile and falls back to sRGB when it is
 * missing or invalid. The name is looked up by walking the profile's tag table directly, and Qt is
 * asked only when that yields nothing.
 */
#include "VMRColorSpaces.h"

#include "Log.h"
#include "ScreenDisplays.h"

#include <QtEndian>

namespace {

// Reading past the end yields 0, which the callers take as no type, no count or no records.
uint32_t be32(const QByteArray& b, qsizetype at)
{
    return at + 4 <= b.size() ? qFromBigEndian<uint32_t>(b.constData() + at) : 0;
}

// Text of a textDescriptionType ('desc') or multiLocalizedUnicodeType ('mluc') element: the
// first record of a localised one (English comes first in the profiles seen in practice).
QString tagText(const QByteArray& p, qsizetype offset, qsizetype size)
{
    if (offset < 0 || size < 12 || offset + size > p.size())
        return {};
    const uint32_t type = be32(p, offset);
    if (type == 0x64657363) { // 'desc': ASCII count (with its NUL) and text
        const qsizetype count = be32(p, offset + 8);
        if (count <= 0 || 12 + count > size)
            return {};
        return QString::fromLatin1(p.constData() + offset + 12, count).section(QChar(0), 0, 0);
    }
    if (type == 0x6d6c7563) { // 'mluc': records of language, country, length, offset
        const uint32_t records = be32(p, offset + 8);
        if (records == 0 || size < 16 + 12)
            return {};
        // The length is in bytes, two for each UTF-16 unit, so 10 bytes are 5 units. The offset
        // that follows is counted from the start of the element, not of the profile.
        const qsizetype length = be32(p, offset + 20);
        const qsizetype at = be32(p, offset + 24);
        if (at + length > size || length % 2)
            return {};
        QString text;
        for (qsizetype i = 0; i < length; i += 2)
            text.append(QChar(qFromBigEndian<uint16_t>(p.constData() + offset + at + i)));
        return text.section(QChar(0), 0, 0);
    }
    return {};
}

// The tag count sits at byte 128, after the header; entries of 12 bytes follow from 132, each with
// signature, offset and size. Entry 2, counting from 0, therefore starts at byte 156.
QString tagNamed(const QByteArray& p, uint32_t signature)
{
    const uint32_t count = be32(p, 128);
    for (uint32_t i = 0; i < count && 132 + (i + 1) * 12 <= uint32_t(p.size()); ++i) {
        const qsizetype entry = 132 + qsizetype(i) * 12;
        if (be32(p, entry) == signature)
            return tagText(p, be32(p, entry + 4), be32(p, entry + 8));
    }
    return {};
}

} // namespace

QByteArray VMRColorSpaces::systemProfile()
{
    const QByteArray profile = ScreenDisplays::mainDisplayColorProfile();
    if (profile.isEmpty())
        VMR_LOG_INFO(Shared, "Can't get system profile color space, %ld", -1L);
    return profile;
}

QColorSpace VMRColorSpaces::currentColorSpace()
{
    const QByteArray profile = systemProfile();
    if (!profile.isEmpty()) {
        const QColorSpace space = QColorSpace::fromIccProfile(profile);
        if (space.isValid())
            return space;
    }
    return genericColorSpace();
}

QColorSpace VMRColorSpaces::genericColorSpace() { return QColorSpace(QColorSpace::SRgb); }

QString VMRColorSpaces::cmProfileDescription(const QByteArray& profile)
{
    // The header of 128 bytes and the tag count must be there before the table can be read.
    if (profile.size() < 132)
        return {};
    QString text = tagNamed(profile, 0x64657363); // 'desc'
    if (text.isEmpty())
        text = tagNamed(profile, 0x6473636d); // 'dscm'
    if (text.isEmpty())
        text = QColorSpace::fromIccProfile(profile).description();
    return text;
}
