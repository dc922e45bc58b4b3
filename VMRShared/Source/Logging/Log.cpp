#include "Log.h"

#include "LogPackage.h"
#include "Logging.h"

#include <QFileInfo>

bool vmr_loggingEnabled = true;
int sharedLogLevel = 7;
int foundationLogLevel = 7;
int legacyLogLevel = 7;
int qtClientLogLevel = 3;
int uploaderLogLevel = 3;
int applicationLogLevel = 7;
int additionalApplicationLogLevel = 0;
bool _vmr_enableClassAndMethodLogging = false;
bool vmr_defaultsRegistered = false;

namespace {

// The level a line's module has now, by the context it carries.
int moduleLevel(int context)
{
    switch (context) {
    case VMR_CONTEXT_LEGACY: return legacyLogLevel;
    case VMR_CONTEXT_QTCLIENT: return qtClientLogLevel;
    case VMR_CONTEXT_UPLOADER: return uploaderLogLevel;
    case VMR_CONTEXT_APPLICATION: return applicationLogLevel;
    default: return sharedLogLevel;
    }
}

} // namespace

void vmr_logLine(bool synchronous, int level, int flag, int context, const char* file, const char* function,
                 int line, const QString& message)
{
    // The line passed the initial switch and levels; once set up, the user's settings decide.
    if (Logging::setUpIfNeeded()) {
        level = moduleLevel(context);
        if (!vmr_loggingEnabled || !(level & flag))
            return;
    }
    LogPackage::shared().log(synchronous,
                             LogMessage{message, QFileInfo(QString::fromUtf8(file)).completeBaseName(),
                                        QString::fromUtf8(function), line, level, flag, context});
}

void vmr_consoleMessage(const QString& message)
{
    writeConsoleMessage(message);
}
