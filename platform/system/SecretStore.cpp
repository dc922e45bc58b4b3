// glib headers first: they use "signals" as a name, which Qt defines as a keyword.
#include <libsecret/secret.h>

#include "SecretStore.h"

#include <memory>

namespace {

// Gives up the one reference the pointer holds; unique_ptr does not call it for null.
struct HashTableDeleter {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SchemaDeleter {
    void operator()(SecretSchema* s) const { secret_schema_unref(s); }
};
using HashTable = std::unique_ptr<GHashTable, HashTableDeleter>;
using Schema = std::unique_ptr<SecretSchema, SchemaDeleter>;

// The table frees its keys and values with g_free, so what is inserted must be allocated by GLib,
// as g_strdup does.
HashTable newStringTable()
{
    return HashTable(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

// Declares each attribute key as a string attribute. The schema name takes part in the matching
// too, so an item stored under one name is not found under another.
Schema makeSchema(const QString& name, const SecretStore::Attributes& attributes)
{
    // The values are type numbers packed into pointers, not allocations, hence no function to free
    // them.
    HashTable types(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr));
    for (auto it = attributes.begin(); it != attributes.end(); ++it)
        g_hash_table_insert(types.get(), g_strdup(it.key().toUtf8().constData()),
                            GINT_TO_POINTER(SECRET_SCHEMA_ATTRIBUTE_STRING));
    return Schema(secret_schema_newv(name.toUtf8().constData(), SECRET_SCHEMA_NONE, types.get()));
}

HashTable makeAttributes(const SecretStore::Attributes& attributes)
{
    HashTable table = newStringTable();
    // Both strings are duplicated because the QByteArray temporaries end with the statement, while
    // the table lives on.
    for (auto it = attributes.begin(); it != attributes.end(); ++it)
        g_hash_table_insert(table.get(), g_strdup(it.key().toUtf8().constData()),
                            g_strdup(it.value().toUtf8().constData()));
    return table;
}

// libsecret keeps one connection and session to the service for the process. When the service
// has restarted since, that session is gone: drop it and try once more with a fresh one.
template <typename Call>
auto withFreshSessionOnError(Call call, GError** gerror)
{
    // The callable may run twice, so it must leave its inputs fit for a second run. *gerror must
    // be null on entry.
    auto result = call(gerror);
    // Only an error leads to the second try. A lookup that finds nothing returns null without an
    // error and is not repeated.
    if (*gerror) {
        // GLib expects a null error pointer at the start of a call, so the first error is freed
        // and reset; an error from the second try stays for the caller.
        g_clear_error(gerror);
        secret_service_disconnect();
        result = call(gerror);
    }
    return result;
}

// Takes ownership of gerror, which may be null, and frees it after copying the message. A caller
// must not use it afterwards.
SecretStore::Status unavailable(GError* gerror, QString* error)
{
    if (error)
        *error = gerror ? QString::fromUtf8(gerror->message) : QStringLiteral("no answer from the Secret Service");
    if (gerror)
        g_error_free(gerror);
    return SecretStore::Status::Unavailable;
}

} // namespace

SecretStore::Status SecretStore::store(const QString& schema, const Attributes& attributes, const QString& label,
                                       const QString& secret, QString* error)
{
    const Schema s = makeSchema(schema, attributes);
    const HashTable attrs = makeAttributes(attributes);
    // Held in a named buffer because both tries read it and it is overwritten below.
    QByteArray utf8 = secret.toUtf8();
    GError* gerror = nullptr;
    const QByteArray labelUtf8 = label.toUtf8();
    const gboolean ok = withFreshSessionOnError(
        [&](GError** e) {
            return secret_password_storev_sync(s.get(), attrs.get(), SECRET_COLLECTION_DEFAULT, labelUtf8.constData(),
                                               utf8.constData(), nullptr, e);
        },
        &gerror);
    // Must come after both tries, which still need the bytes. It clears this UTF-8 copy, not the
    // caller's string.
    utf8.fill('\0');
    if (!ok)
        return unavailable(gerror, error);
    return Status::Ok;
}

SecretStore::Status SecretStore::lookup(const QString& schema, const Attributes& attributes, QString* secret,
                                        QString* error)
{
    const Schema s = makeSchema(schema, attributes);
    const HashTable attrs = makeAttributes(attributes);
    GError* gerror = nullptr;
    gchar* found = withFreshSessionOnError(
        [&](GError** e) {
            gchar* value = secret_password_lookupv_sync(s.get(), attrs.get(), nullptr, e);
            // A value that came with an error is freed here, since the second try would replace
            // the pointer and leak it.
            if (*e) {
                secret_password_free(value);
                value = nullptr;
            }
            return value;
        },
        &gerror);
    // The error is tested first, because a null result alone means that no item matched.
    if (gerror)
        return unavailable(gerror, error);
    if (!found)
        return Status::NotFound;
    // A caller may pass null to learn just whether the item exists.
    if (secret)
        *secret = QString::fromUtf8(found);
    secret_password_free(found); // wipes the copy
    return Status::Ok;
}

SecretStore::Status SecretStore::remove(const QString& schema, const Attributes& attributes, QString* error)
{
    const Schema s = makeSchema(schema, attributes);
    const HashTable attrs = makeAttributes(attributes);
    GError* gerror = nullptr;
    const gboolean removed = withFreshSessionOnError(
        [&](GError** e) { return secret_password_clearv_sync(s.get(), attrs.get(), nullptr, e); }, &gerror);
    if (gerror)
        return unavailable(gerror, error);
    // False without an error means nothing matched the attributes.
    return removed ? Status::Ok : Status::NotFound;
}

QString SecretStore::description(Status status)
{
    // With no default label, compilers can warn when a new status is not handled here.
    switch (status) {
    case Status::Ok:
        return QStringLiteral("ok");
    case Status::NotFound:
        return QStringLiteral("not found");
    case Status::Unavailable:
        break;
    }
    return QStringLiteral("unavailable");
}
