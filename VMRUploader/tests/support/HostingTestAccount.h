#pragma once
// A logged-in hosting account against a FakeHostingServer: endpoints pointed at the fake (media
// server at its root, storage host and account server on the same port), a stored account that
// the account server accepts, the server up, fresh clients, the built-in operations. Undone on
// destruction. Also waits for an item's queues.

#include "support/FakeHostingServer.h"

#include <QByteArray>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

class VMRMedia;

class HostingTestAccount {
public:
    // Starts the server; publishingName empty: no account is stored.
    explicit HostingTestAccount(FakeHostingServer& server, const QString& publishingName = QStringLiteral("annpub"));
    ~HostingTestAccount();
    bool started() const { return started_; }

    static FakeReply json(const QByteArray& body, int status = 200);
    static FakeReply plist(const QVariantMap& map);
    // The paths of the commands the server received, without availability and account checks.
    static QStringList commandPaths(const FakeHostingServer& server);
    // The replies of a publish that goes through: item 42 (key "k42"), its storage target, the
    // storage post, the published address https://media.example.com/annpub/demo, the metadata.
    static void replyToAPublish(FakeHostingServer& server);
    // A small PNG, as the worker gives posters.
    static QByteArray pngPoster();
    // Waits until neither of the item's queues holds an operation.
    static bool waitForQueues(const VMRMedia& media, int timeoutMs = 20000);
    // Waits until the shared queue is empty.
    static bool waitForSharedQueue(int timeoutMs = 20000);

private:
    static void clearAccount();
    FakeHostingServer& server_;
    QTemporaryDir busDir_;
    QByteArray savedBus_;
    bool started_ = false;
};
