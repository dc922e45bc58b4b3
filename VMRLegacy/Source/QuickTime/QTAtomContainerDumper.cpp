/*
 * Turns a container into text by a depth-first walk that starts in the constructor and appends to
 * one string. The walk keeps its position in two members, the current atom and the indent level,
 * which each recursion step saves and restores. A leaf's type selects a formatter from a static
 * table, and the entry's minimum size decides whether the formatter may read the data. Leaves that
 * fail either test are written as hexadecimal, on the same line when short and as an indented
 * block when long.
 */
#include "QTAtomContainerDumper.h"

#include "NSString+MacTypes.h"
#include "QTComponent.h"
#include "VMRException.h"

#include <QHash>

namespace {

uint32_t u32(const uint8_t* p)
{
    // Builds the value byte by byte, so p needs no alignment and the host's byte order does not
    // matter: 00 01 00 02 gives 0x00010002.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t u16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}
const char* yesNo(uint8_t b)
{
    return b ? "yes" : "no";
}

QString SpatialAtomFormatter(const uint8_t* d, const char*)
{
    const ComponentRef codec = u32(d + 4);
    QString codecName = QStringLiteral("NULL");
    if (codec != 0) {
        try {
            codecName = QTComponent(codec).name();
        } catch (const VMRException&) {
            // Stored settings may name a component of another process.
            codecName = stringWithFormat("%#08x", codec);
        }
    }
    // The fields lie at offsets 0 (type), 4 (codec), 8 (16-bit depth) and 10 (quality), ending at
    // byte 14, the minimum size registered for sptl. The quality is not aligned to four bytes,
    // which u32 tolerates.
    return stringWithFormat("codecType: %@, codec: %@, depth: %hd, quality: %#x",
                            NSStringMacTypes::stringWithOSType(u32(d)), codecName, int16_t(u16(d + 8)), u32(d + 10));
}
QString TemporalAtomFormatter(const uint8_t* d, const char*)
{
    // The rate is 16.16 fixed point, so dividing by 65536 restores the fraction: 0x00180000 gives
    // 24.000 and 0x00008000 gives 0.500.
    const float rate = float(u32(d + 4)) / 65536.0f;
    return stringWithFormat("quality: %#x, frame rate: %.3f, key frame rate: %d", u32(d), rate, int32_t(u32(d + 8)));
}
QString DataRateAtomFormatter(const uint8_t* d, const char*)
{
    return stringWithFormat("data rate: %d, frame duration: %d, min sptl qual: %#x, min tprl qual: %#x",
                            int32_t(u32(d)), int32_t(u32(d + 4)), u32(d + 8), u32(d + 12));
}
QString UInt32AtomFormatter(const uint8_t* d, const char* name)
{
    return stringWithFormat("%s: %u", name, u32(d));
}
QString BooleanAtomFormatter(const uint8_t* d, const char* name)
{
    return stringWithFormat("%s: %s", name, yesNo(d[0]));
}
QString VMPEAtomFormatter(const uint8_t* d, const char*)
{
    return stringWithFormat("multi-pass: %s, max passes: %d", yesNo(d[0]), int(d[1]));
}
QString ISBCAtomFormatter(const uint8_t* d, const char*)
{
    return stringWithFormat("frames before: %s, frames after: %s", yesNo(d[0]), yesNo(d[1]));
}
QString Hex16AtomFormatter(const uint8_t* d, const char* name)
{
    return stringWithFormat("%s: %#04hx", name, u16(d));
}
QString OSTypeAtomFormatter(const uint8_t* d, const char* name)
{
    return stringWithFormat("%s: %@", name, NSStringMacTypes::printableOSType(u32(d)));
}
QString PointerAtomFormatter(const uint8_t* d, const char* name)
{
    const uint32_t v = u32(d);
    if (v == 0)
        return stringWithFormat("%s: NULL", name);
    return stringWithFormat("%s: %#08x", name, v);
}
QString VersionAtomFormatter(const uint8_t* d, const char* name)
{
    const uint32_t v = u32(d);
    // The upper and lower halves are separate signed 16-bit numbers: 0x00010002 prints as 1.2.
    return stringWithFormat("%s: %d.%d", name, int(int16_t(v >> 16)), int(int16_t(v & 0xFFFF)));
}
QString FixedAtomFormatter(const uint8_t* d, const char* name)
{
    // Unsigned 16.16 fixed point: 0x02800000 prints as 640.00, and values from 0x80000000 up stay
    // positive.
    return stringWithFormat("%s: %.2f", name, u32(d) / 65536.0);
}
QString UInt16AtomFormatter(const uint8_t* d, const char* name)
{
    return stringWithFormat("%s: %hu", name, u16(d));
}
QString Hex32AtomFormatter(const uint8_t* d, const char* name)
{
    return stringWithFormat("%s: %#04x", name, u32(d));
}
QString HintAtomFormatter(const uint8_t* d, const char*)
{
    // Only 1, 2 and 3 have words; any other value, 0 included, prints as unknown.
    switch (u32(d)) {
    case 1:
        return QStringLiteral("no");
    case 2:
        return QStringLiteral("yes");
    case 3:
        return QStringLiteral("server");
    default:
        return QStringLiteral("unknown");
    }
}

using Table = QHash<OSType, QTAtomFormatterEntry>;

void RegisterAtomFormatter(Table& table, QTAtomFormatterEntry::Formatter formatter, const char (&type)[5],
                           const char* name, int minimumSize)
{
    // The casts to uint8_t stop a char above 0x7F from being sign-extended over the other bytes.
    // "sptl" becomes 0x7370746C, the same number u32 would read from those four bytes. The array
    // parameter of five chars rejects literals of another length at compile time.
    const OSType code = (OSType(uint8_t(type[0])) << 24) | (OSType(uint8_t(type[1])) << 16)
        | (OSType(uint8_t(type[2])) << 8) | OSType(uint8_t(type[3]));
    // QHash keeps one value per key, so registering a type twice would silently replace the
    // earlier entry.
    table.insert(code, QTAtomFormatterEntry(formatter, name, minimumSize));
}

const Table& formatters()
{
    static const Table table = [] {
        Table t;
        // The last argument must cover the highest byte the formatter touches, since formatters do
        // no checks of their own. Raise it whenever a formatter starts reading further. A null
        // name is allowed only for formatters that ignore the name parameter.
        RegisterAtomFormatter(t, SpatialAtomFormatter, "sptl", nullptr, 14);
        RegisterAtomFormatter(t, TemporalAtomFormatter, "tprl", nullptr, 12);
        RegisterAtomFormatter(t, DataRateAtomFormatter, "drat", nullptr, 16);
        RegisterAtomFormatter(t, UInt32AtomFormatter, "psfr", "partial sync frame interval", 4);
        RegisterAtomFormatter(t, BooleanAtomFormatter, "bfra", "reorder frames", 1);
        RegisterAtomFormatter(t, VMPEAtomFormatter, "mpes", nullptr, 2);
        RegisterAtomFormatter(t, ISBCAtomFormatter, "ends", nullptr, 2);
        RegisterAtomFormatter(t, Hex16AtomFormatter, "cflg", "codec flags", 2);
        RegisterAtomFormatter(t, OSTypeAtomFormatter, "cmfr", "codec manufacturer", 4);
        RegisterAtomFormatter(t, PointerAtomFormatter, "clut", "color table", 4);
        RegisterAtomFormatter(t, VersionAtomFormatter, "vers", "component version", 4);
        RegisterAtomFormatter(t, FixedAtomFormatter, "wdth", "width", 4);
        RegisterAtomFormatter(t, FixedAtomFormatter, "hegt", "height", 4);
        RegisterAtomFormatter(t, UInt32AtomFormatter, "iwdt", "dest width", 4);
        RegisterAtomFormatter(t, UInt32AtomFormatter, "ihgt", "dest height", 4);
        RegisterAtomFormatter(t, OSTypeAtomFormatter, "scam", "scaling mode", 4);
        RegisterAtomFormatter(t, OSTypeAtomFormatter, "ssct", "compression", 4);
        RegisterAtomFormatter(t, FixedAtomFormatter, "ssrt", "sample rate", 4);
        RegisterAtomFormatter(t, UInt16AtomFormatter, "ssss", "sample size", 2);
        RegisterAtomFormatter(t, UInt16AtomFormatter, "sscc", "channels", 2);
        RegisterAtomFormatter(t, OSTypeAtomFormatter, "ftyp", "file type", 4);
        RegisterAtomFormatter(t, OSTypeAtomFormatter, "envi", "video format", 4);
        RegisterAtomFormatter(t, OSTypeAtomFormatter, "enso", "audio format", 4);
        RegisterAtomFormatter(t, OSTypeAtomFormatter, "conf", "preset", 4);
        RegisterAtomFormatter(t, UInt32AtomFormatter, "arat", "audio data rate", 4);
        RegisterAtomFormatter(t, UInt32AtomFormatter, "chan", "audio channels", 4);
        RegisterAtomFormatter(t, FixedAtomFormatter, "asrt", "audio sample rate", 4);
        RegisterAtomFormatter(t, Hex32AtomFormatter, "aqlt", "audio quality", 4);
        RegisterAtomFormatter(t, UInt32AtomFormatter, "base", "component subtype", 4);
        RegisterAtomFormatter(t, HintAtomFormatter, "hint", "streaming hinting", 4);
        RegisterAtomFormatter(t, UInt32AtomFormatter, "psiz", "max packet size", 4);
        RegisterAtomFormatter(t, UInt32AtomFormatter, "pdur", "max packet duration", 4);
        RegisterAtomFormatter(t, UInt32AtomFormatter, "rsmk", "resync markers", 4);
        RegisterAtomFormatter(t, Hex32AtomFormatter, "prof", "restrict profile", 4);
        return t;
    }();
    return table;
}

} // namespace

const QTAtomFormatterEntry* findAtomFormatter(OSType type)
{
    const Table& t = formatters();
    auto it = t.constFind(type);
    // The returned pointer stays valid for callers because the static table is const and is not
    // changed after it is built.
    return it == t.constEnd() ? nullptr : &it.value();
}

QTAtomContainerDumper::QTAtomContainerDumper(const QTCocoaAtomContainer::Ptr& container) : atom_(container->root())
{
    dump();
}

void QTAtomContainerDumper::dump()
{
    // The constructor has set atom_ to the root, so this call covers the whole tree. A container
    // without children yields only the line break added below.
    dumpAtom();
    buf_ += QLatin1Char('\n');
}

void QTAtomContainerDumper::dumpAtom()
{
    const QTCocoaAtom current = atom_;
    const unsigned depth = indent_;
    // The root gets no line and no indent level, so its children start at column 0.
    if (!current.isRoot()) {
        dumpAtomInfo();
        ++indent_;
    }
    QTCocoaAtomChildEnumerator children = current.childEnumerator();
    while (auto child = children.nextObject()) {
        atom_ = *child;
        dumpAtom();
    }
    // The recursion moved atom_ to the last child; restoring both members lets the caller's loop
    // go on from the state it had.
    atom_ = current;
    indent_ = depth;
}

void QTAtomContainerDumper::newLine()
{
    // The break goes before a line rather than after it, so the text does not open with a blank
    // line. At indent level 3 the line then starts with six blanks.
    if (!buf_.isEmpty())
        buf_ += QLatin1Char('\n');
    buf_ += QString(int(indent_) * 2, QLatin1Char(' '));
}

void QTAtomContainerDumper::dumpAtomInfo()
{
    newLine();
    const OSType type = atom_.type();
    buf_ += NSStringMacTypes::stringWithOSType(type);
    if (!atom_.isLeaf())
        return;
    const int length = atom_.length();
    if (length == 0)
        return;
    const QByteArray data = atom_.getData();
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    const QTAtomFormatterEntry* entry = findAtomFormatter(type);
    // Tests the bytes really fetched, so a truncated atom of a known type falls through to the
    // hexadecimal output below.
    if (entry && data.size() >= entry->minimumSize()) {
        buf_ += stringWithFormat(" - %@", entry->format(bytes));
        return;
    }
    buf_ += stringWithFormat(" - size: %d", length);
    // Up to 20 bytes stay on the atom's own line; from 21 on they go to a block below it.
    if (length <= 20) {
        buf_ += QStringLiteral(", data: ");
        dumpHex(bytes, length);
    } else {
        dumpHexBlock(bytes, length);
    }
}

void QTAtomContainerDumper::dumpHex(const uint8_t* bytes, int size)
{
    for (int i = 0; i < size; ++i) {
        if (i)
            buf_ += QLatin1Char(' ');
        buf_ += stringWithFormat("%02hhx", bytes[i]);
    }
}

void QTAtomContainerDumper::dumpHexBlock(const uint8_t* bytes, int size)
{
    // The block sits one level deeper than its atom; the matching decrement at the end keeps later
    // lines in place.
    ++indent_;
    newLine();
    // The strict comparison leaves 1 to 32 bytes for the last line: 64 bytes make two full lines
    // with no empty third, and 70 bytes make lines of 32, 32 and 6.
    while (size > 32) {
        dumpHex(bytes, 32);
        newLine();
        bytes += 32;
        size -= 32;
    }
    dumpHex(bytes, size);
    --indent_;
}

QString QTCocoaAtomContainer::dumpSettings()
{
    // shared_from_this needs a container already held by a shared pointer. The temporary dumper
    // has finished its work when string() copies the text out.
    return QTAtomContainerDumper(shared_from_this()).string();
}
