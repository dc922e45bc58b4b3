/*
 * Keeps three copies of the logging settings in step: the globals that call sites test, this
 * user's defaults, and other processes. Set-up registers fallback values, installs two outputs and
 * creates one default logger, which observes the logging keys. An observed change is read back
 * from the defaults into the globals, and a timer on the main thread then broadcasts the whole
 * set. A received broadcast is applied through the same setters, with performingRemoteUpdate_
 * raised so that the changes observed meanwhile schedule no broadcast. Levels have two scales: bit
 * sets in the globals, 0 to 4 in the defaults and in broadcasts.
 */
#include "Logging.h"

#include "DistributedNotificationCenter.h"
#include "LogPackage.h"
#include "NSDictionary+VMRAdditions.h"
#include "NotificationCenter.h"
#include "ThreadLogger.h"
#include "Threads.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QMap>
#include <QTimer>

#include <atomic>
#include <mutex>

using NSDictionaryVMRAdditions::boolValue;
using NSDictionaryVMRAdditions::boolValueForKey;
using NSDictionaryVMRAdditions::integerValueForKey;

namespace {

// Made on first use, so it can be taken during static initialisation. Being recursive, it lets a
// rebuild that is started from within a rebuild on the same thread go on instead of blocking
// itself.
std::recursive_mutex& classLock()
{
    static std::recursive_mutex lock;
    return lock;
}

// Null until the first setupLoggersFromScratch() creates it under the class lock. It is not
// replaced or deleted afterwards.
Logging* gDefaultLogger = nullptr;

// Changes that follow each other within this time give one broadcast.
constexpr int kPropagationDelayMs = 250;

// Holds addresses only, so the table needs no construction at run time.
struct ModuleLevel {
    const QString* key;
    int* level;
};

// Push order: shared, foundation, quicktime, legacy, uploader, application.
const ModuleLevel kModules[] = {
    {&kVMRSharedLoggingLevel, &sharedLogLevel},
    {&kVMRFoundationLoggingLevel, &foundationLogLevel},
    {&kVMRQuicktimeLoggingLevel, &qtClientLogLevel},
    {&kVMRLegacyLoggingLevel, &legacyLogLevel},
    {&kVMRUploaderLoggingLevel, &uploaderLogLevel},
    {&kVMRApplicationLoggingLevel, &applicationLogLevel},
};

// translate() gives the source word back when no translation is installed, so this works before
// any translator is loaded.
QString localized(const char* word)
{
    return QCoreApplication::translate("Logging", word);
}

// Stores a module level; an equal value does nothing. The preference level goes to the defaults.
void setModuleLevel(int& global, const QString& key, int bits, bool synchronize)
{
    // This test also ends a cycle: writing the default below can call the observer, which pushes
    // all the levels through these setters again and finds them equal.
    if (global == bits)
        return;
    // The global has to change before the default is written. Otherwise a push made from the
    // observer would still see the old value and write again.
    global = bits;
    UserDefaults& defaults = UserDefaults::standard();
    // The two scales meet here: bits 7 are stored as 3, bits 15 as 4.
    defaults.setInteger(key, Logging::preferencesLevelForLogLevel(bits));
    if (synchronize)
        defaults.synchronize();
}

// A plain function without arguments, as the start-up hook requires. It may run from the hook and
// at load time, since initialize() does its work once.
void startLogging()
{
    Logging::initialize();
}

// Set up, or setting up on this thread (set-up writes lines of its own).
std::atomic<bool> gSetUp{false};
// Per thread, because only the thread inside set-up may pass by. It would block itself by entering
// the same call_once again, while other threads should wait there until set-up is complete.
thread_local bool tSettingUp = false;

// Set-up when the library is loaded into a process whose application object exists already.
[[maybe_unused]] const bool gLoadTimeSetUp = [] {
    if (QCoreApplication::instance())
        startLogging();
    // The value has no meaning; it only gives the constant an initialiser that runs at load.
    return true;
}();

} // namespace

// Set-up when the application object is created, so that defaults and the session bus are usable;
// lines written before that go out with the initial switch and levels. A process that makes no
// application object is set up by its first line (Logging::setUpIfNeeded).
Q_COREAPP_STARTUP_FUNCTION(startLogging)

bool Logging::setUpIfNeeded()
{
    // The acquire load pairs with the release store in initialize(), so a thread that sees true
    // also sees the finished set-up. With an application object present, the hook is left to do
    // the work.
    if (gSetUp.load(std::memory_order_acquire) || tSettingUp || QCoreApplication::instance())
        return false;
    initialize();
    // A thread that waited in initialize() while another ran set-up gets true as well, and has to
    // test the switch and level again just the same.
    return true;
}

Logging::Logging()
{
    if (auto* app = QCoreApplication::instance()) {
        // Set-up can run on any thread. The move gives this object the main thread's affinity,
        // which the timer created later as its child must share.
        moveToThread(app->thread());
        // Observers are removed while the application object still exists, not during static
        // destruction.
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { removeObservers(); });
    }
}

// The strings are keys in stored settings and in broadcasts, so changing one loses the user's
// choice. The disk-stage and OpenGL bits have no entry; no stored setting switches them, only
// enableApplicationContext().
const QMap<int, QString>& Logging::appLogLevelDefaultsMapping()
{
    static const QMap<int, QString> mapping = {
        {kLoggingAudio, QStringLiteral("kLoggingAudio")},
        {kLoggingVideo, QStringLiteral("kLoggingVideo")},
        {kLoggingDebug, QStringLiteral("kLoggingDebug")},
        {kLoggingCapture, QStringLiteral("kLoggingCapture")},
        {kLoggingCompositing, QStringLiteral("kLoggingCompositing")},
        {kLoggingCompression, QStringLiteral("kLoggingCompression")},
        {kLoggingDatabase, QStringLiteral("kLoggingDatabase")},
        {kLoggingResume, QStringLiteral("kLoggingResume")},
        {kLoggingQueueing, QStringLiteral("kLoggingQueueing")},
        {kLoggingQuartzUpdates, QStringLiteral("kLoggingQuartzUpdates")},
        {kLoggingHTTPDiscovery, QStringLiteral("kLoggingHTTPDiscovery")},
        {kLoggingHTTPMessaging, QStringLiteral("kLoggingHTTPMessaging")},
        {kLoggingVMRAVFoundation, QStringLiteral("kLoggingVMRAVFoundation")},
    };
    return mapping;
}

QStringList Logging::levelKeys()
{
    QStringList keys;
    for (const auto& m : kModules)
        keys << *m.key;
    return keys;
}

void Logging::initialize()
{
    static std::once_flag once;
    // Exceptions are caught inside the call. One that escaped would leave the flag unset, and each
    // later caller would run set-up again.
    std::call_once(once, [] {
        // Raised before anything that might write a line, so that such a line doesn't come back
        // into set-up.
        tSettingUp = true;
        try {
            QVariantMap areas;
            for (const QString& key : appLogLevelDefaultsMapping())
                areas.insert(key, false);
            // The area keys need a registered value before the loggers are built, because building
            // them reads every area setting.
            UserDefaults::standard().registerDefaults(areas);
            setupLoggersFromScratch();
        } catch (const std::exception& e) {
            vmr_consoleMessage(stringWithFormat("Error setting up default logging mapping: %@", e.what()));
        }
        tSettingUp = false;
        // Set after a failure too, so that a broken set-up isn't tried again for each line.
        gSetUp.store(true, std::memory_order_release);
    });
}

// Null before set-up, and also after it if an exception came before the logger was created.
Logging* Logging::defaultLogger() { return gDefaultLogger; }

void Logging::setupLoggersFromScratch()
{
    // Lines queued so far go to the outputs they were written for; the wait is not under the
    // class lock, so that a rebuild elsewhere never waits on a busy queue.
    LogPackage::shared().flush();
    std::lock_guard guard(classLock());
    // Clears bits that were enabled by call as well as stored ones. The push at the end brings
    // back only the areas whose setting is true.
    additionalApplicationLogLevel = 0;

    auto errFormatter = std::make_shared<ThreadLogger>();
    errFormatter->setIncludeDate(true);
    // The formatter takes the value of the switch now, which is why a later change of the switch
    // needs a rebuild.
    errFormatter->setIncludeClassAndMethod(_vmr_enableClassAndMethodLogging);
    auto err = std::make_shared<StandardErrorOutput>();
    err->setFormatter(errFormatter);

    // No date here: the system log stamps its entries itself.
    auto sysFormatter = std::make_shared<ThreadLogger>();
    sysFormatter->setIncludeClassAndMethod(_vmr_enableClassAndMethodLogging);
    auto sys = std::make_shared<SystemLogOutput>();
    sys->setFormatter(sysFormatter);
    LogPackage::shared().replaceOutputs({err, sys});

    // Later rebuilds keep the same logger and its observers, and only exchange the outputs.
    if (!gDefaultLogger) {
        gDefaultLogger = new Logging(); // lives as long as the process
        gDefaultLogger->setupFromSharedDefaults();
    }
    // Needed on each rebuild, not just the first, since the area bits were cleared above.
    gDefaultLogger->pushPreferencesLoggingLevelsToLogger();
}

void Logging::removeAllLoggers()
{
    LogPackage::shared().removeAllOutputs();
}

void Logging::setupFromSharedDefaults()
{
    UserDefaults& defaults = UserDefaults::standard();
    // Guards against a second set of observers, which would handle each change twice.
    if (!vmr_defaultsRegistered) {
        // Registered before observing, so that the first value an observer reads is a real level.
        defaults.registerDefaults(loggingSharedDefaults());
        vmr_defaultsRegistered = true;
        QStringList keys = levelKeys();
        keys += appLogLevelDefaultsMapping().values();
        // The key is captured by value because the callback outlives the loop. These 19 keys ask
        // for an initial call; the master switch below doesn't, as it is applied directly at the
        // end.
        for (const QString& key : keys)
            defaultsObservers_.push_back(defaults.addObserver(
                key, [this, key](const Observable::Change&) { observeValueForKeyPath(key); },
                Observable::ObserveInitial));
        defaultsObservers_.push_back(defaults.addObserver(
            kVMRLoggingEnabled, [this](const Observable::Change&) { observeValueForKeyPath(kVMRLoggingEnabled); }));
    }
    setLoggingEnabled(defaults.boolForKey(kVMRLoggingEnabled));
}

// Takes levels on the 0 to 4 scale, so 2 becomes bits 3 (errors and warnings). The same path
// serves the defaults and a received broadcast.
void Logging::pushPreferencesLoggingLevelsToLoggerUsing(const QVariantMap& d)
{
    setSharedLoggingLevel(logLevelForPreferencesLevel(integerValueForKey(d, kVMRSharedLoggingLevel)));
    setFoundationLoggingLevel(logLevelForPreferencesLevel(integerValueForKey(d, kVMRFoundationLoggingLevel)));
    setQuicktimeLoggingLevel(logLevelForPreferencesLevel(integerValueForKey(d, kVMRQuicktimeLoggingLevel)));
    setLegacyLoggingLevel(logLevelForPreferencesLevel(integerValueForKey(d, kVMRLegacyLoggingLevel)));
    setUploaderLoggingLevel(logLevelForPreferencesLevel(integerValueForKey(d, kVMRUploaderLoggingLevel)));
    setApplicationLoggingLevel(logLevelForPreferencesLevel(integerValueForKey(d, kVMRApplicationLoggingLevel)));
    const auto& mapping = appLogLevelDefaultsMapping();
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
        // An area that isn't true is switched off, so the map is taken as the full state and not
        // as a list of changes.
        if (boolValueForKey(d, it.value()))
            enableApplicationContext(it.key());
        else
            disableApplicationContext(it.key());
    }
}

void Logging::pushPreferencesLoggingLevelsToLogger()
{
    pushPreferencesLoggingLevelsToLoggerUsing(UserDefaults::standard().dictionaryRepresentation());
}

void Logging::observeValueForKeyPath(const QString& key)
{
    UserDefaults& defaults = UserDefaults::standard();
    if (levelKeys().contains(key)) {
        const int level = int(defaults.integerForKey(key));
        // Stores the word beside the number: level 2 under "sharedLoggingLevel" puts the word for
        // "Warnings" under "sharedLoggingLevelText". That key isn't among the observed ones, so
        // this write doesn't lead back here.
        defaults.setObject(stringWithFormat("%@Text", key), descriptionForPreferencesLoggingLevel(level));
        pushPreferencesLoggingLevelsToLogger();
    } else if (key == kVMRLoggingEnabled) {
        setLoggingEnabled(defaults.boolForKey(kVMRLoggingEnabled));
    } else if (appLogLevelDefaultsMapping().values().contains(key)) {
        pushPreferencesLoggingLevelsToLogger();
    }
    // Without this test, two processes that apply each other's broadcasts could keep sending them
    // to and fro.
    if (!performingRemoteUpdate_)
        schedulePropagation();
}

void Logging::schedulePropagation()
{
    // The delayed broadcast runs on the main thread's event loop, so a change made on a thread
    // without one is broadcast too. A process without an application object has no such loop.
    if (!QCoreApplication::instance())
        return;
    performOnMainThread([this] {
        // Created here and not in the constructor, so that the timer is made and started on the
        // thread whose event loop drives it.
        if (!propagateTimer_) {
            propagateTimer_ = new QTimer(this);
            propagateTimer_->setSingleShot(true);
            propagateTimer_->setInterval(kPropagationDelayMs);
            connect(propagateTimer_, &QTimer::timeout, this, &Logging::propagateChanges);
        }
        // Changes at 0, 100 and 200 ms therefore give one broadcast at about 450 ms.
        propagateTimer_->start(); // restarting cancels the pending one
    }, isMainThread());
}

bool Logging::propagationPending() const
{
    return propagateTimer_ && propagateTimer_->isActive();
}

void Logging::propagateChanges() { kick(); }

// Sends the whole state as stored in the defaults, with levels as 0 to 4, so a receiver needs no
// earlier broadcast to make sense of it.
void Logging::kick()
{
    UserDefaults& defaults = UserDefaults::standard();
    QVariantMap info;
    const QVariant enabled = defaults.objectForKey(kVMRLoggingEnabled);
    // When the switch has no value it is left out, and receivers then keep their own.
    if (enabled.isValid())
        info.insert(kVMRLoggingEnabled, enabled);
    for (const QString& key : levelKeys())
        info.insert(key, defaults.objectForKey(key));
    for (const QString& key : appLogLevelDefaultsMapping())
        info.insert(key, defaults.objectForKey(key));
    info.insert(kLoggingOptionsReceiveCount, 0);
    info.insert(kLoggingDistributedNotification, true);
    // Names the sending logger by address and process id.
    const QString object = gDefaultLogger ? gDefaultLogger->description() : QString();
    DistributedNotificationCenter::defaultCenter().post(kLoggingOptionsChanged, object, info);
}

// Applies settings from another process. The flag must be up before the first setter runs, because
// the setters write defaults that this logger observes, and it comes down only after the switch
// has been applied.
void Logging::updateLoggingPreferencesBecauseOfNotification(const Notification& n)
{
    performingRemoteUpdate_ = true;
    const QVariant enabled = n.userInfo.value(kVMRLoggingEnabled);
    const int type = enabled.typeId();
    // Accepts the numeric types a switch may arrive as. A missing or textual value leaves the
    // switch as it is, while levels and areas are still applied.
    const bool isNumber = type == QMetaType::Bool || type == QMetaType::Int || type == QMetaType::LongLong
        || type == QMetaType::UInt || type == QMetaType::ULongLong || type == QMetaType::Double;
    // Said only where logging is on before or after: a process that logs nothing prints nothing.
    if (vmr_loggingEnabled || (isNumber && boolValue(enabled)))
        vmr_consoleMessage(QStringLiteral("Updating logging settings..."));
    pushPreferencesLoggingLevelsToLoggerUsing(n.userInfo);
    if (isNumber)
        setLoggingEnabled(boolValue(enabled));
    performingRemoteUpdate_ = false;
}

// The handler isn't owned, and the callback holds its bare address, so it must stay alive until
// removeObservers() has run.
void Logging::addObserver(LoggingChangeHandler* handler)
{
    notificationRegister_.push_back(handler);
    VMR_LOG_VERBOSE(Shared, "Added %@ as an observer", handler);
    handlerTokens_.push_back(DistributedNotificationCenter::defaultCenter().addObserver(
        kLoggingOptionsChanged, QString(), [handler](const Notification& n) { handler->loggingOptionsChanged(n); }));
}

// Afterwards, changes in the defaults no longer reach the globals. The id lists are emptied so
// that a second call removes nothing twice. vmr_defaultsRegistered stays set, so
// setupFromSharedDefaults() won't observe again.
void Logging::removeObservers()
{
    VMR_LOG_VERBOSE(Shared, "Removing logging change observers");
    UserDefaults& defaults = UserDefaults::standard();
    for (quint64 id : defaultsObservers_)
        defaults.removeObserver(id);
    defaultsObservers_.clear();
    defaults.synchronize();
    for (quint64 token : handlerTokens_)
        DistributedNotificationCenter::defaultCenter().removeObserver(token);
    handlerTokens_.clear();
}

void Logging::registerLoggingChangeHandler(LoggingChangeHandler* handler)
{
    // Makes sure that a logger exists to register with. If set-up failed before creating one, the
    // handler is not registered.
    initialize();
    if (gDefaultLogger)
        gDefaultLogger->addObserver(handler);
}

// These getters return bit sets such as 7, not the 0 to 4 of the preferences.
int Logging::sharedLoggingLevel() { return sharedLogLevel; }
int Logging::foundationLoggingLevel() { return foundationLogLevel; }
int Logging::legacyLoggingLevel() { return legacyLogLevel; }
int Logging::quicktimeLoggingLevel() { return qtClientLogLevel; }
int Logging::uploaderLoggingLevel() { return uploaderLogLevel; }
int Logging::applicationLoggingLevel() { return applicationLogLevel; }

// The setters take bit sets. Only this one asks for the defaults to be synchronised at once.
void Logging::setSharedLoggingLevel(int bits) { setModuleLevel(sharedLogLevel, kVMRSharedLoggingLevel, bits, true); }
void Logging::setFoundationLoggingLevel(int bits) { setModuleLevel(foundationLogLevel, kVMRFoundationLoggingLevel, bits, false); }
void Logging::setLegacyLoggingLevel(int bits) { setModuleLevel(legacyLogLevel, kVMRLegacyLoggingLevel, bits, false); }
void Logging::setQuicktimeLoggingLevel(int bits) { setModuleLevel(qtClientLogLevel, kVMRQuicktimeLoggingLevel, bits, false); }
void Logging::setUploaderLoggingLevel(int bits) { setModuleLevel(uploaderLogLevel, kVMRUploaderLoggingLevel, bits, false); }
void Logging::setApplicationLoggingLevel(int bits) { setModuleLevel(applicationLogLevel, kVMRApplicationLoggingLevel, bits, false); }

bool Logging::loggingEnabled() { return vmr_loggingEnabled; }

void Logging::setLoggingEnabled(bool on)
{
    // The initial switch is on until the settings are read; "Disabled" is said only to a user
    // who saw logging on.
    static std::atomic<bool> announcedOn{false};
    vmr_loggingEnabled = on;
    // The exchange stands first so that it always runs; after "on ||" it would be skipped when
    // switching on, and a later "Disabled" would go unsaid. Off at start prints nothing, on prints
    // "Enabled", and off after that prints "Disabled".
    if (announcedOn.exchange(on) || on)
        vmr_consoleMessage(stringWithFormat("Logging now: %@", on ? "Enabled" : "Disabled"));
}

void Logging::setEnableClassAndMethodLogging(bool on)
{
    _vmr_enableClassAndMethodLogging = on;
    setupLoggersFromScratch();
}

void Logging::enableApplicationContext(int bits) { additionalApplicationLogLevel |= bits; }

void Logging::disableApplicationContext(int bits)
{
    // Subtracting is right only when all the given bits are set. With 5 enabled, disabling 4
    // leaves 1, while disabling 2 has to leave 5 and not 3.
    if ((additionalApplicationLogLevel & bits) == bits)
        additionalApplicationLogLevel -= bits;
}

namespace {
// The index is the preference level. Each step adds one flag to those before it: 1 error, 3 with
// warnings, 7 with info, 15 with verbose.
const int kLevelBits[] = {0, 1, 3, 7, 15};
// Same order as the bits above. The words are translated when used, so a later change of language
// takes effect.
const char* const kLevelWords[] = {"None", "Errors", "Warnings", "Info", "Verbose"};
} // namespace

// Only the five exact sets have a word; bits 5, errors and info without warnings, give "Unknown".
QString Logging::descriptionForLoggingLevel(int bits)
{
    for (int i = 0; i < 5; ++i)
        if (kLevelBits[i] == bits)
            return localized(kLevelWords[i]);
    vmr_consoleMessage(stringWithFormat("Don't know how to describe level %d - returning unknown", bits));
    return localized("Unknown");
}

QString Logging::descriptionForPreferencesLoggingLevel(int level)
{
    if (level >= 0 && level <= 4)
        return localized(kLevelWords[level]);
    vmr_consoleMessage(stringWithFormat("Don't know how to describe preferences level %d - returning unknown", level));
    return localized("Unknown");
}

// A bit set that isn't in the table, such as 5, becomes 0.
int Logging::preferencesLevelForLogLevel(int bits)
{
    for (int i = 0; i < 5; ++i)
        if (kLevelBits[i] == bits)
            return i;
    return 0;
}

// Out of range means silence, not the nearest level: 9 gives 0, not 15.
int Logging::logLevelForPreferencesLevel(int level)
{
    return level >= 0 && level <= 4 ? kLevelBits[level] : 0;
}

// On the preference scale, so 2 stands for bits 3. The shared level, which starts at 7, thus drops
// to 3 once set-up has read defaults without a stored value.
QVariantMap Logging::loggingSharedDefaults()
{
    QVariantMap d;
    for (const QString& key : levelKeys())
        d.insert(key, 2);
    return d;
}

QString Logging::integerToBinary(int number)
{
    QString s(32, QLatin1Char('0'));
    // Unsigned, so that testing the top bit is well defined for negative numbers. 5 gives 29 zeros
    // and "101"; -1 gives 32 ones.
    const auto u = static_cast<quint32>(number);
    for (int i = 0; i < 32; ++i)
        if (u & (quint32(1) << (31 - i)))
            s[i] = QLatin1Char('1');
    return s;
}

QString Logging::description() const
{
    return stringWithFormat("<Logging: %p pid %lld>", static_cast<const void*>(this), qint64(QCoreApplication::applicationPid()));
}
