#pragma once
// User defaults: values looked up, in order, in the argument domain (from the command line), the
// persistent domain of the application (a binary property list file) and the registered defaults.
//
// Changes reach the file without synchronize(): a writer thread saves about a second after a
// change, and the destructor saves what is left (for standard(), at normal process exit).
// Thread-safe. Observers (Observable) are told, on the thread that made the change and without
// any lock held, whenever a key's effective value changes; valueForKey() answers objectForKey().
// Values must be property lists; setObject() throws "NSInvalidArgumentException" otherwise.

#include "Observable.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

class UserDefaults : public Observable {
public:
    // The process's instance, on "$XDG_CONFIG_HOME/<domain>.plist" (XDG_CONFIG_HOME defaults to
    // ~/.config). Created on first use.
    static UserDefaults& standard();
    // Before the first standard(): the domain of the standard instance. Default
    // "com.velmarook." + the application name, or "com.velmarook.glimtra" without one.
    static void setStandardDomain(const QString& domain);
    static QString standardDomain();

    // An instance on its own file (tools and tests). Loads the file now; a file that is not a
    // property list dictionary is moved aside to "<file>.corrupt" and the domain starts empty.
    UserDefaults(const QString& domain, const QString& filePath);
    ~UserDefaults() override; // writes unsaved changes

    QString domain() const;
    QString filePath() const;

    // "-key value" pairs; a value that looks like an XML property list fragment
    // ("<integer>3</integer>", "<array>...</array>") is parsed as one, others stay strings.
    void setArgumentDomain(const QStringList& arguments);
    QVariantMap argumentDomain() const;
    // Adds to the registered defaults (replacing keys registered before).
    void registerDefaults(const QVariantMap& defaults);

    QVariant objectForKey(const QString& key) const;
    QString stringForKey(const QString& key) const;    // strings; numbers as text; else null
    qint64 integerForKey(const QString& key) const;    // numbers; strings' integer value; else 0
    bool boolForKey(const QString& key) const;         // numbers != 0; "YES", "true", non-zero integers
    double doubleForKey(const QString& key) const;     // numbers; strings' numeric value; else 0
    float floatForKey(const QString& key) const;
    QByteArray dataForKey(const QString& key) const;   // data only
    QVariantList arrayForKey(const QString& key) const;
    QVariantMap dictionaryForKey(const QString& key) const;
    QStringList stringArrayForKey(const QString& key) const; // empty unless every item is a string

    // Persistent domain. An invalid QVariant removes the key.
    void setObject(const QString& key, const QVariant& value);
    void setInteger(const QString& key, qint64 value);
    void setBool(const QString& key, bool value);
    void setDouble(const QString& key, double value);
    void setFloat(const QString& key, float value);
    void removeObjectForKey(const QString& key);

    // Writes the persistent domain now when it has unsaved changes. False (reason on stderr) when
    // it cannot be written.
    bool synchronize();

    QVariantMap dictionaryRepresentation() const; // all domains merged
    QVariantMap persistentDomain() const;
    QVariantMap registeredDefaults() const;

    QVariant valueForKey(const QString& key) const override { return objectForKey(key); }

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
