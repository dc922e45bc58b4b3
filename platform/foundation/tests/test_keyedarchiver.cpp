/*
 * Checks keyed archives from both ends: the bytes are read as a plain property list to verify
 * their layout, and decoded again to verify the values. A small class with fields of many types,
 * registered once for the suite, serves as the sample. Later tests cover what must be refused:
 * classes not allowed or not registered, values without an archived form, cyclic graphs, and
 * archives that are built by hand or cut short.
 */
#include "KeyedArchiver.h"
#include "VMRException.h"

#include "TestSupport.h"

#include <QDateTime>
#include <QPoint>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

namespace {

// Goes up only in the decoding constructor, so an unchanged count proves that a refused archive
// built no Shape.
std::atomic<int> shapesBuilt{0};

// A small archived class with one of everything, and children of its own class.
class Shape : public Coding {
public:
    Shape() = default;
    // The constructor through which the unarchiver builds a registered class. Each key and its
    // kind must match encodeWithCoder(), because a key that was never written reads as empty and a
    // mismatch would go unnoticed here.
    explicit Shape(KeyedUnarchiver& c)
    {
        ++shapesBuilt;
        name = c.decodeString(QStringLiteral("name"));
        label = c.decodeInt32(QStringLiteral("label"));
        big = c.decodeInt64(QStringLiteral("big"));
        visible = c.decodeBool(QStringLiteral("visible"));
        ratio = c.decodeDouble(QStringLiteral("ratio"));
        scale = c.decodeFloat(QStringLiteral("scale"));
        atoms = c.decodeBytes(QStringLiteral("atoms"));
        info = c.decodeVariant(QStringLiteral("info"));
        child = c.decodeObjectOfClass<Shape>(QStringLiteral("child"));
        children = c.decodeVariant(QStringLiteral("children")).toList();
        // "$class" is also the key under which the archive stores an object's class reference.
        // Using it for an ordinary field checks that the two do not collide.
        dollar = c.decodeString(QStringLiteral("$class"));
    }
    QString className() const override { return QStringLiteral("Shape"); }
    // Names only the ancestor. In the archive the list becomes Shape, Figure, NSObject, as the
    // layout test checks.
    QStringList classHierarchy() const override { return {QStringLiteral("Figure")}; }
    void encodeWithCoder(KeyedArchiver& c) const override
    {
        c.encodeString(name, QStringLiteral("name"));
        c.encodeInt32(label, QStringLiteral("label"));
        c.encodeInt64(big, QStringLiteral("big"));
        c.encodeBool(visible, QStringLiteral("visible"));
        c.encodeDouble(ratio, QStringLiteral("ratio"));
        c.encodeFloat(scale, QStringLiteral("scale"));
        c.encodeBytes(atoms, QStringLiteral("atoms"));
        c.encodeVariant(info, QStringLiteral("info"));
        c.encodeObject(child, QStringLiteral("child"));
        c.encodeVariant(children, QStringLiteral("children"));
        c.encodeString(dollar, QStringLiteral("$class"));
    }

    QString name;
    qint32 label = 0;
    qint64 big = 0;
    bool visible = false;
    double ratio = 0;
    float scale = 0;
    QByteArray atoms;
    QVariant info;
    std::shared_ptr<Shape> child;
    QVariantList children;
    QString dollar;
};

class KeyedArchiverTest : public ::testing::Test {
protected:
    // Decoding finds the class by this name, so it must be registered before any test unarchives a
    // Shape. It has to be the same string that className() returns.
    static void SetUpTestSuite() { KeyedArchiver::registerClass<Shape>(QStringLiteral("Shape")); }

    static std::shared_ptr<Shape> sample()
    {
        // The leaf is used twice below, as child and as the first of the children, so the tests
        // can tell a shared object from two copies.
        auto leaf = std::make_shared<Shape>();
        leaf->name = QStringLiteral("leaf");
        leaf->label = -1;
        auto s = std::make_shared<Shape>();
        s->name = QStringLiteral("r\u00f6\u00f6t \u2713");
        s->label = 7;
        // Needs more than 32 bits, so a truncated integer would show.
        s->big = 1LL << 40;
        s->visible = true;
        // 0.1 has no exact binary form and differs between double and float, so a detour through
        // the other type would change one of the two fields.
        s->ratio = 0.1;
        s->scale = 0.1f;
        s->atoms = QByteArray("\x00\x01\x02", 3);
        // The integer is a qint64 because that is the type in which integers come back from a
        // property list.
        s->info = QVariantMap{
            {QStringLiteral("list"), QVariantList{QStringLiteral("a"), qint64(2), false, 3.5, QByteArray("d")}},
            {QStringLiteral("when"), QDateTime::fromString(QStringLiteral("2010-03-04T05:06:07.500Z"), Qt::ISODateWithMs)},
            {QStringLiteral("empty"), QVariantMap()},
        };
        s->child = leaf;
        // An object inside a list travels as a CodingPtr in a QVariant; the invalid QVariant
        // stands for an empty place, which must keep its position.
        s->children = {QVariant::fromValue(CodingPtr(leaf)), QVariant()};
        s->dollar = QStringLiteral("not the class");
        return s;
    }

    // Goes through PropertyList and not through the unarchiver, so that a mistake made alike in
    // encoding and decoding cannot hide in the layout checks.
    static QVariantMap archiveOf(const QByteArray& data) { return PropertyList::fromData(data).toMap(); }
    static QVariantList objectsOf(const QByteArray& data) { return archiveOf(data).value(QStringLiteral("$objects")).toList(); }
    // Insists on a reference, where an inline integer would be wrong, and returns its index into
    // "$objects".
    static quint64 uid(const QVariant& v)
    {
        EXPECT_EQ(v.metaType(), QMetaType::fromType<PlistUid>());
        return v.value<PlistUid>().value;
    }
};

TEST_F(KeyedArchiverTest, ArchiveHasTheCocoaLayout)
{
    const QByteArray data = KeyedArchiver::archivedDataWithRootObject(sample());
    ASSERT_TRUE(data.startsWith("bplist00"));
    const QVariantMap top = archiveOf(data);
    EXPECT_EQ(top.value(QStringLiteral("$archiver")), QVariant(QStringLiteral("NSKeyedArchiver")));
    EXPECT_EQ(top.value(QStringLiteral("$version")), QVariant(qint64(100000)));
    // The three keys "$archiver", "$version" and "$top", with "$objects", and nothing besides.
    EXPECT_EQ(top.keys().size(), 4);
    const QVariantList objects = objectsOf(data);
    ASSERT_GT(objects.size(), 1);
    // Place 0 is reserved for the null marker, so a reference to 0 means no object.
    EXPECT_EQ(objects[0], QVariant(QStringLiteral("$null")));

    // Follows the references by hand: "$top" gives the index of root, the object there gives the
    // index of its class, and that entry holds the names.
    const QVariantMap root = objects[qsizetype(uid(top.value(QStringLiteral("$top")).toMap().value(QStringLiteral("root"))))].toMap();
    const QVariantMap cls = objects[qsizetype(uid(root.value(QStringLiteral("$class"))))].toMap();
    EXPECT_EQ(cls.value(QStringLiteral("$classname")).toString(), QStringLiteral("Shape"));
    EXPECT_EQ(cls.value(QStringLiteral("$classes")),
              QVariant(QVariantList{QStringLiteral("Shape"), QStringLiteral("Figure"), QStringLiteral("NSObject")}));

    // Scalars in place, strings by reference, "$" keys escaped.
    EXPECT_EQ(root.value(QStringLiteral("label")), QVariant(qint64(7)));
    // Looks at the type itself, since QVariant compares numbers across types and an integer 1
    // would pass for true.
    EXPECT_EQ(root.value(QStringLiteral("visible")).metaType().id(), QMetaType::Bool);
    EXPECT_EQ(root.value(QStringLiteral("atoms")), QVariant(QByteArray("\x00\x01\x02", 3)));
    EXPECT_EQ(objects[qsizetype(uid(root.value(QStringLiteral("name"))))].toString(), QStringLiteral("r\u00f6\u00f6t \u2713"));
    // A leading "$" is doubled on writing, so the field is found under "$$class" while "$class"
    // stays the class reference.
    EXPECT_EQ(objects[qsizetype(uid(root.value(QStringLiteral("$$class"))))].toString(), QStringLiteral("not the class"));

    // Foundation containers: NSDictionary with NS.keys / NS.objects, NSArray, NSDate.
    auto classNameOf = [&](const QVariantMap& o) {
        return objects[qsizetype(uid(o.value(QStringLiteral("$class"))))].toMap().value(QStringLiteral("$classname")).toString();
    };
    const QVariantMap info = objects[qsizetype(uid(root.value(QStringLiteral("info"))))].toMap();
    EXPECT_EQ(classNameOf(info), QStringLiteral("NSDictionary"));
    // Two parallel lists of references: the key at place i belongs to the value at place i. Both
    // sizes are asserted before the loop indexes them.
    const QVariantList keys = info.value(QStringLiteral("NS.keys")).toList();
    const QVariantList values = info.value(QStringLiteral("NS.objects")).toList();
    ASSERT_EQ(keys.size(), 3);
    ASSERT_EQ(values.size(), 3);
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const QString key = objects[qsizetype(uid(keys[i]))].toString();
        const QVariant value = objects[qsizetype(uid(values[i]))];
        if (key == QLatin1String("when")) {
            EXPECT_EQ(classNameOf(value.toMap()), QStringLiteral("NSDate"));
            // NSDate counts seconds from 2001-01-01 UTC. Up to 2010-03-04 that is 3349 days, or
            // 289353600 seconds; 05:06:07.5 adds 18367.5, which gives 289371967.5.
            EXPECT_DOUBLE_EQ(value.toMap().value(QStringLiteral("NS.time")).toDouble(), 289371967.5);
        } else if (key == QLatin1String("list")) {
            EXPECT_EQ(classNameOf(value.toMap()), QStringLiteral("NSArray"));
            const QVariantList items = value.toMap().value(QStringLiteral("NS.objects")).toList();
            ASSERT_EQ(items.size(), 5);
            // Numbers and bools inside a container are references too, unlike those encoded
            // directly as fields of an object.
            EXPECT_EQ(objects[qsizetype(uid(items[1]))], QVariant(qint64(2)));
            EXPECT_EQ(objects[qsizetype(uid(items[2]))], QVariant(false));
        }
    }
    // The leaf is archived once although it is referenced twice.
    EXPECT_EQ(uid(root.value(QStringLiteral("child"))),
              uid(objects[qsizetype(uid(root.value(QStringLiteral("children"))))].toMap().value(QStringLiteral("NS.objects")).toList()[0]));
}

// Lets an independent reader parse the file, since our own reader would accept its own mistakes.
// The test is skipped where the tool is not installed.
TEST_F(KeyedArchiverTest, PlistutilReadsTheArchive)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("plistutil"));
    if (tool.isEmpty())
        GTEST_SKIP() << "plistutil (libplist-utils) not installed";
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("shape.archive"));
    ASSERT_TRUE(PropertyList::writeFile(file, PropertyList::fromData(KeyedArchiver::archivedDataWithRootObject(sample()))));
    QProcess p;
    p.start(tool, {QStringLiteral("-i"), file});
    ASSERT_TRUE(p.waitForFinished(10000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QByteArray xml = p.readAllStandardOutput();
    // The fragments include the tool's tabs and line breaks, because the nesting is part of the
    // check. Root has the index 1, the first place after "$null"; in XML a reference appears as a
    // dictionary with "CF$UID".
    for (const char* part : {"<key>$archiver</key>\n\t<string>NSKeyedArchiver</string>", "<key>$version</key>\n\t<integer>100000</integer>",
                             "<key>$objects</key>\n\t<array>\n\t\t<string>$null</string>", "<key>$top</key>",
                             "<key>root</key>\n\t\t<dict>\n\t\t\t<key>CF$UID</key>\n\t\t\t<integer>1</integer>",
                             "<key>$classname</key>\n\t\t\t<string>Shape</string>", "<key>NS.keys</key>"})
        EXPECT_TRUE(xml.contains(part)) << part << "\n" << xml.constData();
}

TEST_F(KeyedArchiverTest, RoundTripOfAnObjectWithNestedValues)
{
    const auto original = sample();
    const QByteArray data = KeyedArchiver::archivedDataWithRootObject(original);
    // The list names the classes that may be built. The child and the list entries are Shapes as
    // well, so one name is enough.
    const auto back = KeyedUnarchiver::unarchivedObjectOfClass<Shape>(data, {QStringLiteral("Shape")});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, original->name);
    EXPECT_EQ(back->label, 7);
    EXPECT_EQ(back->big, 1LL << 40);
    EXPECT_TRUE(back->visible);
    EXPECT_EQ(back->ratio, 0.1);
    EXPECT_EQ(back->scale, 0.1f);
    EXPECT_EQ(back->atoms, original->atoms);
    // Compares the nested map by property-list rules; the remaining fields are compared directly.
    EXPECT_TRUE(PropertyList::isEqual(back->info, original->info));
    EXPECT_EQ(back->dollar, QStringLiteral("not the class"));
    ASSERT_TRUE(back->child);
    EXPECT_EQ(back->child->name, QStringLiteral("leaf"));
    EXPECT_EQ(back->child->label, -1);
    // The leaf was archived without a child of its own, and that null pointer must come back as
    // null.
    EXPECT_FALSE(back->child->child);
    ASSERT_EQ(back->children.size(), 2);
    EXPECT_EQ(back->children[0].value<CodingPtr>(), back->child); // shared, as archived
    EXPECT_FALSE(back->children[1].isValid());

    // Keys that were never written read as empty.
    KeyedUnarchiver u(data, {QStringLiteral("Shape")});
    EXPECT_FALSE(u.containsValueForKey(QStringLiteral("missing")));
    EXPECT_TRUE(u.containsValueForKey(QStringLiteral("root")));
    EXPECT_EQ(u.decodeInt32(QStringLiteral("missing")), 0);
    EXPECT_FALSE(u.decodeBool(QStringLiteral("missing")));
    // A null string, not merely an empty one, marks the key as absent.
    EXPECT_TRUE(u.decodeString(QStringLiteral("missing")).isNull());
    EXPECT_TRUE(u.decodeBytes(QStringLiteral("missing")).isEmpty());
    EXPECT_EQ(u.decodeObject(QStringLiteral("missing")), nullptr);
}

TEST_F(KeyedArchiverTest, PlainValuesAndTopLevelKeys)
{
    // No class list is passed for these, as plain containers and strings decode without one. The
    // invalid QVariant at the end must keep its place in the list.
    const QVariant values = QVariantList{QStringLiteral("text"), QVariantMap{{QStringLiteral("k"), qint64(1)}}, QVariant()};
    EXPECT_TRUE(PropertyList::isEqual(KeyedUnarchiver::unarchiveValueWithData(KeyedArchiver::archivedDataWithRootValue(values)),
                                      QVariantList{QStringLiteral("text"), QVariantMap{{QStringLiteral("k"), qint64(1)}}, QVariant()}));
    EXPECT_EQ(KeyedUnarchiver::unarchiveValueWithData(KeyedArchiver::archivedDataWithRootValue(QStringLiteral("{{0, 0}, {640, 480}}"))),
              QVariant(QStringLiteral("{{0, 0}, {640, 480}}")));

    // Momento style: values straight into $top.
    KeyedArchiver a;
    a.encodeInt32(5, QStringLiteral("count"));
    a.encodeVariant(QStringList{QStringLiteral("x")}, QStringLiteral("names"));
    // A null object is still recorded under its key: further down the key is found although
    // decoding it gives nullptr. A key that was never written is not found at all.
    a.encodeObject(nullptr, QStringLiteral("nothing"));
    const QByteArray data = a.finishEncoding();
    // finishEncoding() closes the archiver; a value added later could no longer reach the data, so
    // the call throws.
    EXPECT_THROW(a.encodeInt32(1, QStringLiteral("late")), VMRException);
    KeyedUnarchiver u(data);
    EXPECT_EQ(u.decodeInt32(QStringLiteral("count")), 5);
    // The QStringList comes back as a QVariantList of strings, because the archive knows only one
    // kind of array.
    EXPECT_EQ(u.decodeVariant(QStringLiteral("names")), QVariant(QVariantList{QStringLiteral("x")}));
    EXPECT_TRUE(u.containsValueForKey(QStringLiteral("nothing")));
    EXPECT_EQ(u.decodeObject(QStringLiteral("nothing")), nullptr);
    // Asking for the wrong kind of value is an error, not a silent zero.
    EXPECT_THROW(u.decodeInt32(QStringLiteral("names")), VMRException);
    EXPECT_THROW(u.decodeObject(QStringLiteral("names")), VMRException);
}

TEST_F(KeyedArchiverTest, ClassesNotAllowedAreRefusedUnbuilt)
{
    const QByteArray data = KeyedArchiver::archivedDataWithRootObject(sample());
    // Taken after encoding and directly before the attempt, so that only constructions during the
    // refused decoding would count.
    const int built = shapesBuilt;
    try {
        KeyedUnarchiver::unarchiveObjectWithData(data, {QStringLiteral("Other")});
        FAIL() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("NSInvalidUnarchiveOperationException"));
        // The message has to name the refused class, so that a log line tells which one to allow.
        EXPECT_TRUE(e.reason().contains(QLatin1String("'Shape'"))) << e.reason().toStdString();
    }
    EXPECT_EQ(shapesBuilt, built);

    // Allowed but unknown to the registry: refused too, with the class named.
    KeyedArchiver a;
    // Encoding needs only the virtual functions, so an unregistered class can be archived; the
    // registry comes into play when the archive is read.
    struct Stranger : Coding {
        QString className() const override { return QStringLiteral("Stranger"); }
        void encodeWithCoder(KeyedArchiver&) const override {}
    };
    a.encodeObject(std::make_shared<Stranger>(), QStringLiteral("root"));
    try {
        KeyedUnarchiver::unarchiveObjectWithData(a.finishEncoding(), {QStringLiteral("Stranger")});
        FAIL() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("NSInvalidUnarchiveOperationException"));
        EXPECT_TRUE(e.reason().contains(QLatin1String("(Stranger)"))) << e.reason().toStdString();
    }
}

TEST_F(KeyedArchiverTest, UnarchivableValuesAreRefused)
{
    KeyedArchiver a;
    // QPoint has no archived form. The second call hides one in a list, which shows that elements
    // are checked as well and not just the outer value.
    EXPECT_THROW(a.encodeVariant(QPoint(1, 2), QStringLiteral("p")), VMRException);
    EXPECT_THROW(a.encodeVariant(QVariantList{QPoint()}, QStringLiteral("l")), VMRException);

    // A graph that leads back to itself cannot be rebuilt, so it is refused up front.
    auto loop = std::make_shared<Shape>();
    loop->child = loop;
    try {
        KeyedArchiver::archivedDataWithRootObject(loop);
        FAIL() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("NSInvalidArgumentException"));
    }
    // The object owns itself through child; without this reset its reference count would never
    // reach zero.
    loop->child.reset();
}

// Archives built by hand to break one rule each.
QByteArray archive(const QVariantList& objects, const QVariantMap& top, const QString& archiver = QStringLiteral("NSKeyedArchiver"))
{
    // The envelope is complete and valid by default, so each case below differs from a good
    // archive only in the part it passes in.
    return PropertyList::toData(QVariantMap{{QStringLiteral("$archiver"), archiver},
                                            {QStringLiteral("$version"), 100000},
                                            {QStringLiteral("$objects"), objects},
                                            {QStringLiteral("$top"), top}});
}
// References are bare indices into "$objects", and nothing here checks their range, so a case can
// point outside on purpose.
QVariant ref(quint64 n) { return QVariant::fromValue(PlistUid{n}); }
QVariantMap rootRef(quint64 n) { return {{QStringLiteral("root"), ref(n)}}; }
// A class entry with the same name in both places, as the encoder writes it for a class directly
// below NSObject.
QVariantMap classDict(const char* name)
{
    return {{QStringLiteral("$classname"), QString::fromLatin1(name)},
            {QStringLiteral("$classes"), QVariantList{QString::fromLatin1(name), QStringLiteral("NSObject")}}};
}

TEST_F(KeyedArchiverTest, BrokenArchivesThrowClearly)
{
    const QString null = QStringLiteral("$null");
    const QByteArray good = KeyedArchiver::archivedDataWithRootObject(sample());
    struct Case {
        const char* name;
        QByteArray data;
        const char* exception;
        const char* reasonPart;
    };
    // Two kinds of failure: data that is no keyed archive at all is an invalid argument, while an
    // archive with a broken inside is an invalid operation.
    const char* bad = "NSInvalidUnarchiveOperationException";
    const char* notArchive = "NSInvalidArgumentException";
    // With {null} alone, index 0 is the only valid one, so a root of 5 lies outside. In "class
    // without name" the class reference leads to the "$null" string and not to a class entry. In
    // "array containing itself", object 1 lists reference 1, its own index. In the dictionary case
    // one key meets an empty value list, hence "1 keys but 0 values". In the last case object 1 is
    // itself a reference, which is not followed a second time.
    const Case cases[] = {
        {"empty", QByteArray(), notArchive, "incomprehensible"},
        {"garbage", "\x01\x02garbage", notArchive, "incomprehensible"},
        {"plain plist", PropertyList::toData(QVariantMap{{QStringLiteral("a"), 1}}), notArchive, "layout"},
        {"other archiver", archive({null}, rootRef(0), QStringLiteral("Other")), notArchive, "layout"},
        {"no objects", archive({}, rootRef(0)), notArchive, "layout"},
        {"root out of range", archive({null}, rootRef(5)), bad, "outside"},
        {"root an inline array", archive({null}, {{QStringLiteral("root"), QVariantList{ref(0)}}}), bad, "not a valid"},
        {"class out of range", archive({null, QVariantMap{{QStringLiteral("$class"), ref(99)}}}, rootRef(1)), bad, "outside"},
        {"class without name", archive({null, QVariantMap{{QStringLiteral("$class"), ref(0)}}}, rootRef(1)), bad, "class name"},
        {"array item out of range",
         archive({null, QVariantMap{{QStringLiteral("NS.objects"), QVariantList{ref(40)}}, {QStringLiteral("$class"), ref(2)}},
                  classDict("NSArray")},
                 rootRef(1)),
         bad, "outside"},
        {"array containing itself",
         archive({null, QVariantMap{{QStringLiteral("NS.objects"), QVariantList{ref(1)}}, {QStringLiteral("$class"), ref(2)}},
                  classDict("NSMutableArray")},
                 rootRef(1)),
         bad, "contains itself"},
        {"dictionary keys and values differ",
         archive({null,
                  QVariantMap{{QStringLiteral("NS.keys"), QVariantList{ref(3)}}, {QStringLiteral("NS.objects"), QVariantList{}},
                              {QStringLiteral("$class"), ref(2)}},
                  classDict("NSDictionary"), QStringLiteral("k")},
                 rootRef(1)),
         bad, "1 keys but 0 values"},
        {"reference to a reference", archive({null, ref(0)}, rootRef(1)), bad, "not a valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            KeyedUnarchiver::unarchiveValueWithData(c.data, {QStringLiteral("Shape")});
            // ADD_FAILURE() records the failure and goes on, where FAIL() would leave the test and
            // skip the remaining cases.
            ADD_FAILURE() << "no exception";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QString::fromLatin1(c.exception)) << e.reason().toStdString();
            EXPECT_TRUE(e.reason().contains(QLatin1String(c.reasonPart))) << e.reason().toStdString();
        }
    }
    // Every cut of a real archive either decodes or throws our exception; none crashes.
    for (qsizetype n = 0; n < good.size(); n += 7) {
        try {
            KeyedUnarchiver::unarchiveObjectWithData(good.left(n), {QStringLiteral("Shape")});
        } catch (const VMRException&) {
        }
    }
}

} // namespace
