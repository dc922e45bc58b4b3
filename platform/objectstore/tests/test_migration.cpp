/*
 * Migrates a small store from one model version to another through a mapping and a custom policy,
 * then opens the result with the new model to compare it. The fixture parses both models and the
 * mapping, and writeSource saves the store to migrate and remembers its object IDs. One test
 * follows values, relationships and identifiers into the new file. The other goes through failing
 * migrations and checks the error codes, the absence of output and an unchanged source.
 */
#include "MappingModel.h"
#include "MigrationManager.h"
#include "ObjectContext.h"
#include "ObjectModel.h"
#include "StoreCoordinator.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

// The starting shape. Compared with it, kV2 renames name to title and tags to labels, widens
// count, drops price and adds rating, stock and the Note entity.
const char* kV1 = R"(<model name="Shop" version="1">
  <entity name="Item">
    <attribute name="name" type="string"/>
    <attribute name="count" type="integer32"/>
    <attribute name="price" type="double"/>
    <relationship name="tags" destination="Tag" inverse="items" toMany="yes"/>
  </entity>
  <entity name="Tag">
    <attribute name="label" type="string"/>
    <relationship name="items" destination="Item" inverse="tags" toMany="yes"/>
  </entity>
</model>)";

// The stock default matters to the test: the mapping does not mention stock, so its value can come
// only from here.
const char* kV2 = R"(<model name="Shop" version="2">
  <entity name="Item">
    <attribute name="title" type="string"/>
    <attribute name="count" type="integer64"/>
    <attribute name="rating" type="integer16"/>
    <attribute name="stock" type="string" default="none"/>
    <relationship name="labels" destination="Tag" inverse="items" toMany="yes"/>
    <relationship name="note" destination="Note" inverse="item" deleteRule="cascade"/>
  </entity>
  <entity name="Tag">
    <attribute name="label" type="string"/>
    <relationship name="items" destination="Item" inverse="labels" toMany="yes"/>
  </entity>
  <entity name="Note">
    <attribute name="text" type="string"/>
    <relationship name="item" destination="Item" inverse="note"/>
  </entity>
</model>)";

// Covers three ways to fill a property: title copies from another name, rating takes a constant,
// and count is not listed at all yet is expected to carry over. The Tag line names neither a
// destination nor properties, so it relies on the defaults.
const char* kMapping = R"(<mapping model="Shop" source="1" destination="2">
  <entity source="Item" destination="Item" policy="PriceBecomesNote">
    <attribute name="title" source="name"/>
    <attribute name="rating" value="3"/>
    <relationship name="labels" source="tags"/>
  </entity>
  <entity source="Tag"/>
</mapping>)";

// The price moved out of the item into a note of its own.
class PriceBecomesNote : public MigrationPolicy {
public:
    // The base class has to run first, because it makes the destination item that the note is
    // attached to at the end. A price of 9.5 gives a note reading "costs 9.5"; a negative price
    // stops the migration.
    bool createDestinationInstances(ManagedObject* source, const EntityMapping& mapping, MigrationManager& manager,
                                    VMRError* error) override
    {
        if (!MigrationPolicy::createDestinationInstances(source, mapping, manager, error))
            return false;
        const QVariant price = source->value("price");
        if (price.toDouble() < 0) {
            *error = VMRError{"Test", 1, {{kErrorFailureReasonKey, "negative price"}}};
            return false;
        }
        // An unset price converts to 0 and so passes the check above; testing validity here keeps
        // such an item from getting a note "costs 0".
        if (price.isValid()) {
            ManagedObject* note = manager.insertDestinationObject("Note");
            note->setValue("text", QStringLiteral("costs %1").arg(price.toDouble()));
            manager.destinationInstances(mapping.name(), source).first()->setObject("note", note);
        }
        return true;
    }
};

// Returns an empty array when the file cannot be opened, so a comparison with expected bytes then
// fails instead of crashing.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class MigrationTest : public ::testing::Test {
protected:
    // The mapping refers to the policy by this string, so it must be registered before a migration
    // runs.
    static void SetUpTestSuite() { MigrationPolicy::registerPolicy<PriceBecomesNote>("PriceBecomesNote"); }

    void SetUp() override
    {
        v1_ = ObjectModel::fromData(kV1);
        v2_ = ObjectModel::fromData(kV2);
        mapping_ = MappingModel::fromData(kMapping);
        ASSERT_TRUE(v1_ && v2_ && mapping_);
        source_ = dir_.path() + "/shop.xml";
        // Only the path is set; the file must not exist beforehand, since an existing destination
        // is refused.
        destination_ = dir_.path() + "/v1 to v2.shop.xml";
    }

    // Two items sharing a tag, one without a price.
    void writeSource(double firstPrice = 9.5)
    {
        // The price of the first item is a parameter so that a test can make the policy fail by
        // passing a negative one. The second item gets neither count nor price, which covers unset
        // values.
        auto c = std::make_shared<StoreCoordinator>(v1_);
        ASSERT_TRUE(c->addStore(source_));
        ObjectContext ctx(c);
        ManagedObject* a = ctx.insertNewObject("Item");
        ManagedObject* b = ctx.insertNewObject("Item");
        ManagedObject* t = ctx.insertNewObject("Tag");
        a->setValue("name", "apple");
        a->setValue("count", 3);
        a->setValue("price", firstPrice);
        b->setValue("name", "pear");
        t->setValue("label", "fruit");
        a->addObject("tags", t);
        b->addObject("tags", t);
        ASSERT_TRUE(ctx.save());
        // Taken after the save, because the tests need the store identifier and the final object
        // numbers.
        ids_ = {a->objectID(), b->objectID(), t->objectID()};
    }

    QTemporaryDir dir_;
    std::shared_ptr<const ObjectModel> v1_, v2_;
    std::shared_ptr<MappingModel> mapping_;
    QString source_, destination_;
    QList<ObjectID> ids_;
};

// The file is reopened through a new coordinator using the second model, so the checks see what
// was written to disk and not objects left over from the migration.
TEST_F(MigrationTest, ObjectsValuesRelationshipsAndIdentifiersCarryOver)
{
    writeSource();
    const QByteArray before = readAll(source_);
    MigrationManager manager(v1_, v2_);
    VMRError e;
    ASSERT_TRUE(manager.migrateStore(source_, *mapping_, destination_, &e)) << e.description().toStdString();
    EXPECT_EQ(readAll(source_), before);

    auto c = std::make_shared<StoreCoordinator>(v2_);
    XmlStore* store = c->addStore(destination_, {}, &e);
    ASSERT_TRUE(store) << e.description().toStdString();
    EXPECT_EQ(store->metadata().modelVersion, 2);
    // The migrated store keeps the identifier of its source, so object IDs remembered from before
    // still lead to the same objects.
    EXPECT_EQ(store->identifier(), ids_[0].storeIdentifier());
    ObjectContext ctx(c);
    ManagedObject* apple = ctx.existingObject(ObjectID::permanent(ids_[0].storeIdentifier(), "Item", ids_[0].number()));
    ManagedObject* pear = ctx.existingObject(ObjectID::permanent(ids_[1].storeIdentifier(), "Item", ids_[1].number()));
    ManagedObject* tag = ctx.existingObject(ids_[2]);
    ASSERT_TRUE(apple && pear && tag) << readAll(destination_).toStdString() << ids_[0].description().toStdString();
    EXPECT_EQ(apple->value("title"), QVariant("apple"));
    // Compared as a 64-bit number because count changed from integer32 to integer64 on the way.
    EXPECT_EQ(apple->value("count").toLongLong(), 3);
    EXPECT_EQ(apple->value("rating"), QVariant(3));
    EXPECT_EQ(apple->value("stock"), QVariant("none"));
    EXPECT_EQ(apple->object("note")->value("text"), QVariant("costs 9.5"));
    EXPECT_EQ(pear->object("note"), nullptr);
    EXPECT_EQ(apple->objects("labels"), QList<ManagedObject*>{tag});
    // Checks the relationship from the other end: both items appear under the shared tag, although
    // the mapping lists only labels on Item.
    EXPECT_EQ(tag->objects("items"), (QList<ManagedObject*>{apple, pear}));
    FetchRequest notes;
    notes.entityName = "Note";
    // One note for two items: pear has no price. The note's number must also exceed that of the
    // tag, which was the last object inserted into the source.
    EXPECT_EQ(ctx.count(notes), 1);
    // New objects got numbers of their own.
    EXPECT_GT(apple->object("note")->objectID().number(), ids_[2].number());
}

// The cases share one destination path, so each must leave it free for the next. The source is
// compared at the end, after all of them.
TEST_F(MigrationTest, FailuresLeaveNoOutputAndTheSourceAlone)
{
    // A price of -1 makes the policy return false in the middle of the migration, after the item
    // itself was created.
    writeSource(-1);
    const QByteArray before = readAll(source_);
    MigrationManager manager(v1_, v2_);
    VMRError e;
    EXPECT_FALSE(manager.migrateStore(source_, *mapping_, destination_, &e));
    EXPECT_EQ(e.code, 134110);
    EXPECT_FALSE(QFileInfo::exists(destination_));

    // An existing destination is never overwritten.
    QFile f(destination_);
    // Puts foreign content at the destination to see that it is refused with another code, 134160,
    // and that its bytes survive.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("mine");
    f.close();
    EXPECT_FALSE(manager.migrateStore(source_, *mapping_, destination_, &e));
    EXPECT_EQ(e.code, 134160);
    EXPECT_EQ(readAll(destination_), "mine");
    // Has to go before the next cases, which would otherwise meet the existing file instead of the
    // failure they are meant to show.
    QFile::remove(destination_);

    // A source of another version does not open with the mapping's source model.
    MigrationManager wrong(v2_, v2_);
    // The source file was written with version 1 but this manager expects version 2 as its source.
    // The outer error is 134150, and the hash mismatch found on opening, 134100, is kept under
    // underlyingCode.
    EXPECT_FALSE(wrong.migrateStore(source_, MappingModel("Shop", 2, 2), destination_, &e));
    EXPECT_EQ(e.code, 134150);
    EXPECT_EQ(e.userInfo.value("underlyingCode").toLongLong(), 134100);
    EXPECT_FALSE(QFileInfo::exists(destination_));

    // A mapping that names what the models do not have, or a policy nobody registered.
    auto bad = MappingModel::fromData(QByteArray(kMapping).replace("source=\"name\"", "source=\"nom\""));
    // The mapping still parses with a source attribute that version 1 does not have; the mistake
    // comes to light only when migrating.
    EXPECT_FALSE(manager.migrateStore(source_, *bad, destination_, &e));
    EXPECT_EQ(e.code, 134110);
    auto unknown = MappingModel::fromData(QByteArray(kMapping).replace("PriceBecomesNote", "Nobody"));
    EXPECT_FALSE(manager.migrateStore(source_, *unknown, destination_, &e));
    EXPECT_TRUE(e.localizedFailureReason().contains("Nobody"));
    EXPECT_FALSE(QFileInfo::exists(destination_));
    EXPECT_EQ(readAll(source_), before);
}

} // namespace
