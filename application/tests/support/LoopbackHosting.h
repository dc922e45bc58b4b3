#pragma once
// The hosting service on the loopback interface for a program under test: the fake of the media
// server, storage service and account server (FakeHostingServer) answering a publish that goes
// through, an account of it stored as the program stores one without a Secret Service (its
// password in the private file of the program's data folder), and the program's settings that
// point it there and ask for the one variant a short take needs.

#include "CustomerMetadata.h"
#include "support/FakeHostingServer.h"
#include "support/HostingTestAccount.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

class LoopbackHosting {
public:
    // The address the account's publish answers with (HostingTestAccount::replyToAPublish).
    static inline const QString kPublishedAddress = QStringLiteral("https://media.example.com/annpub/demo");

    // The server up, answering the account's checks and a publish; false when it could not start.
    bool start()
    {
        if (!server.start())
            return false;
        server.setReply(QStringLiteral("/can_upload"), FakeReply{200, "yes"});
        server.setReply(QStringLiteral("/store/unlock.php"), HostingTestAccount::plist({{QStringLiteral("status"), QStringLiteral("OK")}}));
        HostingTestAccount::replyToAPublish(server);
        return true;
    }
    // The account's password, in the program's data folder (the folder of its presets store).
    static bool storeAccount(const QString& programData, QString* error)
    {
        QDir().mkpath(programData);
        return CustomerMetadata::writePrivateSecret(programData + u'/' + CustomerMetadata::userDefsKeyFor(kMediaCustomerPass),
                                                    QStringLiteral("pw1"), error);
    }
    // The program's settings ("-key value") for this server and the account.
    QStringList settings() const
    {
        return {QStringLiteral("-mediaServerURL"), server.baseUrl(), QStringLiteral("-authServerURL"), server.baseUrl(),
                QStringLiteral("-mediaServerS3Host"), QStringLiteral("127.0.0.1:%1").arg(server.port()),
                QStringLiteral("-storeServiceBaseURL"), server.baseUrl(),
                QStringLiteral("-") + CustomerMetadata::userDefsKeyFor(kMediaCustomerEmail), QStringLiteral("ann@example.com"),
                QStringLiteral("-") + CustomerMetadata::userDefsKeyFor(kMediaCustomerPublishingName), QStringLiteral("annpub"),
                QStringLiteral("-encodeOriginalToiPhone"), QStringLiteral("YES"), QStringLiteral("-encodeOriginalToiPad"),
                QStringLiteral("NO"), QStringLiteral("-encodeOriginalToH264"), QStringLiteral("NO")};
    }
    // Whether the hosting library's store, in the program's data folder dataDir (its
    // XDG_DATA_HOME), names the text (its items are archived as data).
    static bool storeNames(const QString& dataDir, const QString& text)
    {
        QFile store(QDir(dataDir).filePath(QStringLiteral("Velmarook Uploader/uploader.plist")));
        if (!store.open(QIODevice::ReadOnly))
            return false;
        const QByteArray xml = store.readAll();
        const QByteArray utf8 = text.toUtf8();
        QByteArray utf16;
        for (QChar c : text) {
            utf16.append(char(c.unicode() >> 8));
            utf16.append(char(c.unicode() & 0xff));
        }
        static const QRegularExpression data(QStringLiteral("<data>([^<]*)</data>"));
        for (auto it = data.globalMatch(QString::fromUtf8(xml)); it.hasNext();) {
            const QByteArray bytes = QByteArray::fromBase64(it.next().captured(1).toLatin1(), QByteArray::IgnoreBase64DecodingErrors);
            if (bytes.contains(utf8) || bytes.contains(utf16))
                return true;
        }
        return xml.contains(utf8);
    }
    // The commands of publishing the server has had: without the account checks and the
    // library's first look at the account's items ("/list").
    QStringList publishing() const
    {
        QStringList commands = HostingTestAccount::commandPaths(server);
        commands.removeAll(QStringLiteral("/list"));
        return commands;
    }

    FakeHostingServer server;
};
