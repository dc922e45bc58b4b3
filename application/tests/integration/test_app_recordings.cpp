// The Recordings menu of glimtra-hd on a take the program recorded and then published through an
// upload script of the user's own: the link copied to the clipboard, the published page opened
// (or, with no browser, named), the upload error shown when publishing failed, and a hanging
// upload aborted; and, on a fresh account, the service shipped with the program; and publishing
// while the desktop's keyring does not answer; and the built-in hosting service on the loopback
// interface: its first-time prompt, the question before a published take is replaced after a
// restart, and the alert when another program holds the hosting library. The menu is driven as assistive tools drive it (AT-SPI), the recording over the
// session bus (glimtra-ctl).

#include "SessionWorkers.h"
#include "TestSupport.h"
#include "support/AtSpiClient.h"
#include "support/FakeHostingServer.h"
#include "support/HostingTestAccount.h"
#include "support/LibraryWindow.h"
#include "support/LoopbackHosting.h"
#include "support/OneRequestServer.h"
#include "support/ScreenMenus.h"
#include "support/XTestClient.h"

#include "PropertyList.h"
#include "TipRotation.h"
#include "UserDefaults.h"
#include "WindowList.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <signal.h>
#include <sys/file.h>

// Last: it brings Xlib, whose macros would clash with the headers above.
#include "support/ProgramFixture.h"
#include <X11/Xlib.h>
#include <X11/keysym.h>

using testsupport::AtSpiClient;
using testsupport::AtSpiNode;

namespace {

const QString kPublishedLink = QStringLiteral("https://videos.example.com/watch/take-1");
const QString kLoopbackRefusal = QStringLiteral("The server refused the upload");

// An upload service of the user's: its answer to an upload is chosen by the word in the file
// "mode" beside it, "published", "refused", "hang" (which keeps the upload going, its process
// id in the file "pid", until it is ended) or "link" (published at the address in the file "link").
const char* const kLoopbackScript = R"sh(#!/bin/sh
case "$1" in --list-*) exit 0 ;; esac
here=$(dirname "$0")
case "$(cat "$here/mode")" in
published) echo "Progress: 1/1"; echo "URL: https://videos.example.com/watch/take-1" ;;
refused) echo "Error (7): The server refused the upload" ;;
hang) echo $$ > "$here/pid"; echo "Progress: 1/100"; exec sleep 600 ;;
link) echo "Progress: 1/1"; echo "URL: $(cat "$here/link")" ;;
esac
)sh";

class RecordingsMenuProgram : public testsupport::ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!AtSpiClient::available())
            GTEST_SKIP() << "needs the accessibility bus launcher";
        if (!withOwnService())
            return;
        service = QDir(dir.filePath(QStringLiteral("data/Glimtra HD/Upload Scripts/Loopback")));
        ASSERT_TRUE(service.mkpath(QStringLiteral(".")));
        QFile script(service.filePath(QStringLiteral("glmhd-upload")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(kLoopbackScript);
        script.close();
        ASSERT_TRUE(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("shipped")));
    }
    void addToEnvironment(QProcessEnvironment& env) override
    {
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        env.remove(QStringLiteral("BROWSER"));
        env.remove(QStringLiteral("DEFAULT_BROWSER"));
        // No services of the installation beside the test's own.
        env.insert(QStringLiteral("GLIMTRA_UPLOAD_SCRIPTS"), dir.filePath(QStringLiteral("shipped")));
    }

    // Whether the account has the test's service "Loopback" and no shipped ones.
    virtual bool withOwnService() const { return true; }

    // A menu item or button of ours with one of the names; role, when given, is part of its role.
    std::optional<AtSpiNode> named(const QStringList& names, const QString& role = {})
    {
        std::optional<AtSpiNode> found;
        testsupport::waitUntil([&] {
            found = atspi->find(*root, [&](const AtSpiNode& n) {
                return names.contains(atspi->name(n)) && (role.isEmpty() || atspi->roleName(n).contains(role));
            });
            return found.has_value();
        }, 20000);
        return found;
    }
    bool press(const QStringList& names, const QString& role = QStringLiteral("menu item"))
    {
        const std::optional<AtSpiNode> item = named(names, role);
        return item && atspi->doAction(*item);
    }
    bool showsText(const QString& text, int ms)
    {
        return testsupport::waitUntil([&] {
            return atspi->find(*root, [&](const AtSpiNode& n) { return atspi->name(n).contains(text); }).has_value();
        }, ms);
    }
    // Publishes the selected recording through the test's service, which answers as mode says.
    void upload(const char* mode)
    {
        QFile f(service.filePath(QStringLiteral("mode")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(mode);
        f.close();
        uploadThrough(QStringLiteral("Loopback"));
    }
    // Publishes the selected recording through the test's service, answering as mode says, and
    // once it has ended, copies the link, which must be that one.
    void uploadAndCopyTheLink(const char* mode, const QString& link)
    {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("before"));
        upload(mode);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return press({QStringLiteral("Copy Link")}) && testsupport::waitUntil([&] { return clipboard->text() == link; }, 2000);
        }, 60000)) << "the upload never ended; the clipboard holds \"" << clipboard->text().toStdString() << "\"";
    }
    // Publishes the selected recording through the service of that name, its sheet left empty.
    void uploadThrough(const QString& serviceName)
    {
        openUploadSheet(serviceName);
        if (!HasFatalFailure())
            ASSERT_TRUE(press({QStringLiteral("Upload")}, QStringLiteral("button")));
    }
    void openUploadSheet(const QString& serviceName)
    {
        // The services are found in the background after the start; the sheet asks nothing of
        // a service that needs nothing.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return press({serviceName}) && testsupport::waitUntil([&] { return findWindow(QStringLiteral("Upload")).has_value(); }, 3000);
        }, 60000)) << "no upload sheet for the service " << serviceName.toStdString();
    }

    // Starts the program (again), showing its widgets to assistive tools; its root object there
    // is known once it returns.
    void startAccessible(const QStringList& settings = {})
    {
        // One client for the test: the bus it started goes with it.
        if (!atspi)
            atspi = std::make_unique<AtSpiClient>();
        start(QStringList{QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")} + settings);
        ASSERT_TRUE(testsupport::waitUntil([&] { return (root = atspi->application(app.processId())).has_value(); }, 20000));
    }
    // Starts the program and records one take, completed into the movies folder; the bar
    // selects it after the stop.
    void startAndRecordATake(const QStringList& settings = {})
    {
        startAccessible(settings);
        if (HasFatalFailure())
            return;
        movie = recordATake();
        ASSERT_TRUE(movie.exists());
    }
    // The tile of the recording of that movie in the recordings bar, once it shows.
    std::optional<AtSpiNode> tileOf(const QString& movieName)
    {
        std::optional<AtSpiNode> tile;
        testsupport::waitUntil([&] {
            tile = atspi->find(*root, [&](const AtSpiNode& node) {
                return atspi->roleName(node).contains(QLatin1String("list item")) && atspi->description(node).contains(movieName);
            });
            return tile.has_value();
        }, 20000);
        return tile;
    }
    // A click on the tile of the movie's recording: it is the bar's selection, and the bar has the keys.
    bool clickTileOf(const QString& movieName, XFakeInput& input)
    {
        const std::optional<AtSpiNode> tile = tileOf(movieName);
        if (!tile)
            return false;
        const QPoint at = atspi->extents(*tile).center();
        input.moveTo(at.x(), at.y());
        input.click(1);
        return true;
    }

    // How many tiles of the bar show that movie's recording.
    int tilesOf(const QString& movieName)
    {
        int n = 0;
        atspi->find(*root, [&](const AtSpiNode& node) {
            if (atspi->roleName(node).contains(QLatin1String("list item")) && atspi->description(node).contains(movieName))
                ++n;
            return false;
        });
        return n;
    }
    // A click on the movie's tile selects it and gives the bar the keys; Delete asks.
    bool askToDelete(const QString& movieName, XFakeInput& input)
    {
        if (!clickTileOf(movieName, input))
            return false;
        input.tap(XK_Delete);
        return showsText(QStringLiteral("Do you want move the movie"), 20000);
    }

    std::unique_ptr<AtSpiClient> atspi;
    std::optional<AtSpiNode> root;
    QDir service;
    QFileInfo movie;
};

// A fresh account: no services of its own, the installation's shipped ones, the shipped
// "HTTP Upload" pointed at a loopback server through its environment variable.
class ShippedUploadProgram : public RecordingsMenuProgram {
protected:
    bool withOwnService() const override { return false; }
    void SetUp() override
    {
        RecordingsMenuProgram::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty() || QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
            GTEST_SKIP() << "the shipped upload service needs python3 and curl";
    }
    void addToEnvironment(QProcessEnvironment& env) override
    {
        RecordingsMenuProgram::addToEnvironment(env);
        env.remove(QStringLiteral("GLIMTRA_UPLOAD_SCRIPTS"));
        env.insert(QStringLiteral("GLMHD_UPLOAD_URL"), QStringLiteral("PUT ") + server.url());
    }

    // The settings file, holding the shipped service's account as an older version kept it.
    QString keepThePasswordAsAnOlderVersionDid()
    {
        const QString settings = dir.filePath(QStringLiteral("config/com.velmarook.glimtra-hd.plist"));
        UserDefaults older(QStringLiteral("com.velmarook.glimtra-hd"), settings);
        older.setObject(QStringLiteral("HTTP UploaduploadUsername"), QStringLiteral("bob"));
        older.setObject(QStringLiteral("HTTP UploaduploadPassword"), QStringLiteral("hunter2"));
        return settings;
    }
    static QByteArray authorizationOf(const QByteArray& account) { return "Authorization: Basic " + account.toBase64() + "\r\n"; }

    OneRequestServer server;
};

} // namespace

TEST_F(ShippedUploadProgram, TheHttpUploadServiceIsCopiedListedAndPutsTheTakeOnTheServer)
{
    startAndRecordATake();
    if (HasFatalFailure())
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("before"));
    uploadThrough(QStringLiteral("HTTP Upload"));
    if (HasFatalFailure())
        return;

    // The link is the address uploaded to, kept on the take once the upload has ended (only then
    // has the server answered).
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return press({QStringLiteral("Copy Link")}) && testsupport::waitUntil([&] { return clipboard->text() == server.url(); }, 2000);
    }, 60000)) << "the clipboard holds \"" << clipboard->text().toStdString() << "\"";
    EXPECT_TRUE(server.request().startsWith("PUT /report HTTP/1.1\r\n"));
    QFile recorded(movie.filePath());
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    EXPECT_TRUE(server.body() == recorded.readAll()) << "the server got " << server.body().size() << " bytes, not the movie";
    // It ran from the account's copy, which the program made at its start.
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("data/Glimtra HD/Upload Scripts/HTTP Upload/glmhd-upload.py"))).isExecutable());
}

TEST_F(RecordingsMenuProgram, ItsItemsCopyTheLinkShowTheUploadErrorAndAbortAHangingUpload)
{
    startAndRecordATake();
    if (HasFatalFailure())
        return;

    // Published: Copy Link puts the link on the clipboard (once the upload has ended).
    QClipboard* clipboard = QGuiApplication::clipboard();
    uploadAndCopyTheLink("published", kPublishedLink);
    if (HasFatalFailure())
        return;
    // The same from the context menu of the take's tile (the only one, at the strip's right end).
    clipboard->setText(QStringLiteral("before the tile"));
    const std::optional<AtSpiNode> bar = named({QStringLiteral("Recordings bar")});
    ASSERT_TRUE(bar) << "no recordings bar";
    const QRect strip = atspi->extents(*bar);
    XFakeInput input;
    input.moveTo(strip.right() - strip.height() / 2 - 20, strip.center().y());
    input.click(3);
    std::optional<AtSpiNode> tileCopy;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        tileCopy = atspi->find(*root, [&](const AtSpiNode& n) {
            return atspi->name(n) == QLatin1String("Copy Link") && atspi->extents(n).width() > 0;
        });
        return tileCopy.has_value();
    }, 20000)) << "no context menu on the tile";
    ASSERT_TRUE(atspi->doAction(*tileCopy));
    EXPECT_TRUE(testsupport::waitUntil([&] { return clipboard->text() == kPublishedLink; }, 10000));

    // Where no browser can show the page, opening it names the address.
    if (testsupport::webBrowser().isEmpty()) {
        ASSERT_TRUE(press({QStringLiteral("Open in browser")}));
        const auto alert = window(QStringLiteral("Could not open the address"));
        ASSERT_TRUE(alert) << "opening the published page did nothing visible";
        EXPECT_TRUE(showsText(kPublishedLink, 10000));
        testsupport::closeWindow(alert->windowID);
    }

    // Refused: the menu's first item shows the upload's error, and a link is no longer copied.
    upload("refused");
    if (HasFatalFailure())
        return;
    const QStringList showItem{QStringLiteral("Open in browser"), QStringLiteral("Show upload errors"),
                               QStringLiteral("Open in browser, and show upload errors")};
    EXPECT_TRUE(testsupport::waitUntil([&] { return press(showItem) && showsText(kLoopbackRefusal, 2000); }, 60000))
        << "the upload's error was never shown";
    clipboard->setText(QStringLiteral("after the refusal"));
    EXPECT_TRUE(press({QStringLiteral("Copy Link")}));
    EXPECT_EQ(clipboard->text(), QStringLiteral("after the refusal"));

    // Hanging: Abort Work in Progress ends the upload's process.
    QFile::remove(service.filePath(QStringLiteral("pid")));
    upload("hang");
    if (HasFatalFailure())
        return;
    QString pid;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        QFile f(service.filePath(QStringLiteral("pid")));
        pid = f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll().trimmed()) : QString();
        return !pid.isEmpty();
    }, 60000)) << "the upload never started";
    ASSERT_TRUE(QFileInfo::exists(QStringLiteral("/proc/") + pid));
    ASSERT_TRUE(press({QStringLiteral("Abort Work in Progress")}));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !QFileInfo::exists(QStringLiteral("/proc/") + pid); }, 30000))
        << "the upload goes on after the abort";
}

namespace {

// The desktop's keyring on the session bus, a daemon of the test's own with an unlocked default
// keyring; stop() freezes it as a hung or slow keyring is.
class KeyringDaemon {
public:
    KeyringDaemon()
    {
        QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        const QString program = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        if (!bus || program.isEmpty() || bus->isServiceRegistered(kSecretsName).value())
            return;
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, {"--foreground", "--unlock", "--components=secrets"});
        if (!process_.waitForStarted())
            return;
        process_.write("keyring-test-unlock");
        process_.closeWriteChannel();
        running_ = testsupport::waitUntil([&] { return bus->isServiceRegistered(kSecretsName).value(); }, 20000);
    }
    ~KeyringDaemon()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        resume();
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    bool running() const { return running_; }
    void stop() { ::kill(pid_t(process_.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(process_.processId()), SIGCONT); }

private:
    inline static const QString kSecretsName = QStringLiteral("org.freedesktop.secrets");
    QProcess process_;
    bool running_ = false;
};

} // namespace

// The hosting account's password is looked up in the keyring without holding up the program:
// while the keyring does not answer, the program answers its script interface and a sheet says
// what it waits for; once the keyring answers (here: no password), the account sheet comes.
TEST_F(RecordingsMenuProgram, PublishingWaitsForAFrozenKeyringWithoutFreezingTheProgram)
{
    KeyringDaemon keyring;
    if (!keyring.running())
        GTEST_SKIP() << "needs gnome-keyring-daemon and a session bus without a Secret Service";
    startAndRecordATake();
    if (HasFatalFailure())
        return;
    keyring.stop();
    // Once: the item's action answers only when what it opens has closed.
    const std::optional<AtSpiNode> publish = named({QStringLiteral("Tandrel Publish")}, QStringLiteral("menu item"));
    ASSERT_TRUE(publish);
    atspi->doAction(*publish);
    const auto waiting = window(QStringLiteral("Publishing Account"));
    ASSERT_TRUE(waiting) << "no sheet while the keyring is asked\n" << app.readAll().right(3000).toStdString();
    EXPECT_TRUE(showsText(QStringLiteral("keyring"), 20000));
    EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}), 0) << "the program does not answer";
    keyring.resume();
    const QStringList accountSheets{QStringLiteral("Create a publishing account"), QStringLiteral("Log in to your publishing account")};
    std::optional<WindowInfo> account;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        for (const QString& title : accountSheets)
            if ((account = findWindow(title)))
                return true;
        return false;
    }, 120000)) << "no account sheet once the keyring answered";
    EXPECT_FALSE(findWindow(QStringLiteral("Publishing Account"))) << "the waiting sheet stays";
    if (account)
        testsupport::closeWindow(account->windowID);
}

// A fresh account whose settings still hold the shipped service's password, as an older version
// kept it: the upload sheet opens while the keyring does not answer, the program goes on
// answering, and once the keyring answers the password is filled in, moved out of the settings
// file and sent with the upload.
TEST_F(ShippedUploadProgram, ItsSheetOpensWhileTheKeyringIsFrozenAndFillsInTheRememberedPassword)
{
    KeyringDaemon keyring;
    if (!keyring.running())
        GTEST_SKIP() << "needs gnome-keyring-daemon and a session bus without a Secret Service";
    const QString settings = keepThePasswordAsAnOlderVersionDid();
    startAndRecordATake();
    if (HasFatalFailure())
        return;
    keyring.stop();
    openUploadSheet(QStringLiteral("HTTP Upload"));
    if (HasFatalFailure())
        return;
    EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}), 0) << "the program does not answer";
    const std::optional<AtSpiNode> password = named({QStringLiteral("Password")}, QStringLiteral("text"));
    ASSERT_TRUE(password) << "no password field";
    // Its placeholder text says what it waits for.
    const QString lookingUp = QStringLiteral("Looking up...");
    EXPECT_EQ(atspi->description(*password), lookingUp);

    keyring.resume();
    EXPECT_TRUE(testsupport::waitUntil([&] { return atspi->description(*password) != lookingUp; }, 120000))
        << "the password is never filled in";
    ASSERT_TRUE(press({QStringLiteral("Upload")}, QStringLiteral("button")));
    EXPECT_TRUE(server.request().contains(authorizationOf("bob:hunter2"))) << server.request().toStdString();
    EXPECT_TRUE(testsupport::waitUntil([&] {
        QFile f(settings);
        return f.open(QIODevice::ReadOnly) && !f.readAll().contains("hunter2");
    }, 30000)) << "the password stays in the settings file";
}

// Upload pressed before the keyring has given the remembered password: the sheet says that it
// waits, and the upload goes with the password once the keyring answers, not without it.
TEST_F(ShippedUploadProgram, UploadPressedWhileTheKeyringIsFrozenGoesWithTheRememberedPassword)
{
    KeyringDaemon keyring;
    if (!keyring.running())
        GTEST_SKIP() << "needs gnome-keyring-daemon and a session bus without a Secret Service";
    keepThePasswordAsAnOlderVersionDid();
    startAndRecordATake();
    if (HasFatalFailure())
        return;
    keyring.stop();
    uploadThrough(QStringLiteral("HTTP Upload"));
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(showsText(QStringLiteral("Waiting for the keyring"), 20000)) << "the sheet does not say what the upload waits for";
    EXPECT_TRUE(named({QStringLiteral("Cancel")}, QStringLiteral("button"))) << "the waiting upload cannot be cancelled";
    EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}), 0) << "the program does not answer";
    keyring.resume();
    EXPECT_TRUE(server.request().contains(authorizationOf("bob:hunter2"))) << server.request().toStdString();
}

// The account typed into the account sheet is checked with the account server and stored
// without holding up the program: while the keyring does not answer, the program answers its
// script interface; once it answers, the sheet closes with the account stored.
TEST_F(RecordingsMenuProgram, LoggingInWaitsForAFrozenKeyringWithoutFreezingTheProgram)
{
    KeyringDaemon keyring;
    if (!keyring.running())
        GTEST_SKIP() << "needs gnome-keyring-daemon and a session bus without a Secret Service";
    FakeHostingServer server;
    ASSERT_TRUE(server.start());
    const QString account = QStringLiteral("/store/unlock.php");
    server.setReply(account, HostingTestAccount::plist({{QStringLiteral("status"), QStringLiteral("OK")},
                                                        {QStringLiteral("media_publishing_name"), QStringLiteral("annpub")}}));
    startAndRecordATake({QStringLiteral("-authServerURL"), server.baseUrl(), QStringLiteral("-storeServiceBaseURL"), server.baseUrl(),
                         QStringLiteral("-mediaServerURL"), server.baseUrl(), QStringLiteral("-mediaServerS3Host"),
                         QStringLiteral("127.0.0.1:%1").arg(server.port())});
    if (HasFatalFailure())
        return;
    // Once: the item's action answers only when what it opens has closed.
    const std::optional<AtSpiNode> publish = named({QStringLiteral("Tandrel Publish")}, QStringLiteral("menu item"));
    ASSERT_TRUE(publish);
    atspi->doAction(*publish);
    const QString createTitle = QStringLiteral("Create a publishing account");
    const QString logInTitle = QStringLiteral("Log in to your publishing account");
    std::optional<WindowInfo> sheet;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (sheet = findWindow(createTitle)) || (sheet = findWindow(logInTitle)); }, 60000))
        << "no account sheet";

    // Typed as a user types, into the field that has the focus and the next ones.
    testsupport::focusWindow(sheet->windowID);
    XFakeInput input;
    auto type = [&](const char* lowercase, unsigned long then) {
        for (const char* c = lowercase; *c; ++c)
            input.tap(static_cast<unsigned long>(*c));
        input.tap(then);
    };
    if (sheet->title == createTitle)
        type("ann", XK_Tab);
    type("ann", XK_Tab);
    keyring.stop();
    type("pw", XK_Return); // the sheet's default button
    ASSERT_TRUE(testsupport::waitUntil([&] { return !server.requestsTo(account).empty(); }, 60000)) << "the account is never checked";
    EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}), 0) << "the program does not answer";
    EXPECT_TRUE(findWindow(sheet->title)) << "the sheet closed before the account was stored";

    keyring.resume();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !findWindow(sheet->title); }, 120000)) << "the sheet stays once the keyring answered";
}

// Deleting a tile asks what becomes of its movie: Cancel keeps both, "Keep movie" leaves the
// movie in its folder, "Move to Trash" moves it to the Trash; Edit > Undo brings the tile back,
// and the movie from the Trash.
TEST_F(RecordingsMenuProgram, DeletingATileAsksAndUndoBringsItBack)
{
    startAndRecordATake();
    if (HasFatalFailure())
        return;
    const QString name = movie.fileName();
    const QString trashed = dir.filePath(QStringLiteral("data/Trash/files/")) + name;
    auto tiles = [&] { return tilesOf(name); };
    XFakeInput input;
    auto pressDelete = [&] { return askToDelete(name, input); };
    ASSERT_TRUE(testsupport::waitUntil([&] { return tiles() == 1; }, 30000));

    ASSERT_TRUE(pressDelete()) << "the deletion asked nothing";
    ASSERT_TRUE(press({QStringLiteral("Cancel")}, QStringLiteral("button")));
    EXPECT_EQ(tiles(), 1) << "Cancel removed the tile";
    EXPECT_TRUE(movie.exists());

    ASSERT_TRUE(pressDelete());
    ASSERT_TRUE(press({QStringLiteral("Keep movie")}, QStringLiteral("button")));
    EXPECT_TRUE(testsupport::waitUntil([&] { return tiles() == 0; }, 20000)) << "the tile stays";
    EXPECT_TRUE(QFileInfo::exists(movie.filePath())) << "Keep movie moved the movie";
    ASSERT_TRUE(press({QStringLiteral("Undo")}));
    EXPECT_TRUE(testsupport::waitUntil([&] { return tiles() == 1; }, 20000)) << "Undo did not bring the tile back";

    ASSERT_TRUE(pressDelete());
    ASSERT_TRUE(press({QStringLiteral("Move to Trash")}, QStringLiteral("button")));
    EXPECT_TRUE(testsupport::waitUntil([&] { return tiles() == 0 && QFileInfo::exists(trashed); }, 20000)) << "the movie is not in the Trash";
    EXPECT_FALSE(QFileInfo::exists(movie.filePath()));
    ASSERT_TRUE(press({QStringLiteral("Undo")}));
    EXPECT_TRUE(testsupport::waitUntil([&] { return tiles() == 1 && QFileInfo::exists(movie.filePath()); }, 20000))
        << "Undo did not bring the movie back from the Trash";
}

// A movie whose name takes all the folder allows goes to the Trash under a shorter name there,
// its record keeping where it came from; a movie that cannot go to the Trash keeps its tile,
// and the user is told.
TEST_F(RecordingsMenuProgram, EveryMovieGoesToTheTrashOrKeepsItsTile)
{
    startAccessible();
    if (HasFatalFailure())
        return;
    const QString longest = QString(251, u'a') + QStringLiteral(".mov");
    const QFileInfo longMovie = recordATake(longest);
    ASSERT_TRUE(longMovie.exists());
    const QFileInfo other = recordATake(QStringLiteral("other.mov"));
    ASSERT_TRUE(other.exists());
    XFakeInput input;
    ASSERT_TRUE(testsupport::waitUntil([&] { return tilesOf(longest) == 1 && tilesOf(other.fileName()) == 1; }, 30000));

    const QDir trash(dir.filePath(QStringLiteral("data/Trash")));
    auto recordedInTheTrash = [&](const QFileInfo& movie) {
        const QByteArray path = "Path=" + QUrl::toPercentEncoding(movie.absoluteFilePath(), "/") + "\n";
        for (const QFileInfo& info : QDir(trash.filePath(QStringLiteral("info"))).entryInfoList(QDir::Files)) {
            QFile f(info.filePath());
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(path)
                && QFileInfo::exists(trash.filePath(QStringLiteral("files/")) + info.completeBaseName()))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(askToDelete(longest, input)) << "the deletion asked nothing";
    ASSERT_TRUE(press({QStringLiteral("Move to Trash")}, QStringLiteral("button")));
    EXPECT_TRUE(testsupport::waitUntil([&] { return tilesOf(longest) == 0 && recordedInTheTrash(longMovie); }, 20000))
        << "the movie is not in the Trash\n" << app.readAll().right(3000).toStdString();
    EXPECT_FALSE(QFileInfo::exists(longMovie.filePath()));

    // A Trash that cannot be made: a file where its folder would be.
    ASSERT_TRUE(QDir().rename(trash.path(), trash.path() + QStringLiteral(".before")));
    QFile blocker(trash.path());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ASSERT_TRUE(askToDelete(other.fileName(), input)) << "the deletion asked nothing";
    ASSERT_TRUE(press({QStringLiteral("Move to Trash")}, QStringLiteral("button")));
    EXPECT_TRUE(showsText(QStringLiteral("could not be moved to the Trash"), 20000)) << "nothing told\n" << app.readAll().right(3000).toStdString();
    ASSERT_TRUE(press({QStringLiteral("OK")}, QStringLiteral("button")));
    EXPECT_TRUE(QFileInfo::exists(other.filePath()));
    EXPECT_EQ(tilesOf(other.fileName()), 1) << "the tile went without its movie";
}

// A start that both introduces the hosting service and tells of a leftover that cannot be
// recovered: the intro's OK closes the intro only, the notice stays up and is answered, and the
// program goes on.
TEST_F(RecordingsMenuProgram, TheIntroClosedWhileALeftoversNoticeIsUpLeavesTheNoticeAndTheProgram)
{
    // A take, which the intro of the third start offers to publish.
    startAndRecordATake();
    if (HasFatalFailure())
        return;
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(30000));
    // A leftover of a take that ended before anything readable of it was kept (bytes that are
    // no movie: an empty one is removed).
    const QDir temporary(dir.filePath(QStringLiteral("movies/Glimtra HD/Temporary")));
    ASSERT_TRUE(temporary.mkpath(QStringLiteral(".")));
    QFile leftover(temporary.filePath(QStringLiteral("Lost take.mov_1234")));
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.write(QByteArray(512, '\x5a'));
    leftover.close();
    startAccessible({QStringLiteral("-vmr_up_times_run"), QStringLiteral("2")});
    if (HasFatalFailure())
        return;
    // Our window that shows the text, and its button of that name.
    const auto windowWith = [&](const QString& text) -> std::optional<AtSpiNode> {
        for (const AtSpiNode& w : atspi->children(*root))
            if ((atspi->states(w) & (quint64(1) << AtSpiClient::kShowing))
                && atspi->find(w, [&](const AtSpiNode& n) { return atspi->name(n).contains(text); }))
                return w;
        return std::nullopt;
    };
    const auto okOf = [&](const AtSpiNode& w) {
        return atspi->find(w, [&](const AtSpiNode& n) {
            return atspi->name(n) == QLatin1String("OK") && atspi->roleName(n).contains(QLatin1String("button"));
        });
    };
    const QString notice = QStringLiteral("Lost take.mov could not be recovered");
    const QString intro = QStringLiteral("Publish your recordings on the web");
    ASSERT_TRUE(testsupport::waitUntil([&] { return windowWith(notice) && windowWith(intro); }, 60000))
        << "the notice and the intro are not both up\n" << atspi->dump(*root).toStdString() << "\n" << QString::fromUtf8(app.readAll()).toStdString();
    const std::optional<AtSpiNode> introOk = okOf(*windowWith(intro));
    ASSERT_TRUE(introOk);
    ASSERT_TRUE(atspi->doAction(*introOk));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !windowWith(intro); }, 20000)) << "the intro stays";
    ASSERT_EQ(app.state(), QProcess::Running) << QString::fromUtf8(app.readAll()).toStdString();
    const std::optional<AtSpiNode> shown = windowWith(notice);
    ASSERT_TRUE(shown) << "the notice went with the intro";
    const std::optional<AtSpiNode> noticeOk = okOf(*shown);
    ASSERT_TRUE(noticeOk);
    ASSERT_TRUE(atspi->doAction(*noticeOk));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !windowWith(notice); }, 20000)) << "OK left the notice up";
    EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}), 0) << QString::fromUtf8(app.readAll()).toStdString();
    EXPECT_TRUE(QFileInfo::exists(leftover.fileName())) << "the leftover was not left where it was";
}

namespace {

// The built-in hosting service, on the loopback interface, with an account stored for it; no
// upload services of the user's own.
class HostingProgram : public RecordingsMenuProgram {
protected:
    HostingProgram() { serviceUp = hosting.start(); }
    bool withOwnService() const override { return false; }
    // The account stored, then the program started with the service and the account; it
    // records one take, which the bar selects.
    void startAndRecordATakeToPublish(const QStringList& more = {})
    {
        ASSERT_TRUE(serviceUp);
        QString error;
        ASSERT_TRUE(LoopbackHosting::storeAccount(dir.filePath(QStringLiteral("data/Glimtra HD")), &error)) << error.toStdString();
        startAndRecordATake(hosting.settings() + more);
    }
    // Upload > Tandrel Publish, for the selected recording. Pressed once: the item's action
    // answers only when what it opens has closed.
    bool publish()
    {
        const std::optional<AtSpiNode> item = named({QStringLiteral("Tandrel Publish")}, QStringLiteral("menu item"));
        if (!item)
            return false;
        atspi->doAction(*item);
        return true;
    }
    // Publishes the selected recording, until the library keeps it as published, with its address.
    void publishAndWaitUntilPublished()
    {
        ASSERT_TRUE(publish());
        ASSERT_TRUE(testsupport::waitUntil([&] { return hosting.publishing().contains(QStringLiteral("/uploaded")); }, 240000))
            << "the take was not published; the service had " << hosting.publishing().join(u' ').toStdString() << "\n" << output();
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return LoopbackHosting::storeNames(dir.filePath(QStringLiteral("data")), LoopbackHosting::kPublishedAddress); }, 60000))
            << "the library did not keep the take as published";
    }
    // What the program printed last, for failure messages.
    std::string output() { return QString::fromUtf8(app.readAll()).right(4000).toStdString(); }

    LoopbackHosting hosting;
    bool serviceUp = false;
};

} // namespace

// A take published before the program was quit is published still after the next start: its
// first publish then asks whether to replace the published version before anything goes to the
// service, and Cancel leaves the published version as it is.
TEST_F(HostingProgram, AfterARestartTheFirstPublishOfAPublishedTakeAsksBeforeReplacingIt)
{
    startAndRecordATakeToPublish();
    if (HasFatalFailure())
        return;
    publishAndWaitUntilPublished();
    if (HasFatalFailure())
        return;
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(30000));

    startAccessible(hosting.settings());
    if (HasFatalFailure())
        return;
    const QStringList before = hosting.publishing();
    XFakeInput input;
    ASSERT_TRUE(clickTileOf(movie.fileName(), input)) << "no tile of the take after the start";
    ASSERT_TRUE(publish());
    const QString question = QStringLiteral("Replace the existing published version of %1?").arg(movie.fileName());
    ASSERT_TRUE(showsText(question, 60000)) << "no question; the service had " << hosting.publishing().mid(before.size()).join(u' ').toStdString()
                                            << "\n" << output();
    EXPECT_TRUE(findWindow(QStringLiteral("Glimtra HD"))) << "the question is not an alert of its own";
    EXPECT_EQ(hosting.publishing(), before) << "publishing went on while the question is up";
    ASSERT_TRUE(press({QStringLiteral("Cancel")}, QStringLiteral("button")));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !findWindow(QStringLiteral("Glimtra HD")); }, 20000)) << "the question stays";
    EXPECT_EQ(hosting.publishing(), before) << "Cancel replaced the published take";
}

// A user's first publish shows the first-time prompt over the main window: its tip's label has
// room for each of the tips it rotates through. When the publish fails, the prompt goes.
TEST_F(HostingProgram, TheFirstTimePromptShowsItsTipsWholeAndGoesWhenThePublishFails)
{
    // The storage service holds the post of the movie until the test lets it go, and drops it.
    hosting.server.setReply(QStringLiteral("/"), FakeReply{200, {}, {}, FakeReply::Stall});
    startAndRecordATakeToPublish();
    if (HasFatalFailure())
        return;
    // The prompt comes over the main window while it is the active one, where the user chose
    // to publish.
    const auto main = window(QStringLiteral("Glimtra HD Plus - Capture for web"));
    ASSERT_TRUE(main) << "no main window";
    testsupport::focusWindow(main->windowID);
    XFakeInput input;
    input.moveTo(main->contentRect.center().x(), main->contentRect.center().y());
    ASSERT_TRUE(publish());
    const std::optional<AtSpiNode> heading = named({QStringLiteral("Your movie is being published")}, QStringLiteral("label"));
    std::optional<AtSpiNode> tip;
    ASSERT_TRUE(heading && testsupport::waitUntil([&] {
        tip = atspi->find(*root, [&](const AtSpiNode& n) { return atspi->name(n).startsWith(QLatin1String("Tip ")); });
        return tip.has_value();
    }, 20000)) << "no first-time prompt; the service had " << hosting.publishing().join(u' ').toStdString() << "\n" << output();

    // Each tip in the program's font, wrapped at the label's width, fits the label's height.
    const QRect label = atspi->extents(*tip);
    const TipRotation tips;
    QStringList shown;
    for (int i = 0; i < tips.tips().size(); ++i)
        shown << tips.tipText(i);
    EXPECT_TRUE(shown.contains(atspi->name(*tip))) << "the prompt shows \"" << atspi->name(*tip).toStdString() << "\"";
    const QFontMetrics metrics(QApplication::font());
    for (const QString& text : shown) {
        const int needed = metrics.boundingRect(QRect(0, 0, label.width(), 100000), Qt::TextWordWrap, text).height();
        EXPECT_LE(needed, label.height()) << "the label of " << label.width() << " x " << label.height() << " cuts \"" << text.toStdString() << "\"";
    }

    // The prompt goes when the publish fails, also one that has only just come up (which is
    // left for its least time first).
    ASSERT_TRUE(hosting.publishing().contains(QStringLiteral("/"))) << "the movie's post never reached the service";
    hosting.server.releaseStalls();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !(atspi->states(*heading) & (quint64(1) << AtSpiClient::kShowing)); }, 60000))
        << "the prompt stays after the failed publish; the service had " << hosting.publishing().join(u' ').toStdString() << "\n"
        << output();
}

// Another program holds the hosting library's store (its lock file names it, and it holds the
// lock): publishing a take to the hosting service says so in one alert that names that program
// once, and writes neither the store nor the lock file; OK leaves the program ready for its next
// take. Once the other program lets the store go, the same publish goes ahead and the store keeps
// what it held.
TEST_F(HostingProgram, APublishWhileAnotherProgramHoldsTheLibraryIsToldOnceAndTouchesNothing)
{
    const QString data = dir.filePath(QStringLiteral("data"));
    const QDir library(data + QStringLiteral("/Velmarook Uploader"));
    ASSERT_TRUE(library.mkpath(QStringLiteral(".")));
    const QString storePath = library.filePath(QStringLiteral("uploader.plist"));
    const QString lockPath = library.filePath(QStringLiteral("lock-uploader.plist"));
    const auto bytesOf = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QString kept = QStringLiteral("a setting of the other program's");
    const QByteArray store = PropertyList::toData(QVariantMap{{QStringLiteral("otherAppsSetting"), kept}}, PropertyList::Xml);
    {
        QFile f(storePath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(store), store.size());
    }
    const QByteArray holder = PropertyList::toData(
        QVariantMap{{QStringLiteral("pid"), qint64(QCoreApplication::applicationPid())}, {QStringLiteral("name"), QStringLiteral("Other App")}},
        PropertyList::Xml);
    QFile lock(lockPath); // held for as long as it is open
    ASSERT_TRUE(lock.open(QIODevice::ReadWrite | QIODevice::Truncate));
    ASSERT_EQ(lock.write(holder), holder.size());
    ASSERT_TRUE(lock.flush());
    ASSERT_EQ(::flock(lock.handle(), LOCK_EX | LOCK_NB), 0);

    startAndRecordATakeToPublish();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(publish());
    const QString message = QStringLiteral("Tandrel Publishing currently in use");
    // Our windows that show the message.
    const auto alerts = [&] {
        QList<AtSpiNode> shown;
        for (const AtSpiNode& w : atspi->children(*root))
            if (atspi->find(w, [&](const AtSpiNode& n) { return atspi->name(n) == message; }))
                shown.append(w);
        return shown;
    };
    QList<AtSpiNode> shown;
    ASSERT_TRUE(testsupport::waitUntil([&] { return !(shown = alerts()).isEmpty(); }, 20000))
        << "no alert; the service had " << hosting.publishing().join(u' ').toStdString() << "\n" << output();
    EXPECT_EQ(shown.size(), 1) << "the alert shows more than once";
    QStringList texts;
    std::function<void(const AtSpiNode&)> read = [&](const AtSpiNode& n) {
        texts << atspi->name(n);
        for (const AtSpiNode& c : atspi->children(n))
            read(c);
    };
    read(shown.first());
    const QString all = texts.join(u'\n');
    EXPECT_EQ(all.count(QStringLiteral("Other App")), 1) << all.toStdString();
    EXPECT_TRUE(all.contains(QLatin1String("Other App is currently using Tandrel Publishing"))) << all.toStdString();
    const std::optional<AtSpiNode> ok = atspi->find(shown.first(), [&](const AtSpiNode& n) {
        return atspi->name(n) == QLatin1String("OK") && atspi->roleName(n).contains(QLatin1String("button"));
    });
    ASSERT_TRUE(ok) << atspi->dump(shown.first()).toStdString();
    ASSERT_TRUE(atspi->doAction(*ok));
    EXPECT_TRUE(testsupport::waitUntil([&] { return alerts().isEmpty(); }, 20000)) << "OK left the alert up";

    // The program goes on: a new take, which the bar selects.
    const QString next = dir.filePath(QStringLiteral("movies/Next take.mov"));
    ASSERT_EQ(ctl({QStringLiteral("start"), QStringLiteral("--file"), next}), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return waitFor("recording"); }, 60000)) << output();
    testsupport::spin(1000); // a take of a second, which holds a picture
    ASSERT_EQ(ctl({QStringLiteral("stop")}), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return waitFor("idle"); }, 60000)) << output();
    ASSERT_TRUE(testsupport::waitUntil([&] { return QFileInfo(next).size() > 0; }, 60000)) << "the next take was not completed\n" << output();
    EXPECT_TRUE(alerts().isEmpty()) << "the alert came again";
    EXPECT_TRUE(hosting.publishing().isEmpty()) << "published while the library was held: " << hosting.publishing().join(u' ').toStdString();
    EXPECT_EQ(bytesOf(storePath), store) << "the store was written while another program held it";
    EXPECT_EQ(bytesOf(lockPath), holder) << "the lock file no longer names its holder";

    // The other program lets the store go: the publish goes ahead.
    lock.close();
    ASSERT_TRUE(publish());
    EXPECT_TRUE(testsupport::waitUntil([&] { return !hosting.publishing().isEmpty(); }, 60000))
        << "the publish did not go ahead once the library was free\n" << output();
    EXPECT_TRUE(alerts().isEmpty()) << "the alert came for a library no one else holds";
    EXPECT_TRUE(testsupport::waitUntil([&] { return LoopbackHosting::storeNames(data, QFileInfo(next).fileName()); }, 30000))
        << "the library did not keep the take";
    EXPECT_TRUE(LoopbackHosting::storeNames(data, kept)) << "the store lost what it held";
}

// A publish while the worker does not answer (held) fails, and the take's tile tells the worker's
// failure: not that the movie lacks a title, which it has.
TEST_F(HostingProgram, APublishWhileTheWorkerDoesNotAnswerTellsThatAndNotAMissingTitle)
{
    // The worker of an earlier program ends by itself once its client has gone; until then the
    // program would use it instead of a worker of its own.
    ASSERT_TRUE(testsupport::waitUntil([] { return sessionWorkers().isEmpty(); }, 60000)) << "a worker of an earlier program stays";
    startAndRecordATakeToPublish({QStringLiteral("-dontShowFirsTimePublishingNotification"), QStringLiteral("YES")});
    if (HasFatalFailure())
        return;
    pid_t worker = 0;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (worker = workerOf(app.processId())) != 0; }, 60000)) << "no worker was started";
    ::kill(worker, SIGSTOP);
    ASSERT_TRUE(publish());
    const QStringList showItem{QStringLiteral("Open in browser"), QStringLiteral("Show upload errors"),
                               QStringLiteral("Open in browser, and show upload errors")};
    // The popup's description under its title "Failed to upload", once it shows.
    QString told;
    XFakeInput input;
    const bool failed = testsupport::waitUntil([&] {
        if (!clickTileOf(movie.fileName(), input) || !press(showItem))
            return false;
        return testsupport::waitUntil([&] {
            const std::optional<AtSpiNode> title = atspi->find(*root, [&](const AtSpiNode& n) {
                return atspi->name(n) == QLatin1String("Failed to upload") && (atspi->states(n) & (quint64(1) << AtSpiClient::kShowing));
            });
            if (!title)
                return false;
            const std::optional<AtSpiNode> below = atspi->find(*root, [&](const AtSpiNode& n) {
                const QRect a = atspi->extents(*title), b = atspi->extents(n);
                return atspi->roleName(n).contains(QLatin1String("label")) && b.top() > a.top() && b.left() == a.left() && !atspi->name(n).isEmpty();
            });
            told = below ? atspi->name(*below) : QString();
            return !told.isEmpty();
        }, 2000);
    }, 300000);
    ::kill(worker, SIGCONT);
    ASSERT_TRUE(failed) << "the publish never failed; the service had " << hosting.publishing().join(u' ').toStdString() << "\n" << output();
    EXPECT_FALSE(told.contains(QLatin1String("title"))) << "the tile says \"" << told.toStdString() << "\"";
    EXPECT_FALSE(hosting.publishing().contains(QStringLiteral("/uploaded"))) << "published without the worker";
}

namespace {

// The hosting service on the loopback interface and an upload script of the user's beside it.
class HostingAndScriptProgram : public HostingProgram {
protected:
    bool withOwnService() const override { return true; }
};

} // namespace

// A take published through the user's own upload script at an address under the hosting
// service's is no hosting publish: deleting it asks as for any take, and the movie goes to the
// Trash with nothing asked of the hosting service.
TEST_F(HostingAndScriptProgram, ATakeAScriptPublishedUnderTheServicesAddressIsDeletedAsAnyTake)
{
    startAndRecordATakeToPublish();
    if (HasFatalFailure())
        return;
    const QString link = hosting.server.baseUrl() + QStringLiteral("/watch/take-1");
    QFile linkFile(service.filePath(QStringLiteral("link")));
    ASSERT_TRUE(linkFile.open(QIODevice::WriteOnly));
    linkFile.write(link.toUtf8());
    linkFile.close();
    uploadAndCopyTheLink("link", link);
    if (HasFatalFailure())
        return;

    const QString name = movie.fileName();
    const QString trashed = dir.filePath(QStringLiteral("data/Trash/files/")) + name;
    XFakeInput input;
    ASSERT_TRUE(askToDelete(name, input)) << "the deletion asked nothing";
    EXPECT_FALSE(named({QStringLiteral("Unpublish & Move to Trash")}, QStringLiteral("button"))) << "a script's upload is offered to be unpublished";
    const QStringList before = hosting.publishing();
    ASSERT_TRUE(press({QStringLiteral("Move to Trash")}, QStringLiteral("button")));
    EXPECT_TRUE(testsupport::waitUntil([&] { return tilesOf(name) == 0 && QFileInfo::exists(trashed); }, 20000))
        << "the tile or the movie stays\n" << output();
    EXPECT_EQ(hosting.publishing(), before) << "the hosting service was asked to remove what it never had";
}

// Deleting a take published on the hosting service offers to unpublish it, with buttons that say
// so as they are written ("&" shown, not taken for a mnemonic). "Unpublish & Keep movie" while the
// service refuses the removal keeps the take and tells it on its tile, also with the library
// window never opened; once the service answers, the same removes it from the service and the
// bar and leaves the movie in its folder.
TEST_F(HostingProgram, DeletingAPublishedTakeUnpublishesItAndKeepsTheMovieWhenAsked)
{
    hosting.server.setReply(QStringLiteral("/remove"), FakeReply{500, "no"});
    // Without the first-time prompt, which would take the keys over the bar.
    startAndRecordATakeToPublish({QStringLiteral("-dontShowFirsTimePublishingNotification"), QStringLiteral("YES")});
    if (HasFatalFailure())
        return;
    publishAndWaitUntilPublished();
    if (HasFatalFailure())
        return;

    const QString name = movie.fileName();
    XFakeInput input;
    const auto removals = [&] { return hosting.publishing().count(QStringLiteral("/remove")); };
    // Asks to delete the take and answers "Unpublish & Keep movie"; true once the service was asked.
    const auto unpublishKeepingTheMovie = [&](bool checkTheButtons) {
        // The take's quick edit comes up over the bar once it is published: Escape closes it first.
        EXPECT_TRUE(testsupport::waitUntil([&] {
            input.tap(XK_Escape);
            return askToDelete(name, input);
        }, 60000)) << "the deletion asked nothing";
        if (checkTheButtons)
            EXPECT_TRUE(named({QStringLiteral("Unpublish & Move to Trash")}, QStringLiteral("button"))) << "no button \"Unpublish & Move to Trash\"";
        const std::optional<AtSpiNode> keep = named({QStringLiteral("Unpublish & Keep movie")}, QStringLiteral("button"));
        EXPECT_TRUE(keep) << "no button \"Unpublish & Keep movie\"";
        const qsizetype before = removals();
        return keep && atspi->doAction(*keep) && testsupport::waitUntil([&] { return removals() > before; }, 60000);
    };

    ASSERT_TRUE(unpublishKeepingTheMovie(true)) << "the service was never asked to remove the take: " << hosting.publishing().join(u' ').toStdString();
    const QStringList showItem{QStringLiteral("Open in browser"), QStringLiteral("Show upload errors"),
                               QStringLiteral("Open in browser, and show upload errors")};
    const auto popupShows = [&](const QString& text) {
        return atspi->find(*root, [&](const AtSpiNode& n) {
            return atspi->name(n) == text && (atspi->states(n) & (quint64(1) << AtSpiClient::kShowing));
        }).has_value();
    };
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return clickTileOf(name, input) && press(showItem) && testsupport::waitUntil([&] { return popupShows(QStringLiteral("Failed to unpublish")); }, 2000);
    }, 60000)) << "the refused unpublish was not told on the tile\n" << output();
    EXPECT_EQ(tilesOf(name), 1) << "the take went though it is still published";

    hosting.server.setReply(QStringLiteral("/remove"), HostingTestAccount::json("{}"));
    input.moveTo(10, 10);
    input.click(1);
    ASSERT_TRUE(unpublishKeepingTheMovie(false)) << "the service was never asked again: " << hosting.publishing().join(u' ').toStdString();
    EXPECT_TRUE(testsupport::waitUntil([&] { return tilesOf(name) == 0; }, 60000)) << "the tile stays\n" << output();
    EXPECT_TRUE(movie.exists()) << "the movie was not kept";
}

namespace {

// The hosting library's window, opened from the intro of a start, with the take's item selected.
class HostingLibraryProgram : public HostingProgram {
protected:
    // The program started again (after a quit or a kill) with the intro, which opens the
    // library; the take's item is selected there.
    void startAgainWithTheLibrary()
    {
        startAccessible(hosting.settings() + QStringList{QStringLiteral("-vmr_up_times_run"), QStringLiteral("2")});
        if (HasFatalFailure())
            return;
        tryTheServiceFromTheIntro();
        if (HasFatalFailure())
            return;
        selectTheTakesItem();
    }
    // The take's item in the library, clicked: the library's selection.
    void selectTheTakesItem()
    {
        std::optional<AtSpiNode> item;
        ASSERT_TRUE(testsupport::waitUntil([&] { return (item = testsupport::libraryItem(*atspi, *root, movie.completeBaseName())).has_value(); },
                                           30000))
            << "the library has no item of the take";
        const QPoint at = atspi->extents(*item).center();
        XFakeInput input;
        input.moveTo(at.x(), at.y());
        input.click(1);
    }
    // A button of the library's toolbar, once it shows.
    std::optional<AtSpiNode> tool(const QString& name)
    {
        std::optional<AtSpiNode> found;
        testsupport::waitUntil([&] { return (found = testsupport::libraryItem(*atspi, *root, name)).has_value(); }, 20000);
        return found;
    }
    bool enabled(const AtSpiNode& n) { return atspi->states(n) & (quint64(1) << AtSpiClient::kEnabled); }
    // Publish on the library's toolbar, pressed once it is offered.
    void pressPublish()
    {
        const std::optional<AtSpiNode> publishTool = tool(QStringLiteral("Publish"));
        ASSERT_TRUE(publishTool && testsupport::waitUntil([&] { return enabled(*publishTool); }, 20000)) << "no Publish in the library";
        ASSERT_TRUE(atspi->doAction(*publishTool));
    }
    // The library's status line comes to tell that.
    void expectTheStatusLineToTell(const QString& told)
    {
        EXPECT_TRUE(testsupport::waitUntil([&] { return libraryTexts().contains(told); }, 240000))
            << "the library's status line says \"" << libraryTexts().toStdString() << "\"; the service had "
            << hosting.publishing().join(u' ').toStdString() << "\n" << output();
    }
    // The library window's labels, as one text.
    QString libraryTexts()
    {
        const std::optional<AtSpiNode> library = testsupport::libraryWindow(*atspi, *root);
        QStringList texts;
        if (library)
            atspi->find(*library, [&](const AtSpiNode& n) {
                if (atspi->roleName(n).contains(QLatin1String("label")))
                    texts << atspi->name(n);
                return false;
            });
        return texts.join(u'\n');
    }
};

} // namespace

// A take whose publish was cut off by a crash (the program killed while the storage service held
// the movie's upload) comes back as not published: the library offers to publish it and has no
// link to copy, and the bar deletes it without asking to unpublish it.
TEST_F(HostingLibraryProgram, ATakeKilledDuringItsPublishComesBackNotPublished)
{
    hosting.server.setReply(QStringLiteral("/"), FakeReply{200, {}, {}, FakeReply::Stall});
    startAndRecordATakeToPublish();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(publish());
    ASSERT_TRUE(testsupport::waitUntil([&] { return hosting.publishing().contains(QStringLiteral("/")); }, 240000))
        << "the movie's upload never began; the service had " << hosting.publishing().join(u' ').toStdString() << "\n" << output();
    // The library stored the item with the key the server gave it, the upload unfinished.
    ASSERT_TRUE(testsupport::waitUntil([&] { return LoopbackHosting::storeNames(dir.filePath(QStringLiteral("data")), QStringLiteral("k42")); }, 60000))
        << "the library never stored the item's key";
    app.kill();
    ASSERT_TRUE(app.waitForFinished(30000));
    hosting.server.releaseStalls();

    startAgainWithTheLibrary();
    if (HasFatalFailure())
        return;
    const std::optional<AtSpiNode> publishTool = tool(QStringLiteral("Publish"));
    const std::optional<AtSpiNode> copyTool = tool(QStringLiteral("Copy Link"));
    ASSERT_TRUE(publishTool && copyTool) << "no toolbar in the library";
    EXPECT_TRUE(testsupport::waitUntil([&] { return enabled(*publishTool); }, 20000)) << "the library does not offer to publish the take";
    EXPECT_FALSE(enabled(*copyTool)) << "the library offers a link of a publish that never ended";
    EXPECT_FALSE(hosting.publishing().contains(QStringLiteral("/uploaded")));

    // The bar, under the library: the library closed first.
    const auto library = findWindow(testsupport::kLibraryWindowTitle);
    ASSERT_TRUE(library);
    testsupport::closeWindow(library->windowID);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !findWindow(testsupport::kLibraryWindowTitle); }, 20000));
    XFakeInput input;
    ASSERT_TRUE(askToDelete(movie.fileName(), input)) << "the deletion asked nothing";
    EXPECT_TRUE(named({QStringLiteral("Move to Trash")}, QStringLiteral("button"))) << "the bar asks to unpublish a take that was never published";
    ASSERT_TRUE(press({QStringLiteral("Cancel")}, QStringLiteral("button")));
}

// A publish started from the library's toolbar that the media server refuses says so in the
// library's status line, and on the take's tile as a publish started there does: the Recordings
// menu offers the upload's error, and its popup tells it.
TEST_F(HostingLibraryProgram, APublishFromTheLibraryThatTheServerRefusesIsToldInItsStatusLine)
{
    hosting.server.setReply(QStringLiteral("/media_object_for"), FakeReply{500, "no"});
    // The account's list of media answers (empty), as a working service's does: the status line
    // has no failure of its own to tell.
    hosting.server.setReply(QStringLiteral("/list"), HostingTestAccount::json(R"({"s3host":"127.0.0.1","objects":[]})"));
    startAndRecordATakeToPublish();
    if (HasFatalFailure())
        return;
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(30000));
    startAgainWithTheLibrary();
    if (HasFatalFailure())
        return;
    pressPublish();
    if (HasFatalFailure())
        return;
    const QString told = QStringLiteral("Didn't get a new object from the media server.");
    expectTheStatusLineToTell(told);

    // The bar, under the library: the library closed first, the take's tile selected.
    const auto library = findWindow(testsupport::kLibraryWindowTitle);
    ASSERT_TRUE(library);
    testsupport::closeWindow(library->windowID);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !findWindow(testsupport::kLibraryWindowTitle); }, 20000));
    XFakeInput input;
    ASSERT_TRUE(clickTileOf(movie.fileName(), input)) << "no tile of the take";
    const QStringList showItem{QStringLiteral("Open in browser"), QStringLiteral("Show upload errors"),
                               QStringLiteral("Open in browser, and show upload errors")};
    // The popup's title, and the error the library told.
    const auto popupShows = [&](const QString& text, bool whole) {
        return atspi->find(*root, [&](const AtSpiNode& n) {
            const QString name = atspi->name(n);
            return (whole ? name == text : name.startsWith(text)) && (atspi->states(n) & (quint64(1) << AtSpiClient::kShowing));
        }).has_value();
    };
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return press(showItem)
            && testsupport::waitUntil([&] { return popupShows(QStringLiteral("Failed to upload"), true) && popupShows(told, false); }, 2000);
    }, 60000)) << "the tile never showed the failure\n" << output();
}

// A take's movie that the worker cannot encode for the service (its picture in a codec this
// libavcodec does not decode, or its sound) is told in the library's status line with the heart
// of the worker's reason, naming the codec, not only "Failed to encode video".
TEST_F(HostingLibraryProgram, AnEncodeThatFailsTellsTheCodecInTheStatusLine)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "needs ffmpeg";
    hosting.server.setReply(QStringLiteral("/list"), HostingTestAccount::json(R"({"s3host":"127.0.0.1","objects":[]})"));
    startAndRecordATakeToPublish();
    if (HasFatalFailure())
        return;
    struct Case {
        const char* name;
        QStringList codecs; // ffmpeg's output options
        QString told;
    } cases[] = {
        {"picture in HEVC", {QStringLiteral("-c:v"), QStringLiteral("libx265"), QStringLiteral("-tag:v"), QStringLiteral("hvc1"), QStringLiteral("-an")},
         QStringLiteral("Failed to encode video: The codec 'hvc1' is not available")},
        {"sound in MP3", {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-c:a"), QStringLiteral("libmp3lame")},
         QStringLiteral("Failed to encode video: The codec '.mp3' of its sound is not available")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.terminate();
        ASSERT_TRUE(app.waitForFinished(30000));
        // The take's movie, made again in that codec under its name.
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                                                           QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc=size=320x240:rate=25:duration=2"),
                                                           QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                           QStringLiteral("sine=frequency=440:duration=2")}
                                                   + c.codecs + QStringList{movie.filePath()});
        ASSERT_TRUE(ffmpeg.waitForFinished(120000));
        ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
        startAgainWithTheLibrary();
        if (HasFatalFailure())
            return;
        pressPublish();
        if (HasFatalFailure())
            return;
        expectTheStatusLineToTell(c.told);
    }
}

// The failure popup of a take's upload goes with a press anywhere else in the program, and with
// the take's tile; a tile's needle goes when the pointer leaves it, also straight out of the bar.
TEST_F(RecordingsMenuProgram, TheFailurePopupAndTheNeedleGoWhenTheyAreLeft)
{
    startAndRecordATake();
    if (HasFatalFailure())
        return;
    const QString name = movie.fileName();
    const std::optional<AtSpiNode> bar = named({QStringLiteral("Recordings bar")});
    std::optional<AtSpiNode> tile = tileOf(name);
    ASSERT_TRUE(bar && tile);
    // Done with its work (compressing, thumbnailing): the tile tells the take's length.
    static const QRegularExpression length(QStringLiteral("[0-9][0-9]:[0-9][0-9]:[0-9][0-9]$"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return (tile = tileOf(name)) && length.match(atspi->name(*tile)).hasMatch(); }, 120000))
        << "the tile says \"" << (tile ? atspi->name(*tile).toStdString() : std::string()) << "\"";
    const QRect strip = atspi->extents(*bar), shown = atspi->extents(*tile);
    const QString lengthShown = length.match(atspi->name(*tile)).captured(0);
    XFakeInput input;
    // Under the pointer, a quarter into the take, the tile tells the time there (its needle's);
    // once the pointer has left, the take's length again.
    const auto tells = [&] { return (tile = tileOf(name)) ? length.match(atspi->name(*tile)).captured(0) : QString(); };
    const auto underThePointer = [&] {
        const QString t = tells();
        return !t.isEmpty() && t != lengthShown;
    };
    const auto hoverAndLeaveFor = [&](QPoint away) {
        // The first look under the pointer makes the tile's pictures first.
        for (int i = 0; i < 30 && !underThePointer(); ++i) {
            input.moveTo(shown.left() + shown.width() / 4 + i % 3, shown.center().y());
            testsupport::waitUntil(underThePointer, 2000);
        }
        if (!underThePointer())
            return false;
        input.moveTo(away.x(), away.y());
        return testsupport::waitUntil([&] { return tells() == lengthShown; }, 10000);
    };
    EXPECT_TRUE(hoverAndLeaveFor(QPoint(strip.left() + 10, strip.center().y()))) << "the needle stays when the pointer leaves over the bar";
    EXPECT_TRUE(hoverAndLeaveFor(QPoint(shown.center().x(), strip.bottom() + 150)))
        << "the needle stays when the pointer leaves straight out of the bar";

    upload("refused");
    if (HasFatalFailure())
        return;
    const QStringList showItem{QStringLiteral("Open in browser"), QStringLiteral("Show upload errors"),
                               QStringLiteral("Open in browser, and show upload errors")};
    const auto popupShown = [&] {
        return atspi->find(*root, [&](const AtSpiNode& n) {
            return atspi->name(n).contains(kLoopbackRefusal) && (atspi->states(n) & (quint64(1) << AtSpiClient::kShowing));
        }).has_value();
    };
    ASSERT_TRUE(testsupport::waitUntil([&] { return press(showItem) && testsupport::waitUntil(popupShown, 2000); }, 60000))
        << "the upload's error was never shown";
    input.moveTo(strip.left() + 10, strip.center().y());
    input.click(1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return !popupShown(); }, 20000)) << "the popup stays through a click elsewhere";

    // Shown again for the selected tile, which is then deleted with the keyboard.
    ASSERT_TRUE(clickTileOf(name, input));
    ASSERT_TRUE(testsupport::waitUntil([&] { return press(showItem) && testsupport::waitUntil(popupShown, 2000); }, 60000));
    input.tap(XK_Delete);
    ASSERT_TRUE(showsText(QStringLiteral("Do you want move the movie"), 20000)) << "the deletion asked nothing";
    ASSERT_TRUE(press({QStringLiteral("Move to Trash")}, QStringLiteral("button")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return tilesOf(name) == 0; }, 20000)) << "the tile stays";
    EXPECT_TRUE(testsupport::waitUntil([&] { return !popupShown(); }, 20000)) << "the popup stays after its tile has gone";
}
