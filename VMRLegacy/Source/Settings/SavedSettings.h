#pragma once
// The stored form of one set of compression settings: the bytes of an atom container, kept in
// plain memory so that the record can be copied, compared and archived without a settings
// component. Archived as a keyed archive of class "SavedSettings" with the single key
// "atomContainer" (absent for an empty record); settings files "<resources>/<name>.video-settings"
// and "<name>.audio-settings" hold one such archive each.
//
// A plain record: one thread uses it at a time.

#include "AtomContainer.h"
#include "KeyedArchiver.h"
#include "MacTypes.h"

#include <QByteArray>
#include <QString>

#include <memory>

class SavedSettings : public Coding {
public:
    using Ptr = std::shared_ptr<SavedSettings>;

    SavedSettings() = default;                    // an empty record
    explicit SavedSettings(KeyedUnarchiver& coder); // initWithCoder
    static Ptr create() { return std::make_shared<SavedSettings>(); }

    QString className() const override { return QStringLiteral("SavedSettings"); }
    void encodeWithCoder(KeyedArchiver& coder) const override;

    // copyWithZone: archived and unarchived again, so the bytes are independent.
    Ptr copy() const;
    // Same class and isEqualToSettings; the record itself is always equal.
    bool isEqual(const Coding* other) const;
    // Both have bytes of the same length and content; an empty other is never equal.
    bool isEqualToSettings(const SavedSettings* other) const;

    bool isEmpty() const { return atoms_.isEmpty(); }
    uint32_t atomContainerSize() const { return uint32_t(atoms_.size()); }
    // A new container parsed from the bytes, owned by the caller; null for an empty record.
    // Bytes that are not an atom container raise ErrorException "QTAtomException" (-2107).
    std::unique_ptr<AtomContainer> atomContainer() const;
    // Takes a copy of the container's stored bytes.
    void setAtomContainer(const AtomContainer& container);
    // A copy of the bytes; null for an empty record.
    QByteArray settingsAsData() const { return atoms_; }
    void setSettingsData(const QByteArray& bytes) { atoms_ = bytes; }

    // The codec type: the first four data bytes of the first 'sptl' atom, big-endian; 0 without
    // one (or for bytes that are no container).
    OSType codec() const;

    // Reads "<resourcePath>/<name>.video-settings" (video) or ".audio-settings" and answers the
    // archived record; null for an empty name. "Server", "Unable to locate %@" when the file
    // cannot be read; the unarchiver's exceptions pass through for other contents.
    static Ptr loadFromBundle(const QString& resourcePath, const QString& name, bool video);
    // The resource folder of this library: <prefix>/share/glimtra-hd/VMRLegacy/Resources, where the
    // library was loaded from <prefix>/lib/glimtra-hd.
    static QString libraryResourcePath();

    QString description() const;

private:
    QByteArray atoms_;
};
