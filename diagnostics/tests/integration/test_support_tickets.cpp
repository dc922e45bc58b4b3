// Support tickets as the products' users file them, with the built programs: after a real crash
// of glimtra-hd (a signal sent to it) the ticket started from the product carries that crash's
// log; started on its own, the tool sends each installed product's version and its preferences,
// with none of the secrets that were planted in them anywhere in what the server received.
#include "InstalledProducts.h"
#include "StandardPaths.h"
#include "support/TicketFlow.h"

#include <QDialog>
#include <QProcess>

#include <csignal>

namespace {

QString run(const QString& program, const QStringList& args, const QByteArray& input = {})
{
    QProcess p;
    p.start(program, args);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The version a product's program says it is ("<name> <version>").
QString versionOf(const QString& program) { return run(program, {"--version"}).trimmed().section(u' ', -1); }

const SupportServer::Part* partNamed(const SupportServer::Post& post, const QString& filename)
{
    for (const SupportServer::Part& p : post.parts) {
        if (p.filename == filename)
            return &p;
    }
    return nullptr;
}

class SupportTickets : public TicketFlowTest {
protected:
    // Fills in and sends the collected ticket; the post the server received.
    SupportServer::Post send(AppController& c)
    {
        const int before = terminations_;
        type(c, "It crashed while I was recording", "me@example.org");
        EXPECT_TRUE(c.submitEnabled()) << c.submitReason().toStdString();
        c.beginSending();
        EXPECT_TRUE(testsupport::waitUntil([&] { return terminations_ > before; }, 60000)) << c.lastSendError().toStdString();
        return server_->posts().isEmpty() ? SupportServer::Post() : server_->posts().last();
    }
};

} // namespace

TEST_F(SupportTickets, ACrashOfTheProductTravelsWithTheTicketItStarts)
{
    const auto installed = InstalledProducts::withName("Glimtra HD");
    ASSERT_TRUE(installed);
    // Where the product information says the product keeps its settings, which it writes there.
    const QString prefs = StandardPaths::preferencesDirectory() + u'/' + installed->preferencesDomain + ".plist";
    QProcess app;
    app.setStandardOutputFile(dir_.path() + "/glimtra-hd.log");
    app.setStandardErrorFile(dir_.path() + "/glimtra-hd.log", QIODevice::Append);
    app.start(QStringLiteral(GLIMTRA_HD_PROGRAM), {"-tellMeAboutDefaultWatermark", "NO"});
    ASSERT_TRUE(app.waitForStarted(10000));
    // The crash handler is in place before the start-up's crash check stamps the first run.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return app.state() == QProcess::NotRunning ||
                   PropertyList::readFile(prefs).toMap().contains("haveRunCrashReporter");
        },
        120000));
    ASSERT_EQ(app.state(), QProcess::Running) << "glimtra-hd ended early; see " << dir_.path().toStdString() << "/glimtra-hd.log";
    ::kill(pid_t(app.processId()), SIGSEGV);
    ASSERT_TRUE(app.waitForFinished(30000));
    EXPECT_EQ(app.exitStatus(), QProcess::CrashExit);
    QFile log(StandardPaths::applicationSupportDirectory() + "/Glimtra HD/Crashes/glimtra-hd.crash.log");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray crash = log.readAll();
    EXPECT_TRUE(crash.startsWith("Crashed with signal 11\n")) << crash.constData();

    // What the product's "Contact Support..." hands over.
    const QString version = versionOf(QStringLiteral(GLIMTRA_HD_PROGRAM));
    AppController& c = start({"-productName", "Glimtra HD", "-shortVersion", version, "-longVersion", version});
    ASSERT_TRUE(collected());
    const SupportServer::Post post = send(c);
    EXPECT_EQ(post.field("version"), version + " (" + version + ")");
    const SupportServer::Part* logs = partNamed(post, "User_CrashReporter_Logs_" + StandardPaths::loginName() + ".zip");
    ASSERT_TRUE(logs) << post.body.left(2000).constData();
    const QString archive = dir_.path() + "/received.zip";
    writeTestFile(archive, logs->data);
    EXPECT_EQ(run("unzip", {"-p", archive, "glimtra-hd.crash.log"}).toUtf8(), crash);
}

TEST_F(SupportTickets, StartedAloneEachProductSendsItsVersionAndPreferencesWithoutSecrets)
{
    const QList<InstalledProduct> products = InstalledProducts::all();
    ASSERT_FALSE(products.isEmpty()) << "no product information in " << InstalledProducts::shareFolder().toStdString();
    QVariantList applications;
    for (const InstalledProduct& p : products)
        applications << QVariantMap{{"bundleID", p.identifier}, {"filenamePrefix", p.name}};
    server_->setConfiguration(ticketTestConfiguration(server_->base(), applications));

    // What the products keep in their settings: account data, a developer key, and the legacy
    // upload password that a failed move to the Secret Service leaves behind.
    const QVariantMap secrets{{"cm-kMediaCustomerToken", "9f3ac1d0e4b7"},
                              {"cm-kMediaCustomerEmail", "owner@example.org"},
                              {"cm-encryptionKey", "k3y-text-31337"},
                              {"uploadDeveloperKey", "AIzaDevKey0042"},
                              {"YouTubeuploadPassword", "hunter2-legacy"}};
    const QVariantMap nested{{"title", "Weekly demo"}, {"vimeoToken", "tok-nested-77"}};
    for (qsizetype i = 0; i < products.size(); ++i) {
        const InstalledProduct& product = products[i];
        SCOPED_TRACE(product.name.toStdString());
        {
            UserDefaults planted(product.preferencesDomain,
                                 StandardPaths::preferencesDirectory() + u'/' + product.preferencesDomain + ".plist");
            for (auto it = secrets.begin(); it != secrets.end(); ++it)
                planted.setObject(it.key(), it.value());
            planted.setObject("lastUpload", nested);
            planted.setBool("capturePreview", true);
            ASSERT_TRUE(planted.synchronize());
        }
        AppController& c = start({});
        ASSERT_TRUE(testsupport::waitUntil([&] { return c.chooseAppWindow->isVisible(); }, 30000));
        c.setSelectedAppChoice(int(i));
        c.chooseAppEndOK();
        ASSERT_TRUE(collected());

        const SupportServer::Post post = send(c);
        EXPECT_EQ(post.field("version"), versionOf(testsupport::binDir() + u'/' + product.executable));
        EXPECT_FALSE(post.field("version").isEmpty());
        for (const QVariant& secret : secrets.values() + QVariantList{nested.value("vimeoToken")})
            EXPECT_FALSE(post.body.contains(secret.toString().toUtf8())) << secret.toString().toStdString();
        const SupportServer::Part* sent = partNamed(post, product.preferencesDomain + ".plist");
        ASSERT_TRUE(sent);
        const QVariantMap received = PropertyList::fromData(sent->data).toMap();
        for (auto it = secrets.begin(); it != secrets.end(); ++it)
            EXPECT_EQ(received.value(it.key()), "<removed>") << it.key().toStdString();
        EXPECT_EQ(received.value("lastUpload").toMap(),
                  QVariantMap({{"title", "Weekly demo"}, {"vimeoToken", "<removed>"}}));
        EXPECT_EQ(received.value("capturePreview"), true);
    }
}

// The support list may spell a product's identifier otherwise than its installation does: the
// product chosen there is not found installed, and the version shown (the one installed product's)
// stays for the ticket, not an empty field that keeps Submit off.
TEST_F(SupportTickets, AProductListedUnderAnotherIdentifierSendsItsInstalledVersion)
{
    const QList<InstalledProduct> products = InstalledProducts::all();
    ASSERT_FALSE(products.isEmpty()) << "no product information in " << InstalledProducts::shareFolder().toStdString();
    const InstalledProduct& product = products.first();
    const QString listed = product.identifier.toLower().replace(u' ', u'-') + QStringLiteral(".listed");
    server_->setConfiguration(
        ticketTestConfiguration(server_->base(), QVariantList{QVariantMap{{"bundleID", listed}, {"filenamePrefix", product.name}}}));
    AppController& c = start({});
    ASSERT_TRUE(testsupport::waitUntil([&] { return c.chooseAppWindow->isVisible(); }, 30000));
    c.setSelectedAppChoice(0);
    c.chooseAppEndOK();
    ASSERT_TRUE(collected());
    EXPECT_FALSE(c.productVersionField->text().isEmpty()) << "the chosen product emptied the version";
    const SupportServer::Post post = send(c);
    EXPECT_EQ(post.field("version"), versionOf(testsupport::binDir() + u'/' + product.executable));
}
