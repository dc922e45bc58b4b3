/*
 * Checks the wrapper around atom containers: the text dump of settings, typed access to atoms,
 * searching and listing, ownership, and use without a container. The dump tests build a tree
 * through the wrapper, turn it into bytes, read those into a new container and dump that one, so
 * they cover the stored form along with the formatting. Integers are stored with the most
 * significant byte first, which is why the hex data reads like the numbers it holds.
 */
#include "ErrorException.h"
#include "QTAtomContainerDumper.h"
#include "QTCocoaAtomContainer.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace {

// The parameter takes exactly four characters and the terminator, so a shorter code does not
// compile. Three-letter types are therefore padded, as in "kid ".
constexpr OSType code(const char (&s)[5])
{
    return fourCC(s);
}

// The spaces only group the fields for the reader and are dropped before decoding.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QTCocoaAtomContainer::Ptr fresh()
{
    return QTCocoaAtomContainer::initWithAtomContainer(std::make_unique<AtomContainer>());
}

// The container round-trips through its stored bytes, as settings archives keep it.
QTCocoaAtomContainer::Ptr writtenAndReadBack(const QTCocoaAtomContainer::Ptr& c)
{
    // fromData fills this empty container and returns 0 on success. Ownership then moves to the
    // wrapper that is returned.
    auto back = std::make_unique<AtomContainer>();
    EXPECT_EQ(AtomContainer::fromData(c->asData(), back.get()), 0);
    return QTCocoaAtomContainer::initWithAtomContainer(std::move(back));
}

QString dumpOfOneLeaf(OSType type, const QByteArray& data)
{
    auto c = fresh();
    c->root().addChildType(type).setData(data);
    return writtenAndReadBack(c)->dumpSettings();
}

TEST(AtomContainerDump, SettingsBuiltThroughTheApiDumpAsTheirLines)
{
    auto c = fresh();
    QTCocoaAtom root = c->root();
    // Field by field: 61766331 is 'avc1', the zero codec prints as NULL, 0018 is a depth of 24 and
    // 00000200 the quality.
    root.addChildType(code("sptl")).setData(hex("61766331 00000000 0018 00000200"));
    // The frame rate is 16.16 fixed point: 001DF851 is 29 + 63569 / 65536, printed as 29.970. The
    // key frame rate 1E is a plain 30.
    root.addChildType(code("tprl")).setData(hex("00000200 001DF851 0000001E"));
    root.addChildType(code("drat")).setData(hex("00010000 00000000 00000100 00000000"));
    root.addChildTypeIntData(code("psfr"), 1u, 4);
    root.addChildTypeIntData(code("bfra"), 1u, 1);
    root.addChildType(code("mpes")).setData(hex("0102"));
    root.addChildTypeIntData(code("cflg"), 0x20u, 2);
    root.addChildTypeIntData(code("cmfr"), code("appl"), 4);
    // The upper half is the major and the lower half the minor version, so 0x00070003 prints as
    // 7.3.
    root.addChildTypeIntData(code("vers"), 0x00070003u, 4);
    QTCocoaAtom isiz = root.addChildType(code("isiz"));
    isiz.addChildTypeIntData(code("iwdt"), 1280u, 4);
    // This width is 16.16 fixed point and needs the shift, while iwdt above holds a plain integer.
    // The dump shows the difference as 1280.00 and 1280.
    isiz.addChildTypeIntData(code("wdth"), 1280u << 16, 4);
    isiz.addChildTypeIntData(code("hint"), 3u, 4);

    EXPECT_EQ(writtenAndReadBack(c)->dumpSettings(),
              "sptl - codecType: avc1, codec: NULL, depth: 24, quality: 0x200\n"
              "tprl - quality: 0x200, frame rate: 29.970, key frame rate: 30\n"
              "drat - data rate: 65536, frame duration: 0, min sptl qual: 0x100, min tprl qual: 0\n"
              "psfr - partial sync frame interval: 1\n"
              "bfra - reorder frames: yes\n"
              "mpes - multi-pass: yes, max passes: 2\n"
              "cflg - codec flags: 0x20\n"
              "cmfr - codec manufacturer: 'appl'\n"
              "vers - component version: 7.3\n"
              "isiz\n"
              "  iwdt - dest width: 1280\n"
              "  wdth - width: 1280.00\n"
              "  hint - server\n");
}

TEST(AtomContainerDump, LeafCases)
{
    struct Case {
        OSType type;
        QByteArray data;
        QString text;
    };
    // A type without a formatter falls back to its size and bytes, and an atom without data prints
    // its type alone. Some values have their own wording: a clut of zero is NULL, and a hint of 7
    // is unknown where 3 is the server.
    const Case cases[] = {
        {code("psfr"), hex("00000001"), "psfr - partial sync frame interval: 1\n"},
        {code("abcd"), hex("010203"), "abcd - size: 3, data: 01 02 03\n"},
        {code("clut"), hex("00000000"), "clut - color table: NULL\n"},
        {code("clut"), hex("00abcdef"), "clut - color table: 0xabcdef\n"},
        {code("mpes"), hex("0102"), "mpes - multi-pass: yes, max passes: 2\n"},
        {code("ends"), hex("0001"), "ends - frames before: no, frames after: yes\n"},
        {code("hint"), hex("00000007"), "hint - unknown\n"},
        {code("prof"), hex("00000001"), "prof - restrict profile: 0x01\n"},
        {code("enso"), hex("6d703461"), "enso - audio format: 'mp4a'\n"},
        // Too short for its formatter: printed as bytes, never read beyond the data.
        {code("tprl"), hex("0001"), "tprl - size: 2, data: 00 01\n"},
        {code("leaf"), QByteArray(), "leaf\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dumpOfOneLeaf(c.type, c.data), c.text) << c.text.toStdString();
}

TEST(AtomContainerDump, LongLeavesAreRowsOf32OneLevelDeeper)
{
    // 70 bytes make rows of 32, 32 and 6. The last row starts at byte 64, which is 0x40, and ends
    // at 0x45.
    QByteArray data;
    for (int i = 0; i < 70; ++i)
        data.append(char(i));
    const QStringList lines = dumpOfOneLeaf(code("blob"), data).split('\n');
    // This has to be an ASSERT, since the lines are indexed below. Splitting after the final line
    // break gives the empty fifth entry.
    ASSERT_EQ(lines.size(), 5); // header, three rows, the closing line break
    EXPECT_EQ(lines[0], "blob - size: 70");
    EXPECT_TRUE(lines[1].startsWith("  00 01 02"));
    EXPECT_EQ(lines[1].split(' ', Qt::SkipEmptyParts).size(), 32);
    EXPECT_EQ(lines[2].split(' ', Qt::SkipEmptyParts).size(), 32);
    EXPECT_EQ(lines[3], "  40 41 42 43 44 45");
    EXPECT_EQ(lines[4], "");
}

TEST(QTCocoaAtom, TypedAccessorsRoundTrip)
{
    auto c = fresh();
    QTCocoaAtom a = c->root().addChildType(code("intg"));
    // Only the low two bytes of the value are kept: 0x01020304 becomes 03 04.
    a.setInt(0x01020304, 2);
    EXPECT_EQ(a.getData(), hex("0304"));
    EXPECT_EQ(a.getInt(), 0x0304u);
    a.setInt(0xFFFFFFFF); // keeps the current length
    EXPECT_EQ(a.getData(), hex("ffff"));
    a.setInt(0x0A0B0C, 3);
    EXPECT_EQ(writtenAndReadBack(c)->root().findChildOfType(code("intg"))->getInt(), 0x0A0B0Cu);

    // Lengths of 1 to 4 bytes are accepted; 0 and 5 lie just outside on either side.
    for (int bad : {0, 5}) {
        try {
            a.setInt(1, bad);
            ADD_FAILURE() << "no exception for length " << bad;
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QTAtomException);
            EXPECT_EQ(e.reason(), QString("Bad data length: %1").arg(bad));
        }
    }
    // Five bytes do not fit the integer, so reading raises instead of cutting the value.
    a.setData(hex("0102030405"));
    EXPECT_THROW(a.getInt(), VMRException);

    // An OSType is stored as it lies in memory, unlike setInt, which puts the most significant
    // byte first. The two kinds of access are therefore not interchangeable on a little-endian
    // machine.
    QTCocoaAtom o = c->root().addChildTypeOSType(code("ostp"), code("avc1"));
    EXPECT_EQ(o.getOSType(), code("avc1"));
    const OSType avc1 = code("avc1");
    EXPECT_EQ(o.getData(), QByteArray(reinterpret_cast<const char*>(&avc1), 4)); // machine order
    // Three bytes are one short of an OSType, so reading it must raise.
    o.setData("abc");
    try {
        o.getOSType();
        ADD_FAILURE();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.reason(), "Atom doesn't contain OSType");
    }

    QTCocoaAtom parent = c->root().addChildType(code("prnt"));
    parent.addChildType(code("kid "));
    EXPECT_EQ(parent.length(), 0); // a parent has no data: not an error
    EXPECT_FALSE(parent.isLeaf());
    EXPECT_EQ(parent.countChildren(), 1);
    EXPECT_EQ(parent.findChildOfType(code("kid "))->parent(), parent);
    // findChildOfType looks at direct children only. The atom sits one level further down, so the
    // root does not find it.
    EXPECT_EQ(c->root().findChildOfType(code("kid ")), std::nullopt);
}

TEST(QTCocoaAtom, DescendantSearchAndEnumeration)
{
    auto c = fresh();
    QTCocoaAtom root = c->root();
    QTCocoaAtom first = root.addChildType(code("frst"));
    QTCocoaAtom second = root.addChildType(code("scnd"));
    QTCocoaAtom deepInFirst = first.addChildType(code("mid ")).addChildType(code("deep"));
    QTCocoaAtom shallow = second.addChildType(code("deep")); // one level less, but in a later child
    root.addChildType(code("leaf")).setData("x");

    // Type 0 returns the atom the search starts from.
    EXPECT_EQ(*root.findDescendantOfType(0, false), root);
    // Children are searched in order, depth first: the first child's subtree wins.
    EXPECT_EQ(*root.findDescendantOfType(code("deep"), false), deepInFirst);
    // The wanted type comes first, then the atom to search under. Naming scnd passes over the deep
    // atom that the plain search finds in frst.
    EXPECT_EQ(c->findType(code("deep"), code("scnd")), shallow);
    EXPECT_EQ(root.findDescendantOfType(code("none"), false), std::nullopt);
    // findType raises when nothing matches, where findDescendantOfType returns nullopt. The same
    // holds below for an atom that exists, but under another parent.
    try {
        c->findType(code("none"));
        ADD_FAILURE();
    } catch (const ErrorException& e) {
        EXPECT_EQ(e.name(), QTAtomException);
        EXPECT_EQ(e.error().code, -2101);
    }
    EXPECT_THROW(c->findType(code("mid "), code("scnd")), ErrorException);

    auto leafChildren = root.findChildOfType(code("leaf"))->childEnumerator();
    EXPECT_EQ(leafChildren.nextObject(), std::nullopt);
    auto rootChildren = root.childEnumerator();
    QList<OSType> order;
    // The enumerator gives direct children in the order they were added and does not descend, so
    // mid and deep are absent from the list.
    while (auto child = rootChildren.nextObject())
        order.append(child->type());
    EXPECT_EQ(order, (QList<OSType>{code("frst"), code("scnd"), code("leaf")}));

    // The handle stays behind when its atom is gone, and using it raises.
    shallow.remove();
    EXPECT_THROW(shallow.type(), ErrorException);
}

TEST(QTCocoaAtomContainer, NonOwningWrapperLeavesTheContainer)
{
    // This container lives on the stack, so the wrapper must not delete it; the false passed below
    // says so. The inner block ends the wrapper before the child is counted.
    AtomContainer mine;
    {
        auto wrapper = QTCocoaAtomContainer::initWithAtomContainer(&mine, false);
        wrapper->root().addChildTypeIntData(code("keep"), 5u, 1);
    }
    EXPECT_EQ(mine.countChildren(0, code("keep")), 1);
}

// A wrapper over no container (an empty settings record has none) raises on every use, owning or
// not; it never reaches the missing container.
TEST(QTCocoaAtomContainer, AWrapperOverNoContainerRaisesOnUse)
{
    for (const bool owning : {true, false}) {
        auto c = owning ? QTCocoaAtomContainer::initWithAtomContainer(std::unique_ptr<AtomContainer>())
                        : QTCocoaAtomContainer::initWithAtomContainer(nullptr, false);
        // Each use is a separate function, so the exception from one does not keep the others from
        // running. They refer to the c of this round and are called before it ends.
        const std::pair<const char*, std::function<void()>> uses[] = {
            {"countChildren", [&] { (void)c->root().countChildren(); }},
            {"findDescendantOfType", [&] { (void)c->root().findDescendantOfType(code("sptl"), false); }},
            {"findType", [&] { (void)c->findType(code("sptl"), code("isiz")); }},
            {"asData", [&] { (void)c->asData(); }},
            {"dumpSettings", [&] { (void)c->dumpSettings(); }},
            {"addChildType", [&] { (void)c->root().addChildType(code("sptl")); }},
            {"getData", [&] { (void)c->root().getData(); }},
            {"childEnumerator", [&] { (void)c->root().childEnumerator().nextObject(false); }},
        };
        for (const auto& [name, use] : uses) {
            try {
                use();
                ADD_FAILURE() << name << " answered without a container, owning " << owning;
            } catch (const ErrorException& e) {
                EXPECT_EQ(e.name(), QTAtomException) << name;
                EXPECT_EQ(e.error().code, AtomErr::invalidAtomContainerErr) << name;
            }
        }
        // Called outside any try block, so an exception from root() or description() would fail
        // the test.
        EXPECT_FALSE(c->root().description().isEmpty()) << "a log line never raises";
    }
}

} // namespace
