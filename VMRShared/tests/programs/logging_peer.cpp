// A second process of the product for the logging broadcast test: it registers a change handler
// that applies what it receives, and reports each applied change on standard output.
#include "DistributedNotificationCenter.h"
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
