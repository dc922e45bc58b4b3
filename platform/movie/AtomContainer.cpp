/*
 * Keeps a tree of typed, numbered atoms and converts it to and from a big-endian byte form. The
 * nodes live in one vector and name each other by index; slot 0 is the root, so the searches can
 * return 0 for "not found". An atom holds either children or data, a rule that both the edits and
 * the parser keep. Edits check their arguments before changing anything, so a refused call leaves
 * the tree as it was. data() and fromData() are counterparts, and a change to the layout in one
 * must be made in the other.
 */
#include "AtomContainer.h"

#include <algorithm>

namespace {

// There is no bounds check: the caller makes sure that four bytes exist at the offset. Reading
// them as unsigned keeps bytes above 0x7f from being sign-extended.
uint32_t be32(const QByteArray& d, qsizetype at)
{
    const auto* p = reinterpret_cast<const uint8_t*>(d.constData()) + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t be16(const QByteArray& d, qsizetype at)
{
    const auto* p = reinterpret_cast<const uint8_t*>(d.constData()) + at;
    return uint16_t((p[0] << 8) | p[1]);
}
// The highest byte goes first, so 20 becomes 00 00 00 14. The explicit length keeps zero bytes
// from ending the append.
void put32(QByteArray& out, uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}
void put16(QByteArray& out, uint16_t v)
{
    const char b[2] = {char(v >> 8), char(v)};
    out.append(b, 2);
}

} // namespace

AtomContainer::AtomContainer()
{
    Node root;
    root.type = kRootType;
    root.id = 1;
    root.alive = true;
    nodes_.push_back(root);
}

const AtomContainer::Node* AtomContainer::node(Ref atom) const
{
    // Rejects refs that are negative, past the end or removed. The range is tested before the
    // vector is indexed.
    if (atom < 0 || size_t(atom) >= nodes_.size() || !nodes_[size_t(atom)].alive)
        return nullptr;
    return &nodes_[size_t(atom)];
}

AtomContainer::Node* AtomContainer::node(Ref atom)
{
    return const_cast<Node*>(static_cast<const AtomContainer*>(this)->node(atom));
}

bool AtomContainer::isValid(Ref atom) const
{
    return node(atom) != nullptr;
}

int AtomContainer::lock()
{
    // The stored form has 16 bits for the count, so it stops at 65535.
    if (lockCount_ == 0xFFFF)
        return AtomErr::paramErr;
    ++lockCount_;
    return AtomErr::noErr;
}

int AtomContainer::unlock()
{
    if (lockCount_ == 0)
        return AtomErr::paramErr;
    --lockCount_;
    return AtomErr::noErr;
}

// The index counts from 1 among siblings of the same type, and 0 appends. With children A, B, A, a
// new A at index 2 goes before the second A, at position 2 of the list; at index 3 it goes to the
// end.
int AtomContainer::insertChild(Ref parent, FourCC type, ID id, int index, const QByteArray& data, Ref* newAtom)
{
    if (newAtom)
        *newAtom = 0;
    Node* p = node(parent);
    // An atom that already holds data cannot become a parent; an empty one can.
    if (!p || (p->children.empty() && !p->data.isEmpty()))
        return AtomErr::invalidAtomErr;
    if (type == 0)
        return AtomErr::invalidAtomTypeErr;
    if (id < 0)
        return AtomErr::paramErr;
    const int sameType = countChildren(parent, type);
    if (index < 0 || index > sameType + 1)
        return AtomErr::atomIndexInvalidErr;
    // ID 0 asks for the lowest free one: with 1, 2 and 4 taken, the atom gets 3. IDs need to be
    // unique only within one type under one parent.
    if (id == 0) {
        id = 1;
        while (findChildByID(parent, type, id))
            ++id;
    } else if (findChildByID(parent, type, id)) {
        return AtomErr::duplicateAtomTypeAndIDErr;
    }
    if (p->children.size() >= 0xFFFF)
        return AtomErr::paramErr; // the stored child count is 16 bits

    // Slots are not reused, so an old ref to a removed atom cannot come to mean the new one.
    const Ref ref = Ref(nodes_.size());
    Node n;
    n.type = type;
    n.id = id;
    n.parent = parent;
    n.alive = true;
    n.data = data;
    // Find the insertion point before touching nodes_ (push_back may move p).
    size_t pos = p->children.size();
    if (index >= 1 && index <= sameType) {
        int seen = 0;
        for (size_t i = 0; i < p->children.size(); ++i) {
            if (nodes_[size_t(p->children[i])].type == type && ++seen == index) {
                pos = i;
                break;
            }
        }
    }
    nodes_.push_back(n);
    Node* parentNode = &nodes_[size_t(parent)];
    parentNode->children.insert(parentNode->children.begin() + qsizetype(pos), ref);
    if (newAtom)
        *newAtom = ref;
    return AtomErr::noErr;
}

int AtomContainer::removeAtom(Ref atom)
{
    // The root stays for the container's whole life, since lookups and writing start from it.
    if (atom == kRoot || !node(atom))
        return AtomErr::invalidAtomErr;
    Node& parent = nodes_[size_t(nodes_[size_t(atom)].parent)];
    parent.children.erase(std::find(parent.children.begin(), parent.children.end(), atom));
    // The list of pending atoms replaces recursion, so a deep subtree does not use up the stack.
    std::vector<Ref> pending{atom};
    while (!pending.empty()) {
        const Ref r = pending.back();
        pending.pop_back();
        Node& n = nodes_[size_t(r)];
        // The children are queued before the reset below wipes their list. The slot itself
        // remains, which keeps the other refs valid.
        pending.insert(pending.end(), n.children.begin(), n.children.end());
        n = Node{};
    }
    return AtomErr::noErr;
}

int AtomContainer::typeAndID(Ref atom, FourCC* type, ID* id) const
{
    const Node* n = node(atom);
    if (!n)
        return AtomErr::cannotFindAtomErr;
    if (type)
        *type = n->type;
    if (id)
        *id = n->id;
    return AtomErr::noErr;
}

int AtomContainer::parentOf(Ref atom, Ref* parent) const
{
    const Node* n = node(atom);
    // The root has no parent. For its direct children the call succeeds and reports 0, the root.
    if (!n || atom == kRoot)
        return AtomErr::cannotFindAtomErr;
    if (parent)
        *parent = n->parent;
    return AtomErr::noErr;
}

int AtomContainer::atomData(Ref atom, QByteArray* data) const
{
    const Node* n = node(atom);
    if (!n)
        return AtomErr::cannotFindAtomErr;
    // An empty atom counts as a leaf and gives an empty array without an error.
    if (!n->children.empty())
        return AtomErr::notLeafAtomErr;
    if (data)
        *data = n->data;
    return AtomErr::noErr;
}

int AtomContainer::atomDataSize(Ref atom, int* size) const
{
    const Node* n = node(atom);
    if (!n)
        return AtomErr::cannotFindAtomErr;
    if (!n->children.empty())
        return AtomErr::notLeafAtomErr;
    if (size)
        *size = int(n->data.size());
    return AtomErr::noErr;
}

// The root is accepted too while it has no children; once it holds data, insertChild refuses to
// add any under it.
int AtomContainer::setAtomData(Ref atom, const QByteArray& data)
{
    Node* n = node(atom);
    if (!n)
        return AtomErr::cannotFindAtomErr;
    if (!n->children.empty())
        return AtomErr::notLeafAtomErr;
    n->data = data;
    return AtomErr::noErr;
}

// Type 0 counts all children. It can serve as a wildcard because neither insertChild nor the
// parser accepts an atom of type 0. A bad parent gives 0, the same as no match.
int AtomContainer::countChildren(Ref parent, FourCC type) const
{
    const Node* p = node(parent);
    if (!p)
        return 0;
    if (type == 0)
        return int(p->children.size());
    return int(std::count_if(p->children.begin(), p->children.end(),
                             [&](Ref c) { return nodes_[size_t(c)].type == type; }));
}

AtomContainer::Ref AtomContainer::findChildByIndex(Ref parent, FourCC type, int index, ID* id) const
{
    const Node* p = node(parent);
    if (!p || index < 1)
        return 0;
    int seen = 0;
    for (Ref c : p->children) {
        const Node& n = nodes_[size_t(c)];
        // The counter moves on matches alone. With children A, B, A, index 2 finds the last one
        // for type A, but B for type 0.
        if ((type == 0 || n.type == type) && ++seen == index) {
            if (id)
                *id = n.id;
            return c;
        }
    }
    return 0;
}

// Type 0 is no wildcard here. The index reported is the position among siblings of the same type,
// from 1, and is written only on a match.
AtomContainer::Ref AtomContainer::findChildByID(Ref parent, FourCC type, ID id, int* index) const
{
    const Node* p = node(parent);
    if (!p)
        return 0;
    int seen = 0;
    for (Ref c : p->children) {
        const Node& n = nodes_[size_t(c)];
        if (n.type != type)
            continue;
        ++seen;
        if (n.id == id) {
            if (index)
                *index = seen;
            return c;
        }
    }
    return 0;
}

// Start with current 0 and pass back each result; a next of 0 with noErr marks the end. A removed
// atom is no longer in the list, so fetch its successor before removing it.
int AtomContainer::nextChildAnyType(Ref parent, Ref current, Ref* next) const
{
    if (next)
        *next = 0;
    const Node* p = node(parent);
    if (!p)
        return AtomErr::cannotFindAtomErr;
    if (current == 0) {
        if (next && !p->children.empty())
            *next = p->children.front();
        return AtomErr::noErr;
    }
    auto it = std::find(p->children.begin(), p->children.end(), current);
    if (it == p->children.end())
        return AtomErr::cannotFindAtomErr;
    ++it;
    if (next && it != p->children.end())
        *next = *it;
    return AtomErr::noErr;
}

// The size includes the atom's own header and whole subtree. With the 20 header bytes that write()
// emits, a leaf of 5 bytes takes 25 and a root holding just that leaf takes 45.
qsizetype AtomContainer::storedSize(Ref atom) const
{
    const Node& n = nodes_[size_t(atom)];
    qsizetype size = kAtomHeaderSize;
    if (n.children.empty())
        return size + n.data.size();
    for (Ref c : n.children)
        size += storedSize(c);
    return size;
}

void AtomContainer::write(Ref atom, QByteArray& out) const
{
    const Node& n = nodes_[size_t(atom)];
    put32(out, uint32_t(storedSize(atom)));
    put32(out, n.type);
    put32(out, uint32_t(n.id));
    put16(out, 0);
    // Cannot be cut short, as insertChild stops at 65535 children. A count of 0 tells the reader
    // that data follows the header, not atoms.
    put16(out, uint16_t(n.children.size()));
    put32(out, 0);
    if (n.children.empty())
        out.append(n.data);
    for (Ref c : n.children)
        write(c, out);
}

QByteArray AtomContainer::data() const
{
    QByteArray out;
    out.reserve(kHeaderSize + storedSize(kRoot));
    // Ten zero bytes and the lock count make a 12-byte header. The root is written even when
    // empty, so the smallest result is 32 bytes.
    out.append(10, '\0');
    put16(out, uint16_t(lockCount_));
    write(kRoot, out);
    return out;
}

// Reads one atom and its subtree from the bytes between pos and end. A negative parent marks the
// root, which fills the node the constructor made instead of adding one. A failure can leave a
// partly built tree in into, so the caller must discard it.
bool AtomContainer::parseAtom(const QByteArray& data, qsizetype pos, qsizetype end, int depth, Ref parent,
                              AtomContainer& into, Ref* created)
{
    // The input decides how deep the recursion goes, so the limit protects the stack. Room for a
    // whole header is checked before any field is read.
    if (depth > kMaxDepth || end - pos < kAtomHeaderSize)
        return false;
    const qsizetype size = be32(data, pos);
    // Requiring at least a header makes the child loop advance at each step, and the upper limit
    // keeps an atom inside its parent.
    if (size < kAtomHeaderSize || size > end - pos)
        return false;
    const FourCC type = be32(data, pos + 4);
    const ID id = ID(be32(data, pos + 8));
    const int childCount = be16(data, pos + 14);

    Ref self = kRoot;
    if (parent < 0) {
        if (type != kRootType)
            return false;
    } else {
        if (type == 0 || id < 0)
            return false;
        self = Ref(into.nodes_.size());
        Node n;
        n.type = type;
        n.id = id;
        n.parent = parent;
        n.alive = true;
        into.nodes_.push_back(n);
        // The nodes are reached by index, not by a kept reference, because the recursion below
        // adds to the vector and may move it.
        into.nodes_[size_t(parent)].children.push_back(self);
    }
    if (childCount == 0) {
        into.nodes_[size_t(self)].data = data.mid(pos + kAtomHeaderSize, size - kAtomHeaderSize);
    } else {
        qsizetype at = pos + kAtomHeaderSize;
        for (int i = 0; i < childCount; ++i) {
            if (!parseAtom(data, at, pos + size, depth + 1, self, into, nullptr))
                return false;
            // The call above succeeded, so this size field is known to be readable and within
            // bounds.
            at += be32(data, at);
        }
        // The children must fill their parent exactly; leftover bytes make the data invalid.
        if (at != pos + size)
            return false;
    }
    if (created)
        *created = self;
    return true;
}

int AtomContainer::fromData(const QByteArray& data, AtomContainer* out)
{
    if (data.size() < kHeaderSize)
        return AtomErr::invalidAtomContainerErr;
    // Parsing goes into a local container, so the caller's one is replaced only after everything
    // has been accepted.
    AtomContainer parsed;
    parsed.lockCount_ = be16(data, 10);
    // A header with nothing after it is valid and gives an empty container.
    if (data.size() > kHeaderSize) {
        if (!parseAtom(data, kHeaderSize, data.size(), 0, -1, parsed, nullptr))
            return AtomErr::invalidAtomContainerErr;
        // The root atom has to end where the data ends: an empty container has 12 + 20 = 32 bytes,
        // and one more byte is refused.
        if (kHeaderSize + qsizetype(be32(data, kHeaderSize)) != data.size())
            return AtomErr::invalidAtomContainerErr;
    }
    if (out)
        *out = std::move(parsed);
    return AtomErr::noErr;
}

bool AtomContainer::rootAtomData(FourCC type, QByteArray* data) const
{
    // Takes the first match if there are several. The result is false when none exists, and also
    // when the atom found has children instead of data.
    const Ref ref = findChildByIndex(kRoot, type, 1);
    return ref && atomData(ref, data) == 0;
}
