/*
 * Wraps atom containers in shared objects and turns their status codes into exceptions. A static
 * factory makes the wrapper, root() gives the starting atom, and atoms reached from it by search,
 * parent or enumerator carry the same shared pointer, which keeps the wrapper alive. Calls on the
 * atoms go through container(), which raises when the wrapper holds no container. Export settings
 * travel both ways: read from an exporter into a new owned container, or applied to an exporter
 * from a wrapped one.
 */
#include "QTCocoaAtomContainer.h"

#include "ComponentRegistry.h"
#include "ErrorException.h"
#include "NSString+MacTypes.h"

#include <cstring>

namespace {

void check(int status, const char* reason)
{
    if (status != AtomErr::noErr)
        ErrorException::raiseStatus(QTAtomException, status, reason);
}

} // namespace

// --- QTCocoaAtomContainer

QTCocoaAtomContainer::Ptr QTCocoaAtomContainer::initWithAtomContainer(std::unique_ptr<AtomContainer> container)
{
    // Ownership moves from the unique_ptr to the wrapper, whose destructor deletes the container.
    // A null pointer is accepted here and raises later, when container() is called.
    return Ptr(new QTCocoaAtomContainer(container.release(), true));
}

QTCocoaAtomContainer::Ptr QTCocoaAtomContainer::initWithAtomContainer(AtomContainer* container, bool weOwnContainer)
{
    return Ptr(new QTCocoaAtomContainer(container, weOwnContainer));
}

QTCocoaAtomContainer::Ptr QTCocoaAtomContainer::initWithExportSettingsFrom(const MovieExporter& exporter)
{
    auto settings = std::make_unique<AtomContainer>();
    const int status = exporter.getSettingsAsAtomContainer(settings.get());
    // On failure the exception leaves before ownership is handed over, so the unique_ptr destroys
    // the new container.
    if (status != 0)
        ErrorException::raiseStatus(QTAtomSettingsException, status, "Can't get export settings");
    return initWithAtomContainer(std::move(settings));
}

QTCocoaAtomContainer::~QTCocoaAtomContainer()
{
    if (weOwn_)
        delete cont_;
}

QTCocoaAtom QTCocoaAtomContainer::root()
{
    // shared_from_this() needs a wrapper that a shared_ptr already holds; the private constructor
    // leaves creation to the factories, which return one.
    return QTCocoaAtom(AtomContainer::kRoot, shared_from_this());
}

AtomContainer& QTCocoaAtomContainer::container() const
{
    if (!cont_)
        ErrorException::raiseStatus(QTAtomException, AtomErr::invalidAtomContainerErr, "No atom container");
    return *cont_;
}

QByteArray QTCocoaAtomContainer::asData() const
{
    return container().data();
}

QTCocoaAtom QTCocoaAtomContainer::findType(OSType type, OSType inType)
{
    // An inType of 0 stands for the root itself, so findType(t, 0) looks just at the root's direct
    // children.
    return root().findDescendantOfType(type, inType);
}

QTCocoaAtom QTCocoaAtomContainer::findType(OSType type)
{
    // With true a failed search raises instead of answering none, so the optional holds an atom
    // whenever it is dereferenced.
    return *root().findDescendantOfType(type, true);
}

void QTCocoaAtomContainer::applyExportSettingsTo(MovieExporter& exporter) const
{
    const int status = exporter.setSettingsFromAtomContainer(container());
    if (status != 0)
        ErrorException::raiseStatus(QTAtomSettingsException, status, "Can't set export settings");
}

// --- QTCocoaAtom

QTCocoaAtom::QTCocoaAtom(AtomContainer::Ref atom, QTCocoaAtomContainer::Ptr container)
    : atom_(atom), cc_(std::move(container))
{
}

OSType QTCocoaAtom::type() const
{
    FourCC type = 0;
    check(cont().typeAndID(atom_, &type, nullptr), "Can't get atom type");
    return type;
}

int32_t QTCocoaAtom::atomID() const
{
    AtomContainer::ID id = 0;
    check(cont().typeAndID(atom_, nullptr, &id), "Can't get atom id");
    return id;
}

void QTCocoaAtom::remove()
{
    check(cont().removeAtom(atom_), "Can't remove atom");
}

QTCocoaAtom QTCocoaAtom::addChildType(OSType type, int32_t atomID, int16_t index)
{
    AtomContainer::Ref child = 0;
    check(cont().insertChild(atom_, type, atomID, index, {}, &child), "Can't add atom");
    return relatedAtom(child);
}

int QTCocoaAtom::length() const
{
    int size = 0;
    const int status = cont().atomDataSize(atom_, &size);
    // An atom with children counts as length 0 instead of an error. The one-argument setInt()
    // takes its length from here, so on such an atom it raises "Bad data length: 0".
    if (status == AtomErr::notLeafAtomErr)
        return 0;
    check(status, "Can't get atom size");
    return size;
}

void QTCocoaAtom::setData(const QByteArray& data)
{
    check(cont().setAtomData(atom_, data), "Can't set atom data");
}

QByteArray QTCocoaAtom::getData() const
{
    AtomContainer& c = cont();
    c.lock();
    QByteArray data;
    const int status = c.atomData(atom_, &data);
    // Unlock before checking the status: check() may throw, and the container would then stay
    // locked.
    c.unlock();
    check(status, "Can't get atom data");
    return data;
}

int16_t QTCocoaAtom::countChildren() const
{
    return int16_t(cont().countChildren(atom_, 0));
}

QTCocoaAtom QTCocoaAtom::parent() const
{
    AtomContainer::Ref parent = 0;
    check(cont().parentOf(atom_, &parent), "Can't get atom parent");
    return relatedAtom(parent);
}

QTCocoaAtomChildEnumerator QTCocoaAtom::childEnumerator() const
{
    return QTCocoaAtomChildEnumerator(*this);
}

std::optional<QTCocoaAtom> QTCocoaAtom::findChildOfType(OSType type) const
{
    const AtomContainer::Ref child = cont().findChildByIndex(atom_, type, 1);
    if (!child)
        return std::nullopt;
    return relatedAtom(child);
}

// Tests the direct children first, then searches the whole subtree of each child in turn. With
// children A and B, a match at A/x/match is therefore found before a shallower one at B/match.
std::optional<QTCocoaAtom> QTCocoaAtom::findDescendantOfType(OSType type, bool die) const
{
    if (type == 0)
        return *this;
    if (auto child = findChildOfType(type))
        return child;
    QTCocoaAtomChildEnumerator children(*this);
    while (auto child = children.nextObject(die)) {
        // Nested searches pass false, so a miss in one branch lets the loop go on to the next
        // child; the outermost call alone decides whether to raise.
        if (auto found = child->findDescendantOfType(type, false))
            return found;
    }
    if (die)
        ErrorException::raiseStatus(QTAtomException, AtomErr::cannotFindAtomErr, "Can't find descendant atom");
    return std::nullopt;
}

QTCocoaAtom QTCocoaAtom::findDescendantOfType(OSType type, OSType enclosingType) const
{
    const QTCocoaAtom enclosing = *findDescendantOfType(enclosingType, true);
    auto child = enclosing.findChildOfType(type);
    if (!child)
        ErrorException::raiseStatus(QTAtomException, AtomErr::cannotFindAtomErr, "Can't find descendant atom");
    return *child;
}

QTCocoaAtom QTCocoaAtom::addChildTypeOSType(OSType type, OSType code)
{
    QTCocoaAtom child = addChildType(type);
    child.setOSType(code);
    return child;
}

QTCocoaAtom QTCocoaAtom::addChildTypeIntData(OSType type, uint32_t intData, int length)
{
    QTCocoaAtom child = addChildType(type);
    // The length must be 1 to 4; setInt() checks it after the child has been inserted.
    child.setInt(intData, length);
    return child;
}

void QTCocoaAtom::setOSType(OSType code)
{
    QByteArray bytes(4, '\0');
    // Copies the code as it lies in memory, so read it back with getOSType(), not getInt(). On a
    // little-endian machine 0x61626364 is stored as 64 63 62 61, which getInt() would read as
    // 0x64636261.
    std::memcpy(bytes.data(), &code, 4);
    setData(bytes);
}

OSType QTCocoaAtom::getOSType() const
{
    const QByteArray bytes = getData();
    if (bytes.size() != 4)
        throw VMRException(QTAtomException, QStringLiteral("Atom doesn't contain OSType"));
    OSType code = 0;
    std::memcpy(&code, bytes.constData(), 4);
    return code;
}

void QTCocoaAtom::setInt(uint32_t value, int length)
{
    if (length < 1 || length > 4)
        throw VMRException(QTAtomException, stringWithFormat("Bad data length: %d", length));
    QByteArray bytes(length, '\0');
    // Fills from the last byte backwards: 0x1234 with length 2 puts 0x34 in byte 1, then 0x12 in
    // byte 0. Higher bytes that don't fit are dropped.
    for (int i = 0; i < length; ++i)
        bytes[length - 1 - i] = char(value >> (8 * i));
    setData(bytes);
}

uint32_t QTCocoaAtom::getInt() const
{
    const QByteArray bytes = getData();
    if (bytes.size() < 1 || bytes.size() > 4)
        throw VMRException(QTAtomException, stringWithFormat("Bad data length: %d", int(bytes.size())));
    uint32_t value = 0;
    for (char b : bytes)
        value = (value << 8) | uint8_t(b);
    return value;
}

QString QTCocoaAtom::description() const
{
    FourCC type = 0;
    AtomContainer::ID id = 0;
    // Tests the pointer first because cont() would raise on a missing container, and a log line
    // should still get its text.
    if (!cc_->qtAtomContainer() || cont().typeAndID(atom_, &type, &id) != 0)
        return stringWithFormat("invalid atom %d", atom_);
    return stringWithFormat("%@ (ID %d)", NSStringMacTypes::printableOSType(type), id);
}

// --- QTCocoaAtomChildEnumerator

QTCocoaAtomChildEnumerator::QTCocoaAtomChildEnumerator(const QTCocoaAtom& parent) : pp_(parent) {}

std::optional<QTCocoaAtom> QTCocoaAtomChildEnumerator::nextObject(bool raise)
{
    if (done_)
        return std::nullopt;
    AtomContainer::Ref next = 0;
    const int status = pp_.container()->container().nextChildAnyType(pp_.qtAtom(), lastChild_, &next);
    // An error leaves done_ and lastChild_ as they were, so another call retries from the same
    // child.
    if (status != 0) {
        if (raise)
            ErrorException::raiseStatus(QTAtomException, status, "Can't get next child atom");
        return std::nullopt;
    }
    if (next == 0) {
        // Makes the end final: later calls answer none even if a child has been added after the
        // last one.
        done_ = true;
        return std::nullopt;
    }
    lastChild_ = next;
    return pp_.relatedAtom(next);
}
