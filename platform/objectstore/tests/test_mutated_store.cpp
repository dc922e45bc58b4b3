// Damaged store files: each one is refused with the store's error when it is added, or reads as
// a store whose objects answer and that saves again; nothing overflows on its numbers.
#include "ManagedObject.h"
#include "ObjectContext.h"
#include "ObjectModel.h"
#include "StoreCoordinator.h"
#include "VMRException.h"
#include "XmlStore.h"

#include "Mutator.h"
#include "TestSupport.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The seed is also printed with each round, so a failing mutation can be produced again.
const uint64_t kSeed = testsupport::mutationSeed(47);

// Holds one attribute for each of eight value types plus both ends of a relationship, so that
// damage can strike different decoders and the reference checks.
const char* kModel = R"(<?xml version="1.0"?>
<model name="Fuzz" version="1">
  <entity name="Preset">
    <attribute name="name" type="string" optional="no" default="Untitled"/>
    <attribute name="count" type="integer64"/>
    <attribute name="small" type="integer16"/>
    <attribute name="ratio" type="double"/>
    <attribute name="enabled" type="boolean"/>
    <attribute name="created" type="date"/>
    <attribute name="blob" type="binary"/>
    <attribute name="options" type="transformable"/>
    <relationship name="marks" destination="Mark" inverse="preset" toMany="yes" deleteRule="cascade"/>
  </entity>
  <entity name="Mark">
    <attribute name="url" type="string"/>
    <relationship name="preset" destination="Preset" inverse="marks"/>
  </entity>
</model>
)";

// SetUp saves a sound store and keeps its bytes in source_. The tests damage copies of those bytes
// and pass them to readAndSave, which works on a second file in the same temporary directory.
class MutatedStores : public ::testing::Test {
protected:
    void SetUp() override
    {
        VMRError e;
        model_ = ObjectModel::fromData(kModel, &e);
        ASSERT_TRUE(model_) << e.description().toStdString();
        // The source store: a few related objects with values of every kind.
        auto coordinator = std::make_shared<StoreCoordinator>(model_);
        ASSERT_TRUE(coordinator->addStore(path(), {}, &e)) << e.description().toStdString();
        ObjectContext context(coordinator);
        for (int i = 0; i < 3; ++i) {
            ManagedObject* p = context.insertNewObject("Preset");
            p->setValue("name", QStringLiteral("Preset %1 \u00e9").arg(i));
            // Gives 1, 1048576 and 1099511627776 for the three presets; the last no longer fits 32
            // bits.
            p->setValue("count", qint64(1) << (20 * i));
            p->setValue("small", -7 * i);
            p->setValue("ratio", 0.25 * i);
            p->setValue("enabled", i % 2 == 0);
            p->setValue("created", QDateTime::fromSecsSinceEpoch(1700000000 + i, Qt::UTC));
            // These bytes are control characters that XML 1.0 text cannot hold, so the value needs
            // an encoded form in the file.
            p->setValue("blob", QByteArray("\x01\x02\x03", 3));
            p->setValue("options", QVariantMap{{"fps", 30 + i}, {"codec", "avc1"}});
            QList<ManagedObject*> marks;
            // Preset i gets i + 1 marks, so the store has 3 presets and 6 marks, and the
            // relationship lists differ in length.
            for (int k = 0; k <= i; ++k) {
                ManagedObject* m = context.insertNewObject("Mark");
                m->setValue("url", QStringLiteral("file:///tmp/mark%1.png").arg(k));
                marks.append(m);
            }
            p->setValue("marks", QVariant::fromValue(marks));
        }
        ASSERT_TRUE(context.save(&e)) << e.description().toStdString();
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        source_ = f.readAll();
        // The range test replaces this piece of text, so its absence is reported here rather than
        // as a puzzling failure there.
        ASSERT_TRUE(source_.contains("nextNumber="));
    }

    QString path(const QString& name = QStringLiteral("store.xml")) const { return dir_.filePath(name); }

    // Adds the bytes as a store: false with the store's error when refused; otherwise every
    // object is read and a new one saved.
    bool readAndSave(const QByteArray& bytes, VMRError* error)
    {
        const QString file = path(QStringLiteral("mutated.xml"));
        QFile::remove(file);
        {
            // The inner block closes the file, which flushes the bytes before the coordinator
            // reads them.
            QFile f(file);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        auto coordinator = std::make_shared<StoreCoordinator>(model_);
        if (!coordinator->addStore(file, {}, error)) {
            EXPECT_NE(error->code, 0);
            EXPECT_FALSE(error->localizedDescription().isEmpty());
            return false;
        }
        ObjectContext context(coordinator);
        for (const QString& entity : model_->entityNames()) {
            FetchRequest r;
            r.entityName = entity;
            try {
                for (ManagedObject* o : context.fetch(r)) {
                    // One list of keys serves both entities; the test below asks the entity first,
                    // so that a Preset is not asked for url or a Mark for blob.
                    for (const char* key : {"name", "count", "small", "ratio", "enabled", "created", "blob",
                                            "options", "url", "preset"})
                        if (o->entity().attribute(key) || o->entity().relationship(key))
                            (void)o->value(key);
                    if (entity == u"Preset")
                        (void)o->objects("marks");
                }
            } catch (const VMRException& e) {
                // A damaged value may surface as an exception with a reason. It ends the reading
                // of this entity, and the loop goes on with the next.
                EXPECT_FALSE(e.reason().isEmpty());
            }
        }
        // The insertion and save make the store use its next number, which is where a damaged
        // number would do harm.
        ManagedObject* fresh = context.insertNewObject("Mark");
        fresh->setValue("url", QStringLiteral("file:///tmp/new.png"));
        VMRError saveError;
        if (!context.save(&saveError)) {
            EXPECT_NE(saveError.code, 0);
        }
        return true;
    }

    QTemporaryDir dir_;
    std::shared_ptr<const ObjectModel> model_;
    QByteArray source_;
};

} // namespace

// Object numbers at the end of the 64-bit range: refused as damage, not incremented past it.
TEST_F(MutatedStores, NumbersAtTheEndOfTheRangeAreRefused)
{
    // This is 2^63 - 1, which parses as a valid qint64 but lies above kMaxObjectNumber, 2^62.
    // Adding one to it would overflow.
    const QByteArray largest = "9223372036854775807";
    // Each case swaps one piece of text for another that keeps the XML well formed. For nextNumber
    // the old digits move into an extra attribute x, and the relationship case looks for a list
    // holding the number 1 alone.
    struct Case {
        const char* what;
        QByteArray from, to;
    } cases[] = {
        {"nextNumber", QByteArray("nextNumber=\""), QByteArray("nextNumber=\"") + largest + "\" x=\""},
        {"number", QByteArray("number=\"1\""), QByteArray("number=\"") + largest + "\""},
        {"relationship", QByteArray(">1</relationship>"), QByteArray(">") + largest + "</relationship>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray bytes = source_;
        ASSERT_TRUE(bytes.contains(c.from));
        // Replaces the first match only, so a single number is damaged and the rest of the file
        // stays sound.
        bytes.replace(bytes.indexOf(c.from), c.from.size(), c.to);
        VMRError error;
        EXPECT_FALSE(readAndSave(bytes, &error));
        EXPECT_EQ(error.code, kStoreFileReadCorruptError) << error.description().toStdString();
    }
}

TEST_F(MutatedStores, EveryDamagedFileIsRefusedOrReadsAndSaves)
{
    VMRError error;
    // The undamaged file must pass first; otherwise refusals in the loop would say nothing about
    // the damage.
    ASSERT_TRUE(readAndSave(source_, &error)) << error.description().toStdString();
    testsupport::Mutator mutator(kSeed);
    int read = 0;
    const int rounds = testsupport::mutationRounds(300);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(testing::Message() << "seed " << kSeed << ", round " << round);
        VMRError e;
        // Odd rounds use mutateText and even rounds mutate, each starting from the sound source,
        // so damage does not pile up from round to round.
        read += readAndSave(round % 2 ? mutator.mutateText(source_) : mutator.mutate(source_), &e) ? 1 : 0;
    }
    // At least one file must be accepted and at least one refused; otherwise the mutations were
    // too weak or too harsh to exercise both paths. This takes two rounds or more.
    EXPECT_GT(read, 0);
    EXPECT_LT(read, rounds);
}
