/*
 * Checks what the user typed, asks the account server to create or confirm the account, and stores
 * the accepted account. Both requests take one path: the fields are validated, the blocking work
 * runs on a thread while the main thread handles events, and a failure becomes the last error.
 * Name and e-mail are read back from the preferences store, so a caller must set them before it
 * validates or sends. A change of publishing name goes to the shared uploader first and then into
 * the stored account.
 */
#include "VMRCredentialsController.h"

#include "CustomerMetadata.h"
#include "Format.h"
#include "Log.h"
#include "Threads.h"
#include "VMRUploader.h"
#include "VMRMediaController.h"
#include "VMRUploaderPrefs.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QRegularExpression>
#include <QUrlQuery>

namespace {

// Gives the code here a translation context, as these controllers do not use QObject's own.
QString tr(const char* text)
{
    return QCoreApplication::translate("VMRCredentialsController", text);
}

QString storeValue(const QString& key)
{
    auto prefs = VMRUploaderPrefs::uploaderPrefs();
    return prefs ? prefs->objectForKey(key).toString() : QString();
}

void setStoreValue(const QString& key, const QString& value)
{
    // A null text is written as an empty one, so clearing a field with QString() leaves an empty
    // value in the store.
    if (auto prefs = VMRUploaderPrefs::uploaderPrefs())
        prefs->setObject(value.isNull() ? QString(QLatin1String("")) : value, key);
    VMRUploaderPrefs::synchronize();
}

void pointAtAccountServer(CustomerMetadata& account)
{
    const QString server = VMRUploader::authServerURL();
    // Without a configured address the account keeps the host it came with.
    if (!server.isEmpty())
        account.setHost(QUrl(server));
}

// Runs work on a thread of its own while the main thread's events go on (the account server and
// the desktop's keyring may both take long to answer), and returns once it has ended.
void runWithoutHoldingUpEvents(const std::function<void()>& work)
{
    // Off the main thread, or without an application, there are no interface events to keep going,
    // so the work runs in place.
    if (!QCoreApplication::instance() || !isMainThread()) {
        work();
        return;
    }
    QEventLoop loop;
    NamedThread thread(QStringLiteral("hosting-account"), [&] {
        work();
        // Queued to the loop's thread: if the work ends before exec() starts, the quit waits there
        // and still ends the loop. A direct call at that moment would be lost.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
}

} // namespace

bool VMRCredentialsController::requestCredentialsFromUser()
{
    if (!presenter_) {
        VMR_LOG_INFO(Uploader, "Now allowing credentials to be requested yet - don't have a main window");
        return false;
    }
    bool accepted = false;
    // The call waits for the main thread, which is why the reference to the local result stays
    // valid until it is set.
    performOnMainThread([this, &accepted] {
        // Comes before the presenter, because the dialog picks its title, fields and button by
        // this mode while it is built.
        chooseCreateMode();
        accepted = presenter_(*this);
    },
                        true);
    return accepted;
}

bool VMRCredentialsController::chooseCreateMode()
{
    // With creation not allowed, the stored account is not even looked at and the log-in sheet
    // keeps the remembered name and e-mail. Create mode overwrites both in the store with empty
    // texts.
    createMode_ = allowCreation_ && !CustomerMetadata().hasAllRequiredFieldsForUploadService();
    if (createMode_) {
        setName(QString());
        setEmail(QString());
        password_.clear();
    }
    return createMode_;
}

QString VMRCredentialsController::name() const
{
    return storeValue(kVMRCredentialsName);
}

void VMRCredentialsController::setName(const QString& name)
{
    setStoreValue(kVMRCredentialsName, name);
}

QString VMRCredentialsController::email() const
{
    return storeValue(kVMRCredentialsEmail);
}

void VMRCredentialsController::setEmail(const QString& email)
{
    setStoreValue(kVMRCredentialsEmail, email);
}

bool VMRCredentialsController::validateFields()
{
    // The first missing field sets the message, so a user who left both empty is told about the
    // e-mail first.
    if (email().isEmpty()) {
        setLastError(tr("Email is a required field"));
        return false;
    }
    if (password_.isEmpty()) {
        setLastError(tr("Password is required"));
        return false;
    }
    return true;
}

bool VMRCredentialsController::validateCreateAccountFields()
{
    if (name().isEmpty()) {
        setLastError(tr("Name is a required"));
        return false;
    }
    return validateFields();
}

bool VMRCredentialsController::testCredentials()
{
    return request(false);
}

bool VMRCredentialsController::createAccount()
{
    return request(true);
}

bool VMRCredentialsController::request(bool create)
{
    testing_ = true;
    bool ok = false;
    if (create ? validateCreateAccountFields() : validateFields()) {
        setLastError(QString());
        // Copies for the worker: the main thread goes on with events and could change the fields
        // during the request.
        const QString name = this->name(), email = this->email(), password = password_;
        QString error;
        runWithoutHoldingUpEvents([&] {
            try {
                CustomerMetadata account;
                pointAtAccountServer(account);
                if (create)
                    account.createUserAccount(name, email, password);
                // Comes after the creation, since it asks with the e-mail and password that were
                // just registered.
                const QString publishingName = account.requestMediaPublishingName(email, password);
                if (!publishingName.isEmpty())
                    account.storeUserData(email, password, publishingName);
                ok = true;
            } catch (const VMRException& e) {
                error = e.reason();
            }
        });
        // The worker has ended by now, so its plain locals can be read here without a lock.
        if (!ok)
            setLastError(error);
    }
    testing_ = false;
    return ok;
}

QString VMRCredentialsController::lastError() const
{
    // Held while the text is copied, so a reader on another thread does not meet a half-written
    // message.
    std::lock_guard lock(lock_);
    return lastError_;
}

void VMRCredentialsController::setLastError(const QString& message)
{
    std::lock_guard lock(lock_);
    lastError_ = message;
}

QUrl VMRCredentialsController::passwordReminderURL()
{
    CustomerMetadata account;
    pointAtAccountServer(account);
    // An empty address tells makeHelpLink to return plain text instead of a link.
    if (!account.host().isValid() || account.host().host().isEmpty())
        return QUrl();
    QUrl url = account.host();
    url.setPath(QStringLiteral("/store/store.php"));
    url.setQuery(QStringLiteral("shpage=&forgot=1"));
    return url;
}

QString VMRCredentialsController::replaceLinkInDescription(const QString& text)
{
    QString word = tr("Tandrel here text placeholder");
    // A missing translation gives back the source text, so the placeholder itself means that the
    // ordinary word is to be used.
    if (word.isEmpty() || word == QLatin1String("Tandrel here text placeholder"))
        word = tr("here");
    const QUrl page = VMRMediaController::learnMoreURL();
    // Takes the first match, even inside a longer word, so an introduction must not have "there"
    // before its "here".
    const qsizetype at = text.indexOf(word);
    if (at <= 0 || page.isEmpty())
        return text.toHtmlEscaped();
    // Each piece is escaped by itself so that only the link stays markup. In "Click here." the
    // word is at 6: "Click " goes before the link and "." after it.
    return text.left(at).toHtmlEscaped()
        + stringWithFormat("<a href=\"%@\">%@</a>", page.toString(QUrl::FullyEncoded).toHtmlEscaped(), word.toHtmlEscaped())
        + text.mid(at + word.size()).toHtmlEscaped();
}

QString VMRCredentialsController::makeHelpLink(const QString& text)
{
    const QUrl page = passwordReminderURL();
    if (page.isEmpty())
        return text.toHtmlEscaped();
    return stringWithFormat("<a href=\"%@\">%@</a>", page.toString(QUrl::FullyEncoded).toHtmlEscaped(), text.toHtmlEscaped());
}

QString VMRCredentialsController::messageForLines(const QString& message, int lines)
{
    if (lines <= kMaxMessageLines)
        return message;
    // The whole text goes to the log, as the sheet shows only its start: at 7 lines the first 80
    // characters and three dots, at 6 lines all of it.
    VMR_LOG_ERROR(Uploader, "Credentials Error: %@", message);
    return message.left(kShortMessageLength) + QStringLiteral("...");
}

// ---- change of publishing name ----

QString VMRChangePubNameController::existingPublishingName()
{
    return CustomerMetadata::storedPublishingName();
}

bool VMRChangePubNameController::newNameIsValid()
{
    static const QRegularExpression allowed(QStringLiteral("^[\\p{L}\\p{N}\\s]*$"));
    // "My Movies 2" passes and "my_movies" does not. The check also sets or clears the message, so
    // callers read lastError() after it.
    if (allowed.match(newName_).hasMatch()) {
        lastError_.clear();
        return true;
    }
    lastError_ = tr("Publishing name must contain alpha numerics and whitespace only");
    return false;
}

bool VMRChangePubNameController::changePublishingName()
{
    auto shared = VMRUploaderFactory::defaultFactory().sharedUploader();
    if (!shared)
        return false;
    VMRUploader& uploader = shared->uploader();
    if (uploader.changeUsernameTo(newName_)) {
        // The stored account takes the new name too, or the next start would publish under the old one.
        const QString name = newName_;
        runWithoutHoldingUpEvents([&name] {
            try {
                CustomerMetadata account;
                // Read first so that e-mail and password are written back unchanged beside the new
                // name.
                const QVariantMap stored = account.getUserData();
                account.storeUserData(stored.value(kMediaCustomerEmail).toString(), stored.value(kMediaCustomerPass).toString(), name);
            } catch (const VMRException& e) {
                // Only logged: the server has already taken the name, so the change still counts
                // as done.
                VMR_LOG_ERROR(Uploader, "The new publishing name could not be stored with the account: %@", e.reason());
            }
        });
        lastError_.clear();
        return true;
    }
    const VMRError error = uploader.error();
    // A name collision gets a text of its own that tells the user what to do; other errors show
    // their own description.
    if (!error.userInfo.isEmpty())
        lastError_ = error.userInfo.value(VMRUploaderErrorType).toString() == VMRUploaderNamespaceCollision
            ? tr("Name in use or used in the past. Please choose another")
            : error.localizedDescription();
    return false;
}
