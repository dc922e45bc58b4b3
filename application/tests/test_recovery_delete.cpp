// Deleting recordings from the recordings bar (its questions, the freedesktop Trash and undo) and
// keeping the list in step with the hosting library through the bridge.
#include "test_recordings_support.h"

#include "EventTap.h"
#include "HostingServices.h"
#include "RecordingServices.h"
#include "RecordingsBarServices.h"
#include "RecordingsController.h"
#include "Trash.h"
#include "UndoManager.h"
#include "UploadJob.h"
#include "UserDefaults.h"
#include "VMRAlert.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <map>

using namespace recordings_test;

namespace {

// An in-memory item whose state is plain public data. A test sets locked_ or published_ directly
// to choose the situation and afterwards reads the two marks to see what the controller asked for.
class Media : public HostedMediaService {
public:
    explicit Media(QString p) : path_(std::move(p)) {}
    QString path() const override { return path_; }
    bool locked() const override { return locked_; }
    bool isMarkedForRemoval() const override { return markedForRemoval; }
    // Only sets the flag. The item stays in Library::items, so a test has to call
    // mediaHasBeenRemoved itself to play the end of a removal.
    void markForRemoval() override { markedForRemoval = true; }
    void markForTrash() override { markedForTrash = true; }
    bool isVisuallyIdle() const override { return true; }
    float progress() const override { return 0; }
    QString currentActionName() const override { return {}; }
    bool published() const override { return published_; }
    bool live() const override { return false; }
    QUrl publishedURL() const override { return {}; }
    void resolveMovieMetadata() override {}
    QString path_;
    bool locked_ = false;
    bool published_ = false;
    bool markedForRemoval = false;
    bool markedForTrash = false;
};

// The hosting library behind the bridge: one media item per movie path; it tells its delegate
// about the items it adds, as the real library does.
class Library : public MediaSyncBridge {
public:
    void setMediaSyncDelegate(VMRMediaSyncNotifications* d) override { delegate = d; }
    void setUndoManager(UndoManager* u) override { undo = u; }
    // Notes the title before adding, so titles counts the registrations made through the bridge. A
    // test that calls add() directly leaves no title, which keeps the two ways of adding apart.
    std::shared_ptr<HostedMediaService> newMediaObject(const QString& p, const QString& title) override
    {
        titles.append(title);
        return add(p);
    }
    std::shared_ptr<HostedMediaService> newMediaObject(const QString& p) override { return newMediaObject(p, QString()); }
    // Keeps only the size of the list, one entry per call: the length of kept is the number of
    // synchronisations, and each value is how many items were to stay.
    void removeUnpublishedMediaNotMatching(const QList<std::shared_ptr<HostedMediaService>>& keep) override { kept.append(int(keep.size())); }
    void unpublishMediaObject(const std::shared_ptr<HostedMediaService>& m) override { unpublished.append(m); }
    // Stores the item before telling the delegate, so a lookup by path during the notice already
    // finds it. Adding the same path again replaces the earlier item.
    std::shared_ptr<Media> add(const QString& p)
    {
        auto m = std::make_shared<Media>(p);
        items[p] = m;
        if (delegate)
            delegate->mediaHasBeenAdded(m, false);
        return m;
    }
    VMRMediaSyncNotifications* delegate = nullptr;
    UndoManager* undo = nullptr;
    std::map<QString, std::shared_ptr<Media>> items;
    QStringList titles;
    QList<int> kept;
    QList<std::shared_ptr<HostedMediaService>> unpublished;
};

class Bar : public DoneBarService {
public:
    void fileWasMovedBackFromTrash(const QString& p) override { back.append(p); }
    void selectLastRecording() override {}
    // Records the path and creates no object, so an item stacked here never raises count().
    ManagedObject* stackNewRecordingForFile(const QString& p) override
    {
        stacked.append(p);
        return nullptr;
    }
    QStringList back, stacked;
};

// An upload that runs until it is cancelled. While going() is true, the recording that holds it
// counts as working.
class Upload : public UploadJob {
public:
    bool going() const override { return !cancelled; }
    float progress() const override { return 0.5f; }
    QString url() const override { return {}; }
    int errNo() const override { return 0; }
    QString failMessage() const override { return {}; }
    QString scriptLog() const override { return {}; }
    QString iconPath() const override { return {}; }
    void cancel() override { cancelled = true; }
    std::atomic<bool> cancelled{false};
};

// Connects a real controller to the doubles above, through its hooks and through the installed
// RecordingServices. Tests drive the controller and then read what the doubles and the alert
// presenter recorded.
class DeleteTest : public RecordingsStoreTest {
protected:
    void SetUp() override
    {
        RecordingsStoreTest::SetUp();
        // A file left in the Trash by an earlier test could satisfy the existence checks or take
        // the name that they expect.
        QDir(Trash::homeTrashFolder()).removeRecursively();
        VMRAlert::setPresenter(&alerts);
        // Starts from a copy of the system services and replaces just the members set below; the
        // others keep their system behaviour.
        auto services = std::make_shared<RecordingServices>(RecordingServices::system());
        services->imageCache = nullptr;
        services->mediaServerBaseURL = QStringLiteral("https://media.example.com/");
        // Looks the item up at each call by the recording's current file name, and gives null for
        // a path the library does not hold. It captures the fixture, so it must be uninstalled
        // before the fixture goes.
        services->mediaForRecording = [this](Recording* r) -> std::shared_ptr<HostedMediaService> {
            const auto it = library.items.find(r->filename());
            return it == library.items.end() ? nullptr : it->second;
        };
        RecordingServices::install(services);
        RecordingsController::Hooks hooks;
        hooks.doneBar = &bar;
        hooks.barUndoManager = &undo;
        hooks.uploaderClient = &library;
        // Reads the member when called, so a test can change the held keys after the controller is
        // built.
        hooks.keyboardModifiers = [this] { return modifiers; };
        controller = std::make_unique<RecordingsController>(context_.get(), hooks);
        setSync(true);
    }
    // The controller goes first because its hooks point into the fixture and it works on the base
    // class's context. The services and the presenter follow, since both refer to fixture members,
    // and the base tears down last. The default is removed so that the setting does not reach
    // other tests.
    void TearDown() override
    {
        controller.reset();
        RecordingServices::install(nullptr);
        VMRAlert::setPresenter(nullptr);
        UserDefaults::standard().removeObjectForKey(QStringLiteral("synchronizeRecordingsWithTandrel"));
        RecordingsStoreTest::TearDown();
    }
    void setSync(bool on) { UserDefaults::standard().setBool(QStringLiteral("synchronizeRecordingsWithTandrel"), on); }
    // Writes a real movie file first, so that a deletion has something to move, then creates its
    // recording in the context that the controller lists.
    Recording* recordingOf(const QString& name)
    {
        makeSoundMovie(path(name), {1});
        return Recording::createWithMovie(path(name), context_.get());
    }
    int count() { return int(controller->copyOfArrangedObjects().size()); }

    ScriptedAlertPresenter alerts;
    Library library;
    Bar bar;
    UndoManager undo;
    uint64_t modifiers = 0;
    std::unique_ptr<RecordingsController> controller;
};

} // namespace

TEST_F(DeleteTest, WithSynchronisationOffTheLibraryChangesNothingAndPublishedMoviesStayPublished)
{
    // SetUp switched synchronisation on, so it has to go off before uploaderProxyInitialized looks
    // at it.
    setSync(false);
    Recording* r = recordingOf(QStringLiteral("Published.mov"));
    // The link lies under mediaServerBaseURL, which makes the recording count as published and
    // brings the note about unpublishing into the alert below.
    r->setUploadURL(QStringLiteral("https://media.example.com/v/7"));
    auto media = library.add(path("Published.mov"));
    controller->uploaderProxyInitialized();
    EXPECT_EQ(library.undo, nullptr) << "no undo manager for the library while synchronisation is off";

    // Hands the notice to the controller directly, so it arrives whether or not the controller
    // made itself the library's delegate.
    controller->mediaHasBeenAdded(library.add(path("Other.mov")), false);
    EXPECT_TRUE(bar.stacked.isEmpty());
    // Even a removal that the library has marked leaves the recording in the list while
    // synchronisation is off.
    media->markForRemoval();
    EXPECT_TRUE(controller->mediaWillBeRemoved(media));
    controller->mediaHasBeenRemoved(media);
    EXPECT_EQ(count(), 1);
    // Clears the mark again so that the deletion below starts from an ordinary item.
    media->markedForRemoval = false;
    controller->synchronizeRecordingsWithTandrel();
    EXPECT_TRUE(library.kept.isEmpty());

    alerts.setAnswers({QStringLiteral("Move to Trash")});
    controller->deleteRecording(r);
    ASSERT_EQ(alerts.shown().size(), 1);
    EXPECT_EQ(alerts.shown()[0].messageText,
              QStringLiteral("Do you want move the movie \"Published.mov\" to the trash, or keep it in its folder?"));
    EXPECT_EQ(alerts.shown()[0].informativeText, QStringLiteral("Published movies will not be unpublished"));
    EXPECT_EQ(alerts.shown()[0].buttons, (QStringList{"Move to Trash", "Cancel", "Keep movie"}));
    EXPECT_TRUE(library.unpublished.isEmpty());
    EXPECT_EQ(count(), 0);
    EXPECT_TRUE(QFile::exists(Trash::homeTrashFolder() + "/files/Published.mov"));
}

TEST_F(DeleteTest, ARecordWithoutAFileIsRemovedSilentlyAndStopUploadKeepsTheRecording)
{
    // Inserted straight into the context, so it has no file name and there is no movie to ask
    // about.
    Recording* nameless = context_->insertNewObject<Recording>(QStringLiteral("Recording"));
    ASSERT_TRUE(nameless->filename().isEmpty());
    controller->deleteRecording(nameless);
    EXPECT_TRUE(alerts.shown().isEmpty());
    EXPECT_EQ(count(), 0);

    Recording* r = recordingOf(QStringLiteral("Uploading.mov"));
    auto job = std::make_shared<Upload>();
    // A running upload changes the question: deleting first offers to stop the upload, and "Yes"
    // cancels the job without going on to delete the recording.
    r->setUploader(job);
    alerts.setAnswers({QStringLiteral("Yes")});
    controller->deleteRecording(r);
    ASSERT_EQ(alerts.shown().size(), 1);
    EXPECT_EQ(alerts.shown()[0].messageText, QStringLiteral("Stop upload?"));
    EXPECT_TRUE(alerts.shown()[0].informativeText.endsWith(QStringLiteral(" is currently uploading this movie, do you want to abort?")));
    EXPECT_TRUE(job->cancelled);
    EXPECT_EQ(count(), 1) << "the recording stays";
    EXPECT_TRUE(QFile::exists(path("Uploading.mov")));
    r->setUploader(nullptr);
}

TEST_F(DeleteTest, TrashedAndKeptMoviesComeBackWithUndo)
{
    // Command held: to the Trash without a question.
    Recording* r = recordingOf(QStringLiteral("Take.mov"));
    modifiers = kEventFlagCommand;
    controller->deleteRecording(r);
    EXPECT_TRUE(alerts.shown().isEmpty());
    EXPECT_EQ(count(), 0);
    EXPECT_FALSE(QFile::exists(path("Take.mov")));
    // The freedesktop Trash keeps the trashed files themselves in its "files" subfolder.
    EXPECT_TRUE(QFile::exists(Trash::homeTrashFolder() + "/files/Take.mov"));
    ASSERT_TRUE(undo.canUndo());
    // Undo moves the file back and then tells the bar. The bar here only notes the path, so the
    // list stays empty and the counts below start from zero.
    undo.undo();
    EXPECT_TRUE(QFile::exists(path("Take.mov"))) << "back from the Trash";
    EXPECT_EQ(bar.back, QStringList{path("Take.mov")});

    // "Keep movie": the file stays; undo puts it back in the bar.
    modifiers = 0;
    Recording* kept = recordingOf(QStringLiteral("Kept.mov"));
    alerts.setAnswers({QStringLiteral("Keep movie")});
    controller->deleteRecording(kept);
    EXPECT_EQ(count(), 0);
    EXPECT_TRUE(QFile::exists(path("Kept.mov")));
    // The file never moved, yet undo reports it to the bar through the same call as a file back
    // from the Trash.
    undo.undo();
    EXPECT_EQ(bar.back.last(), path("Kept.mov"));

    // "Cancel" changes nothing.
    Recording* cancelled = recordingOf(QStringLiteral("Cancelled.mov"));
    alerts.setAnswers({QStringLiteral("Cancel")});
    controller->deleteRecording(cancelled);
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(QFile::exists(path("Cancelled.mov")));
}

TEST_F(DeleteTest, WithSynchronisationOnTheListAndTheLibraryFollowEachOther)
{
    controller->uploaderProxyInitialized();
    EXPECT_EQ(library.delegate, controller.get());
    EXPECT_EQ(library.undo, &undo);

    // Registering a recording: the library's notice of the item it adds is not a new recording.
    Recording* take = recordingOf(QStringLiteral("Take.mov"));
    // The title comes from the final name without its extension, "Final Take", while the item is
    // still filed under the current path, Take.mov. Second.mov has no final name and is titled
    // after its file.
    take->setFinalName(path("Final Take.mov"));
    recordingOf(QStringLiteral("Second.mov"));
    controller->synchronizeRecordingsWithTandrel();
    EXPECT_EQ(library.titles, (QStringList{"Final Take", "Second"}));
    EXPECT_TRUE(bar.stacked.isEmpty());
    EXPECT_EQ(library.kept, QList<int>{2});
    // Both paths now resolve to an item through mediaForRecording, so the second pass registers
    // nothing.
    controller->synchronizeRecordingsWithTandrel();
    EXPECT_EQ(library.titles.size(), 2) << "registered once";
    // An item the user adds in the library becomes a recording.
    library.add(path("FromLibrary.mov"));
    EXPECT_EQ(bar.stacked, QStringList{path("FromLibrary.mov")});

    // A working recording's item may not be removed by the library.
    auto media = library.items[path("Take.mov")];
    auto job = std::make_shared<Upload>();
    take->setUploader(job);
    EXPECT_FALSE(controller->mediaWillBeRemoved(media));
    take->setUploader(nullptr);
    EXPECT_TRUE(controller->mediaWillBeRemoved(media));

    // A locked item cannot be deleted from the bar.
    media->locked_ = true;
    controller->deleteRecording(take);
    ASSERT_EQ(alerts.shown().size(), 1);
    EXPECT_EQ(alerts.shown()[0].messageText, QStringLiteral("Media Locked"));
    // Take and Second; FromLibrary.mov was only noted by the bar.
    EXPECT_EQ(count(), 2);
    media->locked_ = false;

    // An address under the media server's that an upload script gave: the library holds nothing
    // published, so the take is deleted as any other.
    take->setUploadURL(QStringLiteral("https://media.example.com/v/1"));
    alerts.setAnswers({QStringLiteral("Cancel")});
    controller->deleteRecording(take);
    // The presenter keeps earlier alerts, so the index runs on: 0 was the locked item, 1 is this
    // question and 2 the one about unpublishing.
    ASSERT_EQ(alerts.shown().size(), 2);
    EXPECT_EQ(alerts.shown()[1].buttons, (QStringList{"Move to Trash", "Cancel", "Keep movie"}));
    EXPECT_TRUE(alerts.shown()[1].informativeText.isEmpty());
    EXPECT_TRUE(library.unpublished.isEmpty());

    // A published recording is unpublished; it leaves the list when the library reports the removal.
    media->published_ = true;
    alerts.setAnswers({QStringLiteral("Unpublish & Move to Trash")});
    controller->deleteRecording(take);
    ASSERT_EQ(alerts.shown().size(), 3);
    EXPECT_EQ(alerts.shown()[2].buttons, (QStringList{"Unpublish & Move to Trash", "Cancel", "Unpublish & Keep movie"}));
    EXPECT_TRUE(alerts.shown()[2].informativeText.startsWith(QStringLiteral("The movie will also be unpublished.")));
    ASSERT_EQ(library.unpublished.size(), 1);
    EXPECT_TRUE(media->markedForRemoval && media->markedForTrash);
    // The request alone removes nothing from the list; the recording goes when mediaHasBeenRemoved
    // is called below.
    EXPECT_EQ(count(), 2);
    // Taken as a baseline, so the checks below measure only the synchronisations started from here
    // on.
    const qsizetype syncs = library.kept.size();
    controller->mediaHasBeenRemoved(media);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(library.kept.size(), syncs) << "the library's own removal starts no synchronisation";
    // Any other change of the list does.
    recordingOf(QStringLiteral("Third.mov"));
    // Delivers the insertion now, so the synchronisation it starts has run before the checks.
    context_->processPendingChanges();
    EXPECT_EQ(library.kept.size(), syncs + 1);
    EXPECT_EQ(library.titles.last(), QStringLiteral("Third"));
    EXPECT_FALSE(controller->tandrelTalkingToUs());
    EXPECT_TRUE(QFile::exists(path("Take.mov"))) << "the library trashes the file itself";

    // Switching synchronisation off takes the undo manager away from the library.
    setSync(false);
    // The changed setting takes effect through the event loop. This polls for at most 20 passes of
    // up to 20 ms each, about 400 ms, and stops as soon as the undo manager is gone; the check
    // after it decides.
    for (int i = 0; i < 20 && library.undo; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(library.undo, nullptr);
}

// A link is the hosting service's only when it lies under the media server's address.
TEST_F(DeleteTest, OnlyALinkUnderTheMediaServersAddressCountsAsPublishedThere)
{
    Recording* take = recordingOf(QStringLiteral("Linked.mov"));
    const struct {
        const char* url;
        bool published;
    } cases[] = {
        {"https://media.example.com/v/1", true},
        {"https://MEDIA.example.com/v/1", true},
        {"https://media.example.com/", true},
        {"http://media.example.com/v/1", false},
        {"https://media.example.com:8443/v/1", false},
        {"https://media.example.com.elsewhere.org/v/1", false},
        {"https://videos.example.org/watch?from=https://media.example.com/v/1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        take->setUploadURL(QString::fromLatin1(c.url));
        EXPECT_EQ(take->publishedViaTandrel(), c.published) << c.url;
    }
}
