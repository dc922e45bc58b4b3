/*
 * Writes object graphs and plain values in the keyed archive layout and reads them back.
 * Everything archived sits in one flat "$objects" table, and references are indexes into it, held
 * as PlistUid. While encoding, an object's encodeWithCoder fills the dictionary on top of a stack;
 * while decoding, resolve follows a reference, checks the class name against the allowed ones and
 * lets a registered factory read that object's dictionary from the top of a like stack. An object
 * referenced twice is stored and rebuilt once, and cycles are refused on both sides. A class must
 * be registered before decoding, not before encoding.
 */
#include "KeyedArchiver.h"

#include "Format.h"
#include "VMRException.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace {

const QString kArchiverKey = QStringLiteral("$archiver");
const QString kVersionKey = QStringLiteral("$version");
const QString kObjectsKey = QStringLiteral("$objects");
const QString kTopKey = QStringLiteral("$top");
const QString kClassKey = QStringLiteral("$class");
const QString kClassNameKey = QStringLiteral("$classname");
const QString kClassesKey = QStringLiteral("$classes");
const QString kNull = QStringLiteral("$null");
const QString kArchiverName = QStringLiteral("NSKeyedArchiver");
// Written into each archive; the decoder asks only that the version is an integer and does not
// compare its value.
constexpr qint64 kArchiveVersion = 100000;

const QString kNSObject = QStringLiteral("NSObject");
const QString kNSArray = QStringLiteral("NSArray");
const QString kNSDictionary = QStringLiteral("NSDictionary");
const QString kNSDate = QStringLiteral("NSDate");

const QString kInvalidArgument = QStringLiteral("NSInvalidArgumentException");
const QString kInvalidArchive = QStringLiteral("NSInvalidArchiveOperationException");
const QString kInvalidUnarchive = QStringLiteral("NSInvalidUnarchiveOperationException");

// Objects nested deeper than this are refused when decoding, so a hostile archive cannot exhaust
// the stack; real archives nest a few levels.
constexpr int kMaxDecodeDepth = 256;

// Classes the decoder builds itself. They need no entry in the caller's allowed set, but what they
// contain is still checked item by item.
const QSet<QString>& foundationClasses()
{
    static const QSet<QString> names{
        QStringLiteral("NSString"), QStringLiteral("NSMutableString"), QStringLiteral("NSNumber"),
        QStringLiteral("NSArray"), QStringLiteral("NSMutableArray"), QStringLiteral("NSDictionary"),
        QStringLiteral("NSMutableDictionary"), QStringLiteral("NSData"), QStringLiteral("NSMutableData"),
        QStringLiteral("NSDate"),
    };
    return names;
}

// Keys of our own that begin with "$" get one more, so they never meet "$class".
QString escapeKey(const QString& key) { return key.startsWith(u'$') ? u'$' + key : key; }

// Factories by class name, shared by the whole process; the mutex must be held for every access to
// the table.
struct Registry {
    std::mutex mutex;
    QHash<QString, KeyedArchiver::Factory> factories;
};
// Built on first use, so a registration that runs during static initialization finds it ready.
Registry& registry()
{
    static Registry r;
    return r;
}

// Tells a reference apart from a plain integer with the same value.
bool isUid(const QVariant& v) { return v.metaType() == QMetaType::fromType<PlistUid>(); }

// Covers just these three types; a QVariant holding a plain int does not count as a number here.
bool isNumber(const QVariant& v)
{
    const int t = v.metaType().id();
    return t == QMetaType::LongLong || t == QMetaType::Double || t == QMetaType::Bool;
}

// Names the type for error messages. An invalid variant may have no type name, hence the fallback
// word.
QString describeType(const QVariant& v)
{
    switch (v.metaType().id()) {
    case QMetaType::QString:
        return QStringLiteral("NSString");
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::Bool:
        return QStringLiteral("NSNumber");
    case QMetaType::QByteArray:
        return QStringLiteral("NSData");
    case QMetaType::QDateTime:
        return QStringLiteral("NSDate");
    case QMetaType::QVariantList:
        return QStringLiteral("NSArray");
    case QMetaType::QVariantMap:
        return QStringLiteral("NSDictionary");
    default:
        return QString::fromLatin1(v.metaType().name() ? v.metaType().name() : "value");
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Archiver

struct KeyedArchiver::Impl {
    // Slot 0 holds "$null" from the start, so reference 0 stands for no object throughout.
    QVariantList objects{kNull};
    // One dictionary for each object being encoded; the encode calls write into the last one.
    std::vector<QVariantMap> stack{QVariantMap{}}; // [0] becomes "$top"
    // Class descriptions already written, so that objects of one class share a single entry.
    QHash<QString, quint64> classUids;
    // Objects that are completely encoded, with their slot; a further reference to one reuses it.
    std::unordered_map<const Coding*, quint64> objectUids;
    // Objects whose encodeWithCoder is still running. Meeting one of them again means that the
    // graph has a cycle.
    std::unordered_set<const Coding*> inProgress;
    // Keeps every encoded object alive until the end, so no address is reused for another object.
    std::vector<CodingPtr> retained;
    bool finished = false;
    QByteArray result;

    QVariantMap& current() { return stack.back(); }

    void checkOpen() const
    {
        if (finished)
            throw VMRException(kInvalidArchive, QStringLiteral("encoding after finishEncoding"));
    }

    // Returns the index of the new entry, which is what references to it store.
    quint64 append(const QVariant& v)
    {
        objects.append(v);
        return quint64(objects.size() - 1);
    }

    // Finds or writes the description of a class. The name alone is the key, so the hierarchy
    // passed with the first object of a class is the one that all later ones share.
    quint64 classUid(const QString& name, const QStringList& hierarchy)
    {
        auto it = classUids.constFind(name);
        if (it != classUids.cend())
            return it.value();
        QVariantList classes{name};
        for (const QString& c : hierarchy)
            classes.append(c);
        // The list ends in NSObject exactly once: NSArray with no hierarchy gives NSArray,
        // NSObject, and a hierarchy that already ends there is left alone.
        if (classes.last().toString() != kNSObject)
            classes.append(kNSObject);
        const quint64 uid = append(QVariantMap{{kClassNameKey, name}, {kClassesKey, classes}});
        classUids.insert(name, uid);
        return uid;
    }

    // Encodes an object with everything it refers to and returns its slot. It recurses through
    // encodeWithCoder, whose calls to the archiver come back here for child objects.
    quint64 uidForObject(const CodingPtr& object)
    {
        if (!object)
            return 0;
        const Coding* p = object.get();
        // Has to be refused: the object has no finished entry yet, so following the reference
        // would recurse without end.
        if (inProgress.count(p))
            throw VMRException(kInvalidArgument,
                               stringWithFormat("the object graph of %@ refers back to itself; it cannot be archived", object->className()));
        if (auto it = objectUids.find(p); it != objectUids.end())
            return it->second;
        const QString name = object->className();
        if (name.isEmpty())
            throw VMRException(kInvalidArgument, QStringLiteral("an object without a class name cannot be archived"));
        retained.push_back(object);
        const quint64 uid = append(kNull); // the slot is taken before the children, as Cocoa does
        inProgress.insert(p);
        // From here on the encode calls write into this object's dictionary instead of its
        // parent's.
        stack.emplace_back();
        // Undoes the push also when encodeWithCoder throws, so the parent's dictionary is on top
        // again and the object is no longer counted as in progress.
        struct Pop {
            Impl* self;
            const Coding* p;
            ~Pop()
            {
                self->stack.pop_back();
                self->inProgress.erase(p);
            }
        };
        QVariantMap state;
        {
            Pop pop{this, p};
            object->encodeWithCoder(*owner);
            // Copied before Pop runs at the end of the block, which destroys the dictionary.
            state = current();
        }
        // Added after the object's own keys. It cannot overwrite one of them, because store turns
        // a key "$class" into "$$class".
        state.insert(kClassKey, QVariant::fromValue(PlistUid{classUid(name, object->classHierarchy())}));
        // The slot is addressed by index because the children may have made the list grow and move
        // meanwhile.
        objects[qsizetype(uid)] = state;
        // Recorded only once complete; an object whose encoding threw is not taken for a finished
        // one later.
        objectUids.emplace(p, uid);
        return uid;
    }

    // Stores a value and returns its slot. Containers recurse through their elements and may hold
    // coded objects. Unlike those, containers and plain values are not shared: each occurrence
    // gets a new entry.
    quint64 uidForValue(const QVariant& value)
    {
        if (!value.isValid())
            return 0;
        if (value.metaType() == QMetaType::fromType<CodingPtr>())
            return uidForObject(value.value<CodingPtr>());
        switch (value.metaType().id()) {
        case QMetaType::QStringList:
        case QMetaType::QVariantList: {
            const QVariantList list = value.toList();
            // Reserved before the elements, so a container's index is lower than those of the
            // entries it adds.
            const quint64 uid = append(kNull);
            QVariantList refs;
            refs.reserve(list.size());
            for (const QVariant& e : list)
                refs.append(QVariant::fromValue(PlistUid{uidForValue(e)}));
            objects[qsizetype(uid)] = QVariantMap{
                {QStringLiteral("NS.objects"), refs},
                {kClassKey, QVariant::fromValue(PlistUid{classUid(kNSArray, {})})}};
            return uid;
        }
        case QMetaType::QVariantMap:
        case QMetaType::QVariantHash: {
            const quint64 uid = append(kNull);
            QVariantList keys, refs;
            // Keys and values go into two parallel lists; the same position in both makes a pair,
            // and the decoder relies on that.
            auto add = [&](const QString& k, const QVariant& v) {
                keys.append(QVariant::fromValue(PlistUid{uidForValue(k)}));
                refs.append(QVariant::fromValue(PlistUid{uidForValue(v)}));
            };
            if (value.metaType().id() == QMetaType::QVariantMap) {
                const QVariantMap m = value.toMap();
                for (auto it = m.cbegin(); it != m.cend(); ++it)
                    add(it.key(), it.value());
            } else {
                const QVariantHash h = value.toHash();
                for (auto it = h.cbegin(); it != h.cend(); ++it)
                    add(it.key(), it.value());
            }
            objects[qsizetype(uid)] = QVariantMap{
                {QStringLiteral("NS.keys"), keys},
                {QStringLiteral("NS.objects"), refs},
                {kClassKey, QVariant::fromValue(PlistUid{classUid(kNSDictionary, {})})}};
            return uid;
        }
        case QMetaType::QDateTime: {
            const QDateTime date = value.toDateTime();
            if (!date.isValid())
                throw VMRException(kInvalidArgument, QStringLiteral("an invalid date cannot be archived"));
            // The class entry is made while the argument is being built, so it comes before the
            // date: in a fresh archive the class takes slot 1 and the first date slot 2.
            return append(QVariantMap{
                {QStringLiteral("NS.time"), PropertyList::timeIntervalSinceReferenceDate(date)},
                {kClassKey, QVariant::fromValue(PlistUid{classUid(kNSDate, {})})}});
        }
        default:
            break;
        }
        // Strings, numbers and data are stored as they are.
        QString why;
        // A PlistUid passed in as a value is refused, since the decoder would take it for a
        // reference.
        const QVariant plain = isUid(value) ? QVariant() : PropertyList::normalized(value, &why);
        if (!plain.isValid())
            throw VMRException(kInvalidArgument,
                               stringWithFormat("a value of type %@ cannot be archived%@",
                                                QString::fromLatin1(value.metaType().name()),
                                                why.isEmpty() ? QString() : QStringLiteral(": ") + why));
        return append(plain);
    }

    // Puts a value into the dictionary of the object being encoded, or into "$top" when there is
    // none. Storing the same key again replaces the earlier value.
    void store(const QString& key, const QVariant& v)
    {
        checkOpen();
        current().insert(escapeKey(key), v);
    }

    KeyedArchiver* owner = nullptr;
};

KeyedArchiver::KeyedArchiver() : d(std::make_unique<Impl>()) { d->owner = this; }
KeyedArchiver::~KeyedArchiver() = default;

void KeyedArchiver::registerClass(const QString& className, Factory factory)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.factories.insert(className, std::move(factory));
}

bool KeyedArchiver::isClassRegistered(const QString& className)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.factories.contains(className);
}

void KeyedArchiver::encodeObject(const CodingPtr& object, const QString& key)
{
    // Checked before the object is encoded as well as in store, so that a finished archiver does
    // not add entries first and throw afterwards.
    d->checkOpen();
    // The slot is worked out first: encoding pushes and pops dictionaries, and only after that is
    // the caller's dictionary on top again to take the reference.
    const quint64 uid = d->uidForObject(object);
    d->store(key, QVariant::fromValue(PlistUid{uid}));
}

void KeyedArchiver::encodeVariant(const QVariant& value, const QString& key)
{
    d->checkOpen();
    const quint64 uid = d->uidForValue(value);
    d->store(key, QVariant::fromValue(PlistUid{uid}));
}

void KeyedArchiver::encodeString(const QString& value, const QString& key)
{
    // A null string is stored as reference 0 and comes back null, while an empty one is stored as
    // a string of its own.
    encodeVariant(value.isNull() ? QVariant() : QVariant(value), key);
}

// Widened to 64 bits so that the stored value has a type which isNumber accepts.
void KeyedArchiver::encodeInt32(qint32 value, const QString& key) { d->store(key, qint64(value)); }
void KeyedArchiver::encodeInt64(qint64 value, const QString& key) { d->store(key, value); }
void KeyedArchiver::encodeBool(bool value, const QString& key) { d->store(key, value); }
void KeyedArchiver::encodeDouble(double value, const QString& key) { d->store(key, value); }
void KeyedArchiver::encodeFloat(float value, const QString& key) { d->store(key, double(value)); }
void KeyedArchiver::encodeBytes(const QByteArray& bytes, const QString& key) { d->store(key, bytes); }

// Writes the archive once; later calls return the same bytes, whatever format they ask for.
QByteArray KeyedArchiver::finishEncoding(PropertyList::Format format)
{
    if (d->finished)
        return d->result;
    // More than the "$top" dictionary on the stack means that an encodeWithCoder made this call,
    // with its own object still incomplete.
    if (d->stack.size() != 1)
        throw VMRException(kInvalidArchive, QStringLiteral("finishEncoding called while an object is being encoded"));
    const QVariantMap archive{
        {kArchiverKey, kArchiverName},
        {kVersionKey, kArchiveVersion},
        {kObjectsKey, d->objects},
        {kTopKey, d->stack.front()},
    };
    QString why;
    QByteArray data = PropertyList::toData(archive, format, &why);
    if (data.isEmpty())
        throw VMRException(kInvalidArgument, QStringLiteral("the archive cannot be written: ") + why);
    // Set only after the data was written, so a failed attempt leaves the archiver open.
    d->finished = true;
    d->result = data;
    // The objects may go now: checkOpen stops further encoding, so their addresses are not
    // compared again.
    d->retained.clear();
    return data;
}

// Uses a single top-level key, "root", the one that unarchiveValueWithData reads.
QByteArray KeyedArchiver::archivedDataWithRootObject(const CodingPtr& root)
{
    KeyedArchiver a;
    a.encodeObject(root, QStringLiteral("root"));
    return a.finishEncoding();
}

QByteArray KeyedArchiver::archivedDataWithRootValue(const QVariant& root)
{
    KeyedArchiver a;
    a.encodeVariant(root, QStringLiteral("root"));
    return a.finishEncoding();
}

// ---------------------------------------------------------------------------------------------
// Unarchiver

struct KeyedUnarchiver::Impl {
    // The table as read from the archive; decoding does not change it, so references into it stay
    // valid during the recursion.
    QVariantList objects;
    QSet<QString> allowed;
    // The last entry is the dictionary that the decode calls read, which lets a factory see the
    // keys of its own object only.
    std::vector<QVariantMap> stack; // [0] is "$top"
    // Results by slot, so that two references to one slot give the same object again.
    QHash<quint64, QVariant> decoded;
    // Slots being decoded right now; meeting one again means that the archive refers back to
    // itself.
    QSet<quint64> inProgress;
    int nesting = 0; // objects being decoded right now, across containers and our own classes
    KeyedUnarchiver* owner = nullptr;

    const QVariantMap& current() const { return stack.back(); }

    [[noreturn]] static void fail(const QString& reason) { throw VMRException(kInvalidUnarchive, reason); }

    // Follows a reference after checking that it is one and that it lies inside the table: with 5
    // objects, 4 is the last valid index.
    const QVariant& objectAt(const QVariant& ref, const QString& key) const
    {
        if (!isUid(ref))
            fail(stringWithFormat("value for key '%@' is not an object reference", key));
        const quint64 uid = ref.value<PlistUid>().value;
        if (uid >= quint64(objects.size()))
            fail(stringWithFormat("reference %@ for key '%@' lies outside the archive's %@ objects",
                                  QString::number(uid), key, QString::number(objects.size())));
        return objects[qsizetype(uid)];
    }

    // Reads "$classname" from the entry that "$class" points to. The list under "$classes" plays
    // no part in decoding, so a subclass is not accepted in place of an allowed base class.
    QString classNameOf(const QVariantMap& object, const QString& key) const
    {
        const QVariant& cls = objectAt(object.value(kClassKey), key);
        // toMap gives an empty map for anything that is not one, so the lookup can come before the
        // type checks.
        const QVariant name = cls.toMap().value(kClassNameKey);
        if (cls.metaType().id() != QMetaType::QVariantMap || name.metaType().id() != QMetaType::QString
            || name.toString().isEmpty())
            fail(stringWithFormat("the class of the value for key '%@' has no class name", key));
        return name.toString();
    }

    // A missing field counts as an empty list, so an array without "NS.objects" decodes as empty;
    // a field of another type is an error.
    QVariantList refList(const QVariantMap& object, const QString& field, const QString& key) const
    {
        const QVariant v = object.value(field);
        if (!v.isValid())
            return {};
        if (v.metaType().id() != QMetaType::QVariantList)
            fail(stringWithFormat("'%@' of the value for key '%@' is not an array", field, key));
        return v.toList();
    }

    // Turns a reference into its value: nothing for slot 0, the earlier result for a slot already
    // decoded, plain values as they stand, and dictionaries through their class. Errors leave as
    // exceptions.
    QVariant resolve(const QVariant& ref, const QString& key)
    {
        const QVariant& obj = objectAt(ref, key);
        const quint64 uid = ref.value<PlistUid>().value;
        if (uid == 0)
            return {};
        if (auto it = decoded.constFind(uid); it != decoded.cend())
            return it.value();
        if (obj.metaType().id() != QMetaType::QVariantMap) {
            // The archiver puts neither a bare reference nor a bare list directly into a slot;
            // lists are wrapped in an NSArray entry.
            if (isUid(obj) || obj.metaType().id() == QMetaType::QVariantList)
                fail(stringWithFormat("object %@ (key '%@') is not a valid archived value", QString::number(uid), key));
            return obj; // strings, numbers, data
        }
        if (inProgress.contains(uid))
            fail(stringWithFormat("object %@ (key '%@') contains itself", QString::number(uid), key));
        // The counter is raised further down, so 256 nested objects pass and the next one is
        // refused. Plain values returned above and do not count.
        if (nesting >= kMaxDecodeDepth)
            fail(stringWithFormat("objects nested deeper than %d levels (key '%@')", kMaxDecodeDepth, key));

        const QVariantMap object = obj.toMap();
        const QString cls = classNameOf(object, key);
        const bool foundation = foundationClasses().contains(cls);
        // Refuse before anything of the class is looked up or built.
        if (!foundation && !allowed.contains(cls)) {
            QStringList names = allowed.values();
            names.sort();
            fail(stringWithFormat("value for key '%@' was of unexpected class '%@'. Allowed classes are '{(%@)}'.",
                                  key, cls, names.join(QStringLiteral(", "))));
        }

        inProgress.insert(uid);
        ++nesting;
        // Takes the slot and the level back however decoding ends, so siblings start from the same
        // depth.
        struct Done {
            Impl* self;
            quint64 uid;
            ~Done()
            {
                self->inProgress.remove(uid);
                --self->nesting;
            }
        } done{this, uid};

        QVariant result;
        if (foundation)
            result = decodeFoundation(cls, object, key);
        else
            result = QVariant::fromValue(decodeCoded(cls, object, key));
        // Stored only when complete; until then inProgress answers for this slot.
        decoded.insert(uid, result);
        return result;
    }

    // Builds Qt values for the built-in classes. Mutable and immutable variants give the same
    // type, and the elements go back through resolve with its class, cycle and depth checks.
    QVariant decodeFoundation(const QString& cls, const QVariantMap& object, const QString& key)
    {
        if (cls == QLatin1String("NSArray") || cls == QLatin1String("NSMutableArray")) {
            QVariantList out;
            for (const QVariant& r : refList(object, QStringLiteral("NS.objects"), key))
                out.append(resolve(r, key));
            return out;
        }
        if (cls == QLatin1String("NSDictionary") || cls == QLatin1String("NSMutableDictionary")) {
            // Both lists are read before the loop, so unequal lengths are refused rather than
            // leaving a key without a value.
            const QVariantList keys = refList(object, QStringLiteral("NS.keys"), key);
            const QVariantList values = refList(object, QStringLiteral("NS.objects"), key);
            if (keys.size() != values.size())
                fail(stringWithFormat("dictionary for key '%@' has %@ keys but %@ values", key,
                                      QString::number(keys.size()), QString::number(values.size())));
            QVariantMap out;
            for (qsizetype i = 0; i < keys.size(); ++i) {
                const QVariant k = resolve(keys[i], key);
                if (k.metaType().id() != QMetaType::QString)
                    fail(stringWithFormat("dictionary for key '%@' has a key that is not a string", key));
                // If a key occurs twice, the later value replaces the earlier one.
                out.insert(k.toString(), resolve(values[i], key));
            }
            return out;
        }
        if (cls == QLatin1String("NSDate")) {
            // The time is expected in place here, not by reference; infinite and NaN values are
            // refused before the conversion to a date.
            const QVariant t = object.value(QStringLiteral("NS.time"));
            if (!isNumber(t) || !std::isfinite(t.toDouble()))
                fail(stringWithFormat("date for key '%@' has no time", key));
            const QDateTime date = PropertyList::dateWithTimeIntervalSinceReferenceDate(t.toDouble());
            if (!date.isValid())
                fail(stringWithFormat("date for key '%@' is out of range", key));
            return date;
        }
        // KeyedArchiver itself stores strings and data directly in their slots; this branch and
        // the next read the wrapped form with a class.
        if (cls == QLatin1String("NSString") || cls == QLatin1String("NSMutableString")) {
            const QVariant s = object.value(QStringLiteral("NS.string"));
            if (s.metaType().id() != QMetaType::QString)
                fail(stringWithFormat("string for key '%@' has no text", key));
            return s;
        }
        if (cls == QLatin1String("NSData") || cls == QLatin1String("NSMutableData")) {
            // "NS.data" is tried first and "NS.bytes" only when it is absent.
            QVariant b = object.value(QStringLiteral("NS.data"));
            if (!b.isValid())
                b = object.value(QStringLiteral("NS.bytes"));
            if (b.metaType().id() != QMetaType::QByteArray)
                fail(stringWithFormat("data for key '%@' has no bytes", key));
            return b;
        }
        // NSNumber ends up here when it is written as a dictionary; numbers are accepted only as
        // plain values.
        fail(stringWithFormat("cannot decode object of class (%@) for key (%@)", cls, key));
    }

    // Builds an object of a registered class by handing the unarchiver to its factory. The caller
    // has already checked the name against the allowed set.
    CodingPtr decodeCoded(const QString& cls, const QVariantMap& object, const QString& key)
    {
        KeyedArchiver::Factory factory;
        {
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            // The factory is copied out and called after the lock is gone. Called under it, a
            // factory that decodes a child object would lock the same mutex again and hang.
            factory = r.factories.value(cls);
        }
        if (!factory)
            fail(stringWithFormat("cannot decode object of class (%@) for key (%@); the class is not registered", cls, key));
        // Makes the object's dictionary the one that the factory's decode calls read; Pop brings
        // back the parent's, also after an exception.
        stack.push_back(object);
        struct Pop {
            Impl* self;
            ~Pop() { self->stack.pop_back(); }
        } pop{this};
        return factory(*owner);
    }

    // Escapes the key as store does, so both sides agree on it; gives an invalid variant when the
    // key is absent.
    QVariant raw(const QString& key) const { return current().value(escapeKey(key)); }

    // A number stored in place, or (as archives from elsewhere may do) an NSNumber by reference.
    QVariant number(const QString& key)
    {
        QVariant v = raw(key);
        if (isUid(v))
            v = resolve(v, key);
        // Absent and null are not errors: the callers turn the invalid variant into 0 or false.
        if (!v.isValid())
            return {};
        if (!isNumber(v))
            fail(stringWithFormat("value for key '%@' is a %@, not a number", key, describeType(v)));
        return v;
    }
};

// Checks the outer layout only and then makes "$top" the current dictionary. References and
// classes are checked later, when something is decoded, so a constructed unarchiver can still
// throw.
KeyedUnarchiver::KeyedUnarchiver(const QByteArray& data, const QSet<QString>& allowedClasses)
    : d(std::make_unique<Impl>())
{
    d->owner = this;
    d->allowed = allowedClasses;
    QString why;
    const QVariant root = PropertyList::fromData(data, &why);
    if (!root.isValid())
        throw VMRException(kInvalidArgument, QStringLiteral("incomprehensible archive: ") + why);
    const QVariantMap top = root.toMap();
    const QVariant objects = top.value(kObjectsKey);
    const QVariant topDict = top.value(kTopKey);
    if (root.metaType().id() != QMetaType::QVariantMap || top.value(kArchiverKey).toString() != kArchiverName
        || top.value(kVersionKey).metaType().id() != QMetaType::LongLong
        || objects.metaType().id() != QMetaType::QVariantList || objects.toList().isEmpty()
        || topDict.metaType().id() != QMetaType::QVariantMap)
        throw VMRException(kInvalidArgument, QStringLiteral("incomprehensible archive: not in the keyed archive layout"));
    d->objects = objects.toList();
    d->stack.push_back(topDict.toMap());
}

KeyedUnarchiver::~KeyedUnarchiver() = default;

// Also true for a key stored with reference 0, for which decodeVariant returns nothing; this tells
// a stored null from an absent key.
bool KeyedUnarchiver::containsValueForKey(const QString& key) const { return d->current().contains(escapeKey(key)); }

// Reads either form of a value: a reference through resolve, or a number or bytes stored in place.
// An absent key and a stored null both give an invalid variant.
QVariant KeyedUnarchiver::decodeVariant(const QString& key)
{
    const QVariant v = d->raw(key);
    if (!v.isValid())
        return {};
    if (isUid(v))
        return d->resolve(v, key);
    // Only numbers, bools and data are stored in place; anything else is not an archive's.
    if (!isNumber(v) && v.metaType().id() != QMetaType::QByteArray)
        Impl::fail(stringWithFormat("value for key '%@' is not a valid archived value", key));
    return v;
}

// Null for an absent or null value; strings, arrays and other built-in values are an error, not
// null.
CodingPtr KeyedUnarchiver::decodeObject(const QString& key)
{
    const QVariant v = decodeVariant(key);
    if (!v.isValid())
        return nullptr;
    if (v.metaType() != QMetaType::fromType<CodingPtr>())
        Impl::fail(stringWithFormat("value for key '%@' is a %@, not an object of a registered class", key, describeType(v)));
    return v.value<CodingPtr>();
}

QString KeyedUnarchiver::decodeString(const QString& key)
{
    const QVariant v = decodeVariant(key);
    if (!v.isValid())
        return {};
    if (v.metaType().id() != QMetaType::QString)
        Impl::fail(stringWithFormat("value for key '%@' is a %@, not a string", key, describeType(v)));
    return v.toString();
}

qint64 KeyedUnarchiver::decodeInt64(const QString& key)
{
    const QVariant v = d->number(key);
    if (v.metaType().id() == QMetaType::Double) {
        const double x = v.toDouble();
        // The lower bound is -2^63 and belongs to the range; the upper is 2^63, one more than the
        // largest qint64, and does not. Written as a negation so that NaN, for which both
        // comparisons are false, is refused too.
        if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0))
            Impl::fail(stringWithFormat("value (%@) for key '%@' does not fit a 64-bit integer", x, key));
        // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
        return qint64(x);
    }
    return v.toLongLong();
}

qint32 KeyedUnarchiver::decodeInt32(const QString& key)
{
    const qint64 v = decodeInt64(key);
    // Refused rather than wrapped: 3000000000 would otherwise come out negative.
    if (v < std::numeric_limits<qint32>::min() || v > std::numeric_limits<qint32>::max())
        Impl::fail(stringWithFormat("value (%@) for key '%@' does not fit a 32-bit integer", QString::number(v), key));
    return qint32(v);
}

bool KeyedUnarchiver::decodeBool(const QString& key)
{
    const QVariant v = d->number(key);
    // Handled apart from the integers so that a fraction counts as true: 0.5 would be 0 after
    // conversion to an integer.
    if (v.metaType().id() == QMetaType::Double)
        return v.toDouble() != 0;
    return v.toLongLong() != 0;
}

double KeyedUnarchiver::decodeDouble(const QString& key) { return d->number(key).toDouble(); }

float KeyedUnarchiver::decodeFloat(const QString& key) { return float(decodeDouble(key)); }

// Goes through decodeVariant because bytes may be stored in place, as encodeBytes does, or by
// reference, as encodeVariant does.
QByteArray KeyedUnarchiver::decodeBytes(const QString& key)
{
    const QVariant v = decodeVariant(key);
    if (!v.isValid())
        return {};
    if (v.metaType().id() != QMetaType::QByteArray)
        Impl::fail(stringWithFormat("value for key '%@' is a %@, not data", key, describeType(v)));
    return v.toByteArray();
}

// Decodes the root in one go. The allowed set has to name the classes of nested objects as well,
// since resolve checks every coded object it builds.
CodingPtr KeyedUnarchiver::unarchiveObjectWithData(const QByteArray& data, const QSet<QString>& allowedClasses)
{
    KeyedUnarchiver u(data, allowedClasses);
    return u.decodeRootObject();
}

QVariant KeyedUnarchiver::unarchiveValueWithData(const QByteArray& data, const QSet<QString>& allowedClasses)
{
    KeyedUnarchiver u(data, allowedClasses);
    return u.decodeVariant(QStringLiteral("root"));
}
