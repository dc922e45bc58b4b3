// vmrqt-client: drives the QuickTime worker through the client library, starting a worker when
// none runs.
//
//   vmrqt-client [-VMRQuicktimeProcessFirstPort N] thumbnails MOVIE FOLDER [WIDTH HEIGHT]
//   vmrqt-client [-VMRQuicktimeProcessFirstPort N] convert SOURCE DESTINATION
//   vmrqt-client [-VMRQuicktimeProcessFirstPort N] metadata MOVIE
//
// Prints "registered" once the worker has taken the client, progress lines while the job runs,
// and "done" (exit 0) or "error: ..." with the worker's "reason: ..." when it gave one (exit 1).

#include "HTTPServerDiscovery.h"
#include "NotificationCenter.h"
#include "ServerNaming.h"
#include "ServerRunner.h"
#include "VMROperationBase.h"
#include "VMRQuicktimeProcessClient.h"

#include <QCoreApplication>
#include <QSizeF>
#include <QTimer>

#include <cstdio>
#include <thread>

namespace {

class PrintProgress : public OperationProgress {
public:
    bool operation(VMROperationBase&, float progress) override
    {
        std::printf("progress %.2f\n", double(progress));
        std::fflush(stdout);
        return true;
    }
};

int usage()
{
    std::fprintf(stderr, "usage: vmrqt-client [-VMRQuicktimeProcessFirstPort N] thumbnails MOVIE FOLDER [WIDTH HEIGHT]\n"
                         "       vmrqt-client [-VMRQuicktimeProcessFirstPort N] convert SOURCE DESTINATION\n"
                         "       vmrqt-client [-VMRQuicktimeProcessFirstPort N] metadata MOVIE\n");
    return 2;
}

// Seconds to wait for a worker to be started and to take the client.
constexpr int kRegistrationWaitMs = 60000;

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() >= 2 && args[0] == QStringLiteral("-") + kVMRQuicktimeProcessFirstPort) {
        bool ok = false;
        const int first = args[1].toInt(&ok);
        if (!ok || first <= 0 || first > 65525)
            return usage();
        HTTPServerDiscovery::Options options;
        options.firstPolledPort = first;
        HTTPServerDiscovery::setDefaultOptions(options);
        args = args.mid(2);
    }
    if (args.isEmpty())
        return usage();
    const QString command = args[0];
    if (!((command == QStringLiteral("thumbnails") && (args.size() == 3 || args.size() == 5))
          || (command == QStringLiteral("convert") && args.size() == 3)
          || (command == QStringLiteral("metadata") && args.size() == 2)))
        return usage();

    int status = 1;
    bool started = false;
    std::thread job;
    auto run = [&] {
        if (started)
            return;
        started = true;
        std::printf("registered\n");
        std::fflush(stdout);
        job = std::thread([&] {
            VMRError error;
            try {
                const std::shared_ptr<VMRQTProcessOperations> client = VMRQuicktimeProcessClient::defaultClient();
                auto progress = std::make_shared<PrintProgress>();
                if (command == QStringLiteral("thumbnails")) {
                    const QSizeF size = args.size() == 5 ? QSizeF(args[3].toDouble(), args[4].toDouble()) : QSizeF(320, 200);
                    client->createThumbnailsFor(args[1], args[2], size, progress, &error);
                } else if (command == QStringLiteral("convert")) {
                    client->convertMovie(args[1], args[2], 0, false, progress, &error);
                } else {
                    const std::optional<QVariantMap> metadata = client->getMetadataFor(args[1], &error);
                    if (metadata)
                        for (auto it = metadata->cbegin(); it != metadata->cend(); ++it)
                            if (it.key() != kMediaMetadataPoster)
                                std::printf("%s: %s\n", qPrintable(it.key()), qPrintable(it.value().toString()));
                }
                if (error.isNull()) {
                    std::printf("done\n");
                    status = 0;
                } else {
                    std::printf("error: %s\n", qPrintable(error.description()));
                    // What the worker found (the codec it lacks, the damage), on a line of its own.
                    if (const QString why = error.localizedFailureReason(); !why.isEmpty())
                        std::printf("reason: %s\n", qPrintable(why));
                }
            } catch (const VMRException& e) {
                std::printf("error: %s\n", qPrintable(e.description()));
            }
            std::fflush(stdout);
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
        });
    };

    const NotificationCenter::Token token = NotificationCenter::defaultCenter().addObserver(
        kVMRNewVMRQuicktimeProcessorStarted, nullptr, [&](const Notification&) { run(); }, true);
    QTimer::singleShot(kRegistrationWaitMs, &app, [&] {
        if (!started) {
            std::printf("error: no worker took this client\n");
            app.exit(1);
        }
    });
    // Made on the main thread, which starts the launcher.
    VMRQuicktimeProcessClient::defaultClient();
    const int rc = app.exec();
    NotificationCenter::defaultCenter().removeObserver(token);
    if (job.joinable())
        job.join();
    VMRQuicktimeProcessClient::destroySingleton();
    return started ? status : rc;
}
