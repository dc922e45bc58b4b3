// The hosting library: its list, the store it is kept in, and what the window is given of it.

#include "KeyedArchiver.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "VMRMedia.h"
#include "VMRMediaController.h"
#include "VMRMediaListModel.h"
#include "VMRUploaderPrefs.h"
#include "support/HostingTestAccount.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

namespace {

// Gives each test a library of its own, stored in a temporary folder. The controller is made with
// the fixture but reads nothing until a test calls loadVMRMediaObjects(), so a test can prepare
// the store first.
class Library : public ::testing::Test {
protected:
    void SetUp() override
    {
        VMRUploaderPrefs::setStoreFolder(dir.filePath("Velmarook Uploader"));
        // A sort order left by an earlier test would change the expected order of the titles.
        UserDefaults::standard().removeObjectForKey(kTandrelSortOrderKey);
    }
    void TearDown() override
    {
        // The controller goes while the store folder still points into the temporary folder, so
        // anything written on its way out would land there and not in the default place.
        controller.reset();
        VMRUploaderPrefs::setStoreFolder({});
    }
    // Makes a file of five bytes that is no real movie. That is enough here, since the tests need
    // the path to exist, not the contents to play.
    QString movie(const QString& name)
    {
        const QString p = dir.filePath(name);
        QFile f(p);
        f.open(QIODevice::WriteOnly);
        f.write("movie");
        return p;
    }
    // Returns the saved archive as raw bytes, without decoding it, so that a store that cannot be
    // read can be compared too. Empty when there are no preferences.
    QByteArray stored() const
    {
        auto prefs = VMRUploaderPrefs::uploaderPrefs();
        return prefs ? prefs->objectForKey(kSavedMoviesKey).toByteArray() : QByteArray();
    }
    static QStringList titles(const QList<std::shared_ptr<VMRMedia>>& list)
    {
        QStringList out;
        for (const auto& m : list)
            out.append(m->title());
        return out;
    }
    QTemporaryDir dir;
    std::shared_ptr<VMRMediaController> controller = VMRMediaController::create();
};

} // namespace

TEST_F(Library, AddsEachMovieOnceAndFiltersByScopeAndSearch)
{
    controller->loadVMRMediaObjects();
    auto a = controller->newMediaObjectAndTitle(movie("a.mov"), "Holiday");
    QThread::msleep(3); // creation dates set the order
    auto b = controller->newMediaObjectAndTitle(movie("b.mov"), "Work demo");
    QThread::msleep(3);
    auto c = controller->newMediaObjectAndTitle(movie("c.mov"), "Other");
    // Their metadata reads end (without a worker to ask) before the states are looked at.
    for (const auto& m : {a, b, c})
        ASSERT_TRUE(HostingTestAccount::waitForQueues(*m));
    c->setPerformMetadataSync(false);
    // The title of this item is "Other", so it can match the search for "holiday" only through its
    // description, and only if letter case is ignored.
    c->setMovieDescription("Filmed on HOLIDAY in June");
    b->setPerformMetadataSync(false);
    b->setPublished(true);
    try {
        // A path may be in the library once. The second attempt throws before anything is added,
        // so the count below is still 3.
        controller->newMediaObject(dir.filePath("a.mov"));
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "MediaAlreadyExists");
        EXPECT_EQ(e.reason(), QStringLiteral("The media \"%1\" already exists in the array. Can't add it twice").arg(dir.filePath("a.mov")));
    }
    EXPECT_EQ(controller->numberOfMediaObjects(), 3);
    EXPECT_EQ(controller->mediaObjectForDomainObjectByPath(dir.filePath("b.mov")), b);

    EXPECT_EQ(titles(controller->filteredMovies()), (QStringList{"Holiday", "Work demo", "Other"}));
    controller->setSearchText("holiday"); // the title or the description, any letter case
    EXPECT_EQ(titles(controller->filteredMovies()), (QStringList{"Holiday", "Other"}));
    // The search is cleared so that the lists below are the work of the scope alone.
    controller->setSearchText({});
    controller->setScope(VMRMediaController::PublishedScope);
    EXPECT_EQ(titles(controller->filteredMovies()), QStringList{"Work demo"});
    controller->setScope(VMRMediaController::UnpublishedScope);
    EXPECT_EQ(titles(controller->filteredMovies()), (QStringList{"Holiday", "Other"}));
    QFile::remove(dir.filePath("b.mov"));
    controller->setScope(VMRMediaController::MissingScope); // published, yet its file is gone
    EXPECT_EQ(titles(controller->filteredMovies()), QStringList{"Work demo"});

    controller->setScope(VMRMediaController::AllScope);
    controller->setSortOrder(VMRMediaController::SortChronologicallyReversed);
    EXPECT_EQ(titles(controller->filteredMovies()), (QStringList{"Other", "Work demo", "Holiday"}));
    // A second controller stands for the next run of the application: setSortOrder() has stored
    // the order, and restoreSortOrder() picks it up.
    auto next = VMRMediaController::create();
    next->restoreSortOrder();
    EXPECT_EQ(next->sortOrder(), VMRMediaController::SortChronologicallyReversed);
    // A stored name that is not known brings back the chronological order. It does not leave the
    // reversed order that was restored a moment ago.
    UserDefaults::standard().setObject(kTandrelSortOrderKey, QStringLiteral("Sort by colour"));
    next->restoreSortOrder();
    EXPECT_EQ(next->sortOrder(), VMRMediaController::SortChronologically);

    // Work on an item the window does not show still counts.
    controller->setScope(VMRMediaController::PublishedScope);
    EXPECT_FALSE(controller->isCurrentlyDoingWork());
    // This item is unpublished, so the published scope set above hides it while it works.
    a->startDoing(VMRMedia::Encoding);
    EXPECT_TRUE(controller->isCurrentlyDoingWork());
    EXPECT_EQ(controller->maximumBackgroundOperationState(), 0);
    a->finishDoing(VMRMedia::Encoding);
    EXPECT_FALSE(controller->isCurrentlyDoingWork());
}

TEST_F(Library, ChangesAreSavedOnceAndReadBackAfterARestart)
{
    controller->loadVMRMediaObjects();
    auto a = controller->newMediaObjectAndTitle(movie("a.mov"), "First");
    auto b = controller->newMediaObjectAndTitle(movie("b.mov"), "Second");
    // The save that covers both additions has to be over before the burst begins. Otherwise the
    // two could merge and the count of 2 below would not hold.
    ASSERT_TRUE(testsupport::waitUntil([&] { return controller->savesWritten() == 1; }, 5000));
    // Twenty changes of server numbers in a burst: one save.
    for (int i = 1; i <= 20; ++i)
        (i % 2 ? a : b)->updateOID(quint32(i));
    // Waits well past the save delay, so that a needless third save would have time to show up in
    // the count.
    testsupport::spin(VMRMediaController::kSaveDelayMs + 700);
    EXPECT_EQ(controller->savesWritten(), 2);

    auto next = VMRMediaController::create();
    next->loadVMRMediaObjects();
    EXPECT_EQ(titles(next->filteredMovies()), (QStringList{"First", "Second"}));
    EXPECT_EQ(next->movies().at(0)->oid(), 19u);
    EXPECT_EQ(next->movies().at(1)->oid(), 20u);
    EXPECT_EQ(next->movies().at(1)->path(), dir.filePath("b.mov"));
    auto prefs = VMRUploaderPrefs::uploaderPrefs();
    ASSERT_TRUE(prefs);
    // The backup is checked byte for byte against the main entry, so after a save either one can
    // stand in for the other.
    EXPECT_EQ(prefs->objectForKey(kSavedMoviesBackupKey).toByteArray(), prefs->objectForKey(kSavedMoviesKey).toByteArray());
}

TEST_F(Library, ALibraryThatCannotBeReadIsNeverSavedOver)
{
    {
        auto prefs = VMRUploaderPrefs::uploaderPrefs();
        ASSERT_TRUE(prefs);
        // The value comes first and the key second here, the reverse of UserDefaults::setObject().
        // The handle goes out of scope at the end of the block, before the preferences are
        // synchronized.
        prefs->setObject(QByteArray("not an archive"), kSavedMoviesKey);
    }
    VMRUploaderPrefs::synchronize();
    EXPECT_THROW(controller->loadVMRMediaObjects(), VMRException);
    // The failed load leaves the controller marked as not loaded. Items can still be added in
    // memory, but neither the delayed save nor a direct one may write, since that would replace a
    // library that might yet be recovered.
    EXPECT_FALSE(controller->loaded());
    controller->newMediaObjectAndTitle(movie("a.mov"), "New");
    testsupport::spin(VMRMediaController::kSaveDelayMs + 700);
    // A direct save reports the refusal by returning false; it does not throw.
    EXPECT_FALSE(controller->saveVMRMediaObjects());
    EXPECT_EQ(controller->savesWritten(), 0);
    EXPECT_EQ(stored(), QByteArray("not an archive"));
}

TEST_F(Library, TheWindowsListFollowsTheFilterAndTheItems)
{
    controller->loadVMRMediaObjects();
    auto a = controller->newMediaObjectAndTitle(movie("a.mov"), "Holiday");
    QThread::msleep(3);
    auto b = controller->newMediaObjectAndTitle(movie("b.mov"), "Work");
    for (const auto& m : {a, b})
        ASSERT_TRUE(HostingTestAccount::waitForQueues(*m));
    VMRMediaListModel model(controller);
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(0), Qt::DisplayRole).toString(), "Holiday");
    EXPECT_EQ(model.data(model.index(1), VMRMediaListModel::NextActionRole).toString(), "Publish");
    EXPECT_EQ(model.data(model.index(1), Qt::ToolTipRole).toString(), dir.filePath("b.mov"));

    // -1 is no valid row, so the wait below cannot succeed before a change is really announced.
    int changedRow = -1;
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex&) { changedRow = from.row(); });
    b->setPerformMetadataSync(false);
    b->setTitle("Work, renamed");
    // The second item is in row 1 because the order is chronological. The wait allows for a notice
    // that arrives only after events have been processed.
    ASSERT_TRUE(testsupport::waitUntil([&] { return changedRow == 1; }));
    EXPECT_EQ(model.data(model.index(1)).toString(), "Work, renamed");

    controller->setSearchText("holiday");
    EXPECT_EQ(model.rowCount(), 1);
    // Rows count within the filtered list, so a row number kept from before a change of filter may
    // mean another item afterwards.
    EXPECT_EQ(model.mediaAt(0), a);
}

// A failure of an item's operation is told in the library's status line, whoever started it.
TEST_F(Library, AnItemsFailedOperationIsToldInTheStatusLine)
{
    controller->loadVMRMediaObjects();
    auto a = controller->newMediaObjectAndTitle(movie("a.mov"), "Holiday");
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*a));
    // There is no operation object to pass, so the text shown can come only from the description
    // inside the error.
    a->operationFailedWithError(nullptr, VMRError{QStringLiteral("test"), -1, {{kErrorDescriptionKey, QStringLiteral("The server said no")}}});
    EXPECT_TRUE(testsupport::waitUntil([&] { return controller->statusDescription() == "The server said no"; }))
        << controller->statusDescription().toStdString();
    // Tried again: the error is cleared, and its text goes from the status line.
    a->setLastError({});
    EXPECT_TRUE(testsupport::waitUntil([&] { return controller->statusDescription().isEmpty(); }))
        << controller->statusDescription().toStdString();
}
