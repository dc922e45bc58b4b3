/*
 * Runs an XML-backed object store through model parsing, saving, reopening, deletion and threaded
 * use, then checks the atomic file writer. A typical store test opens a coordinator, store and
 * context on a path in its own temporary directory, changes objects through the context and saves.
 * Where persistence matters it reopens the same path with fresh objects, so the checked values
 * come from disk and not from memory. The tests share one parsed model, registrations made once
 * for the suite, and two global counters that must be reset before they are read.
 */
#include "AtomicFile.h"
#include "KeyedArchiver.h"
#include "ManagedObject.h"
#include "NotificationCenter.h"
#include "ObjectContext.h"
#include "ObjectModel.h"
#include "StoreCoordinator.h"
#include "ValueTransformer.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <cmath>
#include <limits>
#include <sys/stat.h>
#include <thread>

namespace {

// Several tests derive variants by replacing exact pieces of this text, such as name="note"
// type="string". Changing the spacing or the order of XML attributes here makes such a replacement
// match nothing. The relationships cover three shapes: one-to-many (watermarks and preset),
// one-to-one (camera and owner), and a to-many side that denies deletion (guards and guarded).
const char* kModelXml = R"(<?xml version="1.0"?>
<model name="Sample" version="1">
  <entity name="Preset" class="SamplePreset">
    <attribute name="name" type="string" optional="no" default="Untitled"/>
    <attribute name="note" type="string"/>
    <attribute name="small" type="integer16"/>
    <attribute name="medium" type="integer32" default="7"/>
    <attribute name="large" type="integer64"/>
    <attribute name="ratio" type="double"/>
    <attribute name="force" type="float"/>
    <attribute name="enabled" type="boolean" default="false"/>
    <attribute name="created" type="date"/>
    <attribute name="blob" type="binary"/>
    <attribute name="options" type="transformable"/>
    <attribute name="colour" type="transformable" transformer="SampleColourTransformer"/>
    <attribute name="scratch" type="string" transient="yes"/>
    <relationship name="watermarks" destination="Watermark" inverse="preset" toMany="yes" deleteRule="cascade"/>
    <relationship name="camera" destination="Layer" inverse="owner" deleteRule="cascade"/>
  </entity>
  <entity name="Watermark">
    <attribute name="url" type="string"/>
    <relationship name="preset" destination="Preset" inverse="watermarks"/>
    <relationship name="guards" destination="Layer" inverse="guarded" toMany="yes" deleteRule="deny"/>
  </entity>
  <entity name="Layer">
    <attribute name="opacity" type="float"/>
    <relationship name="owner" destination="Preset" inverse="camera"/>
    <relationship name="guarded" destination="Watermark" inverse="guards"/>
  </entity>
</model>
)";

// A colour as "r,g,b" text in memory, stored as three bytes through a named transformer.
class ColourTransformer : public ValueTransformer {
public:
    // Packs each comma-separated number into one byte, so "255,128,0" becomes FF 80 00. Text that
    // is not a number counts as 0, because toInt() returns 0 when it fails.
    QVariant transformedValue(const QVariant& value) const override
    {
        const QStringList parts = value.toString().split(u',');
        QByteArray b;
        for (const auto& p : parts)
            b.append(char(p.toInt()));
        return b;
    }
    QVariant reverseTransformedValue(const QVariant& value) const override
    {
        const QByteArray b = value.toByteArray();
        QStringList parts;
        // The cast to uchar matters where char is signed: byte FF would otherwise print as -1
        // instead of 255, and the colour would not come back as it went in.
        for (char c : b)
            parts.append(QString::number(uchar(c)));
        return parts.join(u',');
    }
    bool allowsReverseTransformation() const override { return true; }
};

// Plain ints are enough although one test inserts from several threads, because those inserts hold
// the context's lock. They count over the whole process, so a test that reads them sets them to
// zero first.
int awakeInserts = 0;
int awakeFetches = 0;

// The Preset entity names this class in the model, and the suite set-up registers it under the
// same string. The overrides count the awake calls so that a test can compare them with the number
// of objects inserted or fetched.
class SamplePreset : public ManagedObject {
public:
    using ManagedObject::ManagedObject;
    QString name() const { return value(QStringLiteral("name")).toString(); }

protected:
    void awakeFromInsert() override { ++awakeInserts; }
    void awakeFromFetch() override { ++awakeFetches; }
};

// Parses the model on first use and hands the same immutable instance to all callers. A parse
// failure would be kept as well: later calls would return the same null pointer.
std::shared_ptr<const ObjectModel> sampleModel()
{
    static std::shared_ptr<const ObjectModel> model = [] {
        VMRError e;
        auto m = ObjectModel::fromData(kModelXml, &e);
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
        // used in a lambda that returns one.
        EXPECT_TRUE(m) << e.description().toStdString();
        return std::shared_ptr<const ObjectModel>(m);
    }();
    return model;
}

// A file that cannot be opened gives the same empty array as an empty file, so a before-and-after
// comparison does not tell the two apart.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class ObjectStoreTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. Both strings must match the model text
    // exactly, as the model refers to the transformer and the class by these names.
    static void SetUpTestSuite()
    {
        ValueTransformer::setValueTransformer(std::make_shared<ColourTransformer>(), "SampleColourTransformer");
        ManagedObject::registerClass<SamplePreset>("SamplePreset");
    }

    QString path(const QString& name = "store.xml") const { return dir_.path() + "/" + name; }

    // Members are destroyed in reverse order, so the context goes before this reference to its
    // coordinator. The store pointer is a plain one and owns nothing.
    struct Open {
        std::shared_ptr<StoreCoordinator> coordinator;
        std::unique_ptr<ObjectContext> context;
        XmlStore* store = nullptr;
    };
    // A store that fails to open is recorded as a test failure, but the function still returns a
    // context with a null store. A caller that cannot go on without the store has to assert it.
    Open open(const QString& file, std::shared_ptr<const ObjectModel> model = sampleModel(), const QVariantMap& options = {})
    {
        Open o;
        o.coordinator = std::make_shared<StoreCoordinator>(model);
        VMRError e;
        o.store = o.coordinator->addStore(file, options, &e);
        EXPECT_TRUE(o.store) << e.description().toStdString();
        o.context = std::make_unique<ObjectContext>(o.coordinator);
        return o;
    }
    // Fetches without predicate or limit. In a sort descriptor such as {"note", true} the flag
    // means ascending.
    static QList<ManagedObject*> all(ObjectContext* c, const QString& entity, QList<SortDescriptor> sort = {})
    {
        FetchRequest r;
        r.entityName = entity;
        r.sortDescriptors = sort;
        return c->fetch(r);
    }

    // The framework builds a new fixture for each test, so every test starts with an empty
    // directory, and the directory is removed with the fixture. That is why most tests can use the
    // same default file name.
    QTemporaryDir dir_;
};

// ---- Model files ----

TEST_F(ObjectStoreTest, ModelFileDescribesEntitiesAndSurvivesWritingBack)
{
    auto m = sampleModel();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name(), "Sample");
    EXPECT_EQ(m->version(), 1);
    // Entities are expected in the order in which the model text declares them, not sorted.
    EXPECT_EQ(m->entityNames(), QStringList({"Preset", "Watermark", "Layer"}));
    const EntityDescription* preset = m->entity("Preset");
    EXPECT_EQ(preset->className(), "SamplePreset");
    EXPECT_EQ(preset->attribute("small")->type, AttributeType::Integer16);
    EXPECT_FALSE(preset->attribute("name")->optional);
    // The default is written as text but has to arrive as a number of the attribute's type, ready
    // to be used as a value.
    EXPECT_EQ(preset->attribute("medium")->defaultValue, QVariant(7));
    EXPECT_EQ(preset->relationship("watermarks")->deleteRule, DeleteRule::Cascade);
    EXPECT_TRUE(preset->relationship("watermarks")->toMany);

    // Equal hashes do not prove that defaults survived, since the hash ignores them; the default
    // of "medium" is therefore compared separately.
    auto back = ObjectModel::fromData(m->toData());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->versionHash(), m->versionHash());
    EXPECT_EQ(back->entity("Preset")->attribute("medium")->defaultValue, QVariant(7));
}

TEST_F(ObjectStoreTest, BrokenModelFilesAreRefused)
{
    // Each row breaks one rule: the root element, an attribute type, a relationship's destination,
    // its inverse, a default's range (70000 is above the 16-bit limit of 32767) and a complete
    // document.
    const struct {
        const char* xml;
        const char* why;
    } cases[] = {
        {"<nothing/>", "not a model file"},
        {"<model name='M' version='1'><entity name='A'><attribute name='x' type='colour'/></entity></model>", "unknown type"},
        {"<model name='M' version='1'><entity name='A'><relationship name='b' destination='B'/></entity></model>", "unknown entity"},
        {"<model name='M' version='1'><entity name='A'><relationship name='b' destination='A' inverse='c'/></entity></model>",
         "does not point back"},
        {"<model name='M' version='1'><entity name='A'><attribute name='x' type='integer16' default='70000'/></entity></model>",
         "bad default"},
        {"<model name='M' version='1'><entity name='A'>", "Premature end"},
    };
    for (const auto& c : cases) {
        VMRError e;
        EXPECT_FALSE(ObjectModel::fromData(c.xml, &e)) << c.xml;
        // All the cases share one error code, so the reason text is what shows that the intended
        // check refused the model and not some other one.
        EXPECT_EQ(e.code, 259) << c.xml;
        EXPECT_TRUE(e.localizedFailureReason().contains(QString::fromLatin1(c.why)))
            << c.xml << " -> " << e.localizedFailureReason().toStdString();
    }
}

TEST_F(ObjectStoreTest, VersionHashFollowsStoredShapeOnly)
{
    auto base = sampleModel();
    // Each variant differs from the base by one edit. The stored type of "note" must change the
    // hash, while a default and the type of a transient attribute must not. If the text of the
    // last two edits stopped matching, the variants would equal the base and their checks would
    // pass without testing anything.
    auto changedShape = ObjectModel::fromData(QByteArray(kModelXml).replace(R"(name="note" type="string")", R"(name="note" type="binary")"));
    auto changedDefault = ObjectModel::fromData(QByteArray(kModelXml).replace(R"(default="7")", R"(default="8")"));
    auto changedTransient = ObjectModel::fromData(QByteArray(kModelXml).replace(R"(name="scratch" type="string")", R"(name="scratch" type="date")"));
    ASSERT_TRUE(changedShape && changedDefault && changedTransient);
    EXPECT_NE(changedShape->versionHash(), base->versionHash());
    EXPECT_EQ(changedDefault->versionHash(), base->versionHash());
    EXPECT_EQ(changedTransient->versionHash(), base->versionHash());
}

// ---- Round trips ----

TEST_F(ObjectStoreTest, EveryAttributeTypeRelationshipAndIdentifierSurvivesSaveAndReopen)
{
    // The 123 milliseconds at the end show whether the stored date keeps fractions of a second.
    const QDateTime created = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
    // The length is given because the data starts with a zero byte, which would end a plain C
    // string: 3 escaped bytes, 5 letters, CR and LF make 10. The literal is split after \xff
    // because the "b" of "bytes" is itself a hex digit and would be read as part of the escape.
    const QByteArray blob("\x00\x01\xff" "bytes\r\n", 10);
    const QVariantMap options{{"opacity", 55.5}, {"position", "{{0.1, 0.2}, {0.3, 0.4}}"},
                              {"list", QVariantList{1, "two", true}}};
    // Text that plain XML would alter or refuse: a parser turns CR LF into LF, XML 1.0 does not
    // allow the character 01, and the angle brackets and ampersand need escaping. The emoji lies
    // outside the 16-bit range and takes two QChars, and the trailing spaces show whether text is
    // trimmed.
    const QString awkward = QString::fromUtf8("line\r\nnext\ttab \x01 ctl <&> \xf0\x9f\x8e\xac  ");
    // Declared outside the block so that the identifiers outlive the first context and can be
    // compared with what the second one loads.
    ObjectID presetID, markID, layerID;
    {
        auto o = open(path());
        ManagedObject* p = o.context->insertNewObject("Preset");
        ASSERT_TRUE(dynamic_cast<SamplePreset*>(p));
        EXPECT_EQ(p->value("name"), QVariant("Untitled")); // default
        p->setValue("name", "Everything");
        p->setValue("note", awkward);
        // The lowest 16-bit value; together with the highest 64-bit one below it probes the ends
        // of the integer ranges. That 64-bit number cannot pass through a double without being
        // rounded.
        p->setValue("small", -32768);
        p->setValue("large", std::numeric_limits<qint64>::max());
        // 0.1 has no exact binary form, so the exact comparison after reopening succeeds only if
        // the file keeps enough digits to restore the same double.
        p->setValue("ratio", 0.1);
        p->setValue("force", 3.25f);
        p->setValue("enabled", true);
        p->setValue("created", created);
        p->setValue("blob", blob);
        p->setValue("options", options);
        p->setValue("colour", "255,128,0");
        p->setValue("scratch", "not stored");
        ManagedObject* w1 = o.context->insertNewObject("Watermark");
        ManagedObject* w2 = o.context->insertNewObject("Watermark");
        w1->setValue("url", "one.png");
        w2->setValue("url", "");
        p->addObject("watermarks", w1);
        w2->setObject("preset", p); // through the inverse
        ManagedObject* layer = o.context->insertNewObject("Layer");
        // Infinity is not an ordinary decimal number, so the file needs a text form for it that
        // reads back as infinity.
        layer->setValue("opacity", std::numeric_limits<float>::infinity());
        p->setObject("camera", layer);
        // Saving replaces the temporary identifier with a permanent one. The identifiers are
        // therefore copied after the save; copies taken here would not match the reopened objects.
        EXPECT_TRUE(p->objectID().isTemporary());
        VMRError e;
        ASSERT_TRUE(o.context->save(&e)) << e.description().toStdString();
        EXPECT_FALSE(p->objectID().isTemporary());
        presetID = p->objectID();
        markID = w2->objectID();
        layerID = layer->objectID();
    }
    auto o = open(path());
    const auto presets = all(o.context.get(), "Preset");
    ASSERT_EQ(presets.size(), 1);
    ManagedObject* p = presets[0];
    EXPECT_EQ(p->objectID(), presetID);
    EXPECT_EQ(p->value("name"), QVariant("Everything"));
    EXPECT_EQ(p->value("note").toString(), awkward);
    EXPECT_EQ(p->value("small"), QVariant(-32768));
    // Never set in the first block: 7 is the model's default, saved like an assigned value.
    EXPECT_EQ(p->value("medium"), QVariant(7));
    EXPECT_EQ(p->value("large").toLongLong(), std::numeric_limits<qint64>::max());
    EXPECT_EQ(p->value("ratio").toDouble(), 0.1);
    EXPECT_EQ(p->value("force").toFloat(), 3.25f);
    EXPECT_EQ(p->value("enabled"), QVariant(true));
    EXPECT_EQ(p->value("created").toDateTime(), created);
    EXPECT_EQ(p->value("blob").toByteArray(), blob);
    EXPECT_TRUE(PropertyList::isEqual(p->value("options"), options));
    EXPECT_EQ(p->value("colour"), QVariant("255,128,0"));
    EXPECT_FALSE(p->value("scratch").isValid());
    QStringList urls;
    for (auto* w : p->objects("watermarks")) {
        urls.append(w->value("url").toString());
        EXPECT_EQ(w->object("preset"), p);
    }
    // The order is that of joining: w1 through addObject first, then w2 through its own "preset"
    // side.
    EXPECT_EQ(urls, QStringList({"one.png", ""}));
    EXPECT_TRUE(std::isinf(p->object("camera")->value("opacity").toFloat()));
    EXPECT_EQ(p->object("camera")->object("owner"), p);

    // Identifiers come back through their URI form.
    const ObjectID fromUri = ObjectID::fromURIRepresentation(markID.uriRepresentation());
    EXPECT_EQ(fromUri, markID);
    EXPECT_EQ(o.context->objectWithID(fromUri)->value("url"), QVariant(""));
    EXPECT_EQ(o.context->existingObject(layerID)->objectID(), layerID);
    // Fetching, following relationships and looking objects up by identifier must not mark
    // anything as changed.
    EXPECT_FALSE(o.context->hasChanges());
}

TEST_F(ObjectStoreTest, StoreFileIsReadableXmlWithOneElementPerObject)
{
    {
        auto o = open(path());
        ManagedObject* p = o.context->insertNewObject("Preset");
        p->setValue("name", "Default");
        // Clears the default of 7. Without this line the file would hold a "medium" element, and
        // the check for its absence further down would fail.
        p->setValue("medium", QVariant());
        ManagedObject* w = o.context->insertNewObject("Watermark");
        w->setValue("url", "a & b.png");
        p->addObject("watermarks", w);
        ASSERT_TRUE(o.context->save());
    }
    const QString text = QString::fromUtf8(readAll(path()));
    EXPECT_TRUE(text.contains(R"(model="Sample" version="1")")) << text.toStdString();
    // Numbers run across entities and not per entity: the preset gets 1 and the watermark 2, and
    // the relationship elements refer to these numbers.
    EXPECT_TRUE(text.contains(R"(<object entity="Preset" number="1">)")) << text.toStdString();
    EXPECT_TRUE(text.contains(R"(<attribute name="name" type="string">Default</attribute>)"));
    // Never set by this test, so the default is written out to the file as well.
    EXPECT_TRUE(text.contains(R"(<attribute name="enabled" type="boolean">false</attribute>)"));
    EXPECT_FALSE(text.contains(R"(name="medium")")); // nil is left out
    EXPECT_TRUE(text.contains(R"(<attribute name="url" type="string">a &amp; b.png</attribute>)"));
    EXPECT_TRUE(text.contains(R"(<relationship name="watermarks">2</relationship>)"));
    EXPECT_TRUE(text.contains(R"(<relationship name="preset">1</relationship>)"));
    // The substring checks say nothing about the document as a whole, so the text is parsed to its
    // end to show that it is well-formed.
    QXmlStreamReader r(text);
    while (!r.atEnd())
        r.readNext();
    EXPECT_FALSE(r.hasError());
}

// ---- Opening ----

TEST_F(ObjectStoreTest, MissingStoreIsCreatedEmptyAtOnce)
{
    auto o = open(path("new.xml"));
    // No save has run yet, so opening the store must itself have written the file.
    EXPECT_TRUE(QFileInfo::exists(path("new.xml")));
    EXPECT_TRUE(all(o.context.get(), "Preset").isEmpty());
    auto meta = XmlStore::metadataForStore(path("new.xml"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->modelName, "Sample");
    EXPECT_EQ(meta->versionHash, sampleModel()->versionHash());
    EXPECT_EQ(meta->identifier, o.store->identifier());
}

TEST_F(ObjectStoreTest, OtherModelVersionIsAMismatchThatTouchesNothing)
{
    {
        auto o = open(path());
        o.context->insertNewObject("Preset")->setValue("note", "kept");
        ASSERT_TRUE(o.context->save());
    }
    const QByteArray before = readAll(path());
    // The second version differs in three ways: its number, an additional integer attribute
    // "added", and the missing "ratio".
    QByteArray xml = QByteArray(kModelXml).replace(R"(version="1")", R"(version="2")");
    xml.replace(R"(<attribute name="note" type="string"/>)", R"(<attribute name="note" type="string"/><attribute name="added" type="integer32"/>)");
    xml.replace(R"(<attribute name="ratio" type="double"/>)", "");
    std::shared_ptr<const ObjectModel> v2 = ObjectModel::fromData(xml);
    ASSERT_TRUE(v2);

    auto coordinator = std::make_shared<StoreCoordinator>(v2);
    VMRError e;
    // Without the versioning option the store must be refused: the file keeps its bytes and the
    // coordinator ends up with no store attached.
    EXPECT_FALSE(coordinator->addStore(path(), {}, &e));
    EXPECT_EQ(e.domain, kCocoaErrorDomain);
    EXPECT_EQ(e.code, 134100);
    EXPECT_EQ(readAll(path()), before);
    EXPECT_TRUE(coordinator->stores().isEmpty());

    // Read by name: what both versions know is taken, nothing is written until a save.
    auto byName = open(path(), v2, {{kIgnorePersistentStoreVersioningOption, true}});
    ASSERT_TRUE(byName.store);
    const auto presets = all(byName.context.get(), "Preset");
    ASSERT_EQ(presets.size(), 1);
    EXPECT_EQ(presets[0]->value("note"), QVariant("kept"));
    // The file has no value for an attribute that is new in this version and the model gives it no
    // default, so it reads as nil.
    EXPECT_FALSE(presets[0]->value("added").isValid());
    // Opening and fetching by name must not convert the file. It is the save below that writes it
    // in the new version's form.
    EXPECT_EQ(readAll(path()), before);
    presets[0]->setValue("added", 5);
    ASSERT_TRUE(byName.context->save());
    EXPECT_EQ(XmlStore::metadataForStore(path())->modelVersion, 2);
}

TEST_F(ObjectStoreTest, FilesThatAreNotStoresAreCorruptAndLeftAlone)
{
    const QByteArray good = [&] {
        auto o = open(path("good.xml"));
        o.context->insertNewObject("Preset");
        EXPECT_TRUE(o.context->save());
        return readAll(path("good.xml"));
    }();
    // The cases are an empty file, plain text, a store cut in half, an unknown entity, a recorded
    // type that disagrees with the model, and a boolean that is neither true nor false. An
    // existing empty file is refused, whereas a missing one is created. If an edit no longer
    // matched, the store would open and the test would fail.
    const QByteArray cases[] = {
        QByteArray(),
        QByteArray("plain text"),
        good.left(good.size() / 2),
        QByteArray(good).replace("entity=\"Preset\"", "entity=\"Nothing\""),
        QByteArray(good).replace("type=\"string\"", "type=\"integer32\""),
        QByteArray(good).replace("<attribute name=\"enabled\" type=\"boolean\">false", "<attribute name=\"enabled\" type=\"boolean\">maybe"),
    };
    int i = 0;
    for (const QByteArray& bytes : cases) {
        // The counter moves on here, so the messages below print a number one higher than the one
        // in the file name: 1 stands for bad0.xml.
        const QString p = path(QStringLiteral("bad%1.xml").arg(i++));
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        auto coordinator = std::make_shared<StoreCoordinator>(sampleModel());
        VMRError e;
        EXPECT_FALSE(coordinator->addStore(p, {}, &e)) << i;
        EXPECT_EQ(e.code, 259) << i << " " << e.description().toStdString();
        EXPECT_EQ(readAll(p), bytes) << i;
    }
}

// ---- Changes ----

TEST_F(ObjectStoreTest, ChangeTrackingFollowsCommittedValues)
{
    auto o = open(path());
    ManagedObject* p = o.context->insertNewObject("Preset");
    EXPECT_TRUE(p->isInserted());
    EXPECT_EQ(o.context->insertedObjects(), QList<ManagedObject*>{p});
    // A new object already differs from its empty committed state by the three attributes that
    // have defaults. The map returns its keys sorted, hence the alphabetical order.
    EXPECT_EQ(p->changedValues().keys(), QStringList({"enabled", "medium", "name"}));
    ASSERT_TRUE(o.context->save());
    EXPECT_FALSE(p->isInserted());
    EXPECT_FALSE(p->hasChanges());

    p->setValue("note", "changed");
    EXPECT_TRUE(p->isUpdated());
    EXPECT_EQ(p->changedValues(), (QVariantMap{{"note", "changed"}}));
    // The committed side still shows the nil of the last save while the current value is
    // "changed". Change tracking compares these two, which is why setting nil again makes the
    // object clean.
    EXPECT_FALSE(p->committedValues({"note"}).value("note").isValid());
    p->setValue("note", QVariant());
    EXPECT_FALSE(p->isUpdated()); // back to what the store has
    p->setValue("medium", 7);     // the same value
    EXPECT_FALSE(o.context->hasChanges());

    ManagedObject* w = o.context->insertNewObject("Watermark");
    p->addObject("watermarks", w);
    ASSERT_TRUE(o.context->save());
    p->removeObject("watermarks", w);
    EXPECT_TRUE(p->changedValues().contains("watermarks"));
    EXPECT_TRUE(w->changedValues().contains("preset"));
    // Removing the link changes both ends, so the preset and the watermark both count as updated
    // although one call was made.
    EXPECT_EQ(o.context->updatedObjects().size(), 2);
}

TEST_F(ObjectStoreTest, WrongValuesAndKeysThrowAndChangeNothing)
{
    auto o = open(path());
    ManagedObject* p = o.context->insertNewObject("Preset");
    ManagedObject* layer = o.context->insertNewObject("Layer");
    // Each row is refused for its own reason: 40000 is above 32767, 2 to the power 40 does not fit
    // in 32 bits, 1.5 is not whole, and numbers and text are not converted into each other or into
    // dates or bytes. "missing" is not in the model, and the last row puts a Layer where
    // Watermarks belong.
    const struct {
        const char* key;
        QVariant value;
        const char* exception;
    } cases[] = {
        {"small", 40000, "NSInvalidArgumentException"},
        {"medium", QVariant::fromValue<qint64>(1LL << 40), "NSInvalidArgumentException"},
        {"medium", 1.5, "NSInvalidArgumentException"},
        {"name", 12, "NSInvalidArgumentException"},
        {"created", "yesterday", "NSInvalidArgumentException"},
        {"blob", "text", "NSInvalidArgumentException"},
        {"missing", 1, "NSUnknownKeyException"},
        {"watermarks", QVariant::fromValue(QList<ManagedObject*>{layer}), "NSInvalidArgumentException"},
    };
    for (const auto& c : cases) {
        try {
            p->setValue(c.key, c.value);
            ADD_FAILURE() << c.key << " was accepted";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), c.exception) << c.key;
        }
    }
    // "note" is acceptable by itself and "small" is out of range. The batch has to be checked in
    // full before anything is set, or "note" would keep "ok".
    EXPECT_THROW(p->setValuesForKeys({{"note", "ok"}, {"small", 99999}}), VMRException);
    EXPECT_FALSE(p->value("note").isValid()); // nothing of the refused batch was set
    EXPECT_EQ(p->value("medium"), QVariant(7));

    // Both contexts use the same coordinator, yet objects of different contexts must not be linked
    // to each other.
    ObjectContext other(o.coordinator);
    ManagedObject* foreign = other.insertNewObject("Watermark");
    EXPECT_THROW(p->addObject("watermarks", foreign), VMRException);
}

TEST_F(ObjectStoreTest, InversesFollowEveryChange)
{
    auto o = open(path());
    ManagedObject* a = o.context->insertNewObject("Preset");
    ManagedObject* b = o.context->insertNewObject("Preset");
    ManagedObject* w = o.context->insertNewObject("Watermark");
    ManagedObject* layer = o.context->insertNewObject("Layer");
    a->addObject("watermarks", w);
    b->addObject("watermarks", w); // a watermark belongs to one preset
    // Adding w to b moved it, because its "preset" side holds one object; the old owner's list
    // must shrink without a call on a.
    EXPECT_TRUE(a->objects("watermarks").isEmpty());
    EXPECT_EQ(w->object("preset"), b);
    a->setObject("camera", layer);
    b->setObject("camera", layer); // one-to-one: a loses it
    EXPECT_EQ(a->object("camera"), nullptr);
    EXPECT_EQ(layer->object("owner"), b);
    // Clearing the to-one side must also take the watermark out of b's list.
    w->setObject("preset", nullptr);
    EXPECT_TRUE(b->objects("watermarks").isEmpty());
}

TEST_F(ObjectStoreTest, DeleteRulesCascadeNullifyAndDeny)
{
    ObjectID keptID;
    {
        auto o = open(path());
        ManagedObject* p = o.context->insertNewObject("Preset");
        ManagedObject* w1 = o.context->insertNewObject("Watermark");
        ManagedObject* w2 = o.context->insertNewObject("Watermark");
        ManagedObject* layer = o.context->insertNewObject("Layer");
        ManagedObject* guard = o.context->insertNewObject("Layer");
        p->setObjects("watermarks", {w1, w2});
        p->setObject("camera", layer);
        // Fills the "guards" side of w2 through its inverse, and that relationship has the deny
        // rule.
        guard->setObject("guarded", w2);
        ASSERT_TRUE(o.context->save());
        keptID = guard->objectID();

        // Deleting the preset cascades to its watermarks and layer; w2 is still guarded (deny).
        o.context->deleteObject(p);
        // Cascading happens at once in deleteObject, before any save. The deny rule does not stop
        // it here; it is enforced when the context saves.
        EXPECT_TRUE(w1->isDeleted() && w2->isDeleted() && layer->isDeleted());
        EXPECT_FALSE(guard->isDeleted());
        VMRError e;
        const QByteArray before = readAll(path());
        EXPECT_FALSE(o.context->save(&e));
        EXPECT_EQ(e.code, 1600);
        // The error names the relationship that blocked the deletion, as seen from w2, and the
        // refused save leaves the file as it was.
        EXPECT_EQ(e.userInfo.value(kValidationKeyErrorKey), QVariant("guards"));
        EXPECT_EQ(readAll(path()), before);

        // With the guard detached, the pending deletions go through on the next save; deleteObject
        // need not be called again.
        guard->setObject("guarded", nullptr);
        ASSERT_TRUE(o.context->save(&e)) << e.description().toStdString();
        EXPECT_EQ(w1->managedObjectContext(), nullptr); // gone with the save, still readable
        EXPECT_TRUE(w1->isDeleted());
    }
    auto o = open(path());
    EXPECT_TRUE(all(o.context.get(), "Preset").isEmpty());
    EXPECT_TRUE(all(o.context.get(), "Watermark").isEmpty());
    const auto layers = all(o.context.get(), "Layer");
    ASSERT_EQ(layers.size(), 1);
    EXPECT_EQ(layers[0]->objectID(), keptID);
}

TEST_F(ObjectStoreTest, MissingRequiredValueFailsTheSaveAndKeepsTheChanges)
{
    auto o = open(path());
    ManagedObject* p = o.context->insertNewObject("Preset");
    // An explicit nil replaces the default "Untitled", and the attribute is not optional, so
    // validation has to fail. A preset whose name was never touched would save.
    p->setValue("name", QVariant());
    VMRError e;
    EXPECT_FALSE(o.context->save(&e));
    EXPECT_EQ(e.code, 1570);
    EXPECT_EQ(e.userInfo.value(kValidationKeyErrorKey), QVariant("name"));
    // A failed save keeps the insertion pending, so correcting the value and saving again is
    // enough.
    EXPECT_TRUE(p->isInserted());
    p->setValue("name", "fixed");
    EXPECT_TRUE(o.context->save());
}

TEST_F(ObjectStoreTest, FetchFiltersSortsAndSeesUnsavedChanges)
{
    auto o = open(path());
    const QList<std::pair<QVariant, int>> rows = {{"b", 2}, {QVariant(), 9}, {"a", 2}, {"c", 1}};
    for (const auto& [note, medium] : rows) {
        ManagedObject* p = o.context->insertNewObject("Preset");
        p->setValue("note", note);
        p->setValue("medium", medium);
    }
    ASSERT_TRUE(o.context->save());
    o.context->insertNewObject("Preset")->setValue("note", "unsaved");
    // Index 3 follows from the ascending order at this point, with nil first: nil, a, b, c,
    // unsaved. Changing the rows moves the index.
    o.context->deleteObject(all(o.context.get(), "Preset", {{"note", true}})[3]); // "c"

    auto notes = [](const QList<ManagedObject*>& list) {
        QStringList n;
        for (auto* p : list)
            n.append(p->value("note").isValid() ? p->value("note").toString() : "nil");
        return n;
    };
    EXPECT_EQ(notes(all(o.context.get(), "Preset", {{"note", true}})), QStringList({"nil", "a", "b", "unsaved"}));
    // The two rows with 2 are tied on "medium", so the second key puts a before b.
    EXPECT_EQ(notes(all(o.context.get(), "Preset", {{"medium", false}, {"note", true}})),
              QStringList({"nil", "unsaved", "a", "b"})); // 9, 7 (the default), 2, 2
    FetchRequest r;
    r.entityName = "Preset";
    // Rows a and b pass. The descending order puts b first and the limit of 1 keeps it, so the
    // limit has to apply after sorting; applied earlier it could leave a.
    r.predicate = [](const ManagedObject& p) { return p.value("medium").toInt() == 2; };
    r.sortDescriptors = {{"note", false}};
    r.fetchLimit = 1;
    EXPECT_EQ(notes(o.context->fetch(r)), QStringList({"b"}));
    r.entityName = "Nothing";
    EXPECT_THROW(o.context->fetch(r), VMRException);
}

TEST_F(ObjectStoreTest, ContextsShareTheStoreAndRefuseLostUpdates)
{
    auto o = open(path());
    ManagedObject* p = o.context->insertNewObject("Preset");
    p->addObject("watermarks", o.context->insertNewObject("Watermark"));
    ASSERT_TRUE(o.context->save());

    ObjectContext second(o.coordinator);
    ManagedObject* p2 = all(&second, "Preset").value(0);
    ASSERT_TRUE(p2);
    // Each context has its own instance for the same stored object, and this is what allows the
    // two copies to drift apart below.
    EXPECT_NE(p2, p);
    // Must be checked before the relationship is read, since reading it loads the list and clears
    // the fault.
    EXPECT_TRUE(p2->hasFaultForRelationship("watermarks"));
    ASSERT_EQ(p2->objects("watermarks").size(), 1);
    EXPECT_TRUE(p2->objects("watermarks")[0]->isFault()); // its values load on first use
    EXPECT_FALSE(p2->hasFaultForRelationship("watermarks"));

    p->setValue("note", "first");
    ASSERT_TRUE(o.context->save());
    // p2 was loaded before the first context saved, so its snapshot is out of date. Saving it
    // would overwrite "first", and the save is refused instead. Fetching p2 after that save would
    // remove the conflict.
    p2->setValue("note", "second");
    VMRError e;
    EXPECT_FALSE(second.save(&e));
    EXPECT_EQ(e.code, 133020);

    ObjectContext third(o.coordinator);
    // A fresh context reads what is committed, which shows that the refused save did not reach the
    // store.
    EXPECT_EQ(all(&third, "Preset")[0]->value("note"), QVariant("first"));
}

TEST_F(ObjectStoreTest, SubclassesNotificationsAndLockedUseFromThreads)
{
    awakeInserts = awakeFetches = 0;
    auto o = open(path());
    int saves = 0;
    QVariantList savedInserts;
    // Registered for this context alone, so saves of other contexts are not counted. The callback
    // writes to local variables by reference and has to be removed before they go out of scope.
    const auto token = NotificationCenter::defaultCenter().addObserver(
        kObjectContextDidSaveNotification, o.context.get(), [&](const Notification& n) {
            ++saves;
            savedInserts = n.userInfo.value(kInsertedObjectsKey).toList();
        });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Held over both the insert and the setValue, so no other thread can use the
                // context between the two. The values t * 100 + i do not repeat: thread 3 ends at
                // 324.
                ObjectContext::Locker lock(o.context.get());
                o.context->insertNewObject("Preset")->setValue("medium", t * 100 + i);
            }
        });
    for (auto& th : threads)
        th.join();
    // The threads have been joined, so the save needs no lock. One save must give one notice
    // carrying all 4 * 25 inserted objects.
    ASSERT_TRUE(o.context->save());
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(awakeInserts, 100);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(savedInserts.size(), 100);

    auto again = open(path());
    const auto presets = all(again.context.get(), "Preset", {{"medium", true}});
    ASSERT_EQ(presets.size(), 100);
    // The first context never fetched, so these calls all come from the reopened one.
    EXPECT_EQ(awakeFetches, 100);
    EXPECT_EQ(static_cast<SamplePreset*>(presets[0])->name(), "Untitled");
    QSet<qint64> numbers;
    for (auto* p : presets)
        numbers.insert(p->objectID().number());
    // The set drops duplicates, so 100 entries mean that no two objects inserted from the threads
    // received the same number.
    EXPECT_EQ(numbers.size(), 100);
}

// ---- Atomic files ----

TEST_F(ObjectStoreTest, AtomicWriteKeepsPermissionsAndFailsWithoutHarm)
{
    const QString p = path("file.xml");
    ASSERT_TRUE(AtomicFile::write(p, "one"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(p).constData(), &st), 0);
    // The mask removes the file type bits. A newly created file is readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::chmod(QFile::encodeName(p).constData(), 0640);
    // The mode was changed to 0640 in between; a replacement that used the mode of a new file
    // would put it back to 0600.
    ASSERT_TRUE(AtomicFile::write(p, "two"));
    ASSERT_EQ(::stat(QFile::encodeName(p).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(readAll(p), "two");

    // Root ignores permission bits, so the failure can be provoked for ordinary users only. The
    // file stays writable while its directory does not, so the expected error shows that the
    // writer needs to create an entry beside the file. The directory's mode is restored afterwards
    // so that it can be removed.
    if (::geteuid() != 0) {
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0500);
        VMRError e;
        EXPECT_FALSE(AtomicFile::write(p, "three", &e));
        EXPECT_EQ(e.code, 513);
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0700);
        EXPECT_EQ(readAll(p), "two");
    }
    // Hidden files are listed too, so that a temporary file left behind under a dotted name would
    // be noticed.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"file.xml"}));
}

} // namespace
