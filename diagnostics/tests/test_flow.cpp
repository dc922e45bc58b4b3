/*
 * Takes the controller from its command line to the posted ticket and checks what the server
 * received, what the user was shown and what is left on disk. The usual path is start(),
 * collected(), type() and beginSending(), after which a test waits for the counted termination or
 * for a send error. Other tests go through the product chooser, a configuration that can't be
 * fetched and a dropped movie. The last one runs the built program as a process of its own, which
 * the fixture's hooks don't reach.
 */
#include "AppController.h"
#include "DiagnosticWindow.h"
#include "InstalledProducts.h"
#include "NSApplication+NSApplicationAdditions.h"
#include "NSWorkspace+VMR_Additions.h"
#include "PropertyList.h"
#include "StandardPaths.h"
#include "Support.h"
#include "support/SupportServer.h"
#include "support/TicketFlow.h"
#include "UserDefaults.h"
#include "VMRAlert.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

namespace {

// Adds nothing to the fixture but a suite name of its own for the tests in this file.
class FlowTest : public TicketFlowTest {};

} // namespace

TEST_F(FlowTest, StartedByAProductTheTicketCarriesEverythingAndNothingIsLeftBehind)
{
    const QString image = StandardPaths::desktopDirectory() + "/glimtra-hd_screenshot.png";
    writeTestFile(image, "PNG image");
    const QString crashLog = StandardPaths::applicationSupportDirectory() + "/X/Crashes/x.crash.log";
    writeTestFile(crashLog, "Exception Type: SIGSEGV");
    const QString document = dir_.path() + "/notes.txt";
    writeTestFile(document, QByteArray(3000, 'n'));
    // Both lists are taken after the test's own files exist and before the controller starts, so a
    // difference at the end is something the run left behind.
    const QStringList tempBefore = QDir(StandardPaths::temporaryDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const QStringList desktopBefore = QDir(StandardPaths::desktopDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    AppController& c = start({"-productName", "X", "-shortVersion", "1.0", "-imagePath", image});
    EXPECT_EQ(c.productVersionField->text(), "1.0");
    // A version from the command line is fixed; the chooser test shows the field open for typing
    // when none was given.
    EXPECT_FALSE(c.productVersionField->isEnabled());
    EXPECT_EQ(c.msg(), kDiagnosticsStartText);
    ASSERT_TRUE(collected());
    EXPECT_FALSE(c.chooseAppWindow->isVisible());
    // Only a name was given, no identifier, so no preferences are collected for this product.
    EXPECT_TRUE(c.bundleID().isEmpty());
    EXPECT_EQ(c.name(), StandardPaths::fullUserName());
    EXPECT_FALSE(c.submitEnabled());
    EXPECT_EQ(c.submitReason(), "please fill in the problem description");

    c.addAttachmentsForPathsIn({document});
    type(c, "", "");
    // The description is asked for before the other fields, so with both empty this is still the
    // reason.
    EXPECT_EQ(c.submitReason(), "please fill in the problem description");
    // The leading < and @ in the message and the address are there to show that the form sends
    // them as typed.
    type(c, "<b>@home it crashes", "");
    EXPECT_EQ(c.submitReason(), "some fields are not filled in");
    type(c, "<b>@home it crashes", "@me <me@example.org>");
    EXPECT_TRUE(c.submitEnabled());
    EXPECT_EQ(c.submitReason(), "");
    EXPECT_EQ(defaults_->stringForKey("email"), "@me <me@example.org>");

    const QList<AppController::Attachment> attachments = c.attachments();
    // The image from the command line, the profile, the archive with the product's crash log and
    // the added document, in this order. An unknown product adds neither preferences nor system
    // records.
    ASSERT_EQ(attachments.size(), 4);
    EXPECT_EQ(attachments[0].path, image);
    EXPECT_EQ(attachments[1].path, c.collector()->filename());
    EXPECT_TRUE(attachments[2].path.endsWith("/User_CrashReporter_Logs_" + StandardPaths::loginName() + ".zip"));
    EXPECT_EQ(attachments[3].path, document);
    // Sizes are in whole kilobytes: 3000 / 1024 gives 2.
    EXPECT_EQ(attachments[3].size, 2u);
    const QString folder = c.collector()->folder();

    // Read now, because the collector's folder is gone once the ticket is sent and the posted copy
    // has to be compared with something.
    QFile profileFile(c.collector()->filename());
    ASSERT_TRUE(profileFile.open(QIODevice::ReadOnly));
    const QString profile = QString::fromUtf8(profileFile.readAll());
    profileFile.close();

    c.beginSending();
    EXPECT_TRUE(c.submitWindow->isVisible());
    // Sending goes on after beginSending() returns, and the counted termination marks its end.
    ASSERT_TRUE(testsupport::waitUntil([&] { return terminations_ > 0; }, 30000));

    ASSERT_EQ(server_->posts().size(), 1);
    const SupportServer::Post post = server_->posts().first();
    EXPECT_EQ(post.target, "/ticket");
    EXPECT_EQ(post.field("queue"), "diagnostics");
    EXPECT_EQ(post.field("product_line"), "recorders");
    EXPECT_EQ(post.field("subject"), "diagnostics report");
    EXPECT_EQ(post.field("email"), "@me <me@example.org>");
    EXPECT_EQ(post.field("name"), StandardPaths::fullUserName());
    EXPECT_EQ(post.field("version"), "1.0");
    // The expected summary comes from the same profile and configuration that the controller used,
    // so the test doesn't depend on what this machine reports.
    const QString summary = Support::extractSummaryFrom(profile, ticketTestConfiguration(server_->base()));
    // The user's text, a line of 44 dashes and the summary, each on its own line.
    EXPECT_EQ(post.field("description"), "<b>@home it crashes\n" + QString(44, '-') + "\n" + summary);
    ASSERT_TRUE(post.part("attachment0") && post.part("attachment3"));
    EXPECT_EQ(post.part("attachment0")->data, "PNG image");
    EXPECT_EQ(QString::fromUtf8(post.part("attachment1")->data), profile);
    // A zip archive starts with these two letters.
    EXPECT_TRUE(post.part("attachment2")->data.startsWith("PK"));
    EXPECT_EQ(post.part("attachment3")->data, QByteArray(3000, 'n'));
    // The numbers run from 0 to 3 for four attachments, with nothing after them.
    EXPECT_FALSE(post.part("attachment4"));

    ASSERT_EQ(alerts_.shown().size(), 1);
    EXPECT_EQ(alerts_.shown().first().messageText, "Finished!");
    EXPECT_EQ(alerts_.shown().first().informativeText, "Thank you");
    EXPECT_FALSE(c.submitWindow->isVisible());

    // The collector's folder is gone; the user's files and the product's logs stay.
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(QFileInfo::exists(document));
    EXPECT_TRUE(QFileInfo::exists(image));
    EXPECT_TRUE(QFileInfo::exists(crashLog));
    EXPECT_EQ(QDir(StandardPaths::temporaryDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), tempBefore);
    EXPECT_EQ(QDir(StandardPaths::desktopDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), desktopBefore);
}

TEST_F(FlowTest, ARefusedTicketKeepsTheWindowForAnotherTry)
{
    server_->setReply({{"status", "error"}, {"message", "The queue is closed"}});
    AppController& c = start({"-productName", "X", "-shortVersion", "1.0", "-longVersion", "101"});
    // The long version is added in brackets after the short one.
    EXPECT_EQ(c.productVersion(), "1.0 (101)");
    ASSERT_TRUE(collected());
    type(c, "it crashes", "me@example.org");
    c.beginSending();
    // A refusal neither shows an alert nor terminates, so the stored error is what tells that the
    // attempt is over.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !c.lastSendError().isEmpty(); }, 30000));
    EXPECT_EQ(c.lastSendError(), "The queue is closed");
    EXPECT_FALSE(c.submitWindow->isVisible());
    EXPECT_EQ(terminations_, 0);
    EXPECT_TRUE(alerts_.shown().isEmpty());
    // The collected files have to survive a refusal, or the second try would have nothing to
    // attach.
    EXPECT_TRUE(QFileInfo::exists(c.collector()->filename()));

    // The percent signs would be mangled if the server's message were used as a format string; it
    // has to be shown exactly as sent.
    server_->setReply({{"status", "ok"}, {"message", "Got it: 100% %@ %d"}});
    c.beginSending();
    ASSERT_TRUE(testsupport::waitUntil([&] { return terminations_ > 0; }, 30000));
    EXPECT_EQ(server_->posts().size(), 2);
    ASSERT_EQ(alerts_.shown().size(), 1);
    EXPECT_EQ(alerts_.shown().first().informativeText, "Got it: 100% %@ %d");
}

TEST_F(FlowTest, WithoutAProductTheChooserPicksOneWithItsVersionAndCleanPreferences)
{
    const auto installed = InstalledProducts::withIdentifier("com.velmarook.Glimtra HD");
    ASSERT_TRUE(installed);
    const QString prefs = StandardPaths::preferencesDirectory() + u'/' + installed->preferencesDomain + ".plist";
    ASSERT_TRUE(PropertyList::writeFile(prefs, QVariantMap{{"uploadDeveloperKey", "AIza-dev"}, {"capturePreview", true}}));
    // No product and knowsTheDeal off, so the introduction comes first and the chooser only after
    // it is confirmed.
    AppController& c = start({}, false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return c.startupIntroAppWindow->isVisible(); }));
    c.startupIntroAppEndOK();
    // The choices are the configuration's two applications, so this wait also covers fetching it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return c.chooseAppWindow->isVisible(); }, 20000));
    EXPECT_EQ(c.appChoices().size(), 2);
    EXPECT_TRUE(c.productVersionField->isEnabled());
    // Index 1 is the second application served, "Glimtra HD". The choice is made before the sheet
    // is confirmed.
    c.setSelectedAppChoice(1);
    c.chooseAppEndOK();
    ASSERT_TRUE(collected());
    EXPECT_EQ(c.product(), "Glimtra HD");
    EXPECT_EQ(c.bundleID(), "com.velmarook.Glimtra HD");
    ASSERT_FALSE(c.attachments().isEmpty());
    const QString copy = c.collector()->folder() + u'/' + installed->preferencesDomain + ".plist";
    // No image was given this time, so the preferences copy is the first attachment.
    EXPECT_EQ(c.attachments().first().path, copy);
    EXPECT_EQ(PropertyList::readFile(copy), QVariant(QVariantMap{{"uploadDeveloperKey", "<removed>"}, {"capturePreview", true}}));
    // The installed product's version: nothing blocks the ticket once it is described.
    EXPECT_EQ(c.productVersion(), installed->version);
    EXPECT_EQ(c.productVersionField->text(), installed->version);
    type(c, "it crashes", "me@example.org");
    EXPECT_TRUE(c.submitEnabled());

    // The help page is opened only when it is a web page.
    QList<QUrl> opened;
    // The opener holds a reference to the local list, so it is unset again before the test ends.
    NSWorkspaceVMRAdditions::setURLOpener([&](const QUrl& url) {
        opened << url;
        return true;
    });
    c.redirectHelp();
    QVariantMap config = ticketTestConfiguration(server_->base());
    config["helpURL"] = "file:///etc/passwd";
    server_->setConfiguration(config);
    c.fetchSupportData();
    // The new configuration arrives later. Without this wait the second redirectHelp() could still
    // use the first address, and the list would hold it twice.
    ASSERT_TRUE(testsupport::waitUntil([&] { return c.supportData().value("helpURL") == "file:///etc/passwd"; }, 20000));
    c.redirectHelp();
    NSWorkspaceVMRAdditions::setURLOpener({});
    EXPECT_EQ(opened, QList<QUrl>({QUrl("https://www.velmarook.com/help")}));
}

TEST_F(FlowTest, NoConfigurationAsksToRetryOrQuit)
{
    // Set before start(), since launching the controller fetches the configuration.
    Support::setSupportDataURL(QUrl(server_->base() + "/missing.plist"));
    // The first failure is answered with Retry, which fetches again and fails again; the second is
    // answered with Quit, which terminates. That makes two alerts.
    alerts_.setAnswers({"Retry", "Quit"});
    AppController& c = start({"-productName", "X", "-shortVersion", "1.0"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return terminations_ > 0; }, 30000));
    ASSERT_EQ(alerts_.shown().size(), 2);
    EXPECT_EQ(alerts_.shown()[0].messageText, "Connectivity Problem");
    EXPECT_EQ(alerts_.shown()[0].buttons, QStringList({"Retry", "Quit"}));
    EXPECT_FALSE(c.dataEntryEnabled());
    // Collecting doesn't begin without a configuration, so there is no collector at all.
    EXPECT_FALSE(c.collector());
}

TEST_F(FlowTest, ADroppedMovieIsAttachedAsItsAttributeFile)
{
    if (QStandardPaths::findExecutable("ffmpeg").isEmpty())
        GTEST_SKIP() << "no ffmpeg";
    const QString movie = dir_.path() + "/clip.mov";
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-c:v",
                            "mjpeg", movie});
    ASSERT_TRUE(ffmpeg.waitForFinished(30000) && ffmpeg.exitCode() == 0);
    AppController& c = start({"-productName", "X", "-shortVersion", "1.0"});
    // Of the three paths only the movie is taken: a file that doesn't exist and a folder are
    // passed over.
    c.addAttachmentsForPathsIn({movie, dir_.path() + "/missing.png", dir_.path()});
    ASSERT_EQ(c.attachments().size(), 1);
    const QString meta = c.attachments().first().path;
    EXPECT_TRUE(meta.endsWith("/meta-clip.mov.txt"));
    // Whole kilobytes again, so a text of less than 1024 bytes counts as 0.
    EXPECT_EQ(c.attachments().first().size, quint64(QFileInfo(meta).size() / 1024));
    EXPECT_TRUE(c.attachments().first().metaObject);
    // Terminating removes the attribute file made for the ticket but not the user's movie.
    c.applicationShouldTerminate();
    EXPECT_FALSE(QFileInfo::exists(meta));
    EXPECT_TRUE(QFileInfo::exists(movie));
}

TEST_F(FlowTest, TheProgramBesideTheProductsIsFoundAndReadsItsSupportSettings)
{
    // The products look for the tool beside their own programs, where the build puts it.
    Support::setDiagnosticsToolPath({});
    EXPECT_EQ(Support::diagnosticsToolPath(), testsupport::binDir() + "/VMRDiagnostics");
    ASSERT_TRUE(Support::vmrDiagnosticsIsPresent());

    const QStringList tempBefore = QDir(StandardPaths::temporaryDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    // The alert script and the settings of this process don't reach the tool, so the answers go in
    // through the environment, and the address and certificate through the arguments.
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("GLIMTRA_ALERT_ANSWERS", "Retry|Quit");
    tool.setProcessEnvironment(env);
    tool.start(Support::diagnosticsToolPath(),
               {"-productName", "X", "-shortVersion", "1.0", "-knowsTheDeal", "YES", "-supportDataURL",
                server_->base() + "/missing.plist", "-supportCertificateAuthorityFile", cert_});
    // This call blocks without running the event loop, so the server has to answer the tool
    // independently of this thread.
    ASSERT_TRUE(tool.waitForFinished(60000)) << tool.readAllStandardError().constData();
    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool.exitCode(), 0);
    // Fetched twice (the first try and the retry) from the configured https host.
    EXPECT_EQ(server_->gets(), QList<QByteArray>({"/missing.plist", "/missing.plist"}));
    EXPECT_TRUE(server_->posts().isEmpty());
    // A run that ends with Quit must not leave temporary files either.
    EXPECT_EQ(QDir(StandardPaths::temporaryDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), tempBefore);
}
