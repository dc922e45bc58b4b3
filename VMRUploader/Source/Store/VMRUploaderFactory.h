#pragma once
// Media-server clients that carry the stored account: VMRUploaderSetup makes one checked against
// the servers (fetching a missing publishing name on the way), the refreshing uploader copies the
// stored account into its client before every use, and the factory keeps one client per name
// (a shared one and one per media item) and asks the user for credentials once when none can be
// made. Thread-safe; the factory's lock is never held while a client is made.

#include "VMRUploader.h"

#include <QMap>

#include <memory>
#include <mutex>

inline const QString kVMRDefaultUploaderName = QStringLiteral("vmr-default-uploader");

class VMRAuthentication {
public:
    virtual ~VMRAuthentication() = default;
    // True when the user gave working credentials.
    virtual bool requestCredentialsFromUser() = 0;
};

class VMRAutomaticallyRefreshingUploader {
public:
    explicit VMRAutomaticallyRefreshingUploader(std::unique_ptr<VMRUploader> uploader);
    // The client with the stored account's publishing name and password copied in. Throws
    // "VMRUploaderException" when no publishing name is stored.
    VMRUploader& uploader();

private:
    std::mutex mutex_;
    std::unique_ptr<VMRUploader> uploader_;
};

class VMRUploaderSetup {
public:
    // Throws VMRUploaderServerNotAvailable "Connection to server cannot be made" when the media
    // server cannot be reached, and the account client's exceptions when the account is not valid.
    static std::unique_ptr<VMRUploader> uploadingUsingCustomerMetadata();
    static std::shared_ptr<VMRAutomaticallyRefreshingUploader> automaticallyRefreshingUploaderUsingCustomerMetadata();
};

class VMRUploaderFactory {
public:
    static VMRUploaderFactory& defaultFactory();
    VMRUploaderFactory();

    std::shared_ptr<VMRAutomaticallyRefreshingUploader> createNewUploader();
    std::shared_ptr<VMRAutomaticallyRefreshingUploader> uploaderWithName(const QString& name);
    std::shared_ptr<VMRAutomaticallyRefreshingUploader> sharedUploader() { return uploaderWithName(kVMRDefaultUploaderName); }
    static QString stringForMedia(const void* media);
    // itemMutex: the item's own mutex, held around the whole look-up so that one item's operations
    // never make two clients.
    std::shared_ptr<VMRAutomaticallyRefreshingUploader> uploaderForMedia(const void* media, std::mutex* itemMutex = nullptr);
    void injectReplacementUploaderForMedia(const void* media, std::shared_ptr<VMRAutomaticallyRefreshingUploader> uploader);
    void forgetAll(); // tests

    std::shared_ptr<VMRAuthentication> authenticator() const;
    void setAuthenticator(std::shared_ptr<VMRAuthentication> authenticator);

private:
    mutable std::mutex mutex_;
    QMap<QString, std::shared_ptr<VMRAutomaticallyRefreshingUploader>> uploaders_;
    std::shared_ptr<VMRAuthentication> authenticator_;
};
