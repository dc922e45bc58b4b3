#pragma once
// The user's account on the maker's media-hosting service (e-mail, password, publishing name)
// and the account requests of the store service: each one a form POST to "store/unlock.php"
// under the base address with a field "method" and a property-list reply.
//
// Where things are kept:
// - e-mail and publishing name: the standard user defaults, under userDefsKeyFor(key);
// - the password: the desktop's Secret Service when one answers; otherwise encrypted (Blowfish,
//   the key text from the setting kCustomerMetadataEncryptionKey) as hexadecimal text in the file
//   passwordFilePath(), mode 0600. A password found under the old user-defaults token key is
//   moved to one of these on first read. The password never appears in the clear on disk or in a
//   log line.
//
// Requests block the calling thread for up to timeout(); each caller uses its own object. The
// store service is reached over https only (certificates checked), or plain http on loopback.

#include "StoreHTTPPoster.h"

#include "CustomerDetail.h"

#include <QString>

#include <optional>
#include <QVariantMap>

#include <memory>

inline const QString kMediaCustomerEmail = QStringLiteral("kMediaCustomerEmail");
inline const QString kMediaCustomerPass = QStringLiteral("kMediaCustomerToken");
inline const QString kMediaCustomerPublishingName = QStringLiteral("kMediaCustomerPublishingName");

// The key text that stored passwords are encrypted with unless the setting below names another.
inline const QString encryptionKey = QStringLiteral("450918736");

// User defaults of this class: the encryption key text (default encryptionKey), whether the
// Secret Service is asked (default YES) and the store service's base address (no default; the
// hosting framework sets the host itself otherwise).
inline const QString kCustomerMetadataEncryptionKey = QStringLiteral("cm-encryptionKey");
inline const QString kCustomerMetadataUseSecretService = QStringLiteral("cm-useSecretService");
inline const QString kStoreServiceBaseURL = QStringLiteral("storeServiceBaseURL");

// Posted (no object) on the main thread when the Secret Service's answer on the stored password
// changed, so that the upload sheets ask hasAllRequiredFieldsForUploadService() again.
inline const QString kCustomerMetadataRequiredFieldsChanged = QStringLiteral("CustomerMetadataRequiredFieldsChanged");

inline const QString kStoreServiceUnlockPath = QStringLiteral("store/unlock.php");
// The store service's failure codes ("exception") that validateAuthentication() repairs.
inline const QString kStoreErrorPublishingNameMismatch = QStringLiteral("PublishingNameMismatch");
inline const QString kStoreErrorNoPublishingName = QStringLiteral("NoPublishingName");

class CustomerMetadata : public StoreHTTPPoster {
public:
    enum class PasswordLocation { None, SecretService, File, UserDefaults };

    // The host is the kStoreServiceBaseURL setting when it is set.
    CustomerMetadata();
    static std::unique_ptr<CustomerMetadata> defaultMetadata();

    // Stored e-mail, password and publishing name under the key constants, each present only when
    // stored. Throws VMRException "CustomerMetadata" when the stored password cannot be decrypted.
    QVariantMap getUserData();
    // A null password removes the stored one. Throws VMRException "CustomerMetadata" when the
    // password can be kept nowhere.
    void storeUserData(const QString& email, const QString& password);
    void storeUserData(const QString& email, const QString& password, const QString& publishingName);
    static QString userDefsKeyFor(const QString& key); // "cm-%@"

    // Throws VMRException "kMediaCustomerEmail", "kMediaCustomerToken" or
    // "kMediaCustomerPublishingName" for the first stored value that is missing. May block on the
    // Secret Service: not for the main thread.
    void validateRequiredFieldsForUploadService();
    // The same as a yes or no. On the main thread it never blocks: a password kept by the Secret
    // Service counts as this process last saw it (stored, read or looked up), and a lookup starts
    // in the background, after which kCustomerMetadataRequiredFieldsChanged is posted on the main
    // thread when the answer changed. Other threads get the full check.
    bool hasAllRequiredFieldsForUploadService();

    // The store requests. Each throws the reply's failure (throwException) unless the status is
    // "OK"; transport failures are named "CustomerMetadata", a missing host "HTTPPoster".
    std::unique_ptr<CustomerDetail> requestAllCustomerDetail(const QString& email, const QString& password);
    // The reply's "media_publishing_name"; null when the reply has none.
    QString requestMediaPublishingName(const QString& email, const QString& password);
    // Checks the stored credentials; stores a fresh publishing name when the service reports that
    // the stored one no longer fits the account.
    void validateAuthentication();
    void resetPublishingName(const QString& email, const QString& password);
    void createUserAccount(const QString& name, const QString& email, const QString& password);

    // Named by the reply's "exception" (else "CustomerMetadata"); reason "message, error", or
    // "(no error returned by server)".
    [[noreturn]] static void throwException(const QVariantMap& reply);

    // The stored password form: Blowfish-ECB (PKCS#5 padding) of the UTF-8 text under the MD5 of
    // the key text, as upper-case hexadecimal. Decoding throws VMRException "CustomerMetadata" for
    // text that is not hexadecimal or does not decrypt under the key.
    static QByteArray convertHexToBinary(const QString& hex);
    static QString convertHexToString(const QString& hex);
    static QString encryptClearTextToHex(const QString& clearText);
    static QString decryptHexStringToClearText(const QString& hex);

    // Where the password is kept now, and the file of the fallback.
    static PasswordLocation passwordLocation();
    static QString passwordFilePath();
    // The stored publishing name, read without the password (so without asking the Secret
    // Service, which may block): the interface shows it on the main thread.
    static QString storedPublishingName();
    // Another secret kept as the password's fallback is: in the stored password form, in a file
    // of mode 0600 from its first byte. Reading answers nullopt when there is no such file.
    static bool writePrivateSecret(const QString& path, const QString& secret, QString* error);
    static std::optional<QString> readPrivateSecret(const QString& path);

private:
    QVariantMap send(const QString& method, QVariantMap fields);
    void expectOK(const QString& method, const QVariantMap& reply);
};
