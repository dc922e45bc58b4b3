/*
 * Exercises the support features against real local resources: a TLS server in its own thread,
 * shell scripts in place of helper programs, and widgets rendered to PNG files. The fixture points
 * process-wide settings at a temporary directory and at its own recorders, so opened URLs and
 * terminations are noted instead of carried out. Tests then call the static support functions and
 * compare the recorders, the server's counters or files written by the scripts. The scripts run in
 * other processes, so their results have to be waited for. TearDown must undo the settings,
 * because they outlive each fixture.
 */
#include "BundleResources.h"
#include "NSApplication+Identification.h"
#include "NSApplication+NSApplicationAdditions.h"
#include "NSWorkspace+VMR_Additions.h"
#include "PropertyList.h"
#include "StandardPaths.h"
#include "Support.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>
#include <QWidget>

#include <atomic>
#include <unistd.h>

namespace {

// A loopback https server in a thread of its own (the support fetch blocks the test thread).
class TlsServer : public QThread {
public:
    TlsServer(QString certificate, QString key, QByteArray plist)
        : certificate_(std::move(certificate)), key_(std::move(key)), plist_(std::move(plist))
    {
    }
    // Ends the event loop that run() sits in and waits for the thread to return. Without the wait,
    // the handlers in run() could still use the members while they are destroyed, and destroying a
    // running QThread is fatal.
    ~TlsServer() override
    {
        quit();
        wait();
    }
    // Starts the thread and blocks until run() has published a port or a failure, so callers can
    // build URLs as soon as this returns true. A failed start ends the wait too, instead of using
    // up its whole time.
    bool begin()
    {
        start();
        return testsupport::waitUntil([this] { return port_.load() != 0 || failed_.load(); }) && !failed_.load();
    }
    quint16 port() const { return port_.load(); }
    int connections() const { return connections_.load(); }
    int served() const { return served_.load(); }
    // Uses the name localhost because the certificate is issued for it; the port is valid only
    // after begin() has succeeded.
    QString base() const { return QStringLiteral("https://localhost:%1").arg(port()); }

protected:
    // The server and its sockets are created here, not in the constructor, so that they belong to
    // this thread and exec() delivers their events. The certificate and key members hold file
    // paths, which are read at this point.
    void run() override
    {
        QSslServer server;
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        QFile c(certificate_), k(key_);
        if (!c.open(QIODevice::ReadOnly) || !k.open(QIODevice::ReadOnly)) {
            failed_ = true;
            return;
        }
        config.setLocalCertificate(QSslCertificate(c.readAll()));
        // The key is parsed as an elliptic curve key, so it has to match the kind
        // makeCertificate() asks openssl for.
        config.setPrivateKey(QSslKey(k.readAll(), QSsl::Ec));
        // On the server side this concerns the client's certificate: none is required. The
        // client's check of the server is not affected.
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        server.setSslConfiguration(config);
        // Counts handshakes that begin, including those the client breaks off after seeing the
        // certificate. That is why connections_ can run ahead of served_. Without a context object
        // the lambda runs directly in the emitting thread.
        QObject::connect(&server, &QSslServer::startedEncryptionHandshake, [this](QSslSocket*) { ++connections_; });
        QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, [&] {
            // One signal may stand for several waiting connections, so the queue is drained until
            // it returns null.
            while (QTcpSocket* s = server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { answer(s); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        // Port 0 lets the system pick a free port, so servers don't collide with each other or
        // with other programs.
        if (!server.listen(QHostAddress::LocalHost, 0)) {
            failed_ = true;
            return;
        }
        // Stored only after listen() has succeeded: a non-zero port is what begin() takes as the
        // sign that clients can connect.
        port_ = server.serverPort();
        exec();
    }

private:
    // Collects data until the blank line that ends the HTTP headers, since a request may arrive in
    // pieces. The buffer belongs to the server and not to the socket, so requests must come one
    // after another, as the blocking fetches make them.
    void answer(QTcpSocket* s)
    {
        request_ += s->readAll();
        if (!request_.contains("\r\n\r\n"))
            return;
        // "GET /redirect HTTP/1.1" split at blanks gives "/redirect" at index 1. A line without a
        // second word gives an empty path and so the 404 reply.
        const QByteArray path = request_.split(' ').value(1);
        request_.clear();
        // Counts each complete request, also redirected and missing ones. It is raised before the
        // reply is written, so a client holding the reply already sees the new count.
        ++served_;
        QByteArray reply;
        if (path == "/store/support.info.plist")
            reply = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
                    QByteArray::number(plist_.size()) + "\r\nConnection: close\r\n\r\n" + plist_;
        else if (path == "/redirect")
            reply = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + QByteArray::number(port()) +
                    "/store/support.info.plist\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        else
            reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        s->write(reply);
        // Data still waiting to be written goes out before the socket closes, so the reply is not
        // cut short.
        s->disconnectFromHost();
    }

    QString certificate_, key_;
    QByteArray plist_;
    QByteArray request_;
    // The atomics are written in the server thread and read from the test thread. Zero means that
    // the server is not listening yet.
    std::atomic<quint16> port_{0};
    std::atomic<bool> failed_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> served_{0};
};

QByteArray supportPlist(const QString& fallback)
{
    return PropertyList::toData(QVariantMap{{"fallbackURL", fallback},
                                            {"systemProfilerKeys", QVariantList{"Model Name", "Serial Number"}}},
                                PropertyList::Xml);
}

// Creates missing parent folders, writes a shell script and makes it executable for its owner.
// ASSERT_TRUE needs a void function, and its failure leaves only this helper, not the calling
// test.
void writeScript(const QString& path, const QString& body)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of crashing.
QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class SupportTest : public ::testing::Test {
protected:
    // Fixed bundle values make the expected tool arguments, screenshot name and mail text
    // constant. The previous values are saved first so that TearDown can put them back.
    void SetUp() override
    {
        savedInfo_ = NSApplicationIdentification::mainBundleInfo();
        NSApplicationIdentification::setMainBundleInfo({{"CFBundleName", "Glimtra HD"},
                                                        {"CFBundleExecutable", "glimtra-hd"},
                                                        {"CFBundleShortVersionString", "2.1"},
                                                        {"CFBundleVersion", "2101"}});
        NSWorkspaceVMRAdditions::setURLOpener([this](const QUrl& url) {
            opened_.append(url);
            return true;
        });
        NSApplicationAdditions::setTerminationHandler([this](const void*) { ++terminations_; });
        // Only the path is set. The directory is new for each test, so the tool is absent until a
        // test writes a script there.
        Support::setDiagnosticsToolPath(dir_.path() + "/VMRDiagnostics");
        QDir().mkpath(StandardPaths::desktopDirectory());
    }
    // The opener and the termination handler capture this fixture, so they must be replaced before
    // it is destroyed; otherwise a later call would reach a dead object.
    void TearDown() override
    {
        Support::setSupportDataURL({});
        Support::setCertificateAuthorityFile({});
        Support::setDiagnosticsToolPath({});
        BundleResources::setMainBundleResourcePath({});
        NSWorkspaceVMRAdditions::setURLOpener({});
        NSApplicationAdditions::setTerminationHandler({});
        NSApplicationIdentification::setMainBundleInfo(savedInfo_);
    }

    // A certificate for localhost made now, so that it is valid whatever the clock says.
    bool makeCertificate()
    {
        cert_ = dir_.path() + "/cert.pem";
        key_ = dir_.path() + "/key.pem";
        QProcess openssl;
        // The key is written without a passphrase because the server reads it without giving one.
        // The alternative names cover both localhost and 127.0.0.1.
        openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-keyout", key_, "-out", cert_, "-days", "2", "-subj", "/CN=localhost", "-addext",
                                  "subjectAltName=DNS:localhost,IP:127.0.0.1"});
        // False if openssl cannot be started, runs longer than 20 seconds or reports an error; the
        // tests then skip instead of failing.
        return openssl.waitForFinished(20000) && openssl.exitCode() == 0;
    }

    QTemporaryDir dir_;
    QString cert_, key_;
    QVariantMap savedInfo_;
    QList<QUrl> opened_;
    int terminations_ = 0;
};

TEST_F(SupportTest, SupportInformationComesOnlyOverCheckedHttps)
{
    if (!makeCertificate())
        GTEST_SKIP() << "no openssl to make a test certificate";
    TlsServer server(cert_, key_, supportPlist("https://www.velmarook.com/support"));
    ASSERT_TRUE(server.begin());

    // A certificate nobody vouches for is refused before anything is asked.
    Support::setSupportDataURL(QUrl(server.base() + "/store/support.info.plist"));
    // The handshake starts but the certificate is not accepted, so no request reaches answer() and
    // served() stays at 0.
    EXPECT_FALSE(Support::supportData());
    EXPECT_EQ(server.served(), 0);

    // The certificate is self-signed, so the same file serves as the authority that vouches for
    // it.
    Support::setCertificateAuthorityFile(cert_);
    const auto data = Support::supportData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->value("fallbackURL"), QVariant("https://www.velmarook.com/support"));
    EXPECT_EQ(server.served(), 1);

    // Plain http is never used, not even through a redirect.
    const int before = server.connections();
    Support::setSupportDataURL(QUrl(QStringLiteral("http://127.0.0.1:%1/store/support.info.plist").arg(server.port())));
    EXPECT_FALSE(Support::supportData());
    EXPECT_EQ(server.connections(), before);
    Support::setSupportDataURL(QUrl(server.base() + "/redirect"));
    EXPECT_FALSE(Support::supportData());
    // One request for the plist and one for /redirect make two. The redirect itself is fetched
    // over https, and its plain http target yields no data.
    EXPECT_EQ(server.served(), 2);
    Support::setSupportDataURL(QUrl(server.base() + "/missing"));
    EXPECT_FALSE(Support::supportData());
}

TEST_F(SupportTest, WithoutTheToolOnlyAnHttpsFallbackPageIsOpened)
{
    if (!makeCertificate())
        GTEST_SKIP() << "no openssl to make a test certificate";
    Support::setCertificateAuthorityFile(cert_);
    EXPECT_FALSE(Support::vmrDiagnosticsIsPresent());
    const struct {
        const char* fallback;
        bool opened;
    } cases[] = {
        {"https://www.velmarook.com/support", true},
        {"http://www.velmarook.com/support", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
    };
    // Each case needs a server of its own, because the plist with the fallback address is fixed at
    // construction. The list is cleared so that a URL from the case before cannot count.
    for (const auto& c : cases) {
        TlsServer server(cert_, key_, supportPlist(c.fallback));
        ASSERT_TRUE(server.begin());
        Support::setSupportDataURL(QUrl(server.base() + "/store/support.info.plist"));
        opened_.clear();
        EXPECT_EQ(Support::kickOffSupportTicket(nullptr), c.opened) << c.fallback;
        EXPECT_EQ(opened_, c.opened ? QList<QUrl>{QUrl(c.fallback)} : QList<QUrl>{}) << c.fallback;
    }
    // Nothing is expected to answer at this address, so there is no plist and no fallback page to
    // open.
    Support::setSupportDataURL(QUrl("https://localhost:1/store/support.info.plist"));
    EXPECT_FALSE(Support::kickOffSupportTicket(nullptr));
}

TEST_F(SupportTest, DiagnosticsToolStartsWithProductArgumentsAndTheSnapshot)
{
    const QString tool = dir_.path() + "/VMRDiagnostics";
    const QString record = dir_.path() + "/args.txt";
    // The arguments go to a temporary name that is then renamed. A rename within one directory
    // happens in one step, so once the record exists it is complete.
    writeScript(tool, "for a in \"$@\"; do echo \"$a\"; done > " + record + ".tmp && mv " + record + ".tmp " + record);
    ASSERT_TRUE(Support::vmrDiagnosticsIsPresent());

    ASSERT_TRUE(Support::kickOffSupportTicket(nullptr));
    ASSERT_TRUE(testsupport::waitUntil([&] { return QFile::exists(record); }));
    EXPECT_EQ(readText(record), "-productName\nGlimtra HD\n-shortVersion\n2.1\n-longVersion\n2101\n");
    // The old record must go, or the next wait would end at once and read the arguments of the
    // first run.
    QFile::remove(record);

    QWidget window;
    window.resize(40, 30);
    ASSERT_TRUE(Support::kickOffSupportTicket(&window));
    ASSERT_TRUE(testsupport::waitUntil([&] { return QFile::exists(record); }));
    // The file name is the CFBundleExecutable value from SetUp followed by "_screenshot.png".
    const QString snapshot = StandardPaths::desktopDirectory() + "/glimtra-hd_screenshot.png";
    EXPECT_EQ(readText(record), "-productName\nGlimtra HD\n-shortVersion\n2.1\n-longVersion\n2101\n-imagePath\n" +
                                    snapshot + "\n");
    EXPECT_EQ(QImage(snapshot).size(), QSize(40, 30));

    // A tool that cannot be started is a failure, not a ticket.
    QFile f(tool);
    // Rewriting the contents keeps the execute permission, so the tool still counts as present and
    // only starting it fails.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would read on as \x7fE.
    f.write("\x7f" "ELF not really");
    f.close();
    EXPECT_TRUE(Support::vmrDiagnosticsIsPresent());
    EXPECT_FALSE(Support::kickOffSupportTicket(nullptr));
}

TEST_F(SupportTest, SnapshotIsAPngOnTheDesktopOrNothing)
{
    QWidget view;
    view.resize(24, 16);
    view.setAutoFillBackground(true);
    QPalette p = view.palette();
    p.setColor(QPalette::Window, Qt::red);
    view.setPalette(p);
    const QString path = Support::snapshotOfView(&view);
    EXPECT_EQ(path, StandardPaths::desktopDirectory() + "/glimtra-hd_screenshot.png");
    const QImage back(path);
    ASSERT_EQ(back.size(), QSize(24, 16));
    // The centre of a 24 by 16 image. PNG is lossless, so the colour can be compared exactly.
    EXPECT_EQ(back.pixelColor(12, 8), QColor(Qt::red));

    // The file has to go first, since a folder cannot be created where a file has the same name.
    QFile::remove(path);
    ASSERT_TRUE(QDir().mkpath(path)); // the name is taken by a folder: nothing can be written
    EXPECT_EQ(Support::snapshotOfView(&view), QString());
    QDir(path).removeRecursively();
}

TEST_F(SupportTest, SummaryKeepsLinesWhoseKeyIsFollowedByColonAndBlank)
{
    const QString profile = "Hardware:\n\n    Model Name: MacBook Pro\n    Model Name MacBook\n  Serial Number: C02\n"
                            "Model Name: Serial Number: both\n\n";
    const QVariantMap keys{{"systemProfilerKeys", QVariantList{"Model Name", "Serial Number"}}};
    // Output follows the order of the lines, with indentation removed. "Model Name MacBook" drops
    // out for lack of a colon, and the last line contains both keys followed by colon and blank,
    // so it appears once for each key.
    EXPECT_EQ(Support::extractSummaryFrom(profile, keys),
              "Model Name: MacBook Pro\nSerial Number: C02\nModel Name: Serial Number: both\nModel Name: Serial Number: both\n");
    // Without systemProfilerKeys there is nothing to select by, and the profile comes back
    // unchanged.
    EXPECT_EQ(Support::extractSummaryFrom(profile, {{"fallbackURL", "https://x"}}), profile);
}

TEST_F(SupportTest, SupportMailCarriesEveryCharacterOfSubjectAndBody)
{
    ASSERT_TRUE(NSWorkspaceVMRAdditions::prepareEmail("Crash & burn?", "A & B = C # D %20 ?x", {"/tmp/ignored.png"}));
    ASSERT_EQ(opened_.size(), 1);
    const QUrl url = opened_[0];
    EXPECT_EQ(url.scheme(), "mailto");
    EXPECT_EQ(url.path(), "support@velmarook.com");
    const QByteArray encoded = url.toEncoded();
    // A bare & would start a new query item and a bare # would start the fragment, so both must
    // travel as %26 and %23.
    EXPECT_TRUE(encoded.contains("%26")) << encoded.toStdString();
    EXPECT_TRUE(encoded.contains("%23")) << encoded.toStdString();
    const QUrlQuery query(url);
    // Just subject and body: the attachment path adds no item, and the & signs in the texts have
    // not split any.
    ASSERT_EQ(query.queryItems().size(), 2) << encoded.toStdString();
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), "Crash & burn?");
    // The body is preceded by the executable name and the bundle version. The literal "%20" must
    // survive decoding as three characters and not turn into a blank.
    EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded),
              "Application: glimtra-hd\r\nVersion:2101\r\n\r\nA & B = C # D %20 ?x");
}

TEST_F(SupportTest, RelaunchNeedsItsHelper)
{
    // This folder does not exist yet, so the helper is not found and the application must not be
    // told to terminate.
    BundleResources::setMainBundleResourcePath(dir_.path() + "/resources");
    NSApplicationAdditions::relaunch(this);
    EXPECT_EQ(terminations_, 0);

    const QString record = dir_.path() + "/relaunch.txt";
    writeScript(dir_.path() + "/resources/VMRShared/relaunch.app/Contents/MacOS/relaunch",
                "echo \"$1 $2\" > " + record + ".tmp && mv " + record + ".tmp " + record);
    NSApplicationAdditions::relaunch(this);
    EXPECT_EQ(terminations_, 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return QFile::exists(record); }));
    // The helper receives the path of the running program and its process id, in that order.
    EXPECT_EQ(readText(record), QCoreApplication::applicationFilePath() + " " + QString::number(::getpid()) + "\n");
}

} // namespace
