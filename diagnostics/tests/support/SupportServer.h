#pragma once
// The maker's support server as the tests need it: on loopback, plain http or https (a
// certificate for localhost made with openssl), in a thread of its own. It serves the support
// configuration at "/store/support.info.plist" and records every POST with its form parts,
// answering with the reply property list. A slow reply is sent in steps, so that a client sees
// 12.5 % and 25.0 % of the whole exchange before the rest arrives.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <mutex>

class SupportServer : public QThread {
public:
    struct Part {
        QString name;
        QString filename; // empty for a text field
        QByteArray data;
    };
    struct Post {
        QByteArray target;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        QList<Part> parts;
        QString field(const QString& name) const; // the text field's value
        const Part* part(const QString& name) const;
    };

    // certificate and key empty: plain http.
    SupportServer(QByteArray configuration, QString certificate = {}, QString key = {});
    ~SupportServer() override;
    bool begin();

    void setConfiguration(const QVariantMap& configuration);
    void setReply(const QVariantMap& reply);
    void setRawReply(const QByteArray& body);
    void setSlowReply(bool slow) { slow_ = slow; }

    quint16 port() const { return port_.load(); }
    // "https://localhost:<port>" or "http://127.0.0.1:<port>".
    QString base() const;
    QList<Post> posts() const;
    QList<QByteArray> gets() const; // targets of the GET requests

    // Writes a certificate and key for localhost and 127.0.0.1 into folder; false without openssl.
    static bool makeCertificate(const QString& folder, QString* certificate, QString* key);

protected:
    void run() override;

private:
    void answer(class QTcpSocket* socket, QByteArray& buffer);
    void sendReply(QTcpSocket* socket, const QByteArray& uploadBody);

    QByteArray configuration_;
    const QString certificate_, key_;
    mutable std::mutex mutex_;
    QByteArray replyBody_;
    QList<Post> posts_;
    QList<QByteArray> gets_;
    std::atomic<bool> slow_{false};
    std::atomic<quint16> port_{0};
    std::atomic<bool> failed_{false};
};
