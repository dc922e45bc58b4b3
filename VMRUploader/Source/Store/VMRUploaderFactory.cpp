/*
 * Builds media-server clients from the stored account and hands them out by name. A request for a
 * media item or the shared name ends in uploaderWithName, which searches the map and on a miss
 * calls createNewUploader; that runs VMRUploaderSetup's checks and, if they fail for a reason
 * other than an unreachable server, asks the authenticator and tries once more. One mutex guards
 * both the map and the authenticator, while each refreshing uploader has its own for its client.
 * What callers get is the refreshing wrapper, and they must call its uploader() to have the
 * current name and password filled in.
 */
#include "VMRUploaderFactory.h"

#include "CustomerMetadata.h"
#include "Format.h"
#include "Log.h"

namespace {

// Asks the store service for the account's publishing name and stores the account with it.
void repairPublishingName(CustomerMetadata& account, const QString& email, const QString& password)
{
    // If this request throws, the stored account stays as it was, since storing comes after it.
    const QString name = account.requestMediaPublishingName(email, password);
    account.storeUserData(email, password, name);
}

} // namespace

VMRAutomaticallyRefreshingUploader::VMRAutomaticallyRefreshingUploader(std::unique_ptr<VMRUploader> uploader)
    : uploader_(std::move(uploader))
{
}

VMRUploader& VMRAutomaticallyRefreshingUploader::uploader()
{
    // The lock covers the refresh, not the caller's later use of the reference, which is valid
    // only as long as this wrapper lives.
    std::lock_guard lock(mutex_);
    const QVariantMap stored = CustomerMetadata().getUserData();
    const QString name = stored.value(kMediaCustomerPublishingName).toString();
    if (name.isEmpty())
        throw VMRException(QStringLiteral("VMRUploaderException"), QStringLiteral("publishName cannot be empty"));
    // A wrapper built with a null client makes one on first use, so the setup's exceptions can
    // come out of this call too.
    if (!uploader_)
        uploader_ = VMRUploaderSetup::uploadingUsingCustomerMetadata();
    uploader_->setPublishName(name);
    uploader_->setPassword(stored.value(kMediaCustomerPass).toString());
    return *uploader_;
}

std::unique_ptr<VMRUploader> VMRUploaderSetup::uploadingUsingCustomerMetadata()
{
    // Tested first so that a network problem gets its own exception name; createNewUploader relies
    // on that name to avoid asking the user for credentials that would not help.
    if (!VMRUploader::mediaServerHostIsAvailable())
        throw VMRException(VMRUploaderServerNotAvailable, stringWithFormat("%@", QStringLiteral("Connection to server cannot be made")));
    CustomerMetadata account;
    const QString authServer = VMRUploader::authServerURL();
    if (!authServer.isEmpty())
        account.setHost(QUrl(authServer));
    QVariantMap stored = account.getUserData();
    const QString email = stored.value(kMediaCustomerEmail).toString();
    const QString password = stored.value(kMediaCustomerPass).toString();
    try {
        account.validateRequiredFieldsForUploadService();
    } catch (const VMRException& e) {
        // The exception's name tells which field failed. A publishing name can be fetched with the
        // e-mail and password; any other failure goes on to the caller.
        if (e.name() != kMediaCustomerPublishingName)
            throw;
        repairPublishingName(account, email, password);
    }
    // A failed authentication is answered by fetching the publishing name again. If that request
    // throws as well, its exception leaves this method and no client is made.
    try {
        account.validateAuthentication();
    } catch (const VMRException&) {
        repairPublishingName(account, email, password);
    }
    // Read again because a repair may have stored a new publishing name that the earlier copy
    // lacks.
    stored = account.getUserData();
    return std::make_unique<VMRUploader>(stored.value(kMediaCustomerPublishingName).toString(), stored.value(kMediaCustomerPass).toString());
}

std::shared_ptr<VMRAutomaticallyRefreshingUploader> VMRUploaderSetup::automaticallyRefreshingUploaderUsingCustomerMetadata()
{
    return std::make_shared<VMRAutomaticallyRefreshingUploader>(uploadingUsingCustomerMetadata());
}

VMRUploaderFactory& VMRUploaderFactory::defaultFactory()
{
    static VMRUploaderFactory factory;
    return factory;
}

VMRUploaderFactory::VMRUploaderFactory() = default;

std::shared_ptr<VMRAutomaticallyRefreshingUploader> VMRUploaderFactory::createNewUploader()
{
    try {
        return VMRUploaderSetup::automaticallyRefreshingUploaderUsingCustomerMetadata();
    } catch (const VMRException& e) {
        // authenticator() locks mutex_ and returns a shared copy, so the prompt below runs without
        // the lock. As the mutex is not recursive, this method must not be called with it held.
        auto auth = authenticator();
        if (e.name() == VMRUploaderServerNotAvailable) {
            VMR_LOG_ERROR(Uploader, "Unable to connect to server due to a network problem.");
            return nullptr;
        }
        if (!auth) {
            VMR_LOG_ERROR(Uploader, "Unable to request credentials from user. No authenticator set - returning nil");
            return nullptr;
        }
        if (!auth->requestCredentialsFromUser())
            return nullptr;
        try {
            return VMRUploaderSetup::automaticallyRefreshingUploaderUsingCustomerMetadata();
        } catch (const VMRException& again) {
            VMR_LOG_ERROR(Uploader, "Error getting uploader after successfully getting credentials from user. %@", again.description());
            return nullptr;
        }
    }
}

std::shared_ptr<VMRAutomaticallyRefreshingUploader> VMRUploaderFactory::uploaderWithName(const QString& name)
{
    {
        std::lock_guard lock(mutex_);
        if (auto it = uploaders_.find(name); it != uploaders_.end())
            return it.value();
    }
    // Runs unlocked, so two threads can both miss and both build: the second then finds the slot
    // filled, drops its own client and returns the first. A failure is not kept, so the next call
    // tries again.
    auto made = createNewUploader();
    if (!made)
        return nullptr;
    std::lock_guard lock(mutex_);
    // Another thread may have made one meanwhile; the first one kept wins.
    auto& slot = uploaders_[name];
    if (!slot)
        slot = made;
    return slot;
}

QString VMRUploaderFactory::stringForMedia(const void* media)
{
    // The key is the object's address in decimal, not its content: address 0x1000 gives
    // "media-4096".
    return stringWithFormat("media-%ld", static_cast<long>(reinterpret_cast<quintptr>(media)));
}

std::shared_ptr<VMRAutomaticallyRefreshingUploader> VMRUploaderFactory::uploaderForMedia(const void* media, std::mutex* itemMutex)
{
    if (!media)
        return nullptr;
    std::unique_lock<std::mutex> itemLock;
    // Taken before the factory's mutex_; keep this order elsewhere. The caller must not already
    // hold the item's mutex.
    if (itemMutex)
        itemLock = std::unique_lock(*itemMutex);
    return uploaderWithName(stringForMedia(media));
}

void VMRUploaderFactory::injectReplacementUploaderForMedia(const void* media, std::shared_ptr<VMRAutomaticallyRefreshingUploader> uploader)
{
    std::lock_guard lock(mutex_);
    // Replaces an entry of the same key; holders of the earlier uploader keep theirs alive through
    // their shared pointers.
    uploaders_.insert(stringForMedia(media), std::move(uploader));
}

void VMRUploaderFactory::forgetAll()
{
    std::lock_guard lock(mutex_);
    uploaders_.clear();
}

std::shared_ptr<VMRAuthentication> VMRUploaderFactory::authenticator() const
{
    std::lock_guard lock(mutex_);
    return authenticator_;
}

void VMRUploaderFactory::setAuthenticator(std::shared_ptr<VMRAuthentication> authenticator)
{
    std::lock_guard lock(mutex_);
    authenticator_ = std::move(authenticator);
}
