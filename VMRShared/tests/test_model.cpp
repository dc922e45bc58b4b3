#include "BundleResources.h"
#include "IncrementalUpgrader.h"
#include "MigrationManager.h"
#include "Model.h"
#include "NSApplication+Identification.h"
#include "NSApplication+NSApplicationAdditions.h"
#include "NSFetchRequest+NSFetchRequestCategories.h"
#include "NSWorkspace+VMR_Additions.h"
#include "StandardPaths.h"
#include "Trash.h"
#include "UndoManager.h"
#include "VMRAlert.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrlQuery>

namespace {

const QString kStore = QStringLiteral("GlimtraHD.xml");
const QString kFixtureIdentifier = QStringLiteral("0d65c1f2-7293-4665-8302-501d42572b07");

// Version 3 moves a watermark's position and opacity into layer options.
class TestWatermarkLayerProperties : public MigrationPolicy {
public:
    bool createDestinationInstances(ManagedObject* source, const EntityMapping& mapping, MigrationManager& manager,
                                    VMRError* error) override
    {
        // The base call has to come first: it creates the destination object that is looked up
        // through destinationInstances() below. Without it there would be nothing to attach the
        // properties to.
        if (!MigrationPolicy::createDestinationInstances(source, mapping, manager, error))
            return false;
        QVariantMap options;
        // A value the source does not have is left out of the map instead of being stored as an
        // invalid entry. The second watermark of the version 1 fixture, which has no opacity, ends
        // up with a position only.
        if (source->value("position").isValid())
            options.insert("position", source->value("position"));
        if (source->value("opacity").isValid())
            options.insert("opacity", source->value("opacity"));
        ManagedObject* properties = manager.insertDestinationObject("LayerProperties");
        properties->setValue("options", options);
        manager.destinationInstances(mapping.name(), source).first()->setObject("properties", properties);
        return true;
    }
};

// Records how often a context was announced and which one, so a test can tell one announcement
// from a repeated one.
class CountingDelegate : public ModelDelegate {
public:
    void managedObjectContextCreated(ObjectContext* context) override
    {
        ++calls;
        last = context;
    }
    int calls = 0;
    ObjectContext* last = nullptr;
};

QByteArray readAll(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened yields a marker text, so a comparison fails visibly and a
    // missing file is not mistaken for an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Creates the parent folders and replaces any earlier content, since WriteOnly truncates. The data
// is flushed and the file closed when f goes out of scope, so callers can read the path straight
// away.
void write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Hidden files are included and the order is by name, so comparing the whole list also exposes
// leftovers a test did not expect. Subfolders do not appear.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The policy is registered under a string, the form in which it can be looked up by name,
        // and this is done before any test body starts an upgrade.
        MigrationPolicy::registerPolicy<TestWatermarkLayerProperties>("TestWatermarkLayerProperties");
        // The bundle information is global to the process, so it is saved before being replaced
        // and put back in TearDown().
        savedInfo_ = NSApplicationIdentification::mainBundleInfo();
        NSApplicationIdentification::setMainBundleInfo({{"CFBundleName", "Glimtra HD"}});
        resources_ = testsupport::testDataDir();
        BundleResources::setMainBundleResourcePath(resources_);
        // The last folder is the CFBundleName set above. The paths built by store() only match
        // those used by Model while the two agree.
        folder_ = StandardPaths::applicationSupportDirectory() + "/Glimtra HD";
        // The folder and the trash outlive a single test, so both are emptied first; otherwise the
        // exact file lists and the trash checks would see files of earlier tests.
        QDir(folder_).removeRecursively();
        QDir(Trash::homeTrashFolder()).removeRecursively();
        VMRAlert::setPresenter(&alerts_);
        // The handler only counts. Code that asks for termination therefore returns to its caller,
        // and the test can go on to look at the files.
        NSApplicationAdditions::setTerminationHandler([this](const void*) { ++terminations_; });
        NSWorkspaceVMRAdditions::setURLOpener([this](const QUrl& url) {
            opened_.append(url);
            return true;
        });
    }
    void TearDown() override
    {
        // The presenter and the handlers refer to members of this fixture, which is destroyed
        // after each test, so they have to be detached here.
        VMRAlert::setPresenter(nullptr);
        NSApplicationAdditions::setTerminationHandler({});
        NSWorkspaceVMRAdditions::setURLOpener({});
        BundleResources::setMainBundleResourcePath({});
        NSApplicationIdentification::setMainBundleInfo(savedInfo_);
    }

    QString store() const { return folder_ + "/" + kStore; }
    QString fixture(const QString& name) const { return resources_ + "/" + name; }

    // A store of the given model version with one preset of that name.
    void writeStore(const QString& path, const QString& modelFile, const QString& presetName)
    {
        // Opening the coordinator with an older model is what produces a file of that older
        // version. A failing ASSERT ends only this helper, not the test that called it.
        auto model = ObjectModel::fromFile(fixture("TestModel.momd/" + modelFile));
        ASSERT_TRUE(model);
        auto c = std::make_shared<StoreCoordinator>(std::shared_ptr<const ObjectModel>(model));
        QDir().mkpath(QFileInfo(path).absolutePath());
        VMRError e;
        ASSERT_TRUE(c->addStore(path, {}, &e)) << e.description().toStdString();
        ObjectContext ctx(c);
        ctx.insertNewObject("Preset")->setValue("name", presetName);
        ASSERT_TRUE(ctx.save(&e)) << e.description().toStdString();
    }

    static QStringList presetNames(ObjectContext* context)
    {
        FetchRequest r = NSFetchRequestCategories::fetchRequestForAll("Preset", context);
        // Sorting by name makes the result independent of the order in which the store returns its
        // objects.
        r.sortDescriptors = {{"name", true}};
        QStringList names;
        for (auto* p : context->fetch(r))
            names.append(p->value("name").toString());
        return names;
    }

    QVariantMap savedInfo_;
    QString resources_;
    QString folder_;
    ScriptedAlertPresenter alerts_;
    int terminations_ = 0;
    QList<QUrl> opened_;
};

// ---- Upgrader rules ----

TEST_F(ModelTest, UpgraderReadsVersionsFromNames)
{
    IncrementalUpgrader u("TestModel");
    // The number directly before ".mom" is the version, and a model name without one counts as
    // version 1. Other extensions give -1.
    const QList<std::pair<QString, int>> models = {
        {"DataModel.mom", 1}, {"DataModel 2.mom", 2}, {"DataModel 12.mom", 12}, {"Data Model 3.mom", 3},
        {"VersionInfo.plist", -1}, {"DataModel.xml", -1},
    };
    for (const auto& [name, version] : models)
        EXPECT_EQ(u.versionNumberOfModel(name), version) << name.toStdString();
    // Only the start of the file name counts, not the folders: "/home/v7/" gives no version. For
    // "v1 to v2" the first number is the one reported.
    const QList<std::pair<QString, int>> data = {
        {"/s/v2.GlimtraHD.xml", 2},          {"/s/v10.GlimtraHD.xml", 10},  {"/s/v1 to v2.GlimtraHD.xml", 1},
        {"/s/v1.GlimtraHD.xml.backup", 1},  {"/s/GlimtraHD.xml", -1},      {"/home/v7/Glimtra HD/GlimtraHD.xml", -1},
    };
    for (const auto& [path, version] : data)
        EXPECT_EQ(u.versionNumberOfDatafile(path), version) << path.toStdString();

    EXPECT_EQ(u.modelPaths(), QStringList({"TestModel 3.mom", "TestModel 2.mom", "TestModel.mom"}));
    // A negative result puts the first name in front, so higher versions come first. The name
    // itself plays no part: two files of version 1 compare as equal.
    EXPECT_EQ(modelSortingFunction("TestModel 2.mom", "TestModel.mom", &u), -1);
    EXPECT_EQ(modelSortingFunction("TestModel.mom", "TestModel 2.mom", &u), 1);
    EXPECT_EQ(modelSortingFunction("TestModel.mom", "Other.mom", &u), 0);
    EXPECT_EQ(modelSortingFunction("x.plist", "TestModel.mom", &u), -1);
    EXPECT_EQ(u.modelVersion(2)->model()->version(), 2);
    EXPECT_EQ(u.modelVersion(4), nullptr);
    EXPECT_TRUE(u.findMappingFrom(1, 2));
    // There is a mapping from 1 to 2 but none straight from 1 to 3, so a version 1 store has to
    // pass through version 2.
    EXPECT_FALSE(u.findMappingFrom(1, 3));

    for (const auto& [entry, backup] : QList<std::pair<QString, bool>>{{"v1.GlimtraHD.xml", true},
                                                                       {"v1.GlimtraHD.xml.backup", true},
                                                                       {"v1 to v2.GlimtraHD.xml", true},
                                                                       {"GlimtraHD.xml", false},
                                                                       {"v1.GlimtraRecordings.xml", false}})
        EXPECT_EQ(u.isBackupDataFile(entry, kStore), backup) << entry.toStdString();

    // Written out of order on purpose: the search must return the newest backup first and leave
    // out both the store itself and the unrelated text file.
    for (const char* name : {"v1.GlimtraHD.xml", "v3.GlimtraHD.xml", "v2.GlimtraHD.xml", "GlimtraHD.xml", "notes.txt"})
        write(folder_ + "/" + QString::fromLatin1(name), "x");
    EXPECT_EQ(u.findBackupDatafiles(QUrl::fromLocalFile(store())),
              QStringList({folder_ + "/v3.GlimtraHD.xml", folder_ + "/v2.GlimtraHD.xml", folder_ + "/v1.GlimtraHD.xml"}));

    try {
        // An empty name is refused in the constructor already, so ADD_FAILURE() is reached only if
        // no exception was thrown.
        IncrementalUpgrader nameless("");
        ADD_FAILURE();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "ModelUpgrader");
        EXPECT_EQ(e.reason(), "Cannot upgrade a nil model");
    }
}

// ---- Opening ----

TEST_F(ModelTest, VersionOneStoreIsUpgradedStepByStepWithBackupsAndEverythingCarriedOver)
{
    // The original bytes are kept because the first backup must later match them exactly.
    const QByteArray v1 = readAll(fixture("TestModel-v1.xml"));
    write(store(), v1);
    CountingDelegate delegate;
    Model model("TestModel", kStore, &delegate);
    // Asking whether a context exists must not create one; the store is opened by
    // managedObjectContext() below.
    EXPECT_FALSE(model.hasManagedObjectContext());
    ObjectContext* context = model.managedObjectContext();
    ASSERT_TRUE(context);
    EXPECT_TRUE(model.hasManagedObjectContext());
    EXPECT_EQ(delegate.calls, 1);
    EXPECT_EQ(delegate.last, context);
    // A second request returns the same context and does not notify the delegate again.
    EXPECT_EQ(model.managedObjectContext(), context);
    EXPECT_EQ(delegate.calls, 1);
    EXPECT_TRUE(alerts_.shown().isEmpty());

    // One backup remains from each of the two steps, 1 to 2 and 2 to 3, and no intermediate file
    // is left behind.
    EXPECT_EQ(entries(folder_), QStringList({"GlimtraHD.xml", "v1.GlimtraHD.xml", "v2.GlimtraHD.xml"}));
    EXPECT_EQ(readAll(folder_ + "/v1.GlimtraHD.xml"), v1);
    EXPECT_EQ(XmlStore::metadataForStore(folder_ + "/v2.GlimtraHD.xml")->modelVersion, 2);
    EXPECT_EQ(XmlStore::metadataForStore(store())->modelVersion, 3);

    EXPECT_EQ(presetNames(context), QStringList({"Default", "Second"}));
    // The object is looked up by an identifier made of store identifier, entity and number, so
    // this also proves that identities survive both migrations and references to them stay usable.
    ManagedObject* p = context->existingObject(ObjectID::permanent(kFixtureIdentifier, "Preset", 1));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->value("name"), QVariant("Default"));
    EXPECT_EQ(p->value("presetDisplayName"), QVariant("Custom"));
    EXPECT_EQ(p->value("factorySetting"), QVariant(true));
    EXPECT_EQ(p->value("lowCPUMode"), QVariant(1));
    EXPECT_EQ(p->value("mouseFollowMode"), QVariant(3));
    // This is 2^53 + 1, the first whole number a double cannot hold. If the value passed through a
    // double on the way, it would come back as 9007199254740992.
    EXPECT_EQ(p->value("micTrackLag").toLongLong(), 9007199254740993LL);
    EXPECT_EQ(p->value("volume").toDouble(), 0.1);
    EXPECT_EQ(p->value("mouseSpringForce").toFloat(), 2.5f);
    // The value ends in 250 milliseconds, so a date cut to whole seconds would be noticed.
    EXPECT_EQ(p->value("created").toDateTime(), QDateTime::fromMSecsSinceEpoch(1262304000250LL, Qt::UTC));
    // The length is given explicitly because the leading zero byte would end a C string at once.
    // Zero bytes and CR LF do not pass unchanged through plain XML text, so they test how binary
    // values are stored.
    EXPECT_EQ(p->value("notesData").toByteArray(), QByteArray("\x00notes\r\n\xff", 9));
    EXPECT_EQ(p->value("options").toMap(), (QVariantMap{{"opacity", 80}, {"borderWidth", 2}}));

    const auto marks = p->objects("watermarks");
    ASSERT_EQ(marks.size(), 2);
    EXPECT_EQ(marks[0]->objectID(), ObjectID::permanent(kFixtureIdentifier, "Watermark", 2));
    EXPECT_EQ(marks[0]->value("url"), QVariant("%RESOURCE%/Glimtra-HD-Sample-Logo.png"));
    EXPECT_EQ(marks[0]->object("properties")->value("options").toMap(),
              (QVariantMap{{"position", "{{0.1, 0.1}, {0.2, 0.1}}"}, {"opacity", 75.5}}));
    EXPECT_EQ(marks[1]->value("url"), QVariant("/tmp/a & b.png"));
    EXPECT_EQ(marks[1]->object("properties")->value("options").toMap(),
              (QVariantMap{{"position", "{{0.5, 0.5}, {0.25, 0.25}}"}}));
    // The policy sets only the link from watermark to properties; the way back has to be filled in
    // by the object model.
    EXPECT_EQ(marks[1]->object("properties")->object("watermark"), marks[1]);
    ManagedObject* second = context->existingObject(ObjectID::permanent(kFixtureIdentifier, "Preset", 4));
    ASSERT_TRUE(second);
    // A value missing in the old store must stay missing and not turn into an empty byte array.
    EXPECT_FALSE(second->value("notesData").isValid());
    EXPECT_TRUE(second->objects("watermarks").isEmpty());
}

TEST_F(ModelTest, FirstStartCreatesAnEmptyStoreAndHasContextOpensNothing)
{
    Model model("TestModel", kStore, nullptr);
    EXPECT_FALSE(model.hasManagedObjectContext());
    // Constructing the model and asking for an existing context leave the disk alone: not even the
    // folder is created.
    EXPECT_FALSE(QFileInfo::exists(folder_));
    ObjectContext* context = model.managedObjectContext();
    ASSERT_TRUE(context);
    EXPECT_TRUE(presetNames(context).isEmpty());
    EXPECT_EQ(entries(folder_), QStringList({"GlimtraHD.xml"}));
    // A new store is written directly in the newest version, so there is nothing to upgrade and no
    // backup appears.
    EXPECT_EQ(XmlStore::metadataForStore(store())->modelVersion, 3);
    EXPECT_TRUE(alerts_.shown().isEmpty());
    EXPECT_EQ(model.urlForStoreName(), QUrl::fromLocalFile(store()));
    // The switch on the model must reach the undo manager of the context that is already open.
    model.setUndoEnabled(false);
    EXPECT_FALSE(context->undoManager()->isUndoRegistrationEnabled());
    model.setUndoEnabled(true);
    EXPECT_TRUE(context->undoManager()->isUndoRegistrationEnabled());
}

TEST_F(ModelTest, NamesAreRequiredAndModelsMustExist)
{
    // Each row leaves exactly one of the two names empty, and the reason at the same index tells
    // which check answered.
    const std::pair<QString, QString> cases[] = {{"", kStore}, {"TestModel", ""}};
    const QString reasons[] = {"Must instantiate with a model name", "Must instantiate with a store name"};
    for (int i = 0; i < 2; ++i) {
        try {
            Model m(cases[i].first, cases[i].second, nullptr);
            ADD_FAILURE();
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), "NoModel");
            EXPECT_EQ(e.reason(), reasons[i]);
        }
    }
    // A name that matches no model is accepted here and is only noticed when the model is needed.
    // The exception must then come before any store file is created.
    Model missing("Missing", kStore, nullptr);
    try {
        missing.managedObjectContext();
        ADD_FAILURE();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "Models");
        EXPECT_EQ(e.reason(), "No models are present with name Missing");
    }
    EXPECT_FALSE(QFileInfo::exists(store()));
}

TEST_F(ModelTest, UnknownVersionWithoutMappingTouchesNoFile)
{
    // A store of a version this application has no model for (a newer application wrote it).
    QByteArray newer = readAll(fixture("TestModel-v1.xml"));
    // Both the version number and the hash are changed, so the file matches no known model by
    // either of them.
    newer.replace("version=\"1\" versionHash=\"", "version=\"4\" versionHash=\"ff");
    write(store(), newer);
    // The answer is queued before the store is opened, because the alert is shown and answered
    // inside that call.
    alerts_.setAnswers({"Terminate"});
    Model model("TestModel", kStore, nullptr);
    model.persistentStoreCoordinator();
    EXPECT_EQ(entries(folder_), QStringList({"GlimtraHD.xml"}));
    EXPECT_EQ(readAll(store()), newer);
    ASSERT_EQ(alerts_.shown().size(), 1);
    EXPECT_EQ(alerts_.shown()[0].messageText, "Settings update failed");
    EXPECT_EQ(alerts_.shown()[0].informativeText,
              "The settings file could not be loaded\r\n\r\nThe file: " + store()
                  + " (on a revert it goes to the Trash).\r\n\r\nWould you like to revert to defaults?");
    EXPECT_EQ(alerts_.shown()[0].buttons, QStringList({"Revert to Defaults", "Terminate"}));
    EXPECT_EQ(terminations_, 1);
    // Since the answer was not to revert, the store must not have been moved to the trash.
    EXPECT_FALSE(QFileInfo::exists(Trash::homeTrashFolder() + "/files/GlimtraHD.xml"));

    // The same for one step whose mapping is missing.
    QDir resources(QDir::tempPath() + "/glimtra-model-resources");
    // The folder has a fixed name and may be left from an interrupted run. QFile::copy does not
    // overwrite, so old files would otherwise stay in place.
    resources.removeRecursively();
    QDir().mkpath(resources.path() + "/TestModel.momd");
    for (const QString& f : QStringList{"TestModel.mom", "TestModel 2.mom"})
        QFile::copy(fixture("TestModel.momd/" + f), resources.path() + "/TestModel.momd/" + f);
    // The models of versions 1 and 2 are now available without a mapping between them. The
    // upgrader is created after this switch so that it works with the reduced set.
    BundleResources::setMainBundleResourcePath(resources.path());
    const QByteArray v1 = readAll(fixture("TestModel-v1.xml"));
    write(store(), v1);
    IncrementalUpgrader upgrader("TestModel");
    try {
        upgrader.upgradeOneVersion(QUrl::fromLocalFile(store()));
        ADD_FAILURE();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "UpgradeError");
        EXPECT_EQ(e.reason(), "Unable to upgrade the persistent store - can't find a mapping from version 1 to version 2");
    }
    // The missing mapping has to be found before any file is renamed or written, so that the store
    // is still alone in its folder and unchanged.
    EXPECT_EQ(entries(folder_), QStringList({"GlimtraHD.xml"}));
    EXPECT_EQ(readAll(store()), v1);
    resources.removeRecursively();
}

TEST_F(ModelTest, CorruptStoreFallsBackToTheNewestOpenableBackupAndKeepsTheBrokenFile)
{
    // Each backup has a preset naming its own version, so the fetched name tells which file was
    // opened.
    writeStore(folder_ + "/v3.GlimtraHD.xml", "TestModel 3.mom", "from v3 backup");
    writeStore(folder_ + "/v2.GlimtraHD.xml", "TestModel 2.mom", "from v2 backup");
    write(store(), "<objectstore format=\"1\" broken");
    const QByteArray v2 = readAll(folder_ + "/v2.GlimtraHD.xml");

    Model model("TestModel", kStore, nullptr);
    ObjectContext* context = model.managedObjectContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(presetNames(context), QStringList({"from v3 backup"}));
    EXPECT_TRUE(alerts_.shown().isEmpty());
    EXPECT_EQ(terminations_, 0);
    // The error of the first failed attempt stays available although a backup was opened in the
    // end.
    EXPECT_EQ(model.lastOpenError().code, 259);

    // The v3 backup became the store; the broken file was moved aside, nothing was removed.
    const QStringList files = entries(folder_);
    ASSERT_EQ(files.size(), 3) << files.join(", ").toStdString();
    EXPECT_EQ(files[0], "GlimtraHD.xml");
    // Only the fixed beginning is compared because the rest of the name varies. The size check
    // above makes the indexing valid.
    EXPECT_TRUE(files[1].startsWith("GlimtraHD.xml.replaced-")) << files[1].toStdString();
    EXPECT_EQ(readAll(folder_ + "/" + files[1]), "<objectstore format=\"1\" broken");
    EXPECT_EQ(files[2], "v2.GlimtraHD.xml");
    EXPECT_EQ(readAll(folder_ + "/v2.GlimtraHD.xml"), v2);
}

TEST_F(ModelTest, CorruptStoreWithoutBackupsRevertsToDefaultsThroughTheTrash)
{
    const QByteArray broken("not a store at all");
    write(store(), broken);
    alerts_.setAnswers({"Revert to Defaults"});
    Model model("TestModel", kStore, nullptr);
    model.setAllowAutomaticFixing(true); // a file that does not read cannot be fixed by name
    ObjectContext* context = model.managedObjectContext();
    ASSERT_TRUE(context);
    ASSERT_EQ(alerts_.shown().size(), 1);
    EXPECT_EQ(alerts_.shown()[0].answer, "Revert to Defaults");
    EXPECT_EQ(terminations_, 0);

    EXPECT_TRUE(presetNames(context).isEmpty());
    EXPECT_EQ(XmlStore::metadataForStore(store())->modelVersion, 3);
    // The store goes to the trash rather than being deleted, and its original path is recorded so
    // that it can be put back.
    const QString trashed = Trash::homeTrashFolder() + "/files/GlimtraHD.xml";
    EXPECT_EQ(readAll(trashed), broken);
    EXPECT_EQ(Trash::originalPath(trashed), store());

    // Saving a new object shows that the store made from the defaults is writable and not only
    // readable.
    context->insertNewObject("Preset")->setValue("name", "new");
    EXPECT_TRUE(context->save());
}

TEST_F(ModelTest, AutomaticFixReadsAnUnknownVersionByName)
{
    QByteArray newer = readAll(fixture("TestModel-v1.xml"));
    // The version and the hash are both unknown again, but with automatic fixing allowed the
    // contents are read by name. The presets must appear without an alert.
    newer.replace("version=\"1\" versionHash=\"", "version=\"7\" versionHash=\"ee");
    write(store(), newer);
    Model model("TestModel", kStore, nullptr);
    model.setAllowAutomaticFixing(true);
    ObjectContext* context = model.managedObjectContext();
    ASSERT_TRUE(context);
    EXPECT_TRUE(alerts_.shown().isEmpty());
    EXPECT_EQ(presetNames(context), QStringList({"Default", "Second"}));
    EXPECT_EQ(readAll(store()), newer); // rewritten only by a save
}

TEST_F(ModelTest, UpgradeStepKeepsEarlierBackupsAndRefusesToOverwriteThem)
{
    const QByteArray v1 = readAll(fixture("TestModel-v1.xml"));
    const QUrl url = QUrl::fromLocalFile(store());
    IncrementalUpgrader upgrader("TestModel");

    write(store(), v1);
    // Both names the step wants to use are taken beforehand: the one for the backup and the one
    // for the migrated file.
    write(folder_ + "/v1.GlimtraHD.xml", "older backup");
    write(folder_ + "/v1 to v2.GlimtraHD.xml", "leftover of an earlier attempt");
    upgrader.upgradeOneVersion(url);
    // The older backup moved on to ".backup", the store took its place as v1, and the leftover
    // intermediate file is gone.
    EXPECT_EQ(entries(folder_), QStringList({"GlimtraHD.xml", "v1.GlimtraHD.xml", "v1.GlimtraHD.xml.backup"}));
    EXPECT_EQ(readAll(folder_ + "/v1.GlimtraHD.xml.backup"), "older backup");
    EXPECT_EQ(readAll(folder_ + "/v1.GlimtraHD.xml"), v1);
    // Only one step was done, so the result is version 2 and not the newest version.
    EXPECT_EQ(XmlStore::metadataForStore(store())->modelVersion, 2);

    // With both backup names taken the step fails and the store stays as it was.
    write(store(), v1);
    try {
        upgrader.upgradeOneVersion(url);
        ADD_FAILURE();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "UpgradeError");
        EXPECT_TRUE(e.reason().startsWith("Failed - could not move " + store() + " to ")) << e.reason().toStdString();
    }
    EXPECT_EQ(readAll(store()), v1);
    EXPECT_EQ(readAll(folder_ + "/v1.GlimtraHD.xml.backup"), "older backup");
}

// An earlier release renamed the store to its backup before moving the migrated file in; a crash
// between the two left no store. The next start takes the newest backup back and upgrades it.
TEST_F(ModelTest, AStoreLeftOnlyAsAnUpgradeBackupIsRestoredAndUpgraded)
{
    const QByteArray v1 = readAll(fixture("TestModel-v1.xml"));
    struct Case {
        const char* name;
        int stepsDone;
    };
    // With no step done the remaining backup is v1. With one step done the folder also has the
    // older v1 backup, and the search has to prefer v2.
    for (const Case& c : {Case{"crash in the first step", 0}, Case{"crash in the second step", 1}}) {
        SCOPED_TRACE(c.name);
        // The second round must not find backups or a store left by the first.
        QDir(folder_).removeRecursively();
        write(store(), v1);
        for (int i = 0; i < c.stepsDone; ++i)
            IncrementalUpgrader("TestModel").upgradeOneVersion(QUrl::fromLocalFile(store()));
        const int version = int(XmlStore::metadataForStore(store())->modelVersion);
        const QString backup = folder_ + QStringLiteral("/v%1.GlimtraHD.xml").arg(version);
        // Renaming the store to its backup name recreates the moment of the crash: the version is
        // read first because the backup name depends on it.
        ASSERT_TRUE(QFile::rename(store(), backup));
        // The intermediate file is given content that is not a store, so the test passes only if
        // the data comes from the backup and not from this file.
        write(folder_ + QStringLiteral("/v%1 to v%2.GlimtraHD.xml").arg(version).arg(version + 1), "the migrated file");

        Model model("TestModel", kStore, nullptr);
        ObjectContext* context = model.managedObjectContext();
        ASSERT_TRUE(context);
        EXPECT_EQ(presetNames(context), QStringList({"Default", "Second"}));
        EXPECT_EQ(XmlStore::metadataForStore(store())->modelVersion, 3);
        EXPECT_TRUE(alerts_.shown().isEmpty());
    }
}

TEST_F(ModelTest, OpenErrorsAnswerNoAndTheErrorAlertCutsLongReasons)
{
    write(store(), "garbage");
    Model model("TestModel", kStore, nullptr);
    // An empty coordinator is installed by hand so that the setup call below can be tried alone,
    // without the search for backups and the alert that managedObjectContext() goes through.
    model.setPersistentStoreCoordinator(std::make_shared<StoreCoordinator>(model.managedObjectModel()));
    // A failed open is reported by the return value and lastOpenError() only; it neither asks the
    // user nor terminates.
    EXPECT_FALSE(model.setupPersistentStoreWithLatestModel(QUrl::fromLocalFile(store())));
    EXPECT_EQ(model.lastOpenError().code, 259);
    EXPECT_EQ(terminations_, 0);
    EXPECT_TRUE(alerts_.shown().isEmpty());

    // One character more than the alert shows: 131 are given, 130 appear in the text followed by "
    // ....".
    const QString reason = QString(131, u'r');
    const VMRError error{kCocoaErrorDomain, 259,
                         {{kErrorDescriptionKey, "The file is broken"}, {"NSUnderlyingException", reason}}};
    alerts_.setAnswers({"Send to Support"});
    // The call returns after "Send to Support" without terminating, as the count at the end
    // confirms.
    EXPECT_TRUE(Model::showOpenErrorAlert(error));
    ASSERT_EQ(alerts_.shown().size(), 1);
    const auto shown = alerts_.shown()[0];
    EXPECT_EQ(shown.messageText, "Error opening settings");
    EXPECT_EQ(shown.buttons, QStringList({"Quit", "Send to Support"}));
    EXPECT_EQ(shown.informativeText,
              "There was an error opening the settings file.\r\n\r\nThe file is broken, " + QString(130, u'r') +
                  " ....\r\n\r\nThe application will terminate.\r\n\r\nPlease contact support@velmarook.com and "
                  "include this information.");
    ASSERT_EQ(opened_.size(), 1);
    // The values are percent-encoded inside the URL, so they are decoded fully before comparing.
    // Unlike the alert, the message body carries all 131 characters of the reason.
    const QUrlQuery query(opened_[0]);
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), "Error starting Glimtra HD");
    EXPECT_TRUE(query.queryItemValue("body", QUrl::FullyDecoded).contains(", " + reason + " ...."));
    EXPECT_EQ(terminations_, 0);
}

} // namespace
