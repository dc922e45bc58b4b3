/*
 * Checks that property list values survive being written and read back in binary and XML form, and
 * that values or data that cannot be handled give an error text instead of a result. everyType()
 * supplies the sample tree for the round trip, the damaged inputs and the file tests, and
 * expectSameTyped() walks two trees side by side so that a changed type fails as well as a changed
 * value. bplist() puts together small binary files by hand for contents the writer would not
 * produce. The file tests work in a temporary folder and also look at what is left in it.
 */
#include "PropertyList.h"

#include "TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPoint>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>
#include <sys/stat.h>

namespace {

// The trailing Z in the text makes the result UTC. The fraction may be left out, so both
// "07:08:09Z" and "07:08:09.123Z" parse.
QDateTime utc(const char* iso) { return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs); }

// Same value and the same plist type all the way down (a bool must not come back as 1).
void expectSameTyped(const QVariant& want, const QVariant& got, const std::string& where)
{
    // The type is compared first because toList() and toMap() convert and would hide a difference.
    // A failed ASSERT only leaves this call, so the caller still goes on to the siblings.
    ASSERT_EQ(got.metaType(), want.metaType()) << where << ": " << got.metaType().name() << " vs " << want.metaType().name();
    if (want.metaType().id() == QMetaType::QVariantList) {
        const QVariantList a = want.toList(), b = got.toList();
        // Equal sizes are a precondition for indexing b in the loop.
        ASSERT_EQ(a.size(), b.size()) << where;
        for (qsizetype i = 0; i < a.size(); ++i)
            expectSameTyped(a[i], b[i], where + "[" + std::to_string(i) + "]");
    } else if (want.metaType().id() == QMetaType::QVariantMap) {
        const QVariantMap a = want.toMap(), b = got.toMap();
        // QVariantMap keeps its keys sorted, so the two key lists can be compared directly.
        // Without this check a missing key would only show up as an invalid value.
        ASSERT_EQ(a.keys(), b.keys()) << where;
        for (auto it = a.cbegin(); it != a.cend(); ++it)
            expectSameTyped(it.value(), b.value(it.key()), where + "." + it.key().toStdString());
    } else {
        // By now where holds the path from the top, for example root.nested.list[3].deep[0][0] for
        // the innermost false in everyType().
        EXPECT_TRUE(PropertyList::isEqual(want, got)) << where << ": " << want.toString().toStdString() << " vs "
                                                      << got.toString().toStdString();
    }
}

// Integers are spelled qint64 because that is the type the reader returns; a plain int here would
// fail the type comparison. Dates are left to the round-trip test, since the two formats need
// different ones.
QVariantMap everyType()
{
    // The length is given because the constructor would otherwise stop at the first NUL. Three
    // escaped bytes, a space, six letters and the last NUL make 11.
    const QByteArray bytes("\x00\x01\xff binary\x00", 11);
    // The byteEdges numbers sit on both sides of the one-byte and two-byte limits and just past
    // the four-byte one. wholeReal must stay a double although 2.0 has no fraction, and the empty
    // string, data, list and map must each keep their own type.
    return QVariantMap{
        {QStringLiteral("yes"), true},
        {QStringLiteral("no"), false},
        {QStringLiteral("zero"), qint64(0)},
        {QStringLiteral("one"), qint64(1)},
        {QStringLiteral("negative"), qint64(-5)},
        {QStringLiteral("byteEdges"), QVariantList{qint64(255), qint64(256), qint64(65535), qint64(65536), qint64(4294967296LL)}},
        {QStringLiteral("max"), std::numeric_limits<qint64>::max()},
        {QStringLiteral("min"), std::numeric_limits<qint64>::min()},
        {QStringLiteral("real"), 1.5},
        {QStringLiteral("wholeReal"), 2.0},
        {QStringLiteral("tiny"), -2.5e-300},
        {QStringLiteral("empty"), QString()},
        {QStringLiteral("text"), QStringLiteral("plain <&> \"quoted\"")},
        {QStringLiteral("unicode \u00e9\u2713"), QStringLiteral("h\u00e9llo \u65e5\u672c \U0001F600")},
        {QStringLiteral("data"), bytes},
        {QStringLiteral("emptyData"), QByteArray()},
        {QStringLiteral("uid"), QVariant::fromValue(PlistUid{42})},
        {QStringLiteral("emptyList"), QVariantList()},
        {QStringLiteral("emptyMap"), QVariantMap()},
        {QStringLiteral("nested"), QVariantMap{
             {QStringLiteral("list"), QVariantList{true, qint64(3), QStringLiteral("x"),
                                                   QVariantMap{{QStringLiteral("deep"), QVariantList{QVariantList{false}}}}}},
         }},
    };
}

TEST(PropertyList, RoundTripsEveryTypeInBothFormats)
{
    for (auto format : {PropertyList::Binary, PropertyList::Xml}) {
        SCOPED_TRACE(format == PropertyList::Binary ? "binary" : "xml");
        QVariantMap value = everyType();
        // XML holds whole seconds; binary keeps the fraction, also before 2001 (negative offsets).
        value.insert(QStringLiteral("date"), utc(format == PropertyList::Binary ? "2024-05-06T07:08:09.123Z" : "2024-05-06T07:08:09Z"));
        value.insert(QStringLiteral("oldDate"), utc(format == PropertyList::Binary ? "1999-12-31T23:59:58.250Z" : "1999-12-31T23:59:58Z"));
        // Offset zero itself, between the positive and the negative offset of the two dates above.
        value.insert(QStringLiteral("referenceDate"), utc("2001-01-01T00:00:00Z"));

        QString error;
        const QByteArray data = PropertyList::toData(value, format, &error);
        ASSERT_FALSE(data.isEmpty()) << error.toStdString();
        // Comparing the two booleans also checks that XML output does not begin with the binary
        // magic.
        EXPECT_EQ(data.startsWith("bplist00"), format == PropertyList::Binary);
        // No format is passed in; the reader has to tell it from the data.
        const QVariant back = PropertyList::fromData(data, &error);
        ASSERT_TRUE(back.isValid()) << error.toStdString();
        expectSameTyped(value, back, "root");
    }
}

TEST(PropertyList, WritingNormalizesQtTypes)
{
    // Whatever integral or list type goes in, what comes out is the one plist type.
    const QVariantMap in{
        {QStringLiteral("int"), 7},
        {QStringLiteral("uint"), 8u},
        {QStringLiteral("float"), 0.5f},
        {QStringLiteral("strings"), QStringList{QStringLiteral("a"), QStringLiteral("b")}},
        {QStringLiteral("hash"), QVariantHash{{QStringLiteral("k"), true}}},
    };
    const QVariant back = PropertyList::fromData(PropertyList::toData(in));
    // 0.5 is exact in float and in double, so the widened value can be compared without a
    // tolerance.
    const QVariantMap want{
        {QStringLiteral("int"), qint64(7)},
        {QStringLiteral("uint"), qint64(8)},
        {QStringLiteral("float"), 0.5},
        {QStringLiteral("strings"), QVariantList{QStringLiteral("a"), QStringLiteral("b")}},
        {QStringLiteral("hash"), QVariantMap{{QStringLiteral("k"), true}}},
    };
    expectSameTyped(want, back, "root");
    // normalized() is held to the same result as a write followed by a read, so the two cannot
    // drift apart unnoticed.
    expectSameTyped(want, PropertyList::normalized(in), "normalized");
}

TEST(PropertyList, XmlTextIsTheStandardForm)
{
    const QByteArray xml = PropertyList::toData(QVariantMap{{QStringLiteral("flag"), true}, {QStringLiteral("n"), 1},
                                                            {QStringLiteral("ref"), QVariant::fromValue(PlistUid{3})}},
                                                PropertyList::Xml);
    // The match includes the line break and the single tab, so a change of indentation fails here
    // too.
    EXPECT_TRUE(xml.contains("<key>flag</key>\n\t<true/>")) << xml.constData();
    EXPECT_TRUE(xml.contains("<key>n</key>\n\t<integer>1</integer>")) << xml.constData();
    // XML has no element for a PlistUid, so it is written as a dictionary with this one key.
    EXPECT_TRUE(xml.contains("<key>CF$UID</key>")) << xml.constData();

    // A file written by hand (or by another tool) reads, CF$UID dictionaries as references.
    const QByteArray handWritten =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\"><dict>"
        "<key>name</key><string>Gl\xc3\xaemtra</string>"
        "<key>size</key><real>2.5</real>"
        "<key>obj</key><dict><key>CF$UID</key><integer>9</integer></dict>"
        "<key>two</key><dict><key>CF$UID</key><integer>9</integer><key>x</key><true/></dict>"
        "</dict></plist>";
    // If reading fails, toMap() gives an empty map and the expectations below report it.
    const QVariantMap m = PropertyList::fromData(handWritten).toMap();
    EXPECT_EQ(m.value(QStringLiteral("name")).toString(), QStringLiteral("Gl\u00eemtra"));
    EXPECT_EQ(m.value(QStringLiteral("size")).toDouble(), 2.5);
    // A dictionary whose only key is CF$UID becomes a reference.
    EXPECT_EQ(m.value(QStringLiteral("obj")).value<PlistUid>(), PlistUid{9});
    // The extra key x keeps this one an ordinary dictionary, although it has a CF$UID as well.
    EXPECT_EQ(m.value(QStringLiteral("two")).metaType().id(), QMetaType::QVariantMap);
}

TEST(PropertyList, ValuesAPlistCannotHoldAreErrors)
{
    // errorPart is a piece of text the message must contain, so the rest of the wording can change
    // freely.
    struct Case {
        const char* name;
        QVariant value;
        const char* errorPart;
    };
    // For the nested point the message has to give the path: element 0 of list a is a valid
    // integer, so the culprit is a[1]. The largest quint64, 18446744073709551615, does not fit the
    // signed 64-bit integers used here, which end at 9223372036854775807.
    const Case cases[] = {
        {"nil", QVariant(), "nil"},
        {"point", QVariant(QPoint(1, 2)), "QPoint"},
        {"nested point", QVariantMap{{QStringLiteral("a"), QVariantList{1, QPoint()}}}, "a[1]"},
        {"huge unsigned", QVariant(std::numeric_limits<quint64>::max()), "larger"},
        {"nul in string", QVariant(QStringLiteral("a") + QChar(0) + QStringLiteral("b")), "NUL"},
        {"nul in key", QVariantMap{{QStringLiteral("k") + QChar(0), 1}}, "NUL"},
        {"date too late", QVariant(utc("2100-01-01T00:00:00Z")), "2069"},
        {"invalid date", QVariant(QDateTime()), "invalid date"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto format : {PropertyList::Binary, PropertyList::Xml}) {
            // Declared inside the loop so that the message from one format cannot satisfy the
            // check for the other.
            QString error;
            EXPECT_TRUE(PropertyList::toData(c.value, format, &error).isEmpty());
            EXPECT_TRUE(error.contains(QLatin1String(c.errorPart))) << error.toStdString();
        }
        // The check without writing must agree with the writer about what is refused.
        EXPECT_FALSE(PropertyList::isPropertyList(c.value));
    }
}

// Offsets are stored in one byte, so objects have to start below 256. For the single object
// "\xa1\x05" the data is 8 magic bytes, the object at offset 8, a one-byte table at offset 10 and
// the 32-byte trailer, 43 bytes in all.
QByteArray bplist(const QList<QByteArray>& objects)
{
    // A hand-made binary plist: one-byte offsets and references, object 0 at the top.
    QByteArray data("bplist00");
    QByteArray offsets;
    for (const auto& o : objects) {
        // Taken before the object is appended, so it points at the object's first byte.
        offsets.append(char(data.size()));
        data.append(o);
    }
    const int table = int(data.size());
    data.append(offsets);
    QByteArray trailer(6, '\0');
    // Size of an offset and size of a reference, both one byte, after the six unused bytes.
    trailer.append(char(1)).append(char(1));
    // Appends eight bytes with the most significant first: 10 becomes seven zero bytes and 0x0a.
    auto be64 = [&](quint64 v) {
        for (int i = 7; i >= 0; --i)
            trailer.append(char((v >> (i * 8)) & 0xff));
    };
    // The order is fixed by the format: number of objects, index of the top object, position of
    // the offset table.
    be64(quint64(objects.size()));
    be64(0);
    be64(quint64(table));
    return data + trailer;
}

TEST(PropertyList, MalformedDataIsAnErrorNotACrash)
{
    const QByteArray good = PropertyList::toData(everyType());
    const QByteArray goodXml = PropertyList::toData(everyType(), PropertyList::Xml);
    QByteArray deepXml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    // The nesting is balanced and well formed, so the depth of 2000 is the only reason to refuse
    // it.
    deepXml += QByteArray("<array>").repeated(2000) + QByteArray("</array>").repeated(2000) + "</plist>";
    struct Case {
        const char* name;
        QByteArray data;
    };
    // Dropping 20 bytes cuts into the 32-byte trailer at the end of the binary data; dropping half
    // loses the trailer entirely. The XML is cut after "<inte", the first five characters of
    // "<integer>". In the reference case there is one object, so index 5 points at nothing.
    const Case cases[] = {
        {"empty", QByteArray()},
        {"text", "just some words"},
        {"binary magic only", "bplist00"},
        {"binary garbage", QByteArray("bplist00") + QByteArray(64, '\xee')},
        {"binary truncated", good.left(good.size() - 20)},
        {"binary cut in half", good.left(good.size() / 2)},
        {"array containing itself", bplist({"\xa1\x00"})},
        {"reference outside the objects", bplist({"\xa1\x05"})},
        {"xml cut mid-element", goodXml.left(goodXml.indexOf("<integer>") + 5)},
        {"xml unknown element", "<?xml version=\"1.0\"?><plist version=\"1.0\"><thing/></plist>"},
        {"nested too deeply", deepXml},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        // An invalid variant is how fromData() reports failure, and it has to come with a message.
        EXPECT_FALSE(PropertyList::fromData(c.data, &error).isValid());
        EXPECT_FALSE(error.isEmpty());
    }
}

// GoogleTest builds a new fixture for each test, so each starts with an empty folder, which is
// deleted with its contents afterwards.
class PropertyListFile : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    // Hidden files are listed too, so a leftover temporary whose name starts with a dot would be
    // seen.
    QStringList entries() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot); }
};

TEST_F(PropertyListFile, WriteIsAtomicAndKeepsPermissions)
{
    const QString file = path("settings.plist");
    ASSERT_TRUE(PropertyList::writeFile(file, everyType()));
    // The second write has to carry this mode over; a replacement file created with the default
    // mode would lose it.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);

    QString error;
    ASSERT_TRUE(PropertyList::writeFile(file, QVariantMap{{QStringLiteral("v"), 2}}, PropertyList::Xml, &error))
        << error.toStdString();
    EXPECT_EQ(entries(), QStringList{QStringLiteral("settings.plist")}); // no temporary left behind
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    // The mask drops the file type bits, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file was rewritten as XML and is read without naming a format. The int 2 comes back as
    // qint64.
    EXPECT_EQ(PropertyList::readFile(file).toMap().value(QStringLiteral("v")), QVariant(qint64(2)));
}

TEST_F(PropertyListFile, FailuresSayWhatAndWhere)
{
    // A regular file where the folder should be: fails even for root.
    QFile blocker(path("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString file = path("blocker") + QStringLiteral("/x.plist");
    QString error;
    EXPECT_FALSE(PropertyList::writeFile(file, QVariantMap(), PropertyList::Binary, &error));
    // The message names the full target path as well as the system's reason.
    EXPECT_TRUE(error.contains(file)) << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String("Not a directory"))) << error.toStdString();

    EXPECT_FALSE(PropertyList::writeFile(path("bad.plist"), QVariant(QPoint()), PropertyList::Binary, &error));
    // error still holds the message from the failed write above, which has no QPoint in it, so a
    // stale text would fail here.
    EXPECT_TRUE(error.contains(QLatin1String("QPoint"))) << error.toStdString();
    EXPECT_FALSE(QFile::exists(path("bad.plist")));

    EXPECT_FALSE(PropertyList::readFile(path("missing.plist"), &error).isValid());
    EXPECT_TRUE(error.contains(QLatin1String("missing.plist"))) << error.toStdString();
    // Only the blocker is left: the failed calls created neither their target nor a temporary
    // file.
    EXPECT_EQ(entries(), QStringList{QStringLiteral("blocker")});
}

} // namespace
