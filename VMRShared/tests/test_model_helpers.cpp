// Helpers around the object store: fetch requests, locked saves, copying and the deep change walk.
#include "NSFetchRequest+NSFetchRequestCategories.h"
#include "NSManagedObject+Copying.h"
#include "NSManagedObject+MVR_DeepChanges.h"
#include "NSManagedObjectContext+Additions.h"
#include "ObjectContext.h"
#include "StoreCoordinator.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <thread>

namespace {

class Copyable : public VMRCopyObjectState {
public:
    // Lets Both inherit a constructor that takes the name.
    explicit Copyable(QString name) : name_(std::move(name)) {}
    virtual ~Copyable() = default;
    QVariantMap dictionaryRepresentation() const override { return {{"name", name_}}; }
    void setValuesUsingDictionaryRepresentation(const QVariantMap& d) override { name_ = d.value("name").toString(); }
    void pickNewName() override { name_ += " copy"; }
    QString description() const { return name_; }

private:
    QString name_;
};

// The virtual destructor makes this class polymorphic, which a runtime cast from Plain* to another
// base needs.
class Plain {
public:
    virtual ~Plain() = default;
    QString description() const { return "plain"; }
};

// Plain is the first base, so a pointer to a Both fits in a list of Plain* and its copying side
// shows only through a runtime cast. Both bases have a description(), so without the second using
// declaration a call to it would be ambiguous.
class Both : public Plain, public Copyable {
public:
    using Copyable::Copyable;
    using Copyable::description;
};

class ModelHelpersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the coordinator needs the model, the store needs the coordinator, and
        // the context works on top of both. A failed ASSERT here also keeps the test body from
        // running.
        model_ = ObjectModel::fromFile(testsupport::testDataDir() + "/TestModel.momd/TestModel 3.mom");
        ASSERT_TRUE(model_);
        coordinator_ = std::make_shared<StoreCoordinator>(model_);
        ASSERT_TRUE(coordinator_->addStore(dir_.path() + "/store.xml"));
        context_ = std::make_unique<ObjectContext>(coordinator_);
    }

    // A saved preset with two watermarks, each with layer options.
    ManagedObject* savedPreset()
    {
        ManagedObject* p = context_->insertNewObject("Preset");
        p->setValue("name", "Default");
        for (const char* url : {"one.png", "two.png"}) {
            ManagedObject* w = context_->insertNewObject("Watermark");
            w->setValue("url", url);
            ManagedObject* props = context_->insertNewObject("LayerProperties");
            props->setValue("options", QVariantMap{{"opacity", 50}});
            w->setObject("properties", props);
            p->addObject("watermarks", w);
        }
        // Saving here leaves nothing pending, so a later walk finds only the edits a test makes
        // itself. It is an EXPECT because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(context_->save());
        return p;
    }

    // Declared first and so destroyed last: the directory with store.xml outlives the context and
    // the coordinator.
    QTemporaryDir dir_;
    std::shared_ptr<const ObjectModel> model_;
    std::shared_ptr<StoreCoordinator> coordinator_;
    std::unique_ptr<ObjectContext> context_;
};

TEST_F(ModelHelpersTest, FetchRequestForAllKnowsOnlyTheModelsEntities)
{
    savedPreset();
    const FetchRequest r = NSFetchRequestCategories::fetchRequestForAll("Watermark", context_.get());
    EXPECT_FALSE(r.predicate);
    EXPECT_TRUE(r.sortDescriptors.isEmpty());
    EXPECT_EQ(context_->fetch(r).size(), 2);
    try {
        NSFetchRequestCategories::fetchRequestForAll("Nothing", context_.get());
        // Reached only if the unknown entity name did not throw.
        ADD_FAILURE();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "NoDesc");
        EXPECT_EQ(e.reason(), "Unable to find type Nothing");
    }
}

TEST_F(ModelHelpersTest, DeepWalkFindsChangesAlongPathsOnce)
{
    ManagedObject* preset = savedPreset();
    // Only one of the two watermarks is edited, so the expected map below can hold just its url.
    ManagedObject* second = preset->objects("watermarks")[1];
    second->setValue("url", "changed.png");

    QVariantMap changes;
    QList<ManagedObject*> visited;
    EXPECT_TRUE(NSManagedObjectDeepChanges::uncoverChangesTo(preset, "watermarks", "", changes, visited));
    // A changed object at the end of the path leaves two entries: its changed values under the
    // path itself, and a flag under the path with ".isUpdated" added.
    EXPECT_EQ(changes, (QVariantMap{{"watermarks", QVariantMap{{"url", "changed.png"}}}, {"watermarks.isUpdated", "Yes"}}));
    // The preset and both watermarks, as the unchanged watermark is visited too.
    EXPECT_EQ(visited.size(), 3);

    // Deeper: the layer options of the watermarks; the preset itself has no changes.
    second->object("properties")->setValue("options", QVariantMap{{"opacity", 75}});
    changes.clear();
    visited.clear();
    EXPECT_TRUE(NSManagedObjectDeepChanges::uncoverChangesTo(preset, "watermarks.properties", "", changes, visited));
    // The result nests: the path key gives the changed attributes, "options" is one of them, and
    // its value is the whole new map, not just the differing entry.
    EXPECT_EQ(changes.value("watermarks.properties").toMap().value("options").toMap().value("opacity"), QVariant(75));
    changes.clear();
    visited.clear();
    // An empty path stays at the preset, so the pending edits on its watermark and layer options
    // do not count as changes to it.
    EXPECT_FALSE(NSManagedObjectDeepChanges::uncoverChangesTo(preset, "", "", changes, visited));

    // A cycle back to the preset walks it once: the path ends at the preset, already visited.
    visited.clear();
    changes.clear();
    // The second watermark still has its edited url, yet the answer is false: objects passed on
    // the way are not reported, only those at the end of the path.
    EXPECT_FALSE(NSManagedObjectDeepChanges::uncoverChangesTo(preset, "watermarks.preset", "", changes, visited));
    EXPECT_EQ(visited.count(preset), 1);
    // The preset and its two watermarks; coming back to the preset adds no fourth entry.
    EXPECT_EQ(visited.size(), 3);
    EXPECT_TRUE(changes.isEmpty());

    // Paths that lead nowhere answer NO without throwing.
    for (const char* bad : {"name", "missing", "watermarks.url.more"}) {
        // The three paths end at an attribute, name an unknown key, and try to go on past an
        // attribute.
        visited.clear();
        EXPECT_FALSE(NSManagedObjectDeepChanges::uncoverChangesTo(preset, bad, "", changes, visited)) << bad;
    }
}

TEST_F(ModelHelpersTest, DeepWalkLeavesUnloadedRelationshipsAlone)
{
    savedPreset();
    // A second context on the same coordinator has its own preset object, whose watermarks have
    // not been loaded yet.
    ObjectContext other(coordinator_);
    ManagedObject* otherPreset = other.fetch(NSFetchRequestCategories::fetchRequestForAll("Preset", &other))[0];
    ASSERT_TRUE(otherPreset->hasFaultForRelationship("watermarks"));
    ManagedObject* mark = context_->fetch(NSFetchRequestCategories::fetchRequestForAll("Watermark", context_.get()))[0];
    // This edit stays unsaved in context_, so the walk through the other context must not report
    // it.
    mark->setValue("url", "elsewhere.png");

    QVariantMap changes;
    QList<ManagedObject*> visited;
    EXPECT_FALSE(NSManagedObjectDeepChanges::uncoverChangesTo(otherPreset, "watermarks", "", changes, visited));
    EXPECT_TRUE(changes.isEmpty());
    // Loaded, but its elements are faults and so cannot have changes.
    otherPreset->objects("watermarks");
    EXPECT_FALSE(NSManagedObjectDeepChanges::uncoverChangesTo(otherPreset, "watermarks", "", changes, visited));
}

TEST_F(ModelHelpersTest, LockedSaveReleasesTheLockWhateverHappens)
{
    ManagedObject* p = context_->insertNewObject("Preset");
    VMRError error;
    EXPECT_TRUE(NSManagedObjectContextAdditions::lockedSave(context_.get(), &error));
    // The first save passed without the test setting a name, but an explicit null is refused,
    // which gives the failing save this test needs.
    p->setValue("name", QVariant());
    EXPECT_FALSE(NSManagedObjectContextAdditions::lockedSave(context_.get(), &error));
    EXPECT_EQ(error.code, 1570);
    NSManagedObjectContextAdditions::lockedProcessPendingChanges(context_.get());
    bool free = false;
    // The lock is tried from another thread because a recursive lock would let its own holder in
    // again and hide a missing unlock. The same thread gives it back, and the join makes it
    // certain that free is written before it is read.
    std::thread([&] {
        free = context_->tryLock();
        if (free)
            context_->unlock();
    }).join();
    EXPECT_TRUE(free);

    // The name is still null after the refused save, so the next save would fail without this.
    p->setValue("name", "again");
    ManagedObject* w1 = context_->insertNewObject("Watermark");
    ManagedObject* w2 = context_->insertNewObject("Watermark");
    ASSERT_TRUE(context_->save());
    // Given in the reverse of creation order, so the check shows that the caller's order is kept.
    NSManagedObjectContextAdditions::deleteObjects(context_.get(), {w2, w1});
    EXPECT_EQ(context_->deletedObjects(), (QList<ManagedObject*>{w2, w1}));
}

TEST_F(ModelHelpersTest, CopyingTakesAttributesIncludingNilButNoRelationships)
{
    ManagedObject* source = savedPreset();
    source->setValue("micTrackLag", QVariant());
    source->setValue("volume", 0.5);
    ManagedObject* copy = context_->insertNewObject("Preset");
    // A value that must be overwritten by null: copying that skipped null attributes would leave
    // 99 here.
    copy->setValue("micTrackLag", 99);
    copy->setValue("name", "will be replaced");
    NSManagedObjectCopying::copyAttributesFromObject(copy, source);
    EXPECT_EQ(copy->value("name"), QVariant("Default"));
    EXPECT_EQ(copy->value("volume"), QVariant(0.5));
    EXPECT_FALSE(copy->value("micTrackLag").isValid());
    EXPECT_TRUE(copy->objects("watermarks").isEmpty());

    const QVariantMap d = NSManagedObjectCopying::defaultDictionaryRepresentation(source);
    // One key for each attribute of the entity, including those whose value is null.
    EXPECT_EQ(d.keys().size(), model_->entity("Preset")->attributeNames().size());
    EXPECT_TRUE(d.contains("micTrackLag"));
    // Together with the line above: the key is present, but its value is an invalid QVariant.
    EXPECT_FALSE(d.value("micTrackLag").isValid());
    EXPECT_FALSE(d.contains("watermarks"));
}

TEST_F(ModelHelpersTest, DictionaryFormsSkipWhatDoesNotConform)
{
    Both a("a"), c("c");
    Plain b;
    // The list's static type is Plain*, so whether an element can be copied is decided for each
    // object at run time. The one for b is dropped without leaving a gap, and a and c keep their
    // order.
    const QVariantList dicts = NSObjectVMRCopying::defaultDictionaryRepresentationOf(QList<Plain*>{&a, &b, &c});
    EXPECT_EQ(dicts, (QVariantList{QVariantMap{{"name", "a"}}, QVariantMap{{"name", "c"}}}));
    Copyable x("x");
    // The same object listed twice gives two dictionaries; duplicates are not merged.
    EXPECT_EQ(NSObjectVMRCopying::dictionaryRepresentationOf(QList<Copyable*>{&x, &x}).size(), 2);
}

} // namespace
