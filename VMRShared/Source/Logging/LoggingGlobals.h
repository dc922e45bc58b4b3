#pragma once
// The logging switches that every call site tests before it writes a line. Plain globals, read
// without a lock: a reader may see the old or the new value for a moment.

extern "C" {
extern bool vmr_loggingEnabled;           // master switch
extern int sharedLogLevel;                // VMRShared
extern int foundationLogLevel;            // kept and stored, tested by no line
extern int legacyLogLevel;                // VMRLegacy, VMRPrivateAPI
extern int qtClientLogLevel;              // the worker and its client
extern int uploaderLogLevel;              // VMRUploader
extern int applicationLogLevel;           // the application, VMRAVFoundationLoader
extern int additionalApplicationLogLevel; // OR of the enabled area bits
extern bool _vmr_enableClassAndMethodLogging;
extern bool vmr_defaultsRegistered;
}

// Message flags; a level is a bit set of them.
enum : int {
    LOG_FLAG_ERROR = 1,
    LOG_FLAG_WARN = 2,
    LOG_FLAG_INFO = 4,
    LOG_FLAG_VERBOSE = 8,
};

// Module contexts carried with each line.
enum : int {
    VMR_CONTEXT_SHARED = 1,
    VMR_CONTEXT_LEGACY = 4,
    VMR_CONTEXT_QTCLIENT = 8,
    VMR_CONTEXT_UPLOADER = 16,
    VMR_CONTEXT_APPLICATION = 32,
};

// Area bits.
inline constexpr int kLoggingAudio = 1;
inline constexpr int kLoggingVideo = 2;
inline constexpr int kLoggingDebug = 4;
inline constexpr int kLoggingCapture = 256;
inline constexpr int kLoggingCompositing = 512;
inline constexpr int kLoggingCompression = 1024;
inline constexpr int kLoggingDiskStage = 2048;
inline constexpr int kLoggingDatabase = 4096;
inline constexpr int kLoggingOpenGL = 8192;
inline constexpr int kLoggingResume = 16384;
inline constexpr int kLoggingQueueing = 32768;
inline constexpr int kLoggingQuartzUpdates = 65536;
inline constexpr int kLoggingHTTPDiscovery = 131072;
inline constexpr int kLoggingHTTPMessaging = 262144;
inline constexpr int kLoggingVMRAVFoundation = 524288;
