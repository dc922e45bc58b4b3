/*
 * Checks the atom container from two sides: the exact bytes it stores, and the rules for its tree
 * of atoms. The tests build small trees with insertChild, then look at them through references,
 * IDs and indexes, or write them out with data() and read them back with fromData. Reference 0
 * plays two parts: it is the root when passed as a parent, and "none" when a search or a walk
 * returns it. Calls answer 0 for success or an error code, and the refusals are checked by their
 * exact code.
 */
#include "AtomContainer.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

using Ref = AtomContainer::Ref;

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

TEST(AtomContainer, StoredLayoutIsQuickTimes)
{
    AtomContainer c;
    // A 12-byte header, whose last two bytes hold the lock count, comes before the root atom. An
    // atom without children or data takes 20 bytes (0x14).
    EXPECT_EQ(c.data(), hex("00000000000000000000 0000  00000014 7365616e 00000001 0000 0000 00000000"));

    Ref psfr = 0;
    ASSERT_EQ(c.insertChild(AtomContainer::kRoot, fourCC("psfr"), 0, 0, hex("00000001"), &psfr), 0);
    Ref isiz = 0;
    ASSERT_EQ(c.insertChild(AtomContainer::kRoot, fourCC("isiz"), 1, 0, {}, &isiz), 0);
    ASSERT_EQ(c.insertChild(isiz, fourCC("iwdt"), 1, 0, hex("00000280"), nullptr), 0);
    ASSERT_EQ(c.lock(), 0);

    // Each size covers the atom and all below it: 'iwdt' is 20 + 4 = 24 (0x18), 'isiz' 20 + 24 =
    // 44 (0x2c), and the root 20 + 24 + 44 = 88 (0x58). The one lock() shows as 0001 at the end of
    // the header.
    EXPECT_EQ(c.data(), hex("00000000000000000000 0001"
                            "00000058 7365616e 00000001 0000 0002 00000000"     // 'sean', 2 children
                            "00000018 70736672 00000001 0000 0000 00000000 00000001" // 'psfr' ID 1
                            "0000002c 6973697a 00000001 0000 0001 00000000"     // 'isiz', 1 child
                            "00000018 69776474 00000001 0000 0000 00000000 00000280"));

    AtomContainer back;
    ASSERT_EQ(AtomContainer::fromData(c.data(), &back), 0);
    EXPECT_EQ(back.data(), c.data());
    EXPECT_EQ(back.lockCount(), 1);
    int index = 0;
    // The search also reports the atom's index among its siblings of that type, counted from 1.
    const Ref w = back.findChildByID(back.findChildByIndex(0, fourCC("isiz"), 1), fourCC("iwdt"), 1, &index);
    QByteArray data;
    ASSERT_EQ(back.atomData(w, &data), 0);
    EXPECT_EQ(data, hex("00000280"));
    EXPECT_EQ(index, 1);
}

TEST(AtomContainer, InsertionOrderIdsAndIndexes)
{
    AtomContainer c;
    Ref a = 0, b = 0, first = 0, other = 0;
    // ID 0 asks the container to choose an ID, and index 0 puts the atom after its siblings.
    ASSERT_EQ(c.insertChild(0, fourCC("abcd"), 0, 0, "a", &a), 0);
    ASSERT_EQ(c.insertChild(0, fourCC("wxyz"), 0, 0, "o", &other), 0);
    ASSERT_EQ(c.insertChild(0, fourCC("abcd"), 0, 0, "b", &b), 0);
    ASSERT_EQ(c.insertChild(0, fourCC("abcd"), 7, 1, "f", &first), 0); // before the first 'abcd'

    AtomContainer::ID id = 0;
    c.typeAndID(a, nullptr, &id);
    EXPECT_EQ(id, 1);
    c.typeAndID(b, nullptr, &id);
    EXPECT_EQ(id, 2); // the next free one among 'abcd' siblings

    // Child order: first, a, other, b.
    QList<Ref> order;
    // Passing 0 as the current atom starts the walk, and getting 0 back ends it.
    for (Ref r = 0; c.nextChildAnyType(0, r, &r) == 0 && r;)
        order.append(r);
    EXPECT_EQ(order, (QList<Ref>{first, a, other, b}));
    EXPECT_EQ(c.countChildren(0), 4);
    EXPECT_EQ(c.countChildren(0, fourCC("abcd")), 3);
    EXPECT_EQ(c.findChildByIndex(0, fourCC("abcd"), 3), b);
    EXPECT_EQ(c.findChildByIndex(0, fourCC("abcd"), 4), 0);

    // ID 2 was given to b, so it is taken. The next line asks for index 5 where only three 'abcd'
    // atoms exist.
    EXPECT_EQ(c.insertChild(0, fourCC("abcd"), 2, 0, {}, nullptr), AtomErr::duplicateAtomTypeAndIDErr);
    EXPECT_EQ(c.insertChild(0, fourCC("abcd"), 0, 5, {}, nullptr), AtomErr::atomIndexInvalidErr);
    EXPECT_EQ(c.insertChild(0, 0, 0, 0, {}, nullptr), AtomErr::invalidAtomTypeErr);
    EXPECT_EQ(c.insertChild(a, fourCC("kid "), 0, 0, {}, nullptr), AtomErr::invalidAtomErr); // a holds data
    EXPECT_EQ(c.insertChild(999, fourCC("kid "), 0, 0, {}, nullptr), AtomErr::invalidAtomErr);
}

TEST(AtomContainer, LeavesParentsAndRemoval)
{
    AtomContainer c;
    Ref parent = 0, kid = 0, leaf = 0;
    c.insertChild(0, fourCC("prnt"), 1, 0, {}, &parent);
    c.insertChild(parent, fourCC("kid "), 1, 0, "xyz", &kid);
    c.insertChild(0, fourCC("leaf"), 1, 0, {}, &leaf);

    // An atom with children holds no data of its own, so reading and setting it are both refused;
    // an atom with neither counts as a leaf of size 0.
    int size = -1;
    EXPECT_EQ(c.atomDataSize(parent, &size), AtomErr::notLeafAtomErr);
    EXPECT_EQ(c.setAtomData(parent, "no"), AtomErr::notLeafAtomErr);
    EXPECT_EQ(c.atomDataSize(leaf, &size), 0);
    EXPECT_EQ(size, 0);
    Ref up = -1;
    EXPECT_EQ(c.parentOf(kid, &up), 0);
    EXPECT_EQ(up, parent);
    EXPECT_EQ(c.parentOf(0, &up), AtomErr::cannotFindAtomErr);

    EXPECT_EQ(c.removeAtom(parent), 0);
    EXPECT_FALSE(c.isValid(kid)); // the subtree goes with it
    EXPECT_TRUE(c.isValid(leaf)); // references of other atoms stay valid
    EXPECT_EQ(c.nextChildAnyType(0, parent, &up), AtomErr::cannotFindAtomErr);
    EXPECT_EQ(c.removeAtom(0), AtomErr::invalidAtomErr);
    EXPECT_EQ(c.countChildren(0), 1);
    // The container was not locked, so there is no lock to give back.
    EXPECT_EQ(c.unlock(), AtomErr::paramErr);
}

TEST(AtomContainer, BrokenStoredFormsAreRefused)
{
    AtomContainer good;
    Ref p = 0;
    good.insertChild(0, fourCC("prnt"), 1, 0, {}, &p);
    good.insertChild(p, fourCC("kid "), 1, 0, "abc", nullptr);
    const QByteArray bytes = good.data();

    QByteArray wrongRoot = bytes;
    // Byte 16 is the first letter of the root's type: 12 bytes of header, then 4 of size.
    wrongRoot[16] = 'x';
    QByteArray badChildSize = bytes;
    // The low byte of the size of 'prnt', the first child: 43 becomes 255, more than the 75 bytes
    // of the whole container.
    badChildSize[12 + 20 + 3] = char(0xFF);
    QByteArray tooManyChildren = bytes;
    // The low byte of the root's child count, which now promises a second child that is not there.
    tooManyChildren[12 + 15] = 2;
    QByteArray trailing = bytes + "junk";

    // A tower of parents deeper than the limit.
    QByteArray deep;
    // Built from the inside out: each round wraps the bytes so far in a new parent, and the last
    // round makes the root. That leaves kMaxDepth + 1 atoms below it.
    for (int i = 0; i <= AtomContainer::kMaxDepth + 1; ++i) {
        QByteArray atom;
        const qsizetype size = 20 + deep.size();
        atom.append(char(size >> 24)).append(char(size >> 16)).append(char(size >> 8)).append(char(size));
        atom.append(i == AtomContainer::kMaxDepth + 1 ? "sean" : "deep");
        atom.append(hex("00000001 0000")).append(hex(deep.isEmpty() ? "0000" : "0001")).append(hex("00000000"));
        deep = atom + deep;
    }
    deep = QByteArray(12, '\0') + deep;

    for (const QByteArray& broken : {QByteArray(), bytes.left(11), bytes.left(bytes.size() - 1), wrongRoot, badChildSize,
                                     tooManyChildren, trailing, deep}) {
        // Starts as a copy of good, so the comparison below shows that a refused load leaves the
        // target untouched.
        AtomContainer out = good;
        EXPECT_EQ(AtomContainer::fromData(broken, &out), AtomErr::invalidAtomContainerErr) << broken.toHex().constData();
        EXPECT_EQ(out, good);
    }
    // The header alone is accepted and gives an empty container.
    AtomContainer headerOnly;
    EXPECT_EQ(AtomContainer::fromData(QByteArray(12, '\0'), &headerOnly), 0);
    EXPECT_EQ(headerOnly.countChildren(0), 0);
}

} // namespace
