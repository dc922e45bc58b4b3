// The QuickTime worker: serves movie jobs to the user's own processes over HTTP on the loopback
// interface until its last client has gone.

#include "LogPackage.h"
#include "TerminationSignals.h"
#include "Logging.h"
#include "UserDefaults.h"
#include "VMRQuicktimeProcess.h"
#include "WorkerObjects.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
    QCoreApplication::setApplicationName(QStringLiteral("VMRQuicktimeProcess"));
    UserDefaults::setStandardDomain(QStringLiteral("com.velmarook.VMRQuicktimeProcess"));
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    UserDefaults::standard().setArgumentDomain(arguments);

    QCoreApplication app(argc, argv);
    // Errors only, unless the command line asks for more (-quicktimeLoggingLevel 0..4).
    Logging::setQuicktimeLoggingLevel(LOG_FLAG_ERROR);
    const QVariantMap args = UserDefaults::standard().argumentDomain();
    if (args.contains(kVMRQuicktimeLoggingLevel))
        Logging::setQuicktimeLoggingLevel(
            Logging::logLevelForPreferencesLevel(int(UserDefaults::standard().integerForKey(kVMRQuicktimeLoggingLevel))));

    int firstPort = kMinPortNumber;
    if (const qint64 p = UserDefaults::standard().integerForKey(kVMRQuicktimeProcessFirstPort); p > 0 && p < 65535)
        firstPort = int(p);
    // Jobs that are cancelled stop within moments; one that does not is not waited for.
    constexpr int kDrainMs = 5000;
    auto objects = std::make_unique<WorkerObjects>(firstPort);
    // Asked to end, the worker ends as when its last client has gone, so its record goes too.
    TerminationSignals::install([&app](int) { app.quit(); });
    const int status = app.exec();
    TerminationSignals::uninstall();
    if (!objects->shutdown(kDrainMs)) {
        LogPackage::shared().flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    objects.reset();
    return status;
}
