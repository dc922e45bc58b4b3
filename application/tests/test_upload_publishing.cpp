// The upload sheets, the upload controller, the hosting upload job and the bridge to the hosting
// framework, the last loaded from the build's private frameworks folder as the application loads
// it.

#include "CustomerMetadata.h"
#include "DoneBarView.h"
#include "HostingServices.h"
#include "NSApplication+Identification.h"
#include "NotificationCenter.h"
#include "Publishing.h"
#include "Recording.h"
#include "RecordingLayer.h"
#include "RecordingServices.h"
#include "RecordingsController.h"
#include "TestSupport.h"
#include "UploadController.h"
#include "UploadJob.h"
#include "UploadJobFactory.h"
#include "UploadWindowController.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "VMRHostingUploadJob.h"
#include "VMRQuicktimeProcessClient.h"
#include "VMRUploaderClient.h"
#include "test_recordings_support.h"

#include <gtest/gtest.h>

#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

namespace {

// Writes a small shell script that plays an upload service. It answers the three list queries with
// the given texts and takes every other call for an upload, which prints a URL line. The texts end
// up as printf formats inside single quotes, so they must contain neither a quote nor a percent
// sign.
void writeScript(const QString& path, const QString& requirements, const QString& options, const QString& categories = {})
{
    // The service has a folder of its own, which does not exist the first time.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QStringLiteral("#!/bin/sh\ncase \"$1\" in\n--list-requirements) printf '%1';;\n--list-options) printf '%2';;\n"
                           "--list-categories=*) printf '%3';;\n*) echo 'URL: http://127.0.0.1/done';;\nesac\n")
                .arg(requirements, options, categories)
                .toUtf8());
    f.close();
    // Without the execute permission the file could not be run as a program.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The upload-scripts folder of the test program's data folder, empty at the start and the end.
class PublishingTest : public recordings_test::RecordingsStoreTest {
protected:
    void SetUp() override
    {
        RecordingsStoreTest::SetUp();
        // Only the services each test writes: none of those the program ships.
        savedShipped_ = qgetenv("GLIMTRA_UPLOAD_SCRIPTS");
        qputenv("GLIMTRA_UPLOAD_SCRIPTS", noShippedServices_.path().toUtf8());
        // Cleared here as well as in TearDown, because a run that broke off may have left services
        // behind.
        QDir(UploaderFactory::uploadScriptFolder()).removeRecursively();
        VMRAlert::setPresenter(&alerts_);
        // The service list is set through a static method and so outlasts a test; clearing it
        // makes each test begin with none.
        UploadController::setServices(nullptr);
    }
    void TearDown() override
    {
        UploadController::setServices(nullptr);
        VMRAlert::setPresenter(nullptr);
        QDir(UploaderFactory::uploadScriptFolder()).removeRecursively();
        // Puts back the value read in SetUp, so that later tests see the environment as it was.
        qputenv("GLIMTRA_UPLOAD_SCRIPTS", savedShipped_);
        RecordingsStoreTest::TearDown();
    }
    // A service is a folder bearing its name with an executable glmhd-upload inside. The factory
    // gets the name and the parent folder, and so finds the script just written.
    std::shared_ptr<const UploadJobFactory> scriptService(const QString& name, const QString& req, const QString& opt,
                                                          const QString& cats = {})
    {
        writeScript(UploaderFactory::uploadScriptFolder() + u'/' + name + QStringLiteral("/glmhd-upload"), req, opt, cats);
        return std::make_shared<UploadJobFactory>(name, UploaderFactory::uploadScriptFolder());
    }
    Recording* recording(const QString& name)
    {
        // The file is written first, so the recording refers to a movie that exists.
        writeFile(path(name), "movie");
        return Recording::createWithMovie(path(name), context_.get());
    }

    ScriptedAlertPresenter alerts_;
    QTemporaryDir noShippedServices_;
    QByteArray savedShipped_;
};

// Answers every upload sheet that opens with its Upload button.
struct SheetAnswerer {
    QTimer timer;
    int answered = 0;
    SheetAnswerer()
    {
        // The upload sheet is modal and holds up the caller, so it has to be answered from a timer
        // that fires in the sheet's own event loop. Other modal widgets fail the cast and are left
        // alone.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto* sheet = qobject_cast<UploadWindowController*>(QApplication::activeModalWidget())) {
                ++answered;
                sheet->accept();
            }
        });
        timer.start(20);
    }
};

// An upload that never ends, for a recording that must look busy.
class BusyJob : public UploadJob {
public:
    bool going() const override { return true; }
    float progress() const override { return 0; }
    QString url() const override { return {}; }
    int errNo() const override { return 0; }
    QString failMessage() const override { return {}; }
    QString scriptLog() const override { return {}; }
    QString iconPath() const override { return {}; }
    void cancel() override {}
};

} // namespace

TEST_F(PublishingTest, TheSheetShowsTheServicesFieldsAndRemembersWhatWasConfirmed)
{
    // Leftovers from an earlier run would hide the first-use behaviour checked below. The keys are
    // made of the service's name, the word upload and the field's name.
    UserDefaults::standard().removeObjectForKey(QStringLiteral("VidsiteuploadUsername"));
    UserDefaults::standard().removeObjectForKey(QStringLiteral("VidsiteuploadKeywords"));
    // Each letter names a field. The first text makes user name and title required, the second
    // makes description and keywords optional; password and category appear in neither and are
    // disabled.
    const auto service = scriptService(QStringLiteral("Vidsite"), QStringLiteral("ut"), QStringLiteral("dk"));
    UploadWindowController sheet;
    sheet.prepare(path("Take.mov"), service);
    EXPECT_TRUE(sheet.usernameRequired() && sheet.titleRequired());
    EXPECT_TRUE(sheet.descriptionEnabled() && !sheet.descriptionRequired() && sheet.keywordsEnabled() && !sheet.keywordsRequired());
    EXPECT_FALSE(sheet.passwordEnabled() || sheet.categoryEnabled());
    EXPECT_FALSE(sheet.passwordField()->isEnabled());
    EXPECT_EQ(sheet.usernameField()->placeholderText(), "required");
    EXPECT_EQ(sheet.titleField()->placeholderText(), "required");
    EXPECT_EQ(sheet.descriptionField()->placeholderText(), "");
    // Never used: the application's name as keywords, the cursor in the user name.
    EXPECT_EQ(sheet.keywordsField()->toPlainText(), NSApplicationIdentification::appNameByBundle());
    EXPECT_EQ(sheet.initialFirstResponder(), sheet.usernameField());

    // Upload with required fields empty: they are listed, nothing is remembered.
    sheet.usernameField()->setText(QString());
    // commit() returns the labels of the empty required fields, joined by commas, or an empty
    // string when the upload may go ahead.
    EXPECT_EQ(sheet.commit(), "Username, Title");
    QString error;
    EXPECT_FALSE(sheet.titleFormatter().getObjectValue(QString(), &error));
    EXPECT_EQ(error, "A value is required");
    EXPECT_EQ(UploadWindowController::missingFieldsText(QStringLiteral("Title")), "The following fields are required: Title");
    EXPECT_TRUE(UserDefaults::standard().stringForKey(QStringLiteral("VidsiteuploadUsername")).isEmpty());

    sheet.usernameField()->setText(QStringLiteral("bob"));
    sheet.titleField()->setText(QStringLiteral("My take"));
    sheet.keywordsField()->setPlainText(QStringLiteral("screen a cast"));
    EXPECT_EQ(sheet.commit(), "");
    // The one-letter word is dropped, so "screen a cast" gives two keywords, and the cleaned form
    // is also what gets remembered.
    EXPECT_EQ(sheet.jobDescription()->keywords, (QStringList{"screen", "cast"}));
    EXPECT_EQ(sheet.jobDescription()->path, path("Take.mov"));
    EXPECT_EQ(UserDefaults::standard().stringForKey(QStringLiteral("VidsiteuploadKeywords")), "screen cast");

    // Next time: the values are back and the cursor goes to the title.
    sheet.prepare(path("Take.mov"), service);
    EXPECT_EQ(sheet.usernameField()->text(), "bob");
    EXPECT_EQ(sheet.keywordsField()->toPlainText(), "screen cast");
    EXPECT_EQ(sheet.initialFirstResponder(), sheet.titleField());

    // Categories: none remembered gives the first one's short name.
    UserDefaults::standard().removeObjectForKey(QStringLiteral("CatsuploadLastCategory"));
    // The script prints Zoo before Music, yet m is chosen: the first one is taken from the sorted
    // list, not from the order of the output.
    sheet.prepare(path("Take.mov"), scriptService(QStringLiteral("Cats"), QString(), QStringLiteral("c"), QStringLiteral("z=Zoo\nm=Music\n")));
    EXPECT_EQ(sheet.jobDescription()->category, "m");
    EXPECT_EQ(sheet.categoryField()->currentText(), "Music");
}

TEST_F(PublishingTest, AnOlderVersionsUploadPasswordLeavesTheSettingsFileForAPrivateOne)
{
    // No Secret Service answers here.
    const QByteArray savedBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // Points the session bus at a socket that does not exist. The passwords of this test therefore
    // end up in the private file that passwordFilePath() names, which the checks below read
    // directly.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/glimtra-no-bus");
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setObject(QStringLiteral("VidsiteuploadPassword"), QStringLiteral("hunter2"));
    // Brings the planted password to disk, so that the later search of the settings file tests a
    // real removal.
    defaults.synchronize();
    const QString kept = UploadWindowController::passwordFilePath(QStringLiteral("Vidsite"));
    // With no private file at the start, the password shown by the sheet can only have come from
    // the settings.
    QFile::remove(kept);
    // The private passwords' folder and the bus as the test found them, however it ends.
    const QString passwords = QFileInfo(kept).absolutePath();
    const bool passwordsWereThere = QFileInfo::exists(passwords);
    // A guard rather than closing lines, because a failed ASSERT leaves the test at once and the
    // changed bus address would stay in force for the tests after it.
    const auto restore = qScopeGuard([&] {
        if (!passwordsWereThere)
            QDir(passwords).removeRecursively();
        qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus);
    });
    const auto service = scriptService(QStringLiteral("Vidsite"), QStringLiteral("u"), QStringLiteral("p"));

    // The sheet is filled in once the lookup, which moves the password, has answered.
    UploadWindowController sheet;
    sheet.prepare(path("Take.mov"), service);
    // prepare() returns before the lookup has answered, so the field may be read only after this
    // wait.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !sheet.passwordLookupPending(); }, 20000));
    EXPECT_EQ(sheet.passwordField()->text(), "hunter2");
    // Out of the settings file, which others may read...
    EXPECT_FALSE(defaults.objectForKey(QStringLiteral("VidsiteuploadPassword")).isValid());
    // Read as raw bytes from disk, since a key gone from memory alone would prove nothing about
    // the file.
    QFile settings(defaults.filePath());
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_FALSE(settings.readAll().contains("hunter2"));
    // ...into a file that only the user reads, not in clear.
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The mask keeps just the read bits for group and others; both have to be clear.
    EXPECT_EQ(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    EXPECT_FALSE(file.readAll().contains("hunter2"));

    // The next sheet has it from there; a password confirmed later replaces it there, and an
    // emptied one is forgotten.
    UploadWindowController again;
    int stored = 0;
    // Success adds 1 and failure 100, so a single number tells both. Three stored passwords
    // followed by one failure give 103, the value awaited at the end.
    QObject::connect(&again, &UploadWindowController::passwordStored, [&](bool ok) { stored += ok ? 1 : 100; });
    again.prepare(path("Take.mov"), service);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !again.passwordLookupPending(); }, 20000));
    EXPECT_EQ(again.passwordField()->text(), "hunter2");
    again.usernameField()->setText(QStringLiteral("bob"));
    again.passwordField()->setText(QStringLiteral("correct horse"));
    // commit() returns before the password is stored; the passwordStored signal reports the
    // outcome later, hence the wait that follows.
    EXPECT_EQ(again.commit(), "");
    ASSERT_TRUE(testsupport::waitUntil([&] { return stored == 1; }, 20000));
    EXPECT_EQ(UploadWindowController::rememberedPassword(QStringLiteral("Vidsite")), "correct horse");
    // An empty optional password still lets commit() pass, and storing it means deleting the file.
    again.passwordField()->clear();
    EXPECT_EQ(again.commit(), "");
    ASSERT_TRUE(testsupport::waitUntil([&] { return stored == 2; }, 20000));
    EXPECT_FALSE(QFile::exists(kept));
    EXPECT_EQ(UploadWindowController::rememberedPassword(QStringLiteral("Vidsite")), "");

    // What the user types before the lookup answers stays in the field, and is what is kept.
    ASSERT_TRUE(UploadWindowController::rememberPassword(QStringLiteral("Vidsite"), QString()));
    QString error;
    ASSERT_TRUE(CustomerMetadata::writePrivateSecret(kept, QStringLiteral("remembered"), &error)) << error.toStdString();
    again.prepare(path("Take.mov"), service);
    again.passwordField()->setFocus();
    // Real key events, because QLineEdit takes only these, not setText(), for an edit by the user.
    // They are sent directly, before the event loop gets a chance to deliver the lookup's answer.
    // The key code is the same for all three, as the field inserts the event's text.
    for (const char c : {'t', 'y', 'p'}) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QString(QChar::fromLatin1(c)));
        QApplication::sendEvent(again.passwordField(), &press);
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return !again.passwordLookupPending(); }, 20000));
    EXPECT_EQ(again.passwordField()->text(), "typ");
    EXPECT_EQ(again.commit(), "");
    ASSERT_TRUE(testsupport::waitUntil([&] { return stored == 3; }, 20000));
    EXPECT_EQ(UploadWindowController::rememberedPassword(QStringLiteral("Vidsite")), "typ");
    ASSERT_TRUE(UploadWindowController::rememberPassword(QStringLiteral("Vidsite"), QString()));

    // A password that cannot be kept where it lives is reported; the upload still has it.
    const auto broken = scriptService(QStringLiteral("Broken"), QStringLiteral("p"), QStringLiteral("p"));
    const QString unwritable = UploadWindowController::passwordFilePath(QStringLiteral("Broken"));
    // Puts a folder with something in it where the password file belongs, so the file can be
    // neither opened nor swapped in.
    ASSERT_TRUE(QDir().mkpath(unwritable + QStringLiteral("/in the way")));
    again.prepare(path("Take.mov"), broken);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !again.passwordLookupPending(); }, 20000));
    again.passwordField()->setText(QStringLiteral("secret"));
    // The failure to store comes later and does not hold up the upload: commit() reports no
    // missing field and the job description carries the password.
    EXPECT_EQ(again.commit(), "");
    EXPECT_EQ(again.jobDescription()->password, "secret");
    ASSERT_TRUE(testsupport::waitUntil([&] { return stored == 103; }, 20000));
    ASSERT_FALSE(alerts_.shown().isEmpty());
    EXPECT_EQ(alerts_.shown().last().messageText, "The password for Broken could not be remembered");
    QDir(unwritable).removeRecursively();
}

TEST_F(PublishingTest, ControllerMenusReadinessAndUploads)
{
    UploadController controller;
    EXPECT_FALSE(controller.serviceReady(kVMRUploadServiceName())); // before discovery

    QMenu menu;
    // Before the discovery the menu holds only the built-in hosting service and a separator.
    controller.reloadUploadMenu(&menu, {});
    ASSERT_EQ(menu.actions().size(), 2);
    EXPECT_EQ(menu.actions()[0]->text(), kVMRUploadServiceName());
    EXPECT_EQ(menu.actions()[0]->property("tag").toInt(), 301);
    EXPECT_TRUE(menu.actions()[1]->isSeparator());

    scriptService(QStringLiteral("Plain"), QString(), QStringLiteral("t"));
    scriptService(QStringLiteral("NoCats"), QString(), QStringLiteral("c"), QString());
    controller.loadServicesOnThread();
    // Discovery runs on a thread of its own, so nothing about the services may be checked before
    // this returns.
    controller.waitForDiscovery();
    ASSERT_TRUE(controller.servicesLoaded());
    EXPECT_TRUE(controller.serviceReady(QStringLiteral("Plain")));
    EXPECT_FALSE(controller.serviceReady(QStringLiteral("NoCats"))); // categories supported, none offered
    EXPECT_TRUE(controller.serviceReady(kVMRUploadServiceName()));
    EXPECT_FALSE(controller.serviceReady(QStringLiteral("Missing")));
    QString chosen;
    controller.reloadUploadMenu(&menu, [&](const QString& s) { chosen = s; });
    QStringList titles;
    for (QAction* a : menu.actions())
        titles.append(a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(titles.first(), kVMRUploadServiceName());
    EXPECT_EQ(titles.mid(1, 1), QStringList{"-"});
    // Compared as a set, because the order of the discovered services is not part of what is
    // promised. A service that is not ready is listed all the same.
    EXPECT_EQ(QSet<QString>(titles.begin() + 2, titles.end()), (QSet<QString>{"Plain", "NoCats"}));
    menu.actions().last()->trigger();
    EXPECT_EQ(chosen, menu.actions().last()->text());

    // Three recordings, the second still uploading: the first gets its job, and the call ends.
    Recording* a = recording(QStringLiteral("A.mov"));
    Recording* b = recording(QStringLiteral("B.mov"));
    Recording* c = recording(QStringLiteral("C.mov"));
    // The busy recording stands in the middle, so that one recording is tried before it and one
    // would follow.
    b->setUploader(std::make_shared<BusyJob>());
    SheetAnswerer answerer;
    // The answer is 0 although a got its job, because b ended the call before the list was
    // through. The single sheet answered shows that c was never reached. The later call with c
    // alone goes through and answers 1.
    EXPECT_EQ(controller.uploadRecordings({a, b, c}, QStringLiteral("Plain")), 0);
    EXPECT_EQ(answerer.answered, 1);
    EXPECT_TRUE(a->hasUploaderStage());
    EXPECT_FALSE(c->hasUploaderStage());
    // The script ends by itself after printing its URL line, which the job then offers as url().
    ASSERT_TRUE(testsupport::waitUntil([&] { return a->uploader() && !a->uploader()->going(); }, 10000));
    EXPECT_EQ(a->uploader()->url(), "http://127.0.0.1/done");
    b->setUploader(nullptr);
    EXPECT_EQ(controller.uploadRecordings({c}, QStringLiteral("Plain")), 1);
    a->uploaderProgress(); // takes the ended job's result
    EXPECT_EQ(a->uploadURL(), "http://127.0.0.1/done");
    c->setUploader(nullptr);
    a->setUploader(nullptr);
}

TEST_F(PublishingTest, TheFailurePopupFitsItsTextAndToggles)
{
    Recording* r = recording(QStringLiteral("Failed.mov"));
    r->setLastErrorMessage(QStringLiteral("The server refused the movie.\nIt is larger than your account allows.\nTry a shorter one."));
    UploadErrorController popup;
    popup.populateWithErrorFrom(r);
    // The popup has not been shown, so its layout is applied by hand; without that the label would
    // have no proper size to measure.
    popup.layout()->setGeometry(popup.rect());
    // What the popup needs around its text. It is taken before the resize and has to come out the
    // same afterwards.
    const int margin = popup.height() - popup.errorDescription()->height();
    popup.resizeToFitErrorText();
    EXPECT_EQ(popup.errorTitle()->text(), "Failed to process"); // no upload has run
    const float text = UploadErrorController::heightForString(popup.errorDescription()->text(), popup.errorDescription()->font(),
                                                              float(popup.errorDescription()->width()));
    // The text has three lines, so a height above two and a half lines shows that the line breaks
    // were counted.
    EXPECT_GT(text, QFontMetricsF(popup.errorDescription()->font()).height() * 2.5);
    // The text height is rounded up, so that the last line is not cut. With a text of 50.4 and a
    // margin of 40, the popup would be 51 + 40 + 10 = 101 high.
    EXPECT_EQ(popup.height(), int(std::ceil(text)) + margin + 10);

    UploadController controller;
    controller.showErrorFor(r);
    ASSERT_NE(controller.errorPopupFor(r), nullptr);
    controller.showErrorFor(r); // open: closes it
    EXPECT_EQ(controller.errorPopupFor(r), nullptr);
}

namespace {

// True only if all five bytes were taken by the file.
bool writeMovie(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write("movie") == 5;
}

// A media item under the test's control: the flags decide what it reports, and the stored observer
// lets a test play the events of an upload by hand, in the order it likes.
class Medium : public HostedMediaService {
public:
    QString file = QStringLiteral("/no/such.mov");
    bool startAnswer = true, uploading = false, lastError = false, isPublished = false;
    UploadObserver observer;
    QString path() const override { return file; }
    bool locked() const override { return false; }
    bool isMarkedForRemoval() const override { return false; }
    void markForRemoval() override {}
    void markForTrash() override {}
    bool isVisuallyIdle() const override { return true; }
    float progress() const override { return 0; }
    QString currentActionName() const override { return {}; }
    bool published() const override { return isPublished; }
    bool live() const override { return false; }
    QUrl publishedURL() const override { return QUrl(QStringLiteral("https://media.example.com/p/1")); }
    void resolveMovieMetadata() override {}
    bool startEncodingAndUploadProcess() override { return startAnswer; }
    void setCancelCurrentOperation() override
    {
        // Reports the cancellation from within the call, so a test need not run events to see its
        // effect.
        if (observer.cancelChanged)
            observer.cancelChanged(true);
    }
    bool isUploading() const override { return uploading; }
    bool hasLastError() const override { return lastError; }
    int lastErrorCode() const override { return lastError ? 9 : 0; }
    QString lastErrorDescription() const override { return lastError ? QStringLiteral("Storage full") : QString(); }
    void setUploadObserver(UploadObserver o) override { observer = std::move(o); }
};

} // namespace

TEST(HostingUploadJob, MirrorsTheItemsStartProgressOutcomeAndCancel)
{
    auto refused = std::make_shared<Medium>();
    // An item that refuses to start gives a job that is over from the beginning, with -1 as its
    // error.
    refused->startAnswer = false;
    auto job = VMRHostingUploadJob::create(refused);
    EXPECT_FALSE(job->going());
    EXPECT_EQ(job->errNo(), -1);
    EXPECT_EQ(job->failMessage(), "Could not start upload process. The movie file is missing");

    auto medium = std::make_shared<Medium>();
    job = VMRHostingUploadJob::create(medium);
    ASSERT_TRUE(job->going());
    int prompts = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(kVMRTandrelRequestIntroWindow, nullptr,
                                                                       [&](const Notification&) { ++prompts; });
    medium->uploading = true;
    for (float p : {0.05f, 0.06f, 0.5f})
        medium->observer.progressChanged(p);
    // Only two of the three progress reports ask for the intro window, while the job's own
    // progress follows to the last, 0.5.
    EXPECT_EQ(prompts, 2);
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_FLOAT_EQ(job->progress(), 0.5f);
    // The error the failure came with, not the item's last error (set later, elsewhere).
    medium->observer.operationFailed(12, QStringLiteral("Encoding failed"));
    EXPECT_FALSE(job->going());
    EXPECT_EQ(job->errNo(), 12);
    EXPECT_EQ(job->failMessage(), "Encoding failed");

    // Each new job puts its observer in the item in place of the previous one, so the events that
    // follow reach the new job.
    job = VMRHostingUploadJob::create(medium);
    medium->lastError = true;
    // A completion with the item's error flag set counts as a failure: the URL stays empty and the
    // item's error text becomes the message.
    medium->observer.uploadCompleted();
    EXPECT_EQ(job->url(), "");
    EXPECT_EQ(job->failMessage(), "Storage full");
    medium->lastError = false;
    job = VMRHostingUploadJob::create(medium);
    medium->observer.uploadCompleted();
    EXPECT_EQ(job->url(), "https://media.example.com/p/1");
    job = VMRHostingUploadJob::create(medium);
    job->cancel();
    EXPECT_FALSE(job->going());
}

namespace {

// The hosting library is the process's: a test's unpublished items leave it with the test.
auto forgetItemsAtTheEnd(VMRUploaderClient& client)
{
    // The guard holds a reference, so it must be declared after the client, as both callers do.
    // The exception is caught because one leaving a destructor would end the program.
    return qScopeGuard([&client] {
        try {
            // No item can match an empty list, so every unpublished one goes.
            client.removeUnpublishedMediaNotMatching({});
        } catch (const VMRException&) {
            // never loaded: nothing was added
        }
    });
}

} // namespace

TEST(HostingBridge, LoadsTheFrameworkByNameAndForwardsOnlyOnceLoaded)
{
    VMRUploaderClient missing(nullptr, QStringLiteral("/no/such/VMRUploader.so"));
    try {
        missing.windowController();
        ADD_FAILURE() << "loaded a framework that is not there";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "VMRUploader");
        EXPECT_EQ(e.reason(), "Unable to find the VMRUploader bundle");
    }
    // A client that could not load its framework must not become the default factory.
    EXPECT_THROW(VMRUploaderClient::defaultFactory(), VMRException);

    VMRUploaderClient client; // the test's own settings folder holds the hosting store
    const auto forget = forgetItemsAtTheEnd(client);
    try {
        client.newMediaObject(QStringLiteral("/tmp/a.mov"));
        ADD_FAILURE() << "forwarded before the library was loaded";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "NoController");
    }
    int initialized = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(kUploaderProxyInitialized, nullptr,
                                                                       [&](const Notification&) { ++initialized; });
    // Drops any worker client an earlier test left, so that the one found from the other thread
    // below is the one made by this load.
    VMRQuicktimeProcessClient::destroySingleton();
    client.windowController();
    // The second call finds the framework loaded, so the notification counted below is sent only
    // once.
    client.windowController();
    // Loading the framework made the worker's client on this (the main) thread, so the library's
    // queue threads get it.
    QString fromQueueThread;
    // An exception that left the thread's function would end the program, so its name is carried
    // out in a string; an empty one means success. join() comes before the string is read.
    std::thread([&] {
        try {
            VMRQuicktimeProcessClient::defaultClient();
        } catch (const VMRException& e) {
            fromQueueThread = e.name();
        }
    }).join();
    EXPECT_EQ(fromQueueThread, QString());
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(initialized, 1);
    EXPECT_EQ(&VMRUploaderClient::defaultFactory(), &client);
    EXPECT_EQ(client.numberOfMediaObjects(), 0);
    EXPECT_FALSE(client.isCurrentlyDoingWork());

    QTemporaryDir movies;
    const QString movie = movies.path() + QStringLiteral("/Take.mov");
    ASSERT_TRUE(writeMovie(movie));
    // Marks off an older store file from a new save. The second of slack allows for file times
    // that are coarser than the clock.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    // The library is the process's: items of earlier tests, whose files may have left their
    // inodes to this one, go first.
    client.removeUnpublishedMediaNotMatching({});
    const auto media = client.newMediaObject(movie, QStringLiteral("Take"));
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->path(), movie);
    EXPECT_EQ(client.numberOfMediaObjects(), 1);
    EXPECT_EQ(client.mediaObjectForDomainObjectByPath(movie), media); // one wrapper per item
    // The library saves its new item shortly after, into this test's settings folder.
    const QFileInfo store(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Velmarook Uploader/uploader.plist"));
    // Each poll builds a new QFileInfo, because an existing one keeps the file times it has
    // already read.
    EXPECT_TRUE(testsupport::waitUntil([&] { return QFileInfo(store.filePath()).lastModified() >= before; }, 10000));

    EXPECT_EQ(VMRUploaderClient::prefsLockedInformativeText(QStringLiteral("Other App")),
              "Other App is currently using Tandrel Publishing and (sadly) we can't access it from two apps at once. "
              "Please quit it and try again...");
}

namespace {

// A table from a framework built against another version of the entry points: the client may ask
// its version and nothing else.
class OtherVersionTable : public VMRUploaderPluginTable {
public:
    // Reports the version it was given. Its non-const entry points raise calls, while the const
    // queries return fixed answers and cannot count, so calls at 0 means that the client made no
    // request of the plug-in.
    explicit OtherVersionTable(int version) : version_(version) {}
    int version() const override { return version_; }
    int calls = 0;
    QString bundleIdentifier() const override { return kVMRUploaderBundleIdentifier; }
    void loadLibrary() override { ++calls; }
    bool libraryLoaded() const override { return false; }
    // The comma operator counts the call first and then yields the value after it; the other entry
    // points with a result do the same.
    bool exclusiveLock(QString*) override { return ++calls, true; }
    void showLibraryWindow() override { ++calls; }
    void showOperationQueueMonitor() override { ++calls; }
    void hideOperationQueueMonitor() override { ++calls; }
    bool requestCredentials(QWidget*, bool) override { return ++calls, false; }
    bool accountStored() const override { return false; }
    std::shared_ptr<VMRUploaderPluginMedia> newMediaObject(const QString&, const QString&) override { return ++calls, nullptr; }
    std::shared_ptr<VMRUploaderPluginMedia> mediaObjectForDomainObjectByPath(const QString&) override { return ++calls, nullptr; }
    int numberOfMediaObjects() const override { return 0; }
    bool isCurrentlyDoingWork() const override { return false; }
    void cancelAllOperations() override { ++calls; }
    void performNextAction(const std::shared_ptr<VMRUploaderPluginMedia>&) override { ++calls; }
    void unpublishMediaObject(const std::shared_ptr<VMRUploaderPluginMedia>&) override { ++calls; }
    void removeUnpublishedMediaNotMatching(const QList<std::shared_ptr<VMRUploaderPluginMedia>>&) override { ++calls; }
    void setMediaSyncDelegate(VMRUploaderPluginSync*) override { ++calls; }
    void setUndoManager(UndoManager*) override { ++calls; }
    void rememberWhereMouseClickedForTandrel(const QPoint&) override { ++calls; }
    void setAlternateWindowToUseForCredentials(QWidget*) override { ++calls; }
    void doFirstTimePromptAboutUploading(const std::shared_ptr<VMRUploaderPluginMedia>&, QWidget*) override { ++calls; }
    void hideFirstTimeWindow() override { ++calls; }
    void showQuickEditWindow(const std::shared_ptr<VMRUploaderPluginMedia>&) override { ++calls; }
    bool possiblyLaunchIntroWindowWithProduct(const QString&, std::function<bool(bool)>, std::function<void()>) override
    {
        return ++calls, false;
    }
    void selectMediaObject(const std::shared_ptr<VMRUploaderPluginMedia>&) override { ++calls; }

private:
    int version_;
};

// The framework's popups over a window: the visible ones, oldest first.
QList<QWidget*> popupsOver(QWidget& window)
{
    // The popup class comes from the loaded framework, so it is recognised by its class name.
    // Hidden popups are passed over, and one that was dismissed does not count.
    QList<QWidget*> popups;
    for (QWidget* w : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (QByteArray(w->metaObject()->className()) == "HideyWindowThing" && w->isVisible())
            popups.append(w);
    return popups;
}

} // namespace

TEST(HostingBridge, RefusesATableOfAnotherVersionAskingItNothingElse)
{
    // 3: a plug-in of a build from before the media items' movieReplacedAt, whose items have no
    // place for it.
    for (int version : {3, VMRUploaderPluginTable::kVersion - 1, VMRUploaderPluginTable::kVersion + 1}) {
        // Versions one below and one above are both refused: the number has to match exactly, and
        // a newer table is no better than an older one.
        OtherVersionTable table(version);
        VMRUploaderClient client(&table);
        client.rememberWhereMouseClickedForTandrel(QPoint(5, 5)); // kept until a table is taken
        // The second attempt shows that a refused table is not kept as if it had been accepted.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                client.windowController();
                ADD_FAILURE() << "took a table of version " << version;
            } catch (const VMRException& e) {
                EXPECT_EQ(e.name(), "BrokenUploadClient") << version;
                // The reason names the plug-in's version and the one needed.
                EXPECT_TRUE(e.reason().contains(QStringLiteral("version %1, and this program needs version %2")
                                                    .arg(version)
                                                    .arg(VMRUploaderPluginTable::kVersion)))
                    << e.reason().toStdString();
            }
        }
        EXPECT_THROW(client.numberOfMediaObjects(), VMRException);
        EXPECT_FALSE(client.libraryLoaded());
        // This includes the click remembered above, which must not be handed to a table that was
        // refused.
        EXPECT_EQ(table.calls, 0) << version;
    }
}

TEST(HostingBridge, PopupsAttachToTheApplicationsWindowAtTheRememberedClick)
{
    // With this setting stored, the first-time prompt might not appear at all.
    UserDefaults::standard().removeObjectForKey(QStringLiteral("dontShowFirsTimePublishingNotification"));
    QWidget window;
    window.resize(600, 400);
    window.show();
    // The prompts below are given no window, so they have to find the application's active one;
    // the wait makes sure that there is one.
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.isActiveWindow(); }));
    QTemporaryDir movies;
    const QString movie = movies.path() + QStringLiteral("/Quick.mov");
    ASSERT_TRUE(writeMovie(movie));

    VMRUploaderClient client;
    const auto forget = forgetItemsAtTheEnd(client);
    // Two clearly different places in screen coordinates, so a popup's position tells which click
    // it used.
    const QPoint click = window.mapToGlobal(QPoint(300, 100)), later = window.mapToGlobal(QPoint(150, 60));
    // Neither needs the library: both reach the framework when it is loaded.
    client.rememberWhereMouseClickedForTandrel(click);
    client.setAlternateWindowToUseForCredentials(&window);
    // Empty until the loading step fills it. The steps refer to it by reference, so those after
    // the loading see the new item, and their order cannot be changed.
    std::shared_ptr<HostedMediaService> media;
    const struct {
        const char* what;
        std::function<void()> call;
        // A negative number marks a call made before loading, which must throw instead of being
        // forwarded.
        int popups;  // visible over the window afterwards
        QPoint under; // where the newest one hangs from
    } steps[] = {
        {"a prompt before loading", [&] { client.doFirstTimePromptAboutUploading(media, &window); }, -1, {}},
        {"quick edit before loading", [&] { client.showQuickEditWindow(media); }, -1, {}},
        {"hiding before loading", [&] { client.hideFirstTimeWindow(); }, -1, {}},
        {"loading", [&] {
             client.windowController();
             // The library is the process's: items of earlier tests, whose files may have
             // left their inodes to this one, go first.
             client.removeUnpublishedMediaNotMatching({});
             media = client.newMediaObject(movie, QStringLiteral("Quick take"));
         }, 0, {}},
        {"a prompt without an item", [&] { client.doFirstTimePromptAboutUploading(nullptr, &window); }, 0, {}},
        {"the prompt for the item", [&] { client.doFirstTimePromptAboutUploading(media, nullptr); }, 1, click},
        {"the prompt for the same item again", [&] { client.doFirstTimePromptAboutUploading(media, nullptr); }, 1, click},
        {"quick edit at a later click", [&] {
             // The prompt is still open at this point, so the quick edit makes two popups, and the
             // newest of them hangs from the later click.
             client.rememberWhereMouseClickedForTandrel(later);
             client.showQuickEditWindow(media);
         }, 2, later},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Nothing has been loaded yet in these steps, so there are no popups to look for and the
        // exception alone is checked.
        if (step.popups < 0) {
            try {
                step.call();
                ADD_FAILURE() << "forwarded before the library was loaded";
            } catch (const VMRException& e) {
                EXPECT_EQ(e.name(), "NoController");
            }
            continue;
        }
        ASSERT_NO_THROW(step.call());
        const QList<QWidget*> popups = popupsOver(window);
        ASSERT_EQ(popups.size(), step.popups);
        if (step.popups == 0)
            continue;
        const QRect at = popups.last()->geometry();
        // One pixel of tolerance, because a popup of even width has no pixel exactly in its
        // middle.
        EXPECT_NEAR(at.center().x(), step.under.x(), 1);
        EXPECT_EQ(at.top(), step.under.y());
    }
    ASSERT_NE(media, nullptr);
    // A QPointer turns null when the widget is destroyed, which is how the wait below notices that
    // the popup has gone.
    QPointer<QWidget> quickEdit = popupsOver(window).last();
    auto* title = quickEdit->findChild<QLineEdit*>();
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "Quick take");

    // Hiding the prompt forgets the click: quick edit then hangs from the pointer.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(quickEdit, &escape);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        // Qt delivers deferred deletions only once control is back in a suitable event loop, which
        // a test body does not return to, so they are sent by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return quickEdit.isNull();
    }));
    // A place that neither earlier click used, so a popup found here cannot come from a remembered
    // click.
    QCursor::setPos(window.mapToGlobal(QPoint(450, 200)));
    // The click kept until now is the later one, where the last popup hung; after this call the
    // quick edit must no longer use it.
    client.hideFirstTimeWindow();
    client.showQuickEditWindow(media);
    ASSERT_FALSE(popupsOver(window).isEmpty());
    EXPECT_NEAR(popupsOver(window).last()->geometry().center().x(), QCursor::pos().x(), 1);
    EXPECT_EQ(popupsOver(window).last()->geometry().top(), QCursor::pos().y());
}

TEST_F(PublishingTest, TheTilesMenuOffersQuickEditOnlyWhileItsRecordingIsPublished)
{
    Recording* r = recording(QStringLiteral("Shown.mov"));
    // Saved so that the bar's controller finds the recording in the store and makes its tile.
    save();
    auto medium = std::make_shared<Medium>();
    medium->file = r->filename();
    const auto before = RecordingServices::current();
    // Works on a copy and changes a single function, so all other services stay as they were; the
    // previous set is put back at the end of the test.
    RecordingServices services = *before;
    services.mediaForRecording = [medium](Recording*) { return medium; };
    RecordingServices::install(std::make_shared<const RecordingServices>(std::move(services)));

    DoneBarView bar;
    bar.resize(800, 100);
    bar.show();
    DoneBarView::makeController(context_.get(), &bar);
    ASSERT_TRUE(testsupport::waitUntil([&] { return bar.tiles().size() == 1; }));
    UploadController uploads;
    uploads.loadServicesOnThread();
    uploads.waitForDiscovery();
    bar.setUploadController(&uploads);
    QMenu* menu = bar.servicesMenu();
    // The tile's upload button: the menu for its recording, each time afresh.
    auto tagsAfterOpening = [&] {
        // Opens the menu as a click on the tile would. It is hidden again at once, but its actions
        // stay and can be read.
        bar.tiles().first()->showUploadMenu();
        menu->hide();
        QList<int> tags;
        for (QAction* a : menu->actions())
            tags.append(a->isSeparator() ? -1 : a->property("tag").toInt());
        return tags;
    };
    // The sequence covers adding the item, leaving it in place, taking it away and adding it once
    // more. 302 is the tag of the quick edit item, and -1 stands for a separator.
    const struct {
        bool published;
        QList<int> tags;
    } cases[] = {
        {false, {301, -1}},
        {true, {301, 302, -1}},
        {true, {301, 302, -1}}, // kept, not added twice
        {false, {301, -1}},
        {true, {301, 302, -1}},
    };
    for (const auto& c : cases) {
        medium->isPublished = c.published;
        EXPECT_EQ(tagsAfterOpening(), c.tags) << c.published;
    }
    QAction* quickEdit = menu->actions().value(1);
    ASSERT_TRUE(quickEdit);
    EXPECT_EQ(quickEdit->text(), "Quick Edit...");
    EXPECT_TRUE(quickEdit->isEnabled());
    // The action holds a weak pointer, so the menu does not keep the media item alive; lock()
    // succeeds here because the test still owns it.
    EXPECT_EQ(quickEdit->data().value<std::weak_ptr<HostedMediaService>>().lock(), medium);
    // Opening a tile's menu also selects its recording, so the chosen service acts on the right
    // one.
    EXPECT_EQ(bar.recordingsController()->copyOfSelectedObjects(), QList<Recording*>{r});

    // The controller was declared after the bar and is destroyed before it, so the bar has to let
    // go of it first.
    bar.setUploadController(nullptr);
    RecordingServices::install(before);
}

TEST_F(PublishingTest, TheMainWindowsUploadMenuListsTheServicesForTheSelectedRecordings)
{
    Recording* r = recording(QStringLiteral("Listed.mov"));
    save();
    DoneBarView bar;
    DoneBarView::makeController(context_.get(), &bar);
    ASSERT_TRUE(testsupport::waitUntil([&] { return bar.tiles().size() == 1; }));
    QMenu main;
    // Stands in the main menu until the services are known, and is disabled because it is no
    // choice.
    main.addAction(QStringLiteral("Looking for upload services..."))->setEnabled(false);
    bar.setMainUploadMenu(&main);
    UploadController uploads;
    uploads.loadServicesOnThread();
    uploads.waitForDiscovery();
    bar.setUploadController(&uploads);
    // The services replace the placeholder once they are known, as in the bar's own menu.
    ASSERT_TRUE(testsupport::waitUntil([&] { return main.actions().value(0) && main.actions().value(0)->property("tag").toInt() == 301; }));
    QStringList titles, barTitles;
    for (QAction* a : main.actions())
        titles.append(a->text());
    // The bar's own menu serves as the reference, so the test holds for whatever services are
    // found.
    for (QAction* a : bar.servicesMenu()->actions())
        barTitles.append(a->text());
    EXPECT_EQ(titles, barTitles);
    // Its service items are checked as the bar's own are, each time it opens.
    for (const QList<Recording*>& selected : {QList<Recording*>{}, QList<Recording*>{r}}) {
        bar.recordingsController()->setSelectedObjects(selected);
        QAction* hosting = main.actions().first();
        // Puts the item into the wrong state on purpose; only a fresh check when the menu opens
        // can set it right.
        hosting->setEnabled(!bar.validateMenuItem(hosting));
        // The signal alone is enough to start the check, and no menu has to be opened on the
        // screen.
        emit main.aboutToShow();
        EXPECT_EQ(hosting->isEnabled(), bar.validateMenuItem(hosting)) << selected.size();
    }
    bar.setUploadController(nullptr);
}

namespace {

// A published item of the hosting library.
class PublishedItem : public VMRUploaderPluginMedia {
public:
    // A take that is published from the start. The one thing it records is how often it was told
    // to unpublish, which shows whether a published version was replaced.
    explicit PublishedItem(QString path) : path_(std::move(path)) {}
    const void* identity() const override { return this; }
    QString path() const override { return path_; }
    bool locked() const override { return false; }
    bool isMarkedForRemoval() const override { return false; }
    void markForRemoval() override {}
    void markForTrash() override {}
    bool isVisuallyIdle() const override { return true; }
    float progress() const override { return 0; }
    QString currentActionName() const override { return {}; }
    bool published() const override { return true; }
    bool live() const override { return true; }
    QUrl publishedURL() const override { return QUrl(QStringLiteral("https://media.example.com/annpub/take")); }
    void resolveMovieMetadata() override {}
    void movieReplacedAt(const QString&) override {}
    bool startEncodingAndUploadProcess() override { return false; }
    void setCancelCurrentOperation() override {}
    bool isUploading() const override { return false; }
    int lastErrorCode() const override { return 0; }
    QString lastErrorDescription() const override { return {}; }
    bool hasLastError() const override { return false; }
    bool unpublishBlocking() override { return ++unpublished, true; }
    void setObserver(Observer) override {}
    int unpublished = 0;

private:
    QString path_;
};

// The hosting library as a program finds it after a start: not loaded until something asks for
// it, then holding the take as published.
class LibraryWithAPublishedTake : public OtherVersionTable {
public:
    // Carries the version the client accepts, unlike its base in the other tests, so the client
    // goes on to use the table.
    explicit LibraryWithAPublishedTake(const QString& take)
        : OtherVersionTable(VMRUploaderPluginTable::kVersion), item(std::make_shared<PublishedItem>(take)) {}
    // Loading does no more than flip the flag, on which the lookup of published items depends.
    void loadLibrary() override { loaded = true; }
    bool libraryLoaded() const override { return loaded; }
    std::shared_ptr<VMRUploaderPluginMedia> mediaObjectForDomainObjectByPath(const QString& path) override
    {
        // Before loading, even the take's own path gives nothing, and a published take then looks
        // like an unpublished one. An upload that asks without loading first would therefore skip
        // the question.
        return loaded && path == item->path() ? item : nullptr;
    }
    // Refuses the credentials but counts the request, so a test sees whether an upload got that
    // far.
    bool requestCredentials(QWidget*, bool) override { return ++credentialsAsked, false; }
    bool loaded = false;
    int credentialsAsked = 0;
    std::shared_ptr<PublishedItem> item;
};

} // namespace

// The first hosting upload after a start of a take already published asks before it replaces the
// published version, as every later one does.
TEST_F(PublishingTest, TheFirstHostingUploadAfterAStartAsksBeforeReplacingThePublishedTake)
{
    Recording* take = recording(QStringLiteral("Take.mov"));
    save();
    // Declared before the client that is built on it, so it is also the later of the two to be
    // destroyed.
    LibraryWithAPublishedTake library(take->filename());
    VMRUploaderClient client(&library);
    DoneBarView bar;
    RecordingsController* recordings = DoneBarView::makeController(context_.get(), &bar);
    std::unique_ptr<UploadController> uploads = Publishing::attach(nullptr, recordings, nullptr, &client);
    uploads->waitForDiscovery();
    ASSERT_TRUE(uploads->serviceReady(kVMRUploadServiceName()));
    // The service is ready although the library is not loaded: exactly the state in which the
    // first upload after a start begins.
    ASSERT_FALSE(client.libraryLoaded());

    // The first round meets the unloaded library and the second meets it as the first left it; the
    // same question has to come up in both.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Supplied anew for each round. No upload sheet is answered in this test, since the
        // question comes before it.
        alerts_.setAnswers({QStringLiteral("Cancel")});
        EXPECT_EQ(uploads->uploadRecordings({take}, kVMRUploadServiceName()), 0);
        ASSERT_EQ(alerts_.shown().size(), attempt + 1) << "attempt " << attempt << " went out unasked";
        EXPECT_EQ(alerts_.shown().last().messageText, "Replace the existing published version of Take.mov?");
    }
    // Cancelled: nothing was unpublished and no upload was prepared.
    EXPECT_EQ(library.item->unpublished, 0);
    EXPECT_EQ(library.credentialsAsked, 0);
    EXPECT_FALSE(take->hasUploaderStage());
    // Loading the library made the worker's client; it goes with the test.
    uploads.reset();
    VMRQuicktimeProcessClient::destroySingleton();
}
