// The account sheets' checks and requests against the loopback fake (account server and media
// server in one).

#include "CustomerMetadata.h"
#include "NSWorkspace+VMR_Additions.h"
#include "StoreHTTPPoster.h"
#include "TipRotation.h"
#include "UserDefaults.h"
#include "TestSupport.h"
#include "Threads.h"
#include "VMRCredentialsController.h"
#include "VMRChangePubNameDialog.h"
#include "VMRCredentialsDialog.h"
#include "VMRUploaderPrefs.h"
#include "support/FakeHostingServer.h"
#include "support/HostingTestAccount.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <thread>

namespace {

// The order of the members matters: the account keeps a reference to the server and uses it in its
// destructor, so the server must be declared first and thereby outlive it.
class AccountSheets : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Puts the store folder inside the temporary directory, so the tests leave the user's own
        // folder alone.
        VMRUploaderPrefs::setStoreFolder(dir.filePath("Velmarook Uploader"));
        // A fatal failure here makes the test framework skip the test body, which would otherwise
        // run without a server.
        ASSERT_TRUE(account.started());
    }
    void TearDown() override { VMRUploaderPrefs::setStoreFolder({}); }
    QTemporaryDir dir;
    FakeHostingServer server;
    HostingTestAccount account{server, QString()}; // nobody logged in
    VMRCredentialsController sheets;
};

} // namespace

TEST_F(AccountSheets, LoggingInStoresThePublishingName)
{
    sheets.setEmail(QString());
    sheets.setPassword("pw");
    EXPECT_FALSE(sheets.testCredentials());
    EXPECT_EQ(sheets.lastError(), "Email is a required field");
    // The empty e-mail is caught before any request goes out.
    EXPECT_TRUE(server.requestsTo("/store/unlock.php").empty());

    // Asked from an operation's thread, the sheet runs on the main thread.
    sheets.setAllowCreationOfAccount(true);
    // Replaces the fixture's accepting reply, which carries no publishing name that could be
    // stored.
    server.setReply("/store/unlock.php", HostingTestAccount::plist({{"status", "OK"}, {"media_publishing_name", "annpub"}}));
    bool createMode = false;
    // The presenter takes the place of the sheet: it fills in the fields and returns the outcome
    // of the check as the user's answer.
    sheets.setPresenter([&](VMRCredentialsController& c) {
        EXPECT_TRUE(isMainThread());
        createMode = c.loginButtonPerformsCreate();
        c.setEmail("ann@example.com");
        c.setPassword("secret");
        return c.testCredentials();
    });
    // -1 stands for no answer yet, 0 for refused and 1 for accepted. It is atomic because the
    // asking thread writes it while this one polls.
    std::atomic<int> answer{-1};
    std::thread asker([&] { answer = sheets.requestCredentialsFromUser() ? 1 : 0; });
    // The presenter needs the main thread, which therefore has to handle events while it waits.
    // Joining straight away would deadlock, each thread waiting for the other.
    EXPECT_TRUE(testsupport::waitUntil([&] { return answer >= 0; }, 10000));
    asker.join();
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(createMode); // no complete account stored: the create-account sheet first
    const QVariantMap stored = CustomerMetadata().getUserData();
    EXPECT_EQ(stored.value(kMediaCustomerPublishingName).toString(), "annpub");
    EXPECT_EQ(stored.value(kMediaCustomerEmail).toString(), "ann@example.com");
    EXPECT_EQ(sheets.email(), "ann@example.com"); // kept for the next sheet
    // The last recorded request is the log-in itself; its raw body shows that the publishing name
    // was asked for along with the check.
    EXPECT_TRUE(server.requestsTo("/store/unlock.php").back().body.contains("requestMediaPublishingName"));

    // A refusal stays in the sheet as the server's reason.
    server.setReply("/store/unlock.php", HostingTestAccount::plist({{"status", "FAIL"}, {"message", "Unknown e-mail"}}));
    EXPECT_FALSE(sheets.testCredentials());
    EXPECT_TRUE(sheets.lastError().contains("Unknown e-mail")) << sheets.lastError().toStdString();
    // The busy flag has to fall after a refusal too, not only after a success.
    EXPECT_FALSE(sheets.testingCredentials());
    sheets.setName(QString());
    EXPECT_FALSE(sheets.createAccount());
    EXPECT_EQ(sheets.lastError(), "Name is a required");
}

TEST_F(AccountSheets, MessagesNamesAndLimits)
{
    const QString longText(300, QLatin1Char('m'));
    // With 7 as the second argument the 300 characters are cut to 80 plus three dots, 83 in all;
    // with 6 the same text comes back whole.
    EXPECT_EQ(VMRCredentialsController::messageForLines(longText, 7), QString(80, QLatin1Char('m')) + "...");
    EXPECT_EQ(VMRCredentialsController::messageForLines(longText, 6), longText);
    // Tests both sides of the limit: 150 characters pass, 151 don't.
    EXPECT_TRUE(TextFieldLimitFormatter::isPartialStringValid(QString(150, QLatin1Char('a'))));
    EXPECT_FALSE(TextFieldLimitFormatter::isPartialStringValid(QString(151, QLatin1Char('a'))));

    VMRChangePubNameController change;
    change.setNewPublishingName("ann-pub");
    EXPECT_FALSE(change.newNameIsValid());
    EXPECT_EQ(change.lastError(), "Publishing name must contain alpha numerics and whitespace only");
    change.setNewPublishingName("Ann Pub 2");
    EXPECT_TRUE(change.newNameIsValid());
    // A valid name also clears the message left by the refused one.
    EXPECT_TRUE(change.lastError().isEmpty());

    // The server has the name already.
    CustomerMetadata().storeUserData("ann@example.com", "pw1", "annpub");
    // The refusal travels in the JSON body under status 200, so the controller has to read the
    // body to notice it.
    server.setReply("/change_username", HostingTestAccount::json(R"({"error":"namespace_collision"})"));
    EXPECT_FALSE(change.changePublishingName());
    EXPECT_EQ(change.lastError(), "Name in use or used in the past. Please choose another");
    // at() throws if no request was recorded, so a missing one fails the test instead of reading
    // past the end. form() undoes the percent encoding, which allows comparing the name with its
    // spaces.
    EXPECT_EQ(server.requestsTo("/change_username").at(0).form().value("new_username"), "Ann Pub 2");
}

TEST_F(AccountSheets, TheLogInDialogStoresThePublishingName)
{
    server.setReply("/store/unlock.php", HostingTestAccount::plist({{"status", "FAIL"}, {"message", "Wrong password"}}));
    // Here the presenter opens the real dialog, so the fields, buttons and error text are tested
    // along with the controller.
    sheets.setPresenter([](VMRCredentialsController& c) { return VMRCredentialsDialog::present(c, nullptr); });
    // The dialog runs its own event loop; the user's typing is played from a timer inside it.
    bool refusedShown = false, stayedOpen = false;
    QTimer user;
    user.setInterval(20);
    QObject::connect(&user, &QTimer::timeout, [&] {
        // Null until the dialog is open; the timer then simply tries again 20 ms later.
        auto* dialog = qobject_cast<VMRCredentialsDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // Stopped before the typing starts, so the script plays just once even if a click lets
        // further events run.
        user.stop();
        dialog->emailField()->setText("ann@example.com");
        dialog->passwordField()->setText("wrong");
        dialog->loginButton()->click();
        // Read straight after the click, which relies on the check being finished when click()
        // returns.
        stayedOpen = dialog->isVisible();
        refusedShown = dialog->errorField()->text().contains("Wrong password");
        // Changed between the two attempts, so the same open dialog sees first a refusal and then
        // a success.
        server.setReply("/store/unlock.php", HostingTestAccount::plist({{"status", "OK"}, {"media_publishing_name", "annpub"}}));
        dialog->passwordField()->setText("right");
        dialog->loginButton()->click();
    });
    user.start();
    std::atomic<int> answer{-1};
    std::thread asker([&] { answer = sheets.requestCredentialsFromUser() ? 1 : 0; });
    const bool ended = testsupport::waitUntil([&] { return answer >= 0; }, 20000);
    if (!ended)
        if (auto* w = QApplication::activeModalWidget())
            w->close();
    // Joined before the assertion below can leave the test: destroying a std::thread that is still
    // joinable terminates the process.
    asker.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(stayedOpen); // refused: the dialog stays with the reason
    EXPECT_TRUE(refusedShown);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(CustomerMetadata().getUserData().value(kMediaCustomerPublishingName).toString(), "annpub");
    // After the log-in the controller no longer holds the typed password.
    EXPECT_TRUE(sheets.password().isEmpty());
}

TEST_F(AccountSheets, TheLogInSheetLinksToThePasswordReminderAndTheHostingPage)
{
    UserDefaults::standard().setObject(kVMRMakerWebSite, "https://maker.example/");
    QList<QUrl> opened;
    // Collects the addresses instead of opening a browser; returning true reports each as opened.
    // The function refers to a local list, so it has to be taken out again before the test ends.
    NSWorkspaceVMRAdditions::setURLOpener([&](const QUrl& url) {
        opened.append(url);
        return true;
    });
    const QUrl reminder = VMRCredentialsController::passwordReminderURL();
    EXPECT_EQ(reminder.path(), "/store/store.php");
    EXPECT_EQ(reminder.query(), "shpage=&forgot=1");
    // The reminder address follows the account server's host, which the fixture has pointed at the
    // fake.
    EXPECT_TRUE(StoreHTTPPoster::isLoopbackHost(reminder.host())) << reminder.toString().toStdString(); // the account server's

    {
        VMRCredentialsDialog dialog(sheets);
        // The dialog is never shown here, so plain isVisible() would be false; isVisibleTo() asks
        // whether the field would appear along with its dialog.
        ASSERT_TRUE(dialog.accountHelpField()->isVisibleTo(&dialog));
        // The address is escaped for HTML as well: the query "shpage=&forgot=1" stands in the
        // label as "shpage=&amp;forgot=1".
        EXPECT_TRUE(dialog.accountHelpField()->text().contains("href=\"" + reminder.toString(QUrl::FullyEncoded).toHtmlEscaped() + "\""))
            << dialog.accountHelpField()->text().toStdString();
        // Emitting the signal takes the place of a mouse click on the link. The order of the two
        // emissions is the order expected in the list below.
        emit dialog.accountHelpField()->linkActivated(reminder.toString());
        const QString intro = dialog.descriptionField()->text();
        EXPECT_TRUE(intro.contains("<a href=\"https://maker.example/media/hosting.html\">here</a>")) << intro.toStdString();
        emit dialog.descriptionField()->linkActivated("https://maker.example/media/hosting.html");
    }
    EXPECT_EQ(opened, (QList<QUrl>{reminder, QUrl("https://maker.example/media/hosting.html")}));

    // "here" as the first word, or no known web site, links nothing; the text stays as it is.
    EXPECT_EQ(VMRCredentialsController::replaceLinkInDescription("here & there"), "here &amp; there");
    // With the web site gone there is no address to link to, so "here" stays plain although it
    // isn't the first word.
    UserDefaults::standard().removeObjectForKey(kVMRMakerWebSite);
    EXPECT_EQ(VMRCredentialsController::replaceLinkInDescription("Click here."), "Click here.");
    NSWorkspaceVMRAdditions::setURLOpener({});
}

TEST_F(AccountSheets, TheChangeNameDialogRefusesAHyphenAndShowsACollision)
{
    CustomerMetadata().storeUserData("ann@example.com", "pw1", "annpub");
    server.setReply("/change_username", HostingTestAccount::json(R"({"error":"namespace_collision"})"));
    VMRChangePubNameController change;
    // A name left from earlier use: the dialog must still open with an empty field and the button
    // disabled.
    change.setNewPublishingName("left over");
    bool hyphenBlocked = false, collisionShown = false, stayedOpen = false, startedEmpty = false;
    QTimer user;
    user.setInterval(20);
    QObject::connect(&user, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<VMRChangePubNameDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        user.stop();
        startedEmpty = dialog->nameField()->text().isEmpty() && !dialog->changeButton()->isEnabled();
        dialog->nameField()->setText("ann-pub");
        // setText() doesn't emit textEdited, which Qt sends only for the user's own typing, so the
        // test emits it to set off the dialog's check.
        emit dialog->nameField()->textEdited("ann-pub");
        hyphenBlocked = !dialog->changeButton()->isEnabled()
            && dialog->errorField()->text() == "Publishing name must contain alpha numerics and whitespace only";
        dialog->nameField()->setText("Ann Pub 2");
        emit dialog->nameField()->textEdited("Ann Pub 2");
        dialog->changeButton()->click();
        stayedOpen = dialog->isVisible();
        collisionShown = dialog->errorField()->text() == "Name in use or used in the past. Please choose another";
        // The same name is sent again, this time to a server that accepts it.
        server.setReply("/change_username", HostingTestAccount::json("{}"));
        dialog->changeButton()->click();
        // If the second attempt failed, the dialog would keep its event loop running. Rejecting it
        // turns a hang into a failed check below.
        if (dialog->isVisible())
            dialog->reject();
    });
    user.start();
    // Blocks until the dialog closes; the timer's script runs inside it. No second thread is
    // needed, as the test is on the main thread already.
    const bool changed = VMRChangePubNameDialog::present(change, nullptr);
    EXPECT_TRUE(startedEmpty);
    EXPECT_TRUE(hyphenBlocked);
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(collisionShown);
    EXPECT_TRUE(changed);
    // One request for the collision and one for the success.
    EXPECT_EQ(server.requestsTo("/change_username").size(), 2u); // the hyphen never reached the server
    // The accepted name has replaced "annpub" in the stored account.
    EXPECT_EQ(VMRChangePubNameController::existingPublishingName(), "Ann Pub 2");
}

TEST_F(AccountSheets, ThePublishingNameShowsWithoutThePassword)
{
    CustomerMetadata().storeUserData("ann@example.com", "pw1", "annpub");
    // A password that cannot be read (a damaged file; a Secret Service that would block is never
    // asked either): the name the dialog shows is read without it.
    QFile damaged(CustomerMetadata::passwordFilePath());
    // With the session bus diverted, the password is in this file; truncating it overwrites what
    // storeUserData() has just written.
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("not hexadecimal");
    // Closing flushes the text to disk before the name is read.
    damaged.close();
    EXPECT_EQ(VMRChangePubNameController::existingPublishingName(), "annpub");
}
