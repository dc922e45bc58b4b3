/*
 * Keeps the store account's email, password and publishing name on this machine and sends account
 * requests to the store service. A new password goes to the Secret Service, or to an encrypted
 * file when that fails; reading tries the file, the Secret Service and then an old defaults entry,
 * from which getUserData() moves the password. Failed requests end in a VMRException, except where
 * validateAuthentication() can fetch a new publishing name. The last seen answer of the Secret
 * Service is shared by the process under a change counter, so that the main thread can ask for it
 * without waiting.
 */
#include "CustomerMetadata.h"

#include "Log.h"
#include "NotificationCenter.h"
#include "NSApplication+Identification.h"
#include "SecretStore.h"
#include "Threads.h"
#include "UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <mutex>

namespace {

const QString kSecretSchema = QStringLiteral("com.velmarook.glimtra.StoreAccount");

[[noreturn]] void fail(const QString& reason)
{
    throw VMRException(QStringLiteral("CustomerMetadata"), reason);
}

// The code here takes the defaults through this function, so the fallback values are registered
// before the first read. Threads that arrive together wait in call_once until that is done.
UserDefaults& defaults()
{
    static std::once_flag once;
    std::call_once(once, [] {
        UserDefaults::standard().registerDefaults({{kCustomerMetadataEncryptionKey, encryptionKey},
                                                   {kCustomerMetadataUseSecretService, true}});
    });
    return UserDefaults::standard();
}

// One string names three things: the old defaults entry, the "key" attribute of the secret and the
// fallback file. Changing it would leave stored passwords unfound in all three.
QString tokenKey() { return CustomerMetadata::userDefsKeyFor(kMediaCustomerPass); }

// ---- Blowfish through OpenSSL

QString openSSLError()
{
    // Takes the oldest error of this thread's queue; the rest is cleared below so that it can't be
    // reported for a later, unrelated call.
    const unsigned long e = ERR_get_error();
    if (e == 0)
        return QStringLiteral("unknown OpenSSL error");
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return QString::fromLatin1(text);
}

// Blowfish lives in OpenSSL's legacy provider; a library context of our own keeps that provider
// out of the rest of the process.
class BlowfishCipher {
public:
    BlowfishCipher()
    {
        context_ = OSSL_LIB_CTX_new();
        if (context_) {
            legacy_ = OSSL_PROVIDER_load(context_, "legacy");
            // MD5 comes from the default provider. OpenSSL stops loading that one by itself once
            // another provider has been loaded explicitly, so it has to be named here.
            default_ = OSSL_PROVIDER_load(context_, "default");
            cipher_ = EVP_CIPHER_fetch(context_, "BF-ECB", nullptr);
            md5_ = EVP_MD_fetch(context_, "MD5", nullptr);
        }
        // A failed fetch is kept as text and doesn't throw: the shared object still gets built,
        // and run() gives this reason when the cipher is missing.
        if (!cipher_ || !md5_)
            error_ = openSSLError();
    }
    ~BlowfishCipher()
    {
        // Released in reverse order of creation: the fetched algorithms before their providers,
        // the context last. The free functions accept null, so a half-built object is handled too.
        EVP_MD_free(md5_);
        EVP_CIPHER_free(cipher_);
        if (default_)
            OSSL_PROVIDER_unload(default_);
        if (legacy_)
            OSSL_PROVIDER_unload(legacy_);
        OSSL_LIB_CTX_free(context_);
    }

    // Encrypts or decrypts with the key made from keyText as OpenSSL's key derivation does with
    // MD5, no salt and one round: the MD5 digest of the text.
    QByteArray run(bool encrypt, const QByteArray& input, const QByteArray& keyText) const
    {
        if (!cipher_)
            fail(stringWithFormat("Blowfish is not available: %@", error_));
        unsigned char key[EVP_MAX_MD_SIZE];
        unsigned int keyLength = 0;
        // The MD5 digest is 16 bytes, which is the default Blowfish key length, so no key length
        // is set on the context.
        if (!EVP_Digest(keyText.constData(), size_t(keyText.size()), key, &keyLength, md5_, nullptr))
            fail(stringWithFormat("Cannot derive the encryption key: %@", openSSLError()));
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // Padding can add up to one block of 8 bytes. Encrypting 5 bytes reserves 13 and uses 8;
        // encrypting 8 reserves 16 and uses all 16, since full blocks get a padding block as well.
        // The resize at the end cuts the buffer to the length really written.
        QByteArray out(input.size() + EVP_CIPHER_get_block_size(cipher_), '\0');
        int n1 = 0, n2 = 0;
        // ECB takes no IV, so none is passed. The chain stops at the first call that fails, and a
        // null context stops it before any cipher call.
        const bool ok = ctx && EVP_CipherInit_ex2(ctx, cipher_, key, nullptr, encrypt ? 1 : 0, nullptr)
                        && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                                            reinterpret_cast<const unsigned char*>(input.constData()), int(input.size()))
                        && EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
        EVP_CIPHER_CTX_free(ctx);
        OPENSSL_cleanse(key, sizeof key);
        if (!ok) {
            // A decryption that fails at the last block may already have written clear text here,
            // so the buffer is wiped before throwing. A wrong key usually shows only there, as bad
            // padding.
            out.fill('\0');
            ERR_clear_error();
            if (encrypt)
                fail(QStringLiteral("Unable to encrypt the password"));
            fail(QStringLiteral("Unable to decrypt the stored password; it was written with another key or is damaged"));
        }
        out.resize(n1 + n2);
        return out;
    }

private:
    OSSL_LIB_CTX* context_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
    EVP_CIPHER* cipher_ = nullptr;
    EVP_MD* md5_ = nullptr;
    QString error_;
};

const BlowfishCipher& blowfish()
{
    // Built once, on first use, even when threads race for it. They can share it because run()
    // changes no member and makes its own cipher context for each call.
    static const BlowfishCipher cipher;
    return cipher;
}

// Encryption and decryption both take their key text from here. Changing the setting makes
// everything stored under the earlier key unreadable; an empty setting counts as the built-in key.
QByteArray keyText()
{
    QString text = defaults().stringForKey(kCustomerMetadataEncryptionKey);
    if (text.isEmpty())
        text = encryptionKey;
    return text.toUtf8();
}

// ---- The fallback file

bool writePrivateFile(const QString& path, const QByteArray& content, QString* error)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        *error = stringWithFormat("cannot create the folder %@", folder);
        return false;
    }
    // Written under a temporary name with mode 0600 from the start, then renamed over the old
    // file, so the secret is never readable by others, not even for a moment.
    const QByteArray target = QFile::encodeName(path);
    // The random suffix keeps two writers off each other's temporary file. It lies in the target's
    // own folder because rename() can replace a file in one step only within one file system.
    const QByteArray temp = target + ".new-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    // O_EXCL makes the call fail when the name already exists, so nothing is written into a file
    // that someone else created.
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = stringWithFormat("cannot create %@: %s", QString::fromLocal8Bit(temp), std::strerror(errno));
        return false;
    }
    qsizetype done = 0;
    // The mode given to open() is reduced by the umask; fchmod() sets exactly 0600 whatever the
    // umask is.
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && done < content.size()) {
        // write() may take only part of the data, so the loop goes on from what was done. An
        // interrupted call is repeated; any other error, or a result of 0, ends the loop as a
        // failure.
        const ssize_t n = ::write(fd, content.constData() + done, size_t(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    ok = ok && ::fsync(fd) == 0;
    // Kept because close() may overwrite errno. The message below uses this value for a failed
    // write and the current errno for a failed rename.
    const int savedErrno = errno;
    ::close(fd);
    if (!ok || ::rename(temp.constData(), target.constData()) != 0) {
        *error = stringWithFormat("cannot write %@: %s", path, std::strerror(ok ? errno : savedErrno));
        ::unlink(temp.constData());
        return false;
    }
    return true;
}

// The stored hex text, or null when there is no file.
QString readPrivateFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // A file made wider by hand is narrowed again.
    if (file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther))
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Trimmed so that a line end added by an editor doesn't give an odd length, which
    // convertHexToBinary() refuses.
    return QString::fromLatin1(file.readAll().trimmed());
}

// ---- The Secret Service

bool useSecretService() { return defaults().boolForKey(kCustomerMetadataUseSecretService); }


// Store, lookup and remove must pass the same attributes and the same schema, or they would not
// find the same item.
SecretStore::Attributes secretAttributes()
{
    return {{QStringLiteral("domain"), UserDefaults::standardDomain()}, {QStringLiteral("key"), tokenKey()}};
}

// Whether the Secret Service holds a password for the account, as last seen by this process:
// -1 not known yet, 0 no, 1 yes. Its lookup may block for seconds (a keyring waiting to be
// unlocked, a slow bus), so the interface reads this instead of asking.
std::atomic<int> gSecretPasswordSeen{-1};
// Counts the stores and removals of this process: a lookup that began before one of them says
// nothing about the password any more.
std::atomic<uint64_t> gSecretChanges{0};
// Held while the counter is raised, and again while it is compared and the answer written, so no
// change can slip in between comparison and write.
std::mutex gSecretSeenLock;

void sawSecretPassword(bool present, uint64_t changesWhenAsked)
{
    const int now = present ? 1 : 0;
    bool changed = false;
    {
        std::lock_guard l(gSecretSeenLock);
        // Example: a lookup begins at count 4, then the user removes the password, which raises
        // the count to 5 and sets the answer to 0. The late "present" of that lookup still carries
        // 4 and is dropped.
        if (gSecretChanges.load() != changesWhenAsked)
            return;
        // The first answer replaces -1 and therefore counts as a change, even when it is "no".
        changed = gSecretPasswordSeen.exchange(now) != now;
    }
    // Done after the lock is released, so an observer that stores or removes the password doesn't
    // run into a lock held by this call.
    if (changed)
        performOnMainThread([] {
            NotificationCenter::defaultCenter().postNotification(kCustomerMetadataRequiredFieldsChanged, nullptr);
        }, false);
}

// This process stored or removed the password itself.
void changedSecretPassword(bool present)
{
    uint64_t changes = 0;
    {
        std::lock_guard l(gSecretSeenLock);
        // Raising the count makes lookups already under way outdated. The new count is then passed
        // on with the known answer, which is accepted unless yet another change came first.
        changes = ++gSecretChanges;
    }
    sawSecretPassword(present, changes);
}

// Looks the password up again on a thread of its own, one lookup at a time; joined at exit.
class SecretCheck {
public:
    ~SecretCheck()
    {
        // The worker never takes lock_, so waiting for it while holding the lock can't deadlock.
        std::lock_guard l(lock_);
        thread_ = NamedThread();
    }
    void start()
    {
        std::lock_guard l(lock_);
        // While a lookup runs, further calls return at once, so callers may call this as often as
        // they like.
        if (running_.exchange(true))
            return;
        thread_ = NamedThread(QStringLiteral("cm-secret-check"), [this] {
            // Must be read before the lookup begins; read afterwards, it would hide a change made
            // while the lookup was waiting.
            const uint64_t changes = gSecretChanges.load();
            QString secret;
            // A Secret Service that is switched off, fails or holds an empty secret counts as
            // holding no password.
            const bool present = useSecretService()
                && SecretStore::lookup(kSecretSchema, secretAttributes(), &secret) == SecretStore::Status::Ok
                && !secret.isEmpty();
            secret.fill(QLatin1Char('\0'));
            sawSecretPassword(present, changes);
            running_ = false;
        });
    }

private:
    std::mutex lock_;
    std::atomic<bool> running_{false};
    NamedThread thread_;
};

SecretCheck& secretCheck()
{
    static SecretCheck check;
    return check;
}

// Tries the Secret Service first and writes the encrypted file only when that is switched off or
// fails. Copies in other places are removed only after the new one is stored, so a failure that
// throws leaves the old password where it was.
CustomerMetadata::PasswordLocation storePassword(const QString& email, const QString& password)
{
    UserDefaults& d = defaults();
    const QString file = CustomerMetadata::passwordFilePath();
    if (useSecretService()) {
        QString error;
        const SecretStore::Status status =
            SecretStore::store(kSecretSchema, secretAttributes(),
                               stringWithFormat("Glimtra HD store account %@", email), password, &error);
        if (status == SecretStore::Status::Ok) {
            // An empty password is stored like any other but reported as absent, as the lookups
            // do.
            changedSecretPassword(!password.isEmpty());
            // The file has to go: readPassword() looks there first and would keep returning the
            // older password.
            QFile::remove(file);
            d.removeObjectForKey(tokenKey());
            VMR_LOG_INFO(Shared, "The store account password is kept by the Secret Service");
            return CustomerMetadata::PasswordLocation::SecretService;
        }
        VMR_LOG_INFO(Shared, "No Secret Service answered (%@); the store account password is kept encrypted in %@",
                     error, file);
    }
    QString error;
    if (!writePrivateFile(file, CustomerMetadata::encryptClearTextToHex(password).toLatin1(), &error))
        fail(stringWithFormat("Unable to store the password: %@", error));
    d.removeObjectForKey(tokenKey());
    return CustomerMetadata::PasswordLocation::File;
}

// Tries all three places, because readPassword() would pick up whichever is left. When the Secret
// Service is unavailable the last seen answer stays as it is, since the password may still be
// there.
void removePassword()
{
    QFile::remove(CustomerMetadata::passwordFilePath());
    defaults().removeObjectForKey(tokenKey());
    // Removed or never there: either way the service holds none now.
    if (useSecretService() && SecretStore::remove(kSecretSchema, secretAttributes()) != SecretStore::Status::Unavailable)
        changedSecretPassword(false);
}

// The password and where it was found. The file goes first: it only exists while the Secret
// Service could not take the newest password.
QString readPassword(CustomerMetadata::PasswordLocation* where)
{
    *where = CustomerMetadata::PasswordLocation::None;
    const QString hex = readPrivateFile(CustomerMetadata::passwordFilePath());
    if (!hex.isNull()) {
        *where = CustomerMetadata::PasswordLocation::File;
        // The location is set before decrypting, which may throw; passwordLocation() relies on
        // that to report a password that is there but unreadable.
        return CustomerMetadata::decryptHexStringToClearText(hex);
    }
    if (useSecretService()) {
        QString secret;
        // Taken before the lookup, so that its result is ignored if the password changes
        // meanwhile.
        const uint64_t changes = gSecretChanges.load();
        const bool found = SecretStore::lookup(kSecretSchema, secretAttributes(), &secret) == SecretStore::Status::Ok;
        sawSecretPassword(found && !secret.isEmpty(), changes);
        // A secret that is found but empty still ends the search here, although it was reported as
        // absent just above.
        if (found) {
            *where = CustomerMetadata::PasswordLocation::SecretService;
            return secret;
        }
    }
    const QString legacy = defaults().stringForKey(tokenKey());
    if (legacy.isEmpty())
        return QString();
    *where = CustomerMetadata::PasswordLocation::UserDefaults;
    return CustomerMetadata::decryptHexStringToClearText(legacy);
}

// A string is returned as it is and any other type as its description. A missing key gives a null
// string, so callers only need to test for empty.
QString text(const QVariantMap& reply, const QString& key)
{
    const QVariant v = reply.value(key);
    if (!v.isValid())
        return QString();
    return v.metaType().id() == QMetaType::QString ? v.toString() : describeVariant(v);
}

} // namespace

CustomerMetadata::CustomerMetadata()
{
    const QString base = defaults().stringForKey(kStoreServiceBaseURL);
    if (!base.isEmpty())
        setHost(QUrl(base));
}

std::unique_ptr<CustomerMetadata> CustomerMetadata::defaultMetadata() { return std::make_unique<CustomerMetadata>(); }

QString CustomerMetadata::userDefsKeyFor(const QString& key) { return stringWithFormat("cm-%@", key); }

QString CustomerMetadata::storedPublishingName()
{
    return defaults().stringForKey(userDefsKeyFor(kMediaCustomerPublishingName));
}

// Uses the same format as the password file. File errors come back as false with the reason in
// *error, but a failed encryption throws.
bool CustomerMetadata::writePrivateSecret(const QString& path, const QString& secret, QString* error)
{
    return writePrivateFile(path, encryptClearTextToHex(secret).toLatin1(), error);
}

// No value means that no file could be read; content that is not hex or can't be decrypted throws
// instead.
std::optional<QString> CustomerMetadata::readPrivateSecret(const QString& path)
{
    const QString hex = readPrivateFile(path);
    if (hex.isNull())
        return std::nullopt;
    return decryptHexStringToClearText(hex);
}

QString CustomerMetadata::passwordFilePath()
{
    return NSApplicationIdentification::applicationSupportFolder() + QLatin1Char('/') + tokenKey();
}

CustomerMetadata::PasswordLocation CustomerMetadata::passwordLocation()
{
    PasswordLocation where = PasswordLocation::None;
    try {
        // This is the full read, including the Secret Service, so it may block as long as that
        // lookup does.
        readPassword(&where);
    } catch (const VMRException&) {
        // Found but unreadable: it is still there.
    }
    return where;
}

QVariantMap CustomerMetadata::getUserData()
{
    UserDefaults& d = defaults();
    QVariantMap data;
    const QVariant email = d.objectForKey(userDefsKeyFor(kMediaCustomerEmail));
    if (email.isValid())
        data.insert(kMediaCustomerEmail, email);
    PasswordLocation where = PasswordLocation::None;
    const QString password = readPassword(&where);
    // Tests the location and not the text: an empty password that was found is entered, while a
    // missing one leaves the key out.
    if (where != PasswordLocation::None)
        data.insert(kMediaCustomerPass, password);
    if (where == PasswordLocation::UserDefaults) {
        // The old place is readable by anyone who has the product: move it.
        try {
            // A failure here is only logged. storePassword() removes the old entry last, so the
            // password stays there and the next call tries the move again.
            storePassword(email.toString(), password);
        } catch (const VMRException& e) {
            VMR_LOG_WARN(Shared, "Could not move the stored password: %@", e.reason());
        }
    }
    const QVariant name = d.objectForKey(userDefsKeyFor(kMediaCustomerPublishingName));
    if (name.isValid())
        data.insert(kMediaCustomerPublishingName, name);
    return data;
}

void CustomerMetadata::storeUserData(const QString& email, const QString& password)
{
    UserDefaults& d = defaults();
    d.setObject(userDefsKeyFor(kMediaCustomerEmail), email.isNull() ? QVariant() : QVariant(email));
    // Null and empty differ: a null password removes the stored one, an empty password is stored.
    if (password.isNull())
        removePassword();
    else
        storePassword(email, password);
    d.synchronize();
}

void CustomerMetadata::storeUserData(const QString& email, const QString& password, const QString& publishingName)
{
    // Goes first: if the password can't be stored, this throws and the old publishing name stays.
    storeUserData(email, password);
    UserDefaults& d = defaults();
    d.setObject(userDefsKeyFor(kMediaCustomerPublishingName), publishingName.isNull() ? QVariant() : QVariant(publishingName));
    d.synchronize();
}

void CustomerMetadata::validateRequiredFieldsForUploadService()
{
    // An unreadable password throws from this call already, before any field is tested. It may
    // also move a password out of the old defaults entry.
    const QVariantMap data = getUserData();
    if (data.value(kMediaCustomerEmail).toString().isEmpty())
        throw VMRException(QStringLiteral("kMediaCustomerEmail"), QStringLiteral("The email is missing"));
    if (data.value(kMediaCustomerPass).toString().isEmpty())
        throw VMRException(QStringLiteral("kMediaCustomerToken"), QStringLiteral("The password is missing"));
    if (data.value(kMediaCustomerPublishingName).toString().isEmpty())
        throw VMRException(QStringLiteral("kMediaCustomerPublishingName"),
                           QStringLiteral("The media publishing name is missing"));
}

bool CustomerMetadata::hasAllRequiredFieldsForUploadService()
{
    // Other threads may wait, so they run the full check, Secret Service included. An unreadable
    // password counts as a missing field.
    if (!isMainThread()) {
        try {
            validateRequiredFieldsForUploadService();
            return true;
        } catch (const VMRException&) {
            return false;
        }
    }
    // The interface asks: the defaults and the file are read at once, the Secret Service is not
    // asked here but looked up again in the background (kCustomerMetadataRequiredFieldsChanged
    // follows when its answer changes).
    UserDefaults& d = defaults();
    if (d.stringForKey(userDefsKeyFor(kMediaCustomerEmail)).isEmpty()
        || d.stringForKey(userDefsKeyFor(kMediaCustomerPublishingName)).isEmpty())
        return false;
    bool password = false;
    try {
        const QString hex = readPrivateFile(passwordFilePath());
        if (!hex.isNull())
            password = !decryptHexStringToClearText(hex).isEmpty();
        else if (!d.stringForKey(tokenKey()).isEmpty())
            password = !decryptHexStringToClearText(d.stringForKey(tokenKey())).isEmpty();
        else if (useSecretService()) {
            // Not known yet (-1) counts as no password, so the first call may answer false; the
            // lookup started next sends the notification once it has found one.
            password = gSecretPasswordSeen.load() == 1;
            secretCheck().start();
        }
    } catch (const VMRException&) {
        password = false; // stored but unreadable, as the full check says
    }
    return password;
}

// The fields are taken by value, since the method name and the emptied nulls are written into them
// and must not reach the caller's map.
QVariantMap CustomerMetadata::send(const QString& method, QVariantMap fields)
{
    fields.insert(QStringLiteral("method"), method);
    // A missing argument goes out as an empty field.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        if (it.value().metaType().id() == QMetaType::QString && it.value().toString().isNull())
            it.value() = QString(QLatin1String(""));
    const QVariantMap reply = makeRequest(kStoreServiceUnlockPath, fields);
    // Only the method and the status are logged, because the fields can hold the password.
    VMR_LOG_VERBOSE(Shared, "Store request %@ answered status %@", method, text(reply, QStringLiteral("status")));
    return reply;
}

void CustomerMetadata::expectOK(const QString& method, const QVariantMap& reply)
{
    // A reply without a status compares as an empty string and so fails too.
    if (reply.value(QStringLiteral("status")).toString() == u"OK")
        return;
    VMR_LOG_INFO(Shared, "Store request %@ failed (%@)", method,
                 text(reply, QStringLiteral("exception")).isEmpty() ? QStringLiteral("CustomerMetadata")
                                                                   : text(reply, QStringLiteral("exception")));
    throwException(reply);
}

std::unique_ptr<CustomerDetail> CustomerMetadata::requestAllCustomerDetail(const QString& email, const QString& password)
{
    const QString method = QStringLiteral("requestAllCustomerDetail");
    const QVariantMap reply = send(method, {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}});
    expectOK(method, reply);
    // An answer of OK is not enough: the constructor throws when the text under "xml" is not
    // well-formed.
    return std::make_unique<CustomerDetail>(reply.value(QStringLiteral("xml")).toString());
}

QString CustomerMetadata::requestMediaPublishingName(const QString& email, const QString& password)
{
    const QString method = QStringLiteral("requestMediaPublishingName");
    const QVariantMap reply = send(method, {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}});
    expectOK(method, reply);
    const QVariant name = reply.value(QStringLiteral("media_publishing_name"));
    return name.isValid() ? name.toString() : QString();
}

void CustomerMetadata::validateAuthentication()
{
    const QVariantMap stored = getUserData();
    const QString email = stored.value(kMediaCustomerEmail).toString();
    const QString password = stored.value(kMediaCustomerPass).toString();
    QVariantMap reply = send(QStringLiteral("validateCredentials"),
                             {{QStringLiteral("email"), email},
                              {QStringLiteral("password"), password},
                              {QStringLiteral("mediaPublishingName"), stored.value(kMediaCustomerPublishingName).toString()}});
    if (reply.value(QStringLiteral("status")).toString() == u"OK")
        return;
    const QString code = text(reply, QStringLiteral("exception"));
    // With these two codes the publishing name is what the service objects to, so the current one
    // is requested with the same email and password. If that request fails, its exception replaces
    // the first error.
    if (code == kStoreErrorPublishingNameMismatch || code == kStoreErrorNoPublishingName) {
        const QString name = requestMediaPublishingName(email, password);
        if (!name.isEmpty()) {
            VMR_LOG_INFO(Shared, "The store service gave a new publishing name (%@)", code);
            // The new name is stored and accepted as it is; the credentials are not sent for
            // validation again.
            storeUserData(email, password, name);
            return;
        }
        if (reply.contains(QStringLiteral("message")))
            reply.insert(QStringLiteral("message"),
                         stringWithFormat("%@. Tried to update the publishing name, but nothing was returned from the server.",
                                          text(reply, QStringLiteral("message"))));
    }
    // The status was already found not to be OK, so this throws, with the extended message if it
    // was changed above.
    expectOK(QStringLiteral("validateCredentials"), reply);
}

void CustomerMetadata::resetPublishingName(const QString& email, const QString& password)
{
    const QString method = QStringLiteral("resetPublishingName");
    // Only the service is asked; the publishing name stored on this machine is left unchanged.
    expectOK(method, send(method, {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}));
}

void CustomerMetadata::createUserAccount(const QString& name, const QString& email, const QString& password)
{
    const QString method = QStringLiteral("createNewAccount");
    // Creating an account stores nothing on this machine; that takes a separate storeUserData().
    expectOK(method, send(method, {{QStringLiteral("name"), name},
                                   {QStringLiteral("email"), email},
                                   {QStringLiteral("password"), password}}));
}

void CustomerMetadata::throwException(const QVariantMap& reply)
{
    QString name = text(reply, QStringLiteral("exception"));
    if (name.isEmpty())
        name = QStringLiteral("CustomerMetadata");
    // Joins whichever texts the server sent: message "A" and error "B" give "A, B", and one alone
    // stands without a comma.
    QStringList parts;
    for (const QString& key : {QStringLiteral("message"), QStringLiteral("error")}) {
        const QString t = text(reply, key);
        if (!t.isEmpty())
            parts.append(t);
    }
    throw VMRException(name, parts.isEmpty() ? QStringLiteral("(no error returned by server)") : parts.join(QStringLiteral(", ")));
}

QByteArray CustomerMetadata::convertHexToBinary(const QString& hex)
{
    if (hex.size() % 2 != 0)
        fail(stringWithFormat("Unexpected failure, the length of '%@' is %d, not a multiple of 2 (not a hex string then?)",
                              hex, int(hex.size())));
    QByteArray bytes;
    bytes.reserve(hex.size() / 2);
    auto digit = [](QChar c) {
        const char16_t u = c.unicode();
        if (u >= '0' && u <= '9')
            return int(u - '0');
        if (u >= 'a' && u <= 'f')
            return int(u - 'a' + 10);
        if (u >= 'A' && u <= 'F')
            return int(u - 'A' + 10);
        // No digit has this value, so the caller can tell bad input before it shifts anything.
        // Both letter cases are accepted, although encryptClearTextToHex() writes capitals.
        return -1;
    };
    for (qsizetype i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            fail(QStringLiteral("Unexpected failure, the stored text is not a hex string"));
        // The first digit is the high half: "4A" gives 4 and 10, and so 4 * 16 + 10 = 74.
        bytes.append(char(hi << 4 | lo));
    }
    return bytes;
}

QString CustomerMetadata::convertHexToString(const QString& hex) { return QString::fromUtf8(convertHexToBinary(hex)); }

// A password of 5 bytes becomes one block of 8 and so 16 hex digits. An empty text gives a block
// of padding and also 16 digits, so the stored form is never empty.
QString CustomerMetadata::encryptClearTextToHex(const QString& clearText)
{
    QByteArray clear = clearText.toUtf8();
    const QByteArray cipher = blowfish().run(true, clear, keyText());
    clear.fill('\0');
    return QString::fromLatin1(cipher.toHex().toUpper());
}

QString CustomerMetadata::decryptHexStringToClearText(const QString& hex)
{
    // Throws for text that is not hex as well as for a failed decryption; callers that only want
    // to know whether a password exists have to catch both.
    QByteArray clear = blowfish().run(false, convertHexToBinary(hex), keyText());
    const QString text = QString::fromUtf8(clear);
    clear.fill('\0');
    return text;
}
