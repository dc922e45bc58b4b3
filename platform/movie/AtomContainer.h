#pragma once
// QuickTime atom containers: the tree of typed, numbered atoms in which compression settings and
// movie-export settings are kept and stored.
//
// Stored form, all fields big-endian:
//   header      10 reserved bytes (0), 16-bit lock count
//   root atom   type 'sean', ID 1
//   every atom  size (32 bits, header included), type, ID (32 bits), reserved (16 bits, 0),
//               child count (16 bits), reserved (32 bits, 0), then its children or its leaf data
// An atom with children is a parent and has no data; an atom without children is a leaf whose
// data may be empty. Among its siblings an atom has a 1-based index per type, given by the order.
//
// Atoms are named by references (Ref): 0 is the root, others are numbers that stay valid until
// the atom is removed (unlike QuickTime's own offsets, insertions elsewhere never move them).
// Calls answer the classic status codes (AtomErr) instead of throwing.
//
// A plain value: copy it to get an independent container. Not thread-safe; one thread uses a
// container at a time.

#include "MovieTypes.h"

#include <QByteArray>
#include <cstdint>
#include <vector>

namespace AtomErr {
constexpr int noErr = 0;
constexpr int paramErr = -50;
constexpr int cannotFindAtomErr = -2101;
constexpr int notLeafAtomErr = -2102;
constexpr int atomIndexInvalidErr = -2104;
constexpr int duplicateAtomTypeAndIDErr = -2105;
constexpr int invalidAtomErr = -2106;
constexpr int invalidAtomContainerErr = -2107;
constexpr int invalidAtomTypeErr = -2108;
constexpr int cannotBeLeafAtomErr = -2109;
} // namespace AtomErr

class AtomContainer {
public:
    using Ref = int32_t;
    using ID = int32_t;
    static constexpr Ref kRoot = 0;          // the container itself as parent
    static constexpr FourCC kRootType = fourCC("sean");
    static constexpr int kHeaderSize = 12;   // container header
    static constexpr int kAtomHeaderSize = 20;
    static constexpr int kMaxDepth = 64;     // deeper stored trees are refused as broken

    AtomContainer(); // the root alone

    // Parses a stored container. invalidAtomContainerErr for bytes that are not one (sizes that
    // do not fit, a root other than 'sean', nesting deeper than kMaxDepth); *out is untouched then.
    static int fromData(const QByteArray& data, AtomContainer* out);
    // The stored form, lock count included.
    QByteArray data() const;

    int lockCount() const { return lockCount_; }
    int lock();   // QTLockContainer
    int unlock(); // paramErr when not locked

    // QTInsertChild: a new child of parent. id 0 picks the smallest positive ID that no sibling of
    // the type has; index 0 appends, 1..n inserts before the n-th sibling of the type, n+1 appends
    // (atomIndexInvalidErr beyond). duplicateAtomTypeAndIDErr when a sibling has the type and ID,
    // invalidAtomTypeErr for type 0, paramErr for a negative id, invalidAtomErr when parent is
    // unknown or a leaf that holds data.
    int insertChild(Ref parent, FourCC type, ID id, int index, const QByteArray& data, Ref* newAtom);
    // QTRemoveAtom: the atom and its subtree; the root cannot be removed (invalidAtomErr).
    int removeAtom(Ref atom);

    int typeAndID(Ref atom, FourCC* type, ID* id) const; // the root answers 'sean', 1
    int parentOf(Ref atom, Ref* parent) const;           // the root's parent is cannotFindAtomErr
    // QTGetAtomDataPtr: the leaf's data; notLeafAtomErr for an atom with children.
    int atomData(Ref atom, QByteArray* data) const;
    int atomDataSize(Ref atom, int* size) const;
    // QTSetAtomData: notLeafAtomErr for an atom with children.
    int setAtomData(Ref atom, const QByteArray& data);

    // Children of parent with the type (0: of every type); 0 for an unknown parent.
    int countChildren(Ref parent, FourCC type = 0) const;
    // The index-th (1-based) child of the type, its ID in *id; 0 when there is none.
    Ref findChildByIndex(Ref parent, FourCC type, int index, ID* id = nullptr) const;
    // The child of the type and ID, its index in *index; 0 when there is none.
    Ref findChildByID(Ref parent, FourCC type, ID id, int* index = nullptr) const;
    // The data of the first root-level atom of the type; false when there is none.
    bool rootAtomData(FourCC type, QByteArray* data) const;
    // QTNextChildAnyType: the child after current (0: the first child); *next 0 after the last.
    // cannotFindAtomErr when current is not a child of parent.
    int nextChildAnyType(Ref parent, Ref current, Ref* next) const;

    bool isValid(Ref atom) const;
    bool operator==(const AtomContainer& other) const { return data() == other.data(); }

private:
    struct Node {
        FourCC type = 0;
        ID id = 0;
        Ref parent = -1;
        bool alive = false;
        std::vector<Ref> children;
        QByteArray data;
    };
    const Node* node(Ref atom) const;
    Node* node(Ref atom);
    void write(Ref atom, QByteArray& out) const;
    qsizetype storedSize(Ref atom) const;
    static bool parseAtom(const QByteArray& data, qsizetype pos, qsizetype end, int depth, Ref parent,
                          AtomContainer& into, Ref* created);

    std::vector<Node> nodes_; // indexed by reference; removed atoms stay as dead entries
    int lockCount_ = 0;
};
