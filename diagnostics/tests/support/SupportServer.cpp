/*
 * Answers HTTP requests on a loopback port from a thread with its own event loop, and keeps what
 * it received for the test's thread to read. begin() starts the thread and waits until run()
 * reports a port or a failure. Each connection collects bytes in a buffer of its own until
 * answer() finds a whole request there; a GET gets the configuration or a 404, and other requests
 * are recorded and answered by sendReply(). The mutex guards the configuration, the reply and the
 * recorded lists, which both threads use, while the port and the two flags are atomic.
 */
#include "SupportServer.h"

#include "PropertyList.h"
#include "TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace {

// Walks the body from delimiter to delimiter. A content type without a boundary gives no parts,
// and a part that is cut short ends the walk with the parts found so far.
QList<SupportServer::Part> parseParts(const QByteArray& contentType, const QByteArray& body)
{
    QList<SupportServer::Part> parts;
    const qsizetype at = contentType.indexOf("boundary=");
    if (at < 0)
        return parts;
    // The boundary is taken as everything after "boundary=" (9 characters), so it has to be the
    // header's last parameter.
    QByteArray boundary = contentType.mid(at + 9);
    if (boundary.startsWith('"'))
        boundary = boundary.mid(1, boundary.size() - 2);
    const QByteArray delimiter = "--" + boundary;
    qsizetype pos = body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        // Two dashes right after the delimiter mark the end of the whole body.
        if (body.mid(pos, 2) == "--")
            break;
        pos += 2; // CRLF
        const qsizetype headerEnd = body.indexOf("\r\n\r\n", pos);
        // The line break before the next delimiter belongs to the delimiter and not to the data,
        // so it is part of the search.
        const qsizetype next = body.indexOf("\r\n" + delimiter, headerEnd);
        if (headerEnd < 0 || next < 0)
            break;
        const QByteArray headers = body.mid(pos, headerEnd - pos);
        SupportServer::Part part;
        auto quoted = [&](const QByteArray& key) {
            // The first match counts, and filename=" contains name=" as well, so the lookup of
            // "name" relies on the part's header giving the name before the file name.
            const qsizetype k = headers.indexOf(key + "=\"");
            if (k < 0)
                return QString();
            const qsizetype start = k + key.size() + 2;
            return QString::fromUtf8(headers.mid(start, headers.indexOf('"', start) - start));
        };
        part.name = quoted("name");
        part.filename = quoted("filename");
        // With the blank line found at 100 and the next delimiter's line break at 110, the data is
        // the 6 bytes from 104.
        part.data = body.mid(headerEnd + 4, next - headerEnd - 4);
        parts << part;
        // Skips the line break only, so that pos stands on the delimiter, as the top of the loop
        // expects.
        pos = next + 2;
    }
    return parts;
}

} // namespace

QString SupportServer::Post::field(const QString& name) const
{
    const Part* p = part(name);
    return p ? QString::fromUtf8(p->data) : QString();
}

// The first part of that name wins. The pointer leads into this Post's own list, so it must not
// outlive the Post.
const SupportServer::Part* SupportServer::Post::part(const QString& name) const
{
    for (const Part& p : parts) {
        if (p.name == name)
            return &p;
    }
    return nullptr;
}

SupportServer::SupportServer(QByteArray configuration, QString certificate, QString key)
    : configuration_(std::move(configuration)), certificate_(std::move(certificate)), key_(std::move(key))
{
    setReply({{"status", "ok"}, {"message", "Thank you"}});
}

// quit() ends the event loop and wait() joins the thread while the members that run() uses still
// exist; a QThread must not be destroyed while it runs.
SupportServer::~SupportServer()
{
    quit();
    wait();
}

bool SupportServer::begin()
{
    start();
    // Port 0 stands for "not listening yet", so either a port or the failure flag ends the wait.
    return testsupport::waitUntil([this] { return port_.load() != 0 || failed_.load(); }) && !failed_.load();
}

void SupportServer::setReply(const QVariantMap& reply) { setRawReply(PropertyList::toData(reply, PropertyList::Xml)); }

void SupportServer::setConfiguration(const QVariantMap& configuration)
{
    std::lock_guard lock(mutex_);
    configuration_ = PropertyList::toData(configuration, PropertyList::Xml);
}

void SupportServer::setRawReply(const QByteArray& body)
{
    std::lock_guard lock(mutex_);
    replyBody_ = body;
}

// The port is known only after begin() has succeeded; before that the address would end in 0.
QString SupportServer::base() const
{
    return certificate_.isEmpty() ? QStringLiteral("http://127.0.0.1:%1").arg(port())
                                  : QStringLiteral("https://localhost:%1").arg(port());
}

QList<QByteArray> SupportServer::gets() const
{
    std::lock_guard lock(mutex_);
    return gets_;
}

// The copy is made under the lock, so the caller can go through it while further requests arrive.
QList<SupportServer::Post> SupportServer::posts() const
{
    std::lock_guard lock(mutex_);
    return posts_;
}

bool SupportServer::makeCertificate(const QString& folder, QString* certificate, QString* key)
{
    *certificate = folder + "/cert.pem";
    *key = folder + "/key.pem";
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", *key, "-out", *certificate, "-days", "2", "-subj", "/CN=localhost", "-addext",
                              "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    // waitForFinished() is also false when openssl cannot be started or takes more than 20
    // seconds.
    return openssl.waitForFinished(20000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

void SupportServer::run()
{
    // The server is created here and not in the constructor, so that it and its sockets belong to
    // this thread and are served by the exec() below.
    std::unique_ptr<QTcpServer> server;
    if (certificate_.isEmpty()) {
        server = std::make_unique<QTcpServer>();
    } else {
        auto tls = std::make_unique<QSslServer>();
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        QFile c(certificate_), k(key_);
        if (!c.open(QIODevice::ReadOnly) || !k.open(QIODevice::ReadOnly)) {
            failed_ = true;
            return;
        }
        config.setLocalCertificate(QSslCertificate(c.readAll()));
        config.setPrivateKey(QSslKey(k.readAll(), QSsl::Ec));
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        tls->setSslConfiguration(config);
        server = std::move(tls);
    }
    // For https the signal comes after the TLS handshake, so the sockets taken here are ready for
    // plain reads and writes.
    QObject::connect(server.get(), &QTcpServer::pendingConnectionAvailable, [&] {
        while (QTcpSocket* s = server->nextPendingConnection()) {
            // A request may arrive in several pieces; the slot shares ownership of the buffer,
            // which therefore lives as long as the connection to the socket.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] { answer(s, *buffer); });
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    // Port 0 lets the system choose a free port, so servers of parallel tests don't collide.
    if (!server->listen(QHostAddress::LocalHost, 0)) {
        failed_ = true;
        return;
    }
    port_ = server->serverPort();
    exec();
}

// Runs on every arrival of data and returns without an effect beyond the longer buffer until the
// request is complete. With the headers ending at 120 and a content length of 50, that takes 174
// bytes.
void SupportServer::answer(QTcpSocket* s, QByteArray& buffer)
{
    buffer += s->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    Post post;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            post.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // Without a content length the value is 0, so a GET is complete once its headers are.
    const qsizetype length = post.headers.value("content-length").toLongLong();
    if (buffer.size() < end + 4 + length)
        return;
    post.target = first.value(1);
    post.body = buffer.mid(end + 4, length);
    buffer.clear();
    if (first.value(0) == "GET") {
        QByteArray reply, configuration;
        {
            // The lock covers only the copy and the record; the socket is written after its
            // release.
            std::lock_guard lock(mutex_);
            configuration = configuration_;
            gets_ << first.value(1);
        }
        if (post.target == "/store/support.info.plist")
            reply = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
                    QByteArray::number(configuration.size()) + "\r\nConnection: close\r\n\r\n" + configuration;
        else
            reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        s->write(reply);
        s->disconnectFromHost();
        return;
    }
    post.parts = parseParts(post.headers.value("content-type"), post.body);
    {
        // The post is recorded before the reply goes out, so a test whose client has its answer
        // finds the post in posts().
        std::lock_guard lock(mutex_);
        posts_ << post;
    }
    sendReply(s, post.body);
}

void SupportServer::sendReply(QTcpSocket* s, const QByteArray& uploadBody)
{
    QByteArray body;
    {
        std::lock_guard lock(mutex_);
        body = replyBody_;
    }
    if (!slow_) {
        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " + QByteArray::number(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body);
        s->disconnectFromHost();
        return;
    }
    // The reply is 15 times the request, so the whole exchange is 16 request sizes: after one
    // more request size of reply the client stands at 12.5 %, after three at 25 %.
    const qsizetype u = uploadBody.size();
    // Spaces after the property list fill the reply up: an upload of 1000 bytes and a list of 200
    // take 14800 spaces, for 15000 bytes in all.
    body += QByteArray(15 * u - body.size(), ' ');
    s->write("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " + QByteArray::number(body.size()) +
             "\r\nConnection: close\r\n\r\n");
    auto sendPiece = [&](qsizetype from, qsizetype count) {
        s->write(body.mid(from, count));
        // This function keeps the thread from its event loop, so the bytes have to be pushed out
        // here before the pause. A wait that fails or passes 2 seconds ends the loop.
        while (s->bytesToWrite() > 0 && s->waitForBytesWritten(2000)) {
        }
        // The pause lets the client report its progress before more arrives. The four pieces hold
        // this thread for at least 1.6 seconds, and other connections wait meanwhile.
        QThread::msleep(400);
    };
    // The empty piece sends the headers alone, then pauses before the first of the body.
    sendPiece(0, 0);
    sendPiece(0, u);
    sendPiece(u, 2 * u);
    // The rest is 12 request sizes: for an upload of 1000 bytes, the 12000 from 3000 on.
    sendPiece(3 * u, body.size() - 3 * u);
    s->disconnectFromHost();
}
