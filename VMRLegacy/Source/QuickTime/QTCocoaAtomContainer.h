#pragma once
// Objects over the movie layer's atom containers: QTCocoaAtomContainer wraps one container and
// knows whether it disposes of it, QTCocoaAtom names one atom inside a wrapped container, and
// QTCocoaAtomChildEnumerator walks an atom's children. Searching, typed accessors and the
// transfer of movie-export settings come with them. Every failure of the container becomes a named
// exception: ErrorException "QTAtomException" (or "QTAtomSettingsException" for export settings)
// carrying the container's status (-2101 for a failed search), and a plain VMRException
// "QTAtomException" for data of the wrong length.
//
// Wrappers are shared: atoms and enumerators keep their wrapper, and through it an owned
// container, alive. A non-owning wrapper leaves the container to its creator, who keeps it alive
// while the wrapper is used. Not thread-safe: one thread uses a container and its atoms at a time.

#include "AtomContainer.h"
#include "MacTypes.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class MovieExporter;

inline const QString QTAtomException = QStringLiteral("QTAtomException");
inline const QString QTAtomSettingsException = QStringLiteral("QTAtomSettingsException");

class QTCocoaAtom;
class QTCocoaAtomChildEnumerator;

class QTCocoaAtomContainer : public std::enable_shared_from_this<QTCocoaAtomContainer> {
public:
    using Ptr = std::shared_ptr<QTCocoaAtomContainer>;

    // initWithAtomContainer:weOwnContainer: with YES: the wrapper disposes of the container.
    static Ptr initWithAtomContainer(std::unique_ptr<AtomContainer> container);
    // With NO: the caller keeps the container alive while the wrapper is used.
    static Ptr initWithAtomContainer(AtomContainer* container, bool weOwnContainer);
    // A new owned container holding the exporter's settings; "QTAtomSettingsException",
    // "Can't get export settings" when they cannot be read.
    static Ptr initWithExportSettingsFrom(const MovieExporter& exporter);

    ~QTCocoaAtomContainer();
    QTCocoaAtomContainer(const QTCocoaAtomContainer&) = delete;
    QTCocoaAtomContainer& operator=(const QTCocoaAtomContainer&) = delete;

    AtomContainer* qtAtomContainer() const { return cont_; }
    // The container for a call on it; a wrapper over no container (what an empty settings record
    // gives) raises "QTAtomException" with status -2107 "No atom container" instead.
    AtomContainer& container() const;
    bool weOwnContainer() const { return weOwn_; }
    QTCocoaAtom root();
    // A copy of the container's stored bytes; raises as container() does.
    QByteArray asData() const;

    // findDescendantOfType:inType: of the root.
    QTCocoaAtom findType(OSType type, OSType inType);
    // findDescendantOfType:die: of the root with YES: raises when absent.
    QTCocoaAtom findType(OSType type);

    // "QTAtomSettingsException", "Can't set export settings" when the exporter refuses them.
    void applyExportSettingsTo(MovieExporter& exporter) const;

    // The indented text of the whole container (QTAtomContainerDumper).
    QString dumpSettings();

private:
    QTCocoaAtomContainer(AtomContainer* container, bool weOwn) : cont_(container), weOwn_(weOwn) {}
    AtomContainer* cont_;
    bool weOwn_;
};

// One atom of a wrapped container; a small value that keeps its wrapper alive. Reference 0 is
// the root.
class QTCocoaAtom {
public:
    QTCocoaAtom(AtomContainer::Ref atom, QTCocoaAtomContainer::Ptr container);
    static QTCocoaAtom atomWithAtom(AtomContainer::Ref atom, QTCocoaAtomContainer::Ptr container)
    {
        return QTCocoaAtom(atom, std::move(container));
    }

    const QTCocoaAtomContainer::Ptr& container() const { return cc_; }
    AtomContainer::Ref qtAtom() const { return atom_; }
    bool isRoot() const { return atom_ == AtomContainer::kRoot; }

    OSType type() const;  // "Can't get atom type"
    int32_t atomID() const; // "Can't get atom id"
    void remove();          // "Can't remove atom"
    // A new child without data (id 0 picks a free ID); "Can't add atom".
    QTCocoaAtom addChildType(OSType type, int32_t atomID, int16_t index);
    // Data length; 0 for an atom with children (status -2102); "Can't get atom size" otherwise.
    int length() const;
    void setData(const QByteArray& data); // "Can't set atom data"
    QByteArray getData() const;           // under the container's lock; "Can't get atom data"
    int16_t countChildren() const;
    bool isLeaf() const { return countChildren() == 0; }
    QTCocoaAtom parent() const;           // "Can't get atom parent"; the root has none
    QTCocoaAtomChildEnumerator childEnumerator() const;
    QTCocoaAtom relatedAtom(AtomContainer::Ref atom) const { return QTCocoaAtom(atom, cc_); }

    // --- Finding
    // The first child of the type, or none.
    std::optional<QTCocoaAtom> findChildOfType(OSType type) const;
    // Breadth first per level, then into the children in order; type 0 answers this atom. Absent:
    // none, or with die "QTAtomException" status -2101 "Can't find descendant atom".
    std::optional<QTCocoaAtom> findDescendantOfType(OSType type, bool die) const;
    // The first child of the type under the first descendant of enclosingType; raises as above.
    QTCocoaAtom findDescendantOfType(OSType type, OSType enclosingType) const;

    // --- Easy: typed data
    QTCocoaAtom addChildType(OSType type) { return addChildType(type, int32_t(0), int16_t(0)); }
    QTCocoaAtom addChildTypeOSType(OSType type, OSType code);
    QTCocoaAtom addChildTypeIntData(OSType type, uint32_t intData, int length);
    // Four bytes in the machine's own byte order (unlike the integers, which are big-endian).
    void setOSType(OSType code);
    OSType getOSType() const; // "Atom doesn't contain OSType" unless exactly 4 bytes
    // The value's `length` low-order bytes, most significant first; "Bad data length: %d" outside 1-4.
    void setInt(uint32_t value, int length);
    void setInt(uint32_t value) { setInt(value, length()); }
    uint32_t getInt() const; // 1-4 big-endian bytes, zero-extended; "Bad data length: %d" otherwise

    bool operator==(const QTCocoaAtom& other) const { return atom_ == other.atom_ && cc_ == other.cc_; }
    // "'type' (ID n)", for log lines.
    QString description() const;

private:
    AtomContainer& cont() const { return cc_->container(); }
    AtomContainer::Ref atom_;
    QTCocoaAtomContainer::Ptr cc_;
};

// The children of an atom in their stored order.
class QTCocoaAtomChildEnumerator {
public:
    explicit QTCocoaAtomChildEnumerator(const QTCocoaAtom& parent);
    // The next child, none after the last. A container error raises "Can't get next child atom"
    // when asked to, else answers none.
    std::optional<QTCocoaAtom> nextObject(bool raise);
    std::optional<QTCocoaAtom> nextObject() { return nextObject(true); }

private:
    QTCocoaAtom pp_;
    AtomContainer::Ref lastChild_ = 0;
    bool done_ = false;
};
