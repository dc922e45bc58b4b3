/*
 * Stores settings in three layers, arguments over persistent over registered, and resolves each
 * read through them under one mutex. A change to the persistent layer raises a generation number
 * and wakes a writer thread, which waits a moment and then saves a snapshot; comparing generations
 * tells whether the file is behind. Changes to any layer compare effective values before and
 * after, and observers are told once the lock is released. Typed getters convert whatever the
 * lookup yields and fall back to zero, false or empty. The destructor stops the writer before it
 * makes the last save.
 */
#include "UserDefaults.h"

#include "Format.h"
#include "PropertyList.h"
#include "Threads.h"
#include "VMRException.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>

namespace {

// How long the writer gathers further changes before it saves: short enough that a crash loses at
// most about a second of settings, long enough that a burst of changes costs one write.
constexpr std::chrono::milliseconds kSaveDelay{1000};

void logError(const QString& text)
{
    // The line is built whole and handed over in one fwrite, so messages from several threads do
    // not mix within a line.
    const QByteArray line = QStringLiteral("UserDefaults: %1\n").arg(text).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

std::mutex& standardMutex()
{
    // Built on first use, so it is ready even for callers that run during static initialization.
    // It guards the domain setting and standardCreated.
    static std::mutex m;
    return m;
}
QString& standardDomainSetting()
{
    static QString s;
    return s;
}
bool standardCreated = false;

QString defaultStandardDomain()
{
    // The name is read only when an application object exists; before that the fixed fallback
    // applies.
    const QString app = QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
    return app.isEmpty() ? QStringLiteral("com.velmarook.glimtra") : QStringLiteral("com.velmarook.") + app;
}

QString configHome()
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value is passed over, as it would make the file's place depend on the working
    // directory.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return QDir::homePath() + QStringLiteral("/.config");
}

bool isNumber(const QVariant& v)
{
    // Only these three types count as numbers; a QVariant holding an int or a float does not.
    const int t = v.metaType().id();
    return t == QMetaType::LongLong || t == QMetaType::Double || t == QMetaType::Bool;
}

// The integer at the start of a string, as Cocoa's integerValue reads it: leading blanks, an
// optional sign, digits; anything after is ignored; out-of-range values clamp.
qint64 integerValue(const QString& s)
{
    qsizetype i = 0;
    while (i < s.size() && s[i].isSpace())
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-'))
        negative = s[i++] == u'-';
    quint64 value = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
        const quint64 digit = quint64(s[i].unicode() - u'0');
        // Tests for overflow before multiplying. With value 1844674407370955161 a digit 5 still
        // fits in 64 bits, while a digit 6 sets the flag. The flag stays set, so later digits
        // cannot undo it.
        if (value > (std::numeric_limits<quint64>::max() - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
    }
    // The negative side reaches one further: 9223372036854775808 is allowed after a minus sign,
    // but clamps to 9223372036854775807 without one.
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1 : quint64(std::numeric_limits<qint64>::max());
    if (overflow || value > limit)
        value = limit;
    // Negating while still unsigned avoids signed overflow at the lowest value. For "-5", 0 - 5
    // wraps to 2^64 - 5, which converts to -5.
    return negative ? qint64(0 - value) : qint64(value);
}

// The number at the start of a string (locale-independent); 0 when there is none.
double doubleValue(const QString& s)
{
    const QByteArray b = s.trimmed().toLatin1();
    const char* p = b.constData();
    const char* end = p + b.size();
    // std::from_chars accepts a minus sign but no plus sign, so the plus is stepped over first.
    if (p < end && *p == '+')
        ++p;
    double d = 0;
    const auto r = std::from_chars(p, end, d);
    // Trailing text is ignored, so "2.5x" gives 2.5. A number too large for a double reports an
    // error and gives 0, not infinity.
    return r.ec == std::errc() ? d : 0.0;
}

QString numberText(const QVariant& v)
{
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Double:
        // Uses the fewest digits that read back as the same double, so 0.1 becomes "0.1".
        return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    default:
        return QString::number(v.toLongLong());
    }
}

// A command-line value: an XML property list fragment when it looks like one, else the text.
QVariant argumentValue(const QString& text)
{
    const QString t = text.trimmed();
    if (!t.startsWith(u'<'))
        return text;
    QByteArray xml = t.toUtf8();
    // A bare fragment such as "<integer>3</integer>" needs the plist envelope before it can be
    // parsed; text that brings its own header is passed on as it is.
    if (!t.startsWith(QLatin1String("<?xml")) && !t.startsWith(QLatin1String("<plist")))
        xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + xml + "</plist>";
    const QVariant v = PropertyList::fromData(xml);
    // Text that fails to parse is kept as the argument's value, with its original blanks.
    return v.isValid() ? v : QVariant(text);
}

} // namespace

struct UserDefaults::Impl {
    QString domain;
    QString path;

    mutable std::mutex mutex; // guards everything below except writeMutex and writer
    QVariantMap arguments;
    QVariantMap persistent;
    QVariantMap registered;
    quint64 generation = 0;      // counts changes of the persistent domain
    quint64 savedGeneration = 0; // the generation the file holds
    quint64 failedGeneration = 0;
    bool mayWrite = true; // false when the file exists but could not be read: never clobber it
    QString noWriteReason;
    bool stopping = false;
    bool writerStarted = false;
    std::condition_variable wake;

    std::mutex writeMutex; // one file write at a time
    NamedThread writer;

    // The caller must hold mutex, which is not recursive. The first layer that contains the key
    // wins, whatever its value; a key found nowhere gives an invalid QVariant.
    QVariant effectiveLocked(const QString& key) const
    {
        auto it = arguments.constFind(key);
        if (it != arguments.cend())
            return it.value();
        it = persistent.constFind(key);
        if (it != persistent.cend())
            return it.value();
        return registered.value(key);
    }

    // Runs from the constructor, before another thread can reach the object, so it takes no lock.
    // A missing file simply leaves the persistent domain empty.
    void load()
    {
        if (!QFileInfo::exists(path))
            return;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            mayWrite = false;
            noWriteReason = QStringLiteral("\"%1\" could not be read (%2)").arg(path, f.errorString());
            logError(noWriteReason + QStringLiteral("; starting with empty settings and leaving the file alone"));
            return;
        }
        const QByteArray data = f.readAll();
        f.close();
        QString why;
        const QVariant v = PropertyList::fromData(data, &why);
        if (v.metaType().id() == QMetaType::QVariantMap) {
            persistent = v.toMap();
            return;
        }
        // A valid list of the wrong kind leaves no parse error to report, so the reason is
        // supplied here.
        if (v.isValid())
            why = QStringLiteral("the property list is not a dictionary");
        QString aside = path + QStringLiteral(".corrupt");
        // Earlier damaged copies are kept: the names tried are ".corrupt", ".corrupt.2",
        // ".corrupt.3" and so on until one is free.
        for (int n = 2; QFileInfo::exists(aside); ++n)
            aside = path + QStringLiteral(".corrupt.%1").arg(n);
        // After a successful rename mayWrite stays true, since the path is now free for a new
        // file. When the rename fails, writing is barred so the damaged file is not overwritten.
        if (QFile::rename(path, aside)) {
            logError(QStringLiteral("\"%1\" is damaged (%2); moved it to \"%3\" and started with empty settings")
                         .arg(path, why, aside));
        } else {
            mayWrite = false;
            noWriteReason = QStringLiteral("\"%1\" is damaged and could not be moved aside").arg(path);
            logError(QStringLiteral("%1 (%2); starting with empty settings and leaving the file alone")
                         .arg(noWriteReason, why));
        }
    }

    // Called with mutex held after the persistent domain changed.
    bool markChangedLocked()
    {
        // Exactly one caller gets true, the one that makes the first change, so one writer is
        // started at most. An instance that is only read never has a thread.
        ++generation;
        wake.notify_all();
        if (writerStarted)
            return false;
        writerStarted = true;
        return true; // the caller starts the writer once the lock is released
    }

    void startWriter()
    {
        writer = NamedThread(QStringLiteral("UserDefaults"), [this] { writerLoop(); });
    }

    void writerLoop()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            // Leaving out failedGeneration keeps the loop from retrying a failed save without end.
            // The next change raises generation above it and so brings a new attempt.
            wake.wait(lock, [&] { return stopping || (generation != savedGeneration && generation != failedGeneration); });
            if (stopping)
                return; // the destructor makes the last write
            // Only stopping ends this wait early, so further changes do not extend it. Changes at
            // 0, 300 and 900 ms are all covered by one save at about 1000 ms.
            wake.wait_for(lock, kSaveDelay, [&] { return stopping; });
            if (stopping)
                return;
            // save() locks mutex itself, so holding it here would deadlock.
            lock.unlock();
            save();
            lock.lock();
        }
    }

    bool save()
    {
        // Held through the whole write, so an older snapshot cannot land on top of a newer one.
        // The order is writeMutex first, then mutex; taking them the other way round could
        // deadlock.
        std::lock_guard writing(writeMutex);
        QVariantMap snapshot;
        quint64 gen = 0;
        {
            std::lock_guard lock(mutex);
            // Both counters start at 0, so a domain that was loaded and never changed is not
            // written.
            if (generation == savedGeneration)
                return true;
            if (!mayWrite) {
                // Marks this generation as given up, which lets the writer go back to sleep.
                failedGeneration = generation;
                logError(QStringLiteral("settings of \"%1\" not saved: %2").arg(path, noWriteReason));
                return false;
            }
            // The snapshot and its generation are taken under the same lock and so belong
            // together. The file is then written without mutex, and readers and setters need not
            // wait for the disk.
            snapshot = persistent;
            gen = generation;
        }
        QString error;
        const QString folder = QFileInfo(path).absolutePath();
        bool ok = QDir().mkpath(folder);
        if (!ok)
            error = QStringLiteral("cannot create the folder \"%1\"").arg(folder);
        else
            ok = PropertyList::writeFile(path, snapshot, PropertyList::Binary, &error);
        {
            std::lock_guard lock(mutex);
            // Records the generation written, not the current one. If 5 was written while a change
            // raised generation to 6, the two still differ and the writer saves again.
            if (ok)
                savedGeneration = std::max(savedGeneration, gen);
            else
                failedGeneration = gen;
        }
        if (!ok)
            logError(QStringLiteral("settings of \"%1\" not saved: %2").arg(path, error));
        return ok;
    }
};

// The standard instance's domain, fixed from here on.
static QString takeStandardDomain()
{
    std::lock_guard lock(standardMutex());
    standardCreated = true;
    // The default is stored as well, so the domain stays the same even if the application name
    // changes later.
    if (standardDomainSetting().isEmpty())
        standardDomainSetting() = defaultStandardDomain();
    return standardDomainSetting();
}

UserDefaults& UserDefaults::standard()
{
    // Must come before the instance, whose file path is built from it. Both statics are
    // initialized once, even when several threads arrive together.
    static const QString domain = takeStandardDomain();
    // A function-level static: destroyed, and so saved, at normal process exit.
    static UserDefaults instance(domain, configHome() + u'/' + domain + QStringLiteral(".plist"));
    return instance;
}

void UserDefaults::setStandardDomain(const QString& domain)
{
    std::lock_guard lock(standardMutex());
    // The instance already has its file by now, so a late call is logged and otherwise ignored.
    if (standardCreated) {
        logError(QStringLiteral("setStandardDomain(\"%1\") after the standard instance was made; it keeps \"%2\"")
                     .arg(domain, standardDomainSetting()));
        return;
    }
    standardDomainSetting() = domain;
}

QString UserDefaults::standardDomain()
{
    std::lock_guard lock(standardMutex());
    return standardDomainSetting().isEmpty() ? defaultStandardDomain() : standardDomainSetting();
}

UserDefaults::UserDefaults(const QString& domain, const QString& filePath) : d(std::make_unique<Impl>())
{
    d->domain = domain;
    d->path = filePath;
    d->load();
}

UserDefaults::~UserDefaults()
{
    {
        std::lock_guard lock(d->mutex);
        // Set under the mutex so that the writer cannot miss it between testing its condition and
        // going to sleep.
        d->stopping = true;
        d->wake.notify_all();
    }
    // The thread uses this object, so it must end before the members go. It is not joinable when
    // nothing was ever changed.
    if (d->writer.joinable())
        d->writer.join();
    // Does nothing when the file is up to date; a generation whose earlier save failed is tried
    // once more.
    d->save();
}

QString UserDefaults::domain() const { return d->domain; }
QString UserDefaults::filePath() const { return d->path; }

void UserDefaults::setArgumentDomain(const QStringList& arguments)
{
    QVariantMap parsed;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        // "--option" belongs to the program's own option parser, not to the defaults.
        if (a.size() < 2 || !a.startsWith(u'-') || a.startsWith(QLatin1String("--")) || i + 1 >= arguments.size())
            continue;
        // The next argument is taken as the value even when it starts with a dash, so "-Offset -5"
        // sets Offset to "-5". It is then skipped and not read as a key.
        parsed.insert(a.mid(1), argumentValue(arguments[i + 1]));
        ++i;
    }
    QList<Observable::Change> changes;
    {
        std::lock_guard lock(d->mutex);
        // The new arguments replace the old ones, so keys that only the old set had must be
        // compared too: they now fall back to a lower domain.
        QStringList keys = d->arguments.keys() + parsed.keys();
        keys.removeDuplicates();
        QVariantMap before;
        for (const QString& k : keys)
            before.insert(k, d->effectiveLocked(k));
        d->arguments = parsed;
        for (const QString& k : keys) {
            const QVariant now = d->effectiveLocked(k);
            if (!PropertyList::isEqual(before.value(k), now))
                changes.append({k, before.value(k), now, false});
        }
    }
    // Told after the lock is released, because an observer that reads a setting would otherwise
    // deadlock on the mutex.
    for (const auto& c : changes)
        didChangeValueForKey(c.key, c.oldValue, c.newValue);
}

QVariantMap UserDefaults::argumentDomain() const
{
    std::lock_guard lock(d->mutex);
    return d->arguments;
}

void UserDefaults::registerDefaults(const QVariantMap& defaults)
{
    QString why;
    // The whole map is checked before any of it is stored, so one bad value throws and leaves the
    // registered defaults as they were.
    const QVariant checked = PropertyList::normalized(defaults, &why);
    if (!checked.isValid())
        throw VMRException(QStringLiteral("NSInvalidArgumentException"),
                           stringWithFormat("registerDefaults: a value is not a property list: %@", why));
    const QVariantMap values = checked.toMap();
    QList<Observable::Change> changes;
    {
        std::lock_guard lock(d->mutex);
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            // A default hidden by an argument or a persistent value leaves the effective value
            // alone, and no observer is told.
            const QVariant before = d->effectiveLocked(it.key());
            d->registered.insert(it.key(), it.value());
            const QVariant now = d->effectiveLocked(it.key());
            if (!PropertyList::isEqual(before, now))
                changes.append({it.key(), before, now, false});
        }
    }
    for (const auto& c : changes)
        didChangeValueForKey(c.key, c.oldValue, c.newValue);
}

QVariant UserDefaults::objectForKey(const QString& key) const
{
    std::lock_guard lock(d->mutex);
    return d->effectiveLocked(key);
}

QString UserDefaults::stringForKey(const QString& key) const
{
    const QVariant v = objectForKey(key);
    if (v.metaType().id() == QMetaType::QString)
        return v.toString();
    if (isNumber(v))
        return numberText(v);
    return {};
}

qint64 UserDefaults::integerForKey(const QString& key) const
{
    const QVariant v = objectForKey(key);
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return v.toBool() ? 1 : 0;
    case QMetaType::LongLong:
        return v.toLongLong();
    case QMetaType::Double: {
        const double x = v.toDouble();
        // The bounds are -2^63 and 2^63; the upper one is excluded because it does not fit, and
        // converting an out-of-range double is undefined. The test is negated so that NaN, which
        // fails every comparison, enters too and gives 0. 1e30 gives the largest integer.
        if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0))
            return x > 0 ? std::numeric_limits<qint64>::max() : (x < 0 ? std::numeric_limits<qint64>::min() : 0);
        // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
        return qint64(x);
    }
    case QMetaType::QString:
        return integerValue(v.toString());
    default:
        return 0;
    }
}

bool UserDefaults::boolForKey(const QString& key) const
{
    const QVariant v = objectForKey(key);
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::LongLong:
        return v.toLongLong() != 0;
    case QMetaType::Double:
        return v.toDouble() != 0;
    case QMetaType::QString: {
        const QString s = v.toString().trimmed();
        if (s.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0
            || s.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return true;
        // Other words have no leading digits and count as 0, so "no" and "on" are both false,
        // while "2 items" is true.
        return integerValue(s) != 0;
    }
    default:
        return false;
    }
}

double UserDefaults::doubleForKey(const QString& key) const
{
    const QVariant v = objectForKey(key);
    // A Bool counts as a number here, so true gives 1.0.
    if (isNumber(v))
        return v.toDouble();
    if (v.metaType().id() == QMetaType::QString)
        return doubleValue(v.toString());
    return 0;
}

float UserDefaults::floatForKey(const QString& key) const { return float(doubleForKey(key)); }

QByteArray UserDefaults::dataForKey(const QString& key) const
{
    const QVariant v = objectForKey(key);
    return v.metaType().id() == QMetaType::QByteArray ? v.toByteArray() : QByteArray();
}

QVariantList UserDefaults::arrayForKey(const QString& key) const
{
    const QVariant v = objectForKey(key);
    return v.metaType().id() == QMetaType::QVariantList ? v.toList() : QVariantList();
}

QVariantMap UserDefaults::dictionaryForKey(const QString& key) const
{
    const QVariant v = objectForKey(key);
    return v.metaType().id() == QMetaType::QVariantMap ? v.toMap() : QVariantMap();
}

QStringList UserDefaults::stringArrayForKey(const QString& key) const
{
    QStringList out;
    for (const QVariant& e : arrayForKey(key)) {
        // One item of another type empties the whole result, so a caller never gets a partial
        // list.
        if (e.metaType().id() != QMetaType::QString)
            return {};
        out.append(e.toString());
    }
    return out;
}

void UserDefaults::setObject(const QString& key, const QVariant& value)
{
    QVariant stored;
    // An invalid value skips the check, as it stands for removal. A value that is no property list
    // throws before the lock is taken and before anything changes.
    if (value.isValid()) {
        QString why;
        stored = PropertyList::normalized(value, &why);
        if (!stored.isValid())
            throw VMRException(QStringLiteral("NSInvalidArgumentException"),
                               stringWithFormat("Attempt to insert non-property list object for key %@: %@", key, why));
    }
    QVariant before, now;
    bool startWriter = false;
    {
        std::lock_guard lock(d->mutex);
        auto it = d->persistent.constFind(key);
        const bool had = it != d->persistent.cend();
        // Compares with the persistent domain alone, not the effective value. Setting a key to the
        // same value as its registered default therefore still stores it, and removing a key that
        // was not stored returns here.
        if (stored.isValid() ? (had && PropertyList::isEqual(it.value(), stored)) : !had)
            return; // nothing changes, nothing to save
        before = d->effectiveLocked(key);
        if (stored.isValid())
            d->persistent.insert(key, stored);
        else
            d->persistent.remove(key);
        // When an argument overrides the key, before and now are equal: the new value is stored
        // and saved, but observers hear nothing.
        now = d->effectiveLocked(key);
        startWriter = d->markChangedLocked();
    }
    // The thread is started outside the lock because its loop begins by taking the same mutex.
    if (startWriter)
        d->startWriter();
    if (!PropertyList::isEqual(before, now))
        didChangeValueForKey(key, before, now);
}

void UserDefaults::setInteger(const QString& key, qint64 value) { setObject(key, value); }
void UserDefaults::setBool(const QString& key, bool value) { setObject(key, value); }
void UserDefaults::setDouble(const QString& key, double value) { setObject(key, value); }
// Widened because Double is the only floating-point type that the getters recognize.
void UserDefaults::setFloat(const QString& key, float value) { setObject(key, double(value)); }
void UserDefaults::removeObjectForKey(const QString& key) { setObject(key, QVariant()); }

// Saves on the calling thread without the writer's delay, first waiting for any write already
// under way.
bool UserDefaults::synchronize() { return d->save(); }

QVariantMap UserDefaults::dictionaryRepresentation() const
{
    std::lock_guard lock(d->mutex);
    // Layers are laid down from the lowest priority to the highest, each insert replacing the one
    // below. A key registered as 1, stored as 2 and given as argument "3" comes out as "3", the
    // same answer as effectiveLocked.
    QVariantMap all = d->registered;
    for (auto it = d->persistent.cbegin(); it != d->persistent.cend(); ++it)
        all.insert(it.key(), it.value());
    for (auto it = d->arguments.cbegin(); it != d->arguments.cend(); ++it)
        all.insert(it.key(), it.value());
    return all;
}

QVariantMap UserDefaults::persistentDomain() const
{
    std::lock_guard lock(d->mutex);
    return d->persistent;
}

QVariantMap UserDefaults::registeredDefaults() const
{
    std::lock_guard lock(d->mutex);
    return d->registered;
}
