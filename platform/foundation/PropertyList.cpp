/*
 * Converts between QVariant trees and property list bytes or files through libplist. Writing runs
 * normalize, which reduces a value to a few types and refuses what cannot be stored, then toNode,
 * which builds the libplist tree without further checks, then serialization. Reading picks the
 * format from the bytes, screens binary data with binaryKeyHasNul before libplist parses it, and
 * turns the tree into QVariants with fromNode. Failures travel up as text and leave through the
 * optional error string. isEqual stands apart and compares values without normalizing them first.
 */
#include "PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

#include <plist/plist.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

// Deeper structures are refused rather than risking the stack on hostile input; real settings
// and archives nest a handful of levels.
constexpr int kMaxDepth = 512;

// 2001-01-01 00:00:00 UTC in milliseconds since 1970.
constexpr qint64 kReferenceDateMs = 978307200000LL;

const QString kUidKey = QStringLiteral("CF$UID");

// plist_free releases a whole tree, so only a root belongs in a Node. Items fetched from arrays
// and dictionaries stay owned by that root, and freeing one separately would free it twice.
struct NodeDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Reads the current errno, so it has to run before any other call that could overwrite it.
QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

QString typeName(const QVariant& v)
{
    const char* n = v.metaType().name();
    return n ? QString::fromLatin1(n) : QStringLiteral("unknown");
}

// Where in a nested value a failure happened, e.g. "items[2].name".
QString joinPath(const QString& head, const QString& tail)
{
    // Paths grow from the inside out as the recursion unwinds. An empty tail means the failure is
    // at head itself; joinPath("[2]", "name") gives "[2].name", and joinPath("items", "[2].name")
    // then gives "items[2].name".
    if (tail.isEmpty())
        return head;
    if (tail.startsWith(u'['))
        return head + tail;
    return head + u'.' + tail;
}

// Copies in to out using only the types toNode handles. On false, why holds the reason and where
// the path below this value, empty when the value itself is at fault; out is not to be used then.
// Each container prepends its own index or key to where on the way out.
bool normalize(const QVariant& in, QVariant& out, QString& why, QString& where, int depth)
{
    // The root has depth 0, so a value 512 levels below it passes and one at 513 is refused.
    // toNode recurses without a limit of its own and relies on this test.
    if (depth > kMaxDepth) {
        why = QStringLiteral("nested deeper than %1 levels").arg(kMaxDepth);
        return false;
    }
    switch (in.metaType().id()) {
    case QMetaType::Bool:
        out = in.toBool();
        return true;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::LongLong:
        out = in.toLongLong();
        return true;
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong u = in.toULongLong();
        // The largest accepted value is 9223372036854775807. One more would turn negative in the
        // cast to qint64 below and be stored as a different number.
        if (u > qulonglong(std::numeric_limits<qint64>::max())) {
            why = QStringLiteral("unsigned integer %1 is larger than a property list integer can hold").arg(u);
            return false;
        }
        out = qint64(u);
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float:
        out = in.toDouble();
        return true;
    case QMetaType::QString: {
        const QString s = in.toString();
        // toNode hands text to libplist as a NUL-terminated string, so "a", NUL, "b" would be
        // stored as just "a". Refusing it keeps the loss from going unnoticed.
        if (s.contains(QChar(0))) {
            why = QStringLiteral("string contains a NUL character");
            return false;
        }
        out = s;
        return true;
    }
    case QMetaType::QByteArray:
        out = in.toByteArray();
        return true;
    case QMetaType::QDateTime: {
        const QDateTime d = in.toDateTime();
        if (!d.isValid()) {
            why = QStringLiteral("invalid date");
            return false;
        }
        // The floor is tested because toNode stores the floor as the 32-bit seconds and the rest
        // as a positive fraction. So 2147483647.5 passes, while -2147483648.5 floors to
        // -2147483649 and is refused.
        const double s = PropertyList::timeIntervalSinceReferenceDate(d);
        if (std::floor(s) < double(std::numeric_limits<qint32>::min())
            || std::floor(s) > double(std::numeric_limits<qint32>::max())) {
            why = QStringLiteral("date %1 is outside 1932-12-13 .. 2069-01-19, the range a property list date can hold here")
                      .arg(d.toUTC().toString(Qt::ISODate));
            return false;
        }
        out = d.toUTC();
        return true;
    }
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        // toList also turns a QStringList into a list of QString variants, so both types share the
        // loop and come out as QVariantList.
        const QVariantList list = in.toList();
        QVariantList result;
        result.reserve(list.size());
        for (qsizetype i = 0; i < list.size(); ++i) {
            QVariant v;
            if (!normalize(list[i], v, why, where, depth + 1)) {
                where = joinPath(QStringLiteral("[%1]").arg(i), where);
                return false;
            }
            result.append(v);
        }
        out = result;
        return true;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QVariantMap result;
        // Shared by the map and hash loops. A bad key leaves where empty, so the error points at
        // the dictionary holding it; a bad value gets its key put in front of the path.
        auto add = [&](const QString& key, const QVariant& value) {
            if (key.contains(QChar(0))) {
                why = QStringLiteral("dictionary key contains a NUL character");
                return false;
            }
            QVariant v;
            if (!normalize(value, v, why, where, depth + 1)) {
                where = joinPath(key, where);
                return false;
            }
            result.insert(key, v);
            return true;
        };
        if (in.metaType().id() == QMetaType::QVariantMap) {
            const QVariantMap m = in.toMap();
            for (auto it = m.cbegin(); it != m.cend(); ++it)
                if (!add(it.key(), it.value()))
                    return false;
        } else {
            const QVariantHash h = in.toHash();
            for (auto it = h.cbegin(); it != h.cend(); ++it)
                if (!add(it.key(), it.value()))
                    return false;
        }
        out = result;
        return true;
    }
    default:
        // PlistUid gets its type id at run time, so it cannot be a case label and is recognized
        // here instead.
        if (in.metaType() == QMetaType::fromType<PlistUid>()) {
            out = in;
            return true;
        }
        why = in.isValid() ? QStringLiteral("a value of type %1 cannot be stored in a property list").arg(typeName(in))
                           : QStringLiteral("an empty (nil) value cannot be stored in a property list");
        return false;
    }
}

// Builds the libplist tree of a normalized value.
plist_t toNode(const QVariant& v)
{
    // The cases mirror the output types of normalize. Whatever else arrives falls to the default
    // and is written as a PlistUid, with value 0 if it is not one, so a new type in normalize
    // needs its own case here.
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return plist_new_bool(v.toBool() ? 1 : 0);
    case QMetaType::LongLong:
        // libplist keeps integers as 64-bit patterns; negative values come back through the cast.
        return plist_new_uint(static_cast<uint64_t>(v.toLongLong()));
    case QMetaType::Double:
        return plist_new_real(v.toDouble());
    case QMetaType::QString:
        return plist_new_string(v.toString().toUtf8().constData());
    case QMetaType::QByteArray: {
        // Data goes over with an explicit length, so NUL bytes are kept, unlike in strings.
        const QByteArray b = v.toByteArray();
        return plist_new_data(b.constData(), uint64_t(b.size()));
    }
    case QMetaType::QDateTime: {
        const double s = PropertyList::timeIntervalSinceReferenceDate(v.toDateTime());
        // Splits the time into a floor and a fraction that is never negative: -1.25 becomes sec -2
        // and usec 750000. A fraction that rounds up to a full million microseconds is carried
        // into the seconds, which keeps usec below 1000000.
        double sec = std::floor(s);
        int64_t usec = std::llround((s - sec) * 1e6);
        if (usec >= 1000000) {
            sec += 1;
            usec -= 1000000;
        }
        return plist_new_date(int32_t(sec), int32_t(usec));
    }
    case QMetaType::QVariantList: {
        // The array takes ownership of each appended node, as a dictionary does of each node set
        // in it, so the caller has only the outermost node to free.
        plist_t a = plist_new_array();
        for (const QVariant& e : v.toList())
            plist_array_append_item(a, toNode(e));
        return a;
    }
    case QMetaType::QVariantMap: {
        plist_t d = plist_new_dict();
        const QVariantMap m = v.toMap();
        // QVariantMap iterates in key order, so entries join the tree sorted by key, even when the
        // caller passed a QVariantHash.
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            plist_dict_set_item(d, it.key().toUtf8().constData(), toNode(it.value()));
        return d;
    }
    default:
        return plist_new_uid(v.value<PlistUid>().value);
    }
}

// Copies a node and everything below it into out. The node is only borrowed and still belongs to
// the tree's root. On false, why holds the reason, and out must not be used.
bool fromNode(plist_t node, QVariant& out, QString& why, int depth)
{
    if (depth > kMaxDepth) {
        why = QStringLiteral("nested deeper than %1 levels").arg(kMaxDepth);
        return false;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        out = bool(b);
        return true;
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // Reverses the cast in toNode: -5 was stored as 18446744073709551611 and becomes -5 again
        // here.
        out = static_cast<qint64>(u);
        return true;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        out = d;
        return true;
    }
    case PLIST_STRING: {
        // By pointer and length: the copying getter aborts on a string with a NUL inside.
        uint64_t len = 0;
        const char* s = plist_get_string_ptr(node, &len);
        // Embedded NULs survive this conversion, so a string read here can still be refused by
        // normalize when it is written back.
        out = QString::fromUtf8(s, s ? qsizetype(len) : 0);
        return true;
    }
    case PLIST_DATA: {
        uint64_t len = 0;
        const char* p = plist_get_data_ptr(node, &len);
        out = QByteArray(p, qsizetype(len));
        return true;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // The binary reader truncates towards zero and answers the fraction unsigned.
        const double s = (sec < 0 && usec > 0) ? double(sec) - usec / 1e6 : double(sec) + usec / 1e6;
        out = PropertyList::dateWithTimeIntervalSinceReferenceDate(s);
        return true;
    }
    case PLIST_UID: {
        uint64_t u = 0;
        plist_get_uid_val(node, &u);
        out = QVariant::fromValue(PlistUid{u});
        return true;
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        list.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            plist_t item = plist_array_get_item(node, i);
            QVariant v;
            // Without this test a null item would go into fromNode as if it were a node. One bad
            // item fails the whole list, so a partly filled list is never returned.
            if (!item) {
                why = QStringLiteral("array item %1 missing").arg(i);
                return false;
            }
            if (!fromNode(item, v, why, depth + 1))
                return false;
            list.append(v);
        }
        out = list;
        return true;
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        // The iterator signals its end with a null key. Each key is allocated for the caller and
        // freed right after it is copied, which leaves the iterator as the one thing the early
        // returns below must free.
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key)
                break;
            const QString k = QString::fromUtf8(key);
            std::free(key);
            QVariant v;
            if (!value) {
                std::free(it);
                why = QStringLiteral("dictionary key \"%1\" has no value").arg(k);
                return false;
            }
            if (!fromNode(value, v, why, depth + 1)) {
                std::free(it);
                return false;
            }
            map.insert(k, v);
        }
        std::free(it);
        // Only a dictionary with this single key and an integer value becomes a PlistUid: {CF$UID:
        // 5} reads as PlistUid{5}. With a second key, or a string as the value, it stays a map.
        if (map.size() == 1 && map.contains(kUidKey) && map.value(kUidKey).metaType().id() == QMetaType::LongLong)
            out = QVariant::fromValue(PlistUid{quint64(map.value(kUidKey).toLongLong())});
        else
            out = map;
        return true;
    }
    default:
        why = QStringLiteral("unknown value type");
        return false;
    }
}

// libplist aborts the process (an assertion in plist_get_key_val) when it is asked for a
// dictionary key with a NUL inside, which a binary plist can encode. Such keys are looked for in
// the raw bytes before libplist parses them. Structure this walk cannot follow is left to
// libplist's own checks.
bool binaryKeyHasNul(const QByteArray& data)
{
    const auto* b = reinterpret_cast<const uint8_t*>(data.constData());
    const uint64_t size = uint64_t(data.size());
    // Eight bytes of header and 32 of trailer are the least a binary list can have. The trailer
    // reads below count back from the end and would start before the buffer without this test.
    if (size < 8 + 32)
        return false;
    // Reads an n-byte big-endian number; the bytes 01 02 give 258. It checks no bounds, so each
    // caller must first make sure that at + n lies inside the data.
    auto be = [&](uint64_t at, unsigned n) {
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i)
            v = (v << 8) | b[at + i];
        return v;
    };
    const uint64_t trailer = size - 32;
    const unsigned offsetSize = b[trailer + 6], refSize = b[trailer + 7];
    const uint64_t count = be(trailer + 8, 8), tableAt = be(trailer + 24, 8);
    // The count is checked by division because count * offsetSize could overflow. With the trailer
    // at 68, the table at 60 and one-byte offsets, at most 8 objects pass. This bound also makes
    // the table reads in objectAt stay in the file and limits the size of the checked vector.
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || tableAt > trailer ||
        count > (trailer - tableAt) / offsetSize)
        return false;
    auto objectAt = [&](uint64_t ref, uint64_t* at) {
        if (ref >= count)
            return false;
        *at = be(tableAt + ref * offsetSize, offsetSize);
        return *at < trailer;
    };
    // An object's length: the marker's low nibble, or an integer object after it.
    auto lengthOf = [&](uint64_t at, uint64_t* length, uint64_t* payload) {
        // Marker D3 means length 3 with the payload at at + 1. Marker DF followed by 10 14 means
        // the length is in a one-byte integer, here 20, with the payload at at + 3. The integer's
        // low nibble is a power of two, so 0 to 3 stand for 1, 2, 4 or 8 bytes.
        uint64_t n = b[at] & 0x0F, p = at + 1;
        if (n == 0x0F) {
            if (p >= trailer || (b[p] & 0xF0) != 0x10 || (b[p] & 0x0F) > 3)
                return false;
            const unsigned bytes = 1u << (b[p] & 0x0F);
            if (p + 1 + bytes > trailer)
                return false;
            n = be(p + 1, bytes);
            p += 1 + bytes;
        }
        *length = n;
        *payload = p;
        return true;
    };
    // Each string and each dictionary is looked at once, however often it is named.
    std::vector<bool> checked(size_t(count), false);
    // Dictionaries are remembered by offset, not by object number, because several table entries
    // can point at the same bytes. Without this, a small file could force the same long key list
    // to be walked many times.
    std::unordered_set<uint64_t> walked;
    // Goes through the object table rather than down from the root, so it needs no recursion and
    // cannot loop on cyclic references. The order of the tests matters: objectAt must set at
    // before b[at] is read, and lengthOf must set n and p before the size test uses them.
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t at = 0, n = 0, p = 0;
        if (!objectAt(i, &at) || (b[at] & 0xF0) != 0xD0 || !walked.insert(at).second || !lengthOf(at, &n, &p) ||
            n > (trailer - p) / refSize)
            continue;
        // A dictionary's payload is n key references followed by n value references. Stopping at n
        // looks at keys alone, so a NUL in a string used only as a value is not reported.
        for (uint64_t k = 0; k < n; ++k) {
            const uint64_t ref = be(p + k * refSize, refSize);
            uint64_t key = 0, len = 0, q = 0;
            if (ref >= count || checked[size_t(ref)] || !objectAt(ref, &key))
                continue;
            checked[size_t(ref)] = true;
            const uint8_t type = b[key] & 0xF0;
            if ((type != 0x50 && type != 0x60) || !lengthOf(key, &len, &q))
                continue;
            // Type 5 strings have one byte per character and type 6 strings two. In the latter a
            // NUL needs both bytes zero, since plain "A" is already 00 41.
            const uint64_t unit = type == 0x60 ? 2 : 1;
            if (len > (trailer - q) / unit)
                continue;
            for (uint64_t c = 0; c < len; ++c)
                if (unit == 2 ? (b[q + 2 * c] == 0 && b[q + 2 * c + 1] == 0) : b[q + c] == 0)
                    return true;
        }
    }
    return false;
}

// Lets isEqual compare a hash with a map: both become a QVariantMap, whose lookups do not depend
// on the original container.
QVariantMap asMap(const QVariant& v)
{
    if (v.metaType().id() != QMetaType::QVariantHash)
        return v.toMap();
    QVariantMap m;
    const QVariantHash h = v.toHash();
    for (auto it = h.cbegin(); it != h.cend(); ++it)
        m.insert(it.key(), it.value());
    return m;
}

// Groups types that isEqual may compare with each other, such as Int with ULongLong or QStringList
// with QVariantList. Strings, data, dates, PlistUid and invalid values share 0, where isEqual then
// asks for identical types.
int category(const QVariant& v)
{
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return 1;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return 2;
    case QMetaType::Double:
    case QMetaType::Float:
        return 3;
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
        return 4;
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        return 5;
    default:
        return 0;
    }
}

} // namespace

QString PlistUid::description() const { return QStringLiteral("<CFKeyedArchiverUID>{value = %1}").arg(value); }

// Dates before 2001 give negative results: 2000-12-31 23:59:59 is -1. The fraction has millisecond
// resolution, as that is what QDateTime holds.
double PropertyList::timeIntervalSinceReferenceDate(const QDateTime& date)
{
    return double(date.toMSecsSinceEpoch() - kReferenceDateMs) / 1000.0;
}

// The range test is a negated <= so that NaN, for which every ordered comparison is false, is
// rejected along with the infinities. As an example, 1.5 becomes 978307201500 ms since 1970.
QDateTime PropertyList::dateWithTimeIntervalSinceReferenceDate(double seconds)
{
    // About 31 million years either way: far beyond any real date, and the milliseconds still
    // fit a 64-bit count.
    if (!(std::fabs(seconds) <= 1e15))
        return {};
    return QDateTime::fromMSecsSinceEpoch(kReferenceDateMs + std::llround(seconds * 1000.0), Qt::UTC);
}

QVariant PropertyList::normalized(const QVariant& value, QString* error)
{
    QVariant out;
    QString why, where;
    if (!normalize(value, out, why, where, 0)) {
        setError(error, where.isEmpty() ? why : QStringLiteral("%1 (at %2)").arg(why, where));
        return {};
    }
    return out;
}

// Does the full conversion and drops the result, so it costs as much as normalized. A caller that
// needs the converted value should call normalized directly.
bool PropertyList::isPropertyList(const QVariant& value, QString* error)
{
    return normalized(value, error).isValid();
}

QByteArray PropertyList::toData(const QVariant& value, Format format, QString* error)
{
    // Has to come before toNode, which trusts its input. An invalid result means error is already
    // set.
    const QVariant v = normalized(value, error);
    if (!v.isValid())
        return {};
    Node root(toNode(v));
    char* buf = nullptr; // libplist refuses to write into a non-null pointer
    uint32_t len = 0;
    if (format == Xml)
        plist_to_xml(root.get(), &buf, &len);
    else
        plist_to_bin(root.get(), &buf, &len);
    if (!buf || len == 0) {
        std::free(buf);
        setError(error, QStringLiteral("the property list could not be serialized"));
        return {};
    }
    QByteArray out(buf, qsizetype(len));
    if (format == Xml)
        plist_to_xml_free(buf);
    else
        plist_to_bin_free(buf);
    return out;
}

QVariant PropertyList::fromData(const QByteArray& data, QString* error)
{
    if (data.isEmpty()) {
        setError(error, QStringLiteral("empty data is not a property list"));
        return {};
    }
    // libplist takes 32-bit lengths, so a larger size would be cut by the casts below and only
    // part of the data parsed.
    if (quint64(data.size()) > std::numeric_limits<uint32_t>::max()) {
        setError(error, QStringLiteral("property list larger than 4 GB"));
        return {};
    }
    const bool binary = plist_is_binary(data.constData(), uint32_t(data.size()));
    if (binary && binaryKeyHasNul(data)) {
        setError(error, QStringLiteral("malformed binary property list: a dictionary key contains a NUL character"));
        return {};
    }
    plist_t raw = nullptr;
    if (binary)
        plist_from_bin(data.constData(), uint32_t(data.size()), &raw);
    else
        plist_from_xml(data.constData(), uint32_t(data.size()), &raw);
    // Takes ownership at once, so every return below frees the tree. A null pointer is fine here,
    // as unique_ptr does not call its deleter for one.
    Node root(raw);
    if (!root) {
        setError(error, binary ? QStringLiteral("malformed binary property list")
                               : QStringLiteral("not a property list (malformed XML)"));
        return {};
    }
    QVariant out;
    QString why;
    if (!fromNode(root.get(), out, why, 0)) {
        setError(error, QStringLiteral("malformed property list: %1").arg(why));
        return {};
    }
    return out;
}

QVariant PropertyList::readFile(const QString& path, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("cannot open \"%1\": %2").arg(path, f.errorString()));
        return {};
    }
    const QByteArray data = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        setError(error, QStringLiteral("cannot read \"%1\": %2").arg(path, f.errorString()));
        return {};
    }
    // A local string collects the reason so that the path can be put in front of it, and so that
    // it works when the caller passed no error.
    QString why;
    QVariant v = fromData(data, &why);
    if (!v.isValid())
        setError(error, QStringLiteral("\"%1\": %2").arg(path, why));
    return v;
}

bool PropertyList::writeFile(const QString& path, const QVariant& value, Format format, QString* error)
{
    // Serialization comes before any file is touched, so a value that cannot be stored leaves the
    // disk as it was.
    QString why;
    const QByteArray bytes = toData(value, format, &why);
    if (bytes.isEmpty()) {
        setError(error, QStringLiteral("cannot write \"%1\": %2").arg(path, why));
        return false;
    }
    // Replace what a link points to, not the link.
    QFileInfo info(path);
    const QString target = info.isSymLink() ? info.symLinkTarget() : info.absoluteFilePath();
    const QByteArray targetName = QFile::encodeName(target);

    // The reason is taken first because unlink can change errno. An empty temp means there is no
    // file of ours to remove. The result is always false, so callers can return it directly.
    auto fail = [&](const QString& what, const QByteArray& temp) {
        const QString reason = errnoText();
        if (!temp.isEmpty())
            ::unlink(temp.constData());
        setError(error, QStringLiteral("cannot write \"%1\": %2: %3").arg(path, what, reason));
        return false;
    };

    QByteArray temp;
    int fd = -1;
    // O_EXCL makes open fail when the name is taken, and only that case draws another random name.
    // The file lies beside the target because rename cannot cross file systems.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = targetName + ".tmp-" + QByteArray::number(QRandomGenerator::global()->generate(), 16);
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return fail(QStringLiteral("cannot create temporary file"), {});
    }
    // All 16 names were taken, and errno still says so. No name is passed on, since the file under
    // it belongs to someone else and must not be deleted.
    if (fd < 0)
        return fail(QStringLiteral("cannot create temporary file"), {});

    // A new target keeps the mode from open, 0666 less the umask. A failing fchmod is ignored, so
    // the write goes on with that mode.
    struct stat st;
    if (::stat(targetName.constData(), &st) == 0)
        (void)::fchmod(fd, st.st_mode & 07777);

    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    // write may take fewer bytes than asked, so p and left move on by what was taken. A signal
    // that interrupts it before any byte is written just means trying again.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // close can overwrite errno, and fail would then report the wrong reason.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return fail(QStringLiteral("write failed"), temp);
        }
        p += n;
        left -= n;
    }
    // The contents must be on disk before the rename; otherwise a crash could leave the final name
    // pointing at an empty or partial file.
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return fail(QStringLiteral("sync failed"), temp);
    }
    // The descriptor must not be closed again even when close reports an error, so only the
    // temporary file is left to clean up. The old target is still untouched at this point.
    if (::close(fd) != 0)
        return fail(QStringLiteral("close failed"), temp);
    if (::rename(temp.constData(), targetName.constData()) != 0)
        return fail(QStringLiteral("rename failed"), temp);

    // The rename itself must reach the disk too.
    const QByteArray dir = QFile::encodeName(QFileInfo(target).absolutePath());
    // Failures from here on are ignored: the rename has happened and readers already see the new
    // file.
    const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool PropertyList::isEqual(const QVariant& a, const QVariant& b)
{
    const int ca = category(a), cb = category(b);
    if (ca != cb)
        return false;
    switch (ca) {
    case 1:
        return a.toBool() == b.toBool();
    case 2: {
        // Only these two types can hold values above the qint64 range. The others, UInt included,
        // fit toLongLong, so they can be compared as signed numbers.
        const bool ua = a.metaType().id() == QMetaType::ULongLong || a.metaType().id() == QMetaType::ULong;
        const bool ub = b.metaType().id() == QMetaType::ULongLong || b.metaType().id() == QMetaType::ULong;
        if (ua || ub) {
            // Compare without letting a large unsigned value wrap onto a negative one.
            if ((!ua && a.toLongLong() < 0) || (!ub && b.toLongLong() < 0))
                return false;
            return a.toULongLong() == b.toULongLong();
        }
        return a.toLongLong() == b.toLongLong();
    }
    // This is plain floating-point equality, so NaN differs from itself and a list containing NaN
    // is unequal to its own copy.
    case 3:
        return a.toDouble() == b.toDouble();
    case 4: {
        const QVariantList la = a.toList(), lb = b.toList();
        if (la.size() != lb.size())
            return false;
        for (qsizetype i = 0; i < la.size(); ++i)
            if (!isEqual(la[i], lb[i]))
                return false;
        return true;
    }
    case 5: {
        const QVariantMap ma = asMap(a), mb = asMap(b);
        // With equal sizes, finding every key of ma in mb proves that the key sets are the same,
        // so no second pass is needed.
        if (ma.size() != mb.size())
            return false;
        for (auto it = ma.cbegin(); it != ma.cend(); ++it) {
            auto jt = mb.constFind(it.key());
            if (jt == mb.cend() || !isEqual(it.value(), jt.value()))
                return false;
        }
        return true;
    }
    default:
        // Category 0 mixes unrelated types, so a string never equals data with the same bytes. Two
        // invalid values count as equal.
        if (a.metaType() != b.metaType())
            return false;
        if (!a.isValid())
            return true;
        if (a.metaType().id() == QMetaType::QDateTime)
            return a.toDateTime() == b.toDateTime();
        return a == b;
    }
}
