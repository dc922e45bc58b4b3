#pragma once
// Keyed archives in the Cocoa layout: a binary property list {"$archiver": "NSKeyedArchiver",
// "$version": 100000, "$objects": [...], "$top": {"root": UID}} whose objects refer to each other
// by UID, so archives stay readable by other tools that know the layout.
//
// Our own classes implement Coding and register a factory under their archived class name:
//
//   class SavedSettings : public Coding {
//   public:
//       explicit SavedSettings(KeyedUnarchiver& coder) : atoms_(coder.decodeBytes("atomContainer")) {}
//       QString className() const override { return "SavedSettings"; }
//       void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeBytes(atoms_, "atomContainer"); }
//   };
//   KeyedArchiver::registerClass<SavedSettings>("SavedSettings");
//   QByteArray data = KeyedArchiver::archivedDataWithRootObject(settings);
//   auto back = KeyedUnarchiver::unarchivedObjectOfClass<SavedSettings>(data, {"SavedSettings"});
//
// Plain values (QString, numbers, bool, QByteArray, QDateTime, QVariantList, QVariantMap) archive
// as NSString, NSNumber, NSData, NSDate, NSArray and NSDictionary do. A QVariant holding a
// CodingPtr archives that object, so lists and dictionaries of our objects work too.
//
// Failures throw VMRException: "NSInvalidArgumentException" for values that cannot be archived and
// for data that is not a keyed archive, "NSInvalidUnarchiveOperationException" for refused or
// unknown classes and for archives whose contents are broken. An archiver or unarchiver is used by
// one thread at a time; the class registry is thread-safe.

#include "PropertyList.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <concepts>
#include <functional>
#include <memory>
#include <vector>

class KeyedArchiver;
class KeyedUnarchiver;

class Coding {
public:
    virtual ~Coding() = default;
    // The name stored in the archive and looked up in the registry when decoding.
    virtual QString className() const = 0;
    // Superclass names, nearest first, as stored in "$classes" after className(); "NSObject"
    // is added at the end when missing.
    virtual QStringList classHierarchy() const { return {}; }
    virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
};
using CodingPtr = std::shared_ptr<Coding>;
Q_DECLARE_METATYPE(CodingPtr)

class KeyedArchiver {
public:
    // Builds an object from the unarchiver positioned on its archived state.
    using Factory = std::function<CodingPtr(KeyedUnarchiver&)>;

    KeyedArchiver();
    ~KeyedArchiver();
    KeyedArchiver(const KeyedArchiver&) = delete;
    KeyedArchiver& operator=(const KeyedArchiver&) = delete;

    // Process-wide registry of decodable classes; a later registration of a name replaces it.
    static void registerClass(const QString& className, Factory factory);
    template <typename T>
        requires std::derived_from<T, Coding> && std::constructible_from<T, KeyedUnarchiver&>
    static void registerClass(const QString& className)
    {
        registerClass(className, [](KeyedUnarchiver& c) -> CodingPtr { return std::make_shared<T>(c); });
    }
    static bool isClassRegistered(const QString& className);

    // Values are stored under key in the object being encoded (the top level outside
    // encodeWithCoder). The same object (same pointer) encoded twice is stored once.
    void encodeObject(const CodingPtr& object, const QString& key); // nullptr stores "$null"
    void encodeVariant(const QVariant& value, const QString& key);  // invalid QVariant stores "$null"
    void encodeString(const QString& value, const QString& key);
    void encodeInt32(qint32 value, const QString& key);
    void encodeInt64(qint64 value, const QString& key);
    void encodeBool(bool value, const QString& key);
    void encodeDouble(double value, const QString& key);
    void encodeFloat(float value, const QString& key);
    void encodeBytes(const QByteArray& bytes, const QString& key);

    // The archive as a binary property list (XML on request, for reading by eye). Ends encoding:
    // further encode calls throw.
    QByteArray finishEncoding(PropertyList::Format format = PropertyList::Binary);

    static QByteArray archivedDataWithRootObject(const CodingPtr& root);
    static QByteArray archivedDataWithRootValue(const QVariant& root);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

class KeyedUnarchiver {
public:
    // Parses and checks the archive's outer layout; throws when data is not a keyed archive.
    // Objects of classes outside allowedClasses are refused; the Foundation value classes
    // (NSString, NSNumber, NSArray, NSDictionary, NSData, NSDate, their mutable forms) always pass.
    KeyedUnarchiver(const QByteArray& data, const QSet<QString>& allowedClasses = {});
    ~KeyedUnarchiver();
    KeyedUnarchiver(const KeyedUnarchiver&) = delete;
    KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;

    bool containsValueForKey(const QString& key) const;
    // The object stored under key: nullptr when the key is missing or holds "$null"; throws when it
    // holds a value that is not one of our coded objects.
    CodingPtr decodeObject(const QString& key);
    // nullptr also when the object is of another type.
    template <typename T>
    std::shared_ptr<T> decodeObjectOfClass(const QString& key)
    {
        return std::dynamic_pointer_cast<T>(decodeObject(key));
    }
    // Any value: plain values as the QVariant types of PropertyList, our objects as CodingPtr,
    // an invalid QVariant for missing keys and "$null".
    QVariant decodeVariant(const QString& key);
    QString decodeString(const QString& key); // null QString when missing
    // Numbers: 0 / false when missing; throw when the stored value is not a number or does not fit.
    qint32 decodeInt32(const QString& key);
    qint64 decodeInt64(const QString& key);
    bool decodeBool(const QString& key);
    double decodeDouble(const QString& key);
    float decodeFloat(const QString& key);
    QByteArray decodeBytes(const QString& key); // empty when missing

    // The root object ("root" in "$top").
    CodingPtr decodeRootObject() { return decodeObject(QStringLiteral("root")); }
    static CodingPtr unarchiveObjectWithData(const QByteArray& data, const QSet<QString>& allowedClasses = {});
    static QVariant unarchiveValueWithData(const QByteArray& data, const QSet<QString>& allowedClasses = {});
    // nullptr when the root object is not a T.
    template <typename T>
    static std::shared_ptr<T> unarchivedObjectOfClass(const QByteArray& data, const QSet<QString>& allowedClasses)
    {
        return std::dynamic_pointer_cast<T>(unarchiveObjectWithData(data, allowedClasses));
    }

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
