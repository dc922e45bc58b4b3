#include "Log.h"

#include "LogPackage.h"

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

void vmr_logLine(bool synchronous, int level, int flag, int context, const char* file, const char* function,
                 int line, const QString& message)
{
    LogPackage::shared().log(synchronous,
                             LogMessage{message, QFileInfo(QString::fromUtf8(file)).completeBaseName(),
                                        QString::fromUtf8(function), line, level, flag, context});
}

void vmr_consoleMessage(const QString& message)
{
    writeConsoleMessage(message);
}
