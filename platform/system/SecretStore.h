#pragma once
// Secrets kept by the desktop's Secret Service (org.freedesktop.secrets on the session bus, as
// served by GNOME Keyring, KWallet or KeePassXC), through libsecret.
//
// An item is found by its schema name and attributes; the secret is UTF-8 text. Every call is
// synchronous and may block while the service asks the user to unlock a collection, so callers
// keep it off the main thread where they can. Thread-safe.
//
// Unavailable means no service answered (no session bus, no service on it, the user dismissed the
// unlock prompt, ...): the caller keeps the secret elsewhere. The error text never holds the secret.

#include <QMap>
#include <QString>

class SecretStore {
public:
    enum class Status { Ok, NotFound, Unavailable };
    using Attributes = QMap<QString, QString>;

    // Stores or replaces the item in the default collection. Ok or Unavailable.
    static Status store(const QString& schema, const Attributes& attributes, const QString& label,
                        const QString& secret, QString* error = nullptr);
    // Ok with *secret set, NotFound when the service answered without such an item, or Unavailable.
    static Status lookup(const QString& schema, const Attributes& attributes, QString* secret,
                         QString* error = nullptr);
    // Ok when an item went, NotFound when there was none, or Unavailable.
    static Status remove(const QString& schema, const Attributes& attributes, QString* error = nullptr);

    static QString description(Status status);
};
