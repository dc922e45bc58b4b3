#pragma once
// The logging configuration of every process: a master switch, a level per module, area bits and
// the class-and-method switch. The settings live in user defaults; a change in one process is
// broadcast to the others of the same user ("kLoggingOptionsChanged"), and a process that has
// registered a change handler applies what it receives.
//
// Set-up runs when the application object is created (or when the library is loaded into a
// process that has one); a process without one is set up by its first line. The level and switch
// globals are plain ints read without a lock (LoggingGlobals.h); set-up and rebuilding the
// outputs are serialised.

#include "Log.h"
#include "LoggingGlobals.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <vector>

struct Notification;
class QTimer;

inline const QString kVMRLoggingEnabled = QStringLiteral("vmrLoggingEnabled");
inline const QString kVMRSharedLoggingLevel = QStringLiteral("sharedLoggingLevel");
inline const QString kVMRFoundationLoggingLevel = QStringLiteral("foundationLoggingLevel");
inline const QString kVMRQuicktimeLoggingLevel = QStringLiteral("quicktimeLoggingLevel");
inline const QString kVMRUploaderLoggingLevel = QStringLiteral("uploaderLoggingLevel");
inline const QString kVMRLegacyLoggingLevel = QStringLiteral("legacyLoggingLevel");
inline const QString kVMRApplicationLoggingLevel = QStringLiteral("applicationLoggingLevel");

inline const QString kLoggingOptionsChanged = QStringLiteral("kLoggingOptionsChanged");
inline const QString kLoggingDistributedNotification = QStringLiteral("kLoggingDistributedNotification");
inline const QString kLoggingOptionsReceiveCount = QStringLiteral("kLoggingOptionsReceiveCount");

// Receives every "kLoggingOptionsChanged" of the user login, from any process including this one.
// To apply one, pass it to Logging::defaultLogger()->updateLoggingPreferencesBecauseOfNotification().
class LoggingChangeHandler {
public:
    virtual ~LoggingChangeHandler() = default;
    virtual void loggingOptionsChanged(const Notification& notification) = 0;
    virtual QString description() const { return QStringLiteral("<LoggingChangeHandler>"); }
};

class Logging : public QObject {
    Q_OBJECT
public:
    // Class initialisation; runs once per process (called when the application object is made).
    static void initialize();

    // Sets up a process that has no application object, once; true when it ran set-up now
    // (the caller tests the switch and level again). Called for the first line.
    static bool setUpIfNeeded();

    static Logging* defaultLogger();
    static void registerLoggingChangeHandler(LoggingChangeHandler* handler);

    static int sharedLoggingLevel();
    static int foundationLoggingLevel();
    static int legacyLoggingLevel();
    static int quicktimeLoggingLevel();
    static int uploaderLoggingLevel();
    static int applicationLoggingLevel();
    static void setSharedLoggingLevel(int bits);
    static void setFoundationLoggingLevel(int bits);
    static void setLegacyLoggingLevel(int bits);
    static void setQuicktimeLoggingLevel(int bits);
    static void setUploaderLoggingLevel(int bits);
    static void setApplicationLoggingLevel(int bits);

    static bool loggingEnabled();
    static void setLoggingEnabled(bool on);
    static void setEnableClassAndMethodLogging(bool on);
    static void enableApplicationContext(int bits);
    static void disableApplicationContext(int bits);

    static QString descriptionForLoggingLevel(int bits);
    static QString descriptionForPreferencesLoggingLevel(int level);
    static int preferencesLevelForLogLevel(int bits);
    static int logLevelForPreferencesLevel(int level);
    static QVariantMap loggingSharedDefaults();
    // Area bit -> its user-defaults key, for the 13 areas that have one.
    static const QMap<int, QString>& appLogLevelDefaultsMapping();
    // The six level keys in push order.
    static QStringList levelKeys();

    static void kick();
    static void setupLoggersFromScratch();
    static void removeAllLoggers();

    void setupFromSharedDefaults();
    void pushPreferencesLoggingLevelsToLogger();
    void pushPreferencesLoggingLevelsToLoggerUsing(const QVariantMap& settings);
    void updateLoggingPreferencesBecauseOfNotification(const Notification& notification);
    void addObserver(LoggingChangeHandler* handler);
    void removeObservers();
    void propagateChanges();
    static QString integerToBinary(int number);
    QString description() const;

    // The key-value observation callback for the logging keys of the standard defaults.
    void observeValueForKeyPath(const QString& keyPath);

    bool performingRemoteUpdate() const { return performingRemoteUpdate_; }
    // A broadcast is scheduled and has not gone out yet.
    bool propagationPending() const;

private:
    Logging();
    void schedulePropagation();

    std::vector<LoggingChangeHandler*> notificationRegister_;
    std::vector<quint64> handlerTokens_;
    std::vector<quint64> defaultsObservers_;
    bool performingRemoteUpdate_ = false;
    QTimer* propagateTimer_ = nullptr;
};
