// A second process of the product for the logging broadcast test: it registers a change handler
// that applies what it receives, and reports each applied change on standard output.
// With --no-application it makes no application object, writes an error and a warning line of
// VMRShared and a warning of VMRLegacy, and ends (the set-up of such a process).
#include "DistributedNotificationCenter.h"
#include "LogPackage.h"
#include "Logging.h"
#include "NotificationCenter.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

namespace {

class Applier : public LoggingChangeHandler {
public:
    void loggingOptionsChanged(const Notification& n) override
    {
        Logging::defaultLogger()->updateLoggingPreferencesBecauseOfNotification(n);
        std::printf("applied from %s shared=%d legacy=%d\n", qPrintable(n.object.toString()), sharedLogLevel,
                    legacyLogLevel);
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--no-application") == 0) {
        VMR_LOG_ERROR(Shared, "peer error %d", 1);
        VMR_LOG_WARN(Shared, "peer warning %d", 2);
        VMR_LOG_WARN(Legacy, "peer legacy warning %d", 3);
        LogPackage::shared().flush();
        std::printf("set up %s\n", Logging::defaultLogger() ? "yes" : "no");
        return 0;
    }
    QCoreApplication app(argc, argv);
    Applier applier;
    Logging::registerLoggingChangeHandler(&applier);
    // Announce readiness once this process's own start-up broadcast has gone out.
    QTimer::singleShot(700, [] {
        std::printf("ready %s\n", qPrintable(Logging::defaultLogger()->description()));
        std::fflush(stdout);
    });
    QTimer::singleShot(20000, &app, &QCoreApplication::quit);
    return app.exec();
}
