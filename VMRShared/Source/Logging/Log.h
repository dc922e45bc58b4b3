#pragma once
// How every line of the system is written.
//
//   VMR_LOG_ERROR(Shared, "Unable to move %@ to %@: %@", from, to, error);
//   VMR_LOG_VERBOSE(Legacy, "Checkpointing track %ld", trackId);
//   VMR_LOG_AREA_VERBOSE(Shared, kLoggingDebug, "Timer %@ has been stopped", self);
//
// The module names are Shared, Foundation, Legacy, QtClient, Uploader and Application. A line is
// only formatted when the master switch is on and the module's level has the flag (and, for an
// area line, the area's bit is enabled). Error lines are written before the call returns; the
// others are queued to the logging thread. Thread-safe.

#include "Format.h"
#include "LoggingGlobals.h"

#include <QString>

// Hands one formatted line to the logging package. Call through the macros below.
void vmr_logLine(bool synchronous, int level, int flag, int context, const char* file, const char* function,
                 int line, const QString& message);

#define VMR_LEVEL_Shared sharedLogLevel
#define VMR_LEVEL_Foundation foundationLogLevel
#define VMR_LEVEL_Legacy legacyLogLevel
#define VMR_LEVEL_QtClient qtClientLogLevel
#define VMR_LEVEL_Uploader uploaderLogLevel
#define VMR_LEVEL_Application applicationLogLevel
#define VMR_CONTEXT_Shared VMR_CONTEXT_SHARED
#define VMR_CONTEXT_Foundation VMR_CONTEXT_SHARED
#define VMR_CONTEXT_Legacy VMR_CONTEXT_LEGACY
#define VMR_CONTEXT_QtClient VMR_CONTEXT_QTCLIENT
#define VMR_CONTEXT_Uploader VMR_CONTEXT_UPLOADER
#define VMR_CONTEXT_Application VMR_CONTEXT_APPLICATION

#define VMR_LOG_IF(cond, module, flag, ...)                                                                   \
    do {                                                                                                      \
        if (vmr_loggingEnabled && (VMR_LEVEL_##module & (flag)) && (cond))                                    \
            vmr_logLine((flag) == LOG_FLAG_ERROR, VMR_LEVEL_##module, (flag), VMR_CONTEXT_##module, __FILE__, \
                        __func__, __LINE__, stringWithFormat(__VA_ARGS__));                                   \
    } while (0)

#define VMR_LOG_ERROR(module, ...) VMR_LOG_IF(true, module, LOG_FLAG_ERROR, __VA_ARGS__)
#define VMR_LOG_WARN(module, ...) VMR_LOG_IF(true, module, LOG_FLAG_WARN, __VA_ARGS__)
#define VMR_LOG_INFO(module, ...) VMR_LOG_IF(true, module, LOG_FLAG_INFO, __VA_ARGS__)
#define VMR_LOG_VERBOSE(module, ...) VMR_LOG_IF(true, module, LOG_FLAG_VERBOSE, __VA_ARGS__)

#define VMR_LOG_AREA(module, area, flag, ...) \
    VMR_LOG_IF((additionalApplicationLogLevel & (area)) != 0, module, flag, __VA_ARGS__)
#define VMR_LOG_AREA_ERROR(module, area, ...) VMR_LOG_AREA(module, area, LOG_FLAG_ERROR, __VA_ARGS__)
#define VMR_LOG_AREA_WARN(module, area, ...) VMR_LOG_AREA(module, area, LOG_FLAG_WARN, __VA_ARGS__)
#define VMR_LOG_AREA_INFO(module, area, ...) VMR_LOG_AREA(module, area, LOG_FLAG_INFO, __VA_ARGS__)
#define VMR_LOG_AREA_VERBOSE(module, area, ...) VMR_LOG_AREA(module, area, LOG_FLAG_VERBOSE, __VA_ARGS__)

// A plain console message: standard error and the system log, not subject to the switch.
void vmr_consoleMessage(const QString& message);
