/*
 * Fills a modal sheet from a service's saved values, checks what the user entered and hands back
 * the upload description; a second, small class does the same step for the hosting service without
 * showing a sheet of its own. The path for a script service is prepare(), then exec() and commit()
 * in a loop until no required field is missing or the user cancels. Passwords take a side path: a
 * worker thread asks the keyring, and its answers return to the main thread, where passwordFound()
 * fills the field. The lookup number and the pending, typed and waiting flags tie the two together
 * and are touched on the main thread only. prepare() has to run before commit(), which writes into
 * the description prepared there.
 */
#include "UploadWindowController.h"

#include "CustomerMetadata.h"
#include "Format.h"
#include "Log.h"
#include "NSApplication+Identification.h"
#include "NSString+Additions.h"
#include "Recording.h"
#include "SecretStore.h"
#include "Threads.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "VMRUploaderClient.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPixmap>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace {

// The service name comes first and no separator is added: service "Foo" with suffix "uploadTitle"
// gives "FoouploadTitle". Saved values are found under these exact strings, so a changed form
// would lose them.
QString key(const QString& service, const char* suffix) { return service + QLatin1String(suffix); }

// Storing, lookup and removal all identify the item by these attributes; they have to stay the
// same in all three, or a stored password is no longer found.
SecretStore::Attributes passwordItem(const QString& service) { return {{QStringLiteral("service"), service}}; }

// The services' passwords are read and written on a thread of their own, one piece of work at a
// time in the order asked (a password stored is there for the next lookup): the desktop's
// keyring may take long to answer, or never, while it waits to be unlocked or hangs. Work still
// queued at exit is done before the process ends.
class PasswordThread {
public:
    static PasswordThread& instance()
    {
        // Built at the first use and destroyed at process exit, which is when the destructor lets
        // the remaining work finish.
        static PasswordThread thread;
        return thread;
    }
    void post(std::function<void()> work)
    {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        wake_.notify_one();
    }
    // Only asks the thread to stop. The wait for it happens afterwards, when the members are
    // destroyed and thread_ goes first.
    ~PasswordThread()
    {
        {
            // The flag is set under the mutex so that run() cannot test it, miss the change and
            // then sleep through the notification.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
    }

private:
    // Members are initialized in the order of their declaration, so the mutex, the condition and
    // the queue exist before run() can touch them.
    PasswordThread() : thread_(QStringLiteral("upload-passwords"), [this] { run(); }) {}
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // The wait ended with nothing queued, so stopping_ must be set. With two pieces of
            // work left at exit, both are run first and the third round returns here.
            if (queue_.empty())
                return;
            const std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            // The lock is released while the work runs, since a keyring call may block for long
            // and post() on the main thread must not wait behind it. The piece is already off the
            // queue by then.
            lock.unlock();
            work();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    NamedThread thread_; // last: joined before the queue goes
};

} // namespace

bool UploadFormatter::getObjectValue(const QString& text, QString* error) const
{
    // Only an empty text can fail, and only when required: "" is refused then, while a single
    // space passes.
    if (!text.isEmpty() || !required_)
        return true;
    if (error)
        *error = QStringLiteral("A value is required");
    return false;
}

// Builds the widgets once, without any service's values; prepare() fills and enables them for each
// showing.
UploadWindowController::UploadWindowController(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(tr("Upload"));
    setWindowModality(Qt::WindowModal);
    serviceImage_ = new QLabel(this);
    serviceImage_->setFixedSize(64, 64);
    serviceImage_->setScaledContents(true);
    username_ = new QLineEdit(this);
    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    // textEdited comes only from the user's typing, not from setText() or clear(), so filling the
    // field from the keyring does not count as typed. The button is tested because it is created
    // further down.
    connect(password_, &QLineEdit::textEdited, this, [this] {
        passwordTyped_ = true;
        // A typed password need not wait for the remembered one.
        if (uploadButton_)
            uploadButton_->setEnabled(true);
    });
    title_ = new QLineEdit(this);
    descriptionField_ = new QLineEdit(this);
    category_ = new QComboBox(this);
    keywords_ = new QPlainTextEdit(this);
    keywords_->setFixedHeight(60);
    auto* form = new QFormLayout;
    form->addRow(tr("Username"), username_);
    form->addRow(tr("Password"), password_);
    form->addRow(tr("Title"), title_);
    form->addRow(tr("Description"), descriptionField_);
    form->addRow(tr("Category"), category_);
    form->addRow(tr("Keywords"), keywords_);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    uploadButton_ = buttons->addButton(tr("Upload"), QDialogButtonBox::AcceptRole);
    uploadButton_->setDefault(true);
    // Connected to uploadPressed() and not straight to accept(), so that a press can be held back
    // while the password lookup is under way.
    connect(buttons, &QDialogButtonBox::accepted, this, &UploadWindowController::uploadPressed);
    waitingText_ = new QLabel(this);
    waitingText_->setWordWrap(true);
    waitingText_->hide();
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(serviceImage_, 0, Qt::AlignHCenter);
    layout->addLayout(form);
    layout->addWidget(waitingText_);
    layout->addWidget(buttons);
}

UploadWindowController::~UploadWindowController() = default;

QString UploadWindowController::passwordFilePath(const QString& service)
{
    return stringWithFormat("%@/Upload Passwords/%@", NSApplicationIdentification::applicationSupportFolder(), service);
}

namespace {

SecretStore::Status storeInSecretService(const QString& service, const QString& password, QString* error)
{
    return SecretStore::store(kUploadPasswordSchema, passwordItem(service), stringWithFormat("%@ upload password", service), password,
                              error);
}

} // namespace

// Looks in three places in turn: the Secret Service, the private file, then the old settings
// entry, which is moved on when found. It uses no widgets, as it runs on the password thread.
QString UploadWindowController::rememberedPassword(const QString& service)
{
    QString secret;
    if (SecretStore::lookup(kUploadPasswordSchema, passwordItem(service), &secret) == SecretStore::Status::Ok)
        return secret;
    const QString file = passwordFilePath(service);
    try {
        // No value means there is no kept password and the search goes on to the settings. A file
        // that cannot be read ends the search with an empty password, and the settings entry is
        // left untouched.
        if (const std::optional<QString> kept = CustomerMetadata::readPrivateSecret(file))
            return *kept;
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "The password for %@ cannot be read: %@", service, e.reason());
        return {};
    }
    // An older version kept it in the settings file, readable by others: it goes into the Secret
    // Service or, without one, into the private file, and leaves the settings file either way.
    UserDefaults& defaults = UserDefaults::standard();
    const QString legacy = defaults.stringForKey(key(service, "uploadPassword"));
    if (legacy.isEmpty())
        return legacy;
    QString error;
    // The private file is written only when the Secret Service did not take the password. The
    // settings entry is removed only after one of the two holds it, so a failure of both does not
    // lose it.
    if (storeInSecretService(service, legacy, &error) == SecretStore::Status::Ok
        || CustomerMetadata::writePrivateSecret(file, legacy, &error)) {
        defaults.removeObjectForKey(key(service, "uploadPassword"));
        defaults.synchronize();
    } else {
        VMR_LOG_ERROR(Application, "The password for %@ stays where it was: %@", service, error);
    }
    return legacy;
}

// False comes only from a failed rewrite of an existing private file. True also covers having
// neither a Secret Service nor a file, where the typed password serves this upload alone.
bool UploadWindowController::rememberPassword(const QString& service, const QString& password, QString* failure)
{
    QString error;
    SecretStore::Status status = password.isEmpty() ? SecretStore::remove(kUploadPasswordSchema, passwordItem(service), &error)
                                                    : storeInSecretService(service, password, &error);
    const QString file = passwordFilePath(service);
    // The file goes once the service holds the new password, as rememberedPassword() would
    // otherwise offer the outdated copy when the service does not answer. An empty password
    // deletes it whatever the service replied.
    if (status == SecretStore::Status::Ok || password.isEmpty()) {
        QFile::remove(file);
    } else if (QFileInfo::exists(file)) {
        // A password moved into the private file is kept there, up to date.
        if (!CustomerMetadata::writePrivateSecret(file, password, &error)) {
            VMR_LOG_ERROR(Application, "The password for %@ is not remembered: %@", service, error);
            if (failure)
                *failure = error;
            return false;
        }
    } else if (status == SecretStore::Status::Unavailable) {
        // Without a Secret Service a typed password is not remembered.
        VMR_LOG_INFO(Application, "The password for %@ is not remembered: %@", service, error);
    }
    return true;
}

// Starts a lookup and returns at once. The number taken here travels with the request, so that
// passwordFound() can tell its answer from an older one.
void UploadWindowController::lookUpPassword(const QString& service)
{
    const quint64 asked = ++passwordLookup_;
    passwordPending_ = true;
    passwordTyped_ = false;
    password_->setPlaceholderText(tr("Looking up..."));
    // The sheet may be destroyed before the keyring answers. The pointer then turns null, and it
    // is tested on the main thread, where the sheet lives.
    QPointer<UploadWindowController> self(this);
    PasswordThread::instance().post([self, service, asked] {
        const QString found = rememberedPassword(service);
        performOnMainThread([self, asked, found] {
            if (self)
                self->passwordFound(asked, found);
        },
                            false);
    });
}

void UploadWindowController::passwordFound(quint64 asked, const QString& password)
{
    // An answer for an earlier showing of the sheet fills nothing.
    if (asked != passwordLookup_ || !passwordPending_)
        return;
    passwordPending_ = false;
    password_->setPlaceholderText(passwordRequired() ? tr("required") : QString());
    // What the user typed meanwhile stays.
    if (!passwordTyped_)
        password_->setText(password);
    // Read before stopWaitingToUpload() clears it.
    const bool upload = waitingToUpload_;
    stopWaitingToUpload();
    emit passwordLookedUp();
    // A sheet cancelled during the wait is hidden by now, and a late answer must not accept it.
    // Pending is already false here, so the commit() that follows accept() treats the password as
    // known.
    if (upload && isVisible())
        accept();
}

void UploadWindowController::uploadPressed()
{
    // The remembered password is still being looked up and nothing was typed in its place: the
    // upload goes once the lookup has filled the field, not without it.
    if (passwordEnabled() && passwordPending_ && !passwordTyped_) {
        waitingToUpload_ = true;
        waitingText_->setText(tr("Waiting for the keyring to give the remembered password; the upload starts when it has."));
        waitingText_->show();
        // Enabled again by the answer, by typing a password or by the next prepare().
        uploadButton_->setEnabled(false);
        return;
    }
    stopWaitingToUpload();
    accept();
}

// Puts the flag, the text and the button back together; safe to call when nothing was waiting.
void UploadWindowController::stopWaitingToUpload()
{
    waitingToUpload_ = false;
    waitingText_->hide();
    uploadButton_->setEnabled(true);
}

// Uses the same queue as the lookups, so a sheet opened right after this upload looks the password
// up only once this store has finished.
void UploadWindowController::storePassword(const QString& service, const QString& password)
{
    QPointer<UploadWindowController> self(this);
    PasswordThread::instance().post([self, service, password] {
        QString error;
        const bool stored = rememberPassword(service, password, &error);
        performOnMainThread([self, service, stored, error] {
            if (!QCoreApplication::instance())
                return; // at exit
            // The alert does not depend on the sheet, so the user hears of the failure even when
            // the sheet is gone.
            if (!stored)
                VMRAlert::alertWithMessageText(tr("The password for %1 could not be remembered").arg(service), QStringLiteral("OK"), QString(),
                                               QString(), tr("This upload uses the password you typed, but the next one may not offer it: %1").arg(error))
                    ->runModal();
            // Tested after the alert, because its modal loop may run long enough for the sheet to
            // be destroyed.
            if (self)
                emit self->passwordStored(stored);
        },
                            false);
    });
}

QStringList UploadWindowController::splitUpKeywords(const QString& text)
{
    QStringList words;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    qsizetype start = 0;
    // Each piece lies between two neighbouring boundaries, spaces and punctuation included;
    // toNextBoundary() gives -1 past the end. "my HD-clip a" is cut into "my", " ", "HD", "-",
    // "clip", " ", "a" and yields my, HD, clip. Repeated words are kept.
    for (qsizetype end = finder.toNextBoundary(); end >= 0; end = finder.toNextBoundary()) {
        const QString piece = text.mid(start, end - start);
        start = end;
        const bool isWord = std::any_of(piece.begin(), piece.end(), [](QChar c) { return c.isLetterOrNumber(); });
        if (isWord && piece.size() > 1)
            words.append(piece);
    }
    return words;
}

void UploadWindowController::prepare(const QString& moviePath, const std::shared_ptr<const UploadJobFactory>& service)
{
    // Set first: the Required and Enabled questions below read the field levels from factory_.
    factory_ = service;
    const QString name = service->serviceName();
    const QPixmap icon = service->serviceIcon().isEmpty() ? QPixmap() : QPixmap(service->serviceIcon());
    serviceImage_->setPixmap(icon);
    // A service without a picture leaves no empty square above the fields.
    serviceImage_->setVisible(!icon.isNull());
    titleFormatter_ = UploadFormatter::uploadFormatter(titleRequired());
    description_ = std::make_unique<UploadJobDescription>();
    description_->path = moviePath;

    UserDefaults& defaults = UserDefaults::standard();
    description_->username = defaults.stringForKey(key(name, "uploadUsername"));
    description_->password.clear();
    description_->title = defaults.stringForKey(key(name, "uploadTitle"));
    description_->description = defaults.stringForKey(key(name, "uploadDescription"));
    QString keywords = defaults.stringForKey(key(name, "uploadKeywords"));
    // Also applies when the user emptied the field last time, since an empty text is what was
    // saved then.
    if (keywords.isEmpty())
        keywords = NSApplicationIdentification::appNameByBundle();
    // True only at level 2, required; a service that merely accepts the key (level 1) leaves it
    // false.
    description_->youtube_devkey = service->youtube_devkey == 2;

    category_->clear();
    for (const UploadCategory& c : service->categories())
        category_->addItem(c.long_name(), c.short_name());
    if (!service->categories().isEmpty()) {
        const QString last = defaults.stringForKey(key(name, "uploadLastCategory"));
        description_->category = last.isEmpty() ? service->categories().first().short_name() : last;
        const int index = category_->findData(description_->category);
        // A remembered category that the service no longer lists gives index -1, and the first one
        // is selected. commit() reads the box, so the outdated name does not reach the upload.
        category_->setCurrentIndex(index >= 0 ? index : 0);
    }

    const QString required = tr("required");
    username_->setPlaceholderText(usernameRequired() ? required : QString());
    password_->setPlaceholderText(passwordRequired() ? required : QString());
    title_->setPlaceholderText(titleRequired() ? required : QString());
    descriptionField_->setPlaceholderText(descriptionRequired() ? required : QString());
    username_->setEnabled(usernameEnabled());
    password_->setEnabled(passwordEnabled());
    title_->setEnabled(titleEnabled());
    descriptionField_->setEnabled(descriptionEnabled());
    category_->setEnabled(categoryEnabled());
    keywords_->setEnabled(keywordsEnabled());

    username_->setText(description_->username);
    password_->clear();
    passwordPending_ = false;
    stopWaitingToUpload();
    // Makes answers to earlier lookups stale even when this service takes no password and starts
    // no lookup of its own.
    ++passwordLookup_;
    if (passwordEnabled())
        lookUpPassword(name);
    title_->setText(description_->title);
    descriptionField_->setText(description_->description);
    keywords_->setPlainText(keywords);
    description_->keywords = splitUpKeywords(keywords);
    // Without a saved user name the user starts there; otherwise the title is the first field
    // likely to change.
    firstResponder_ = description_->username.isEmpty() ? static_cast<QWidget*>(username_) : title_;
    firstResponder_->setFocus();
}

QString UploadWindowController::missingFieldsText(const QString& missing)
{
    // translate() returns the key itself when there is no translation, which is how the English
    // sentence below gets chosen. For "Title" it reads "The following fields are required: Title".
    const QString format = QCoreApplication::translate("UploadWindowController", "Validation text");
    return stringWithFormat(format == QLatin1String("Validation text") ? QStringLiteral("The following fields are required: %@") : format,
                            missing);
}

// Needs a preceding prepare(). When a field is missing it returns before anything is saved, so the
// remembered values come only from complete entries.
QString UploadWindowController::commit()
{
    UploadJobDescription& d = *description_;
    // Only what the service takes goes into the description.
    d.username = usernameEnabled() ? username_->text() : QString();
    d.password = passwordEnabled() ? password_->text() : QString();
    d.title = titleEnabled() ? title_->text() : QString();
    d.description = descriptionEnabled() ? descriptionField_->text() : QString();
    // An empty box has index -1 and gives no category. The item's data is the short name, the form
    // the script expects, while the user sees the long one.
    d.category = categoryEnabled() && category_->currentIndex() >= 0 ? category_->currentData().toString() : QString();
    d.keywords = keywordsEnabled() ? splitUpKeywords(keywords_->toPlainText()) : QStringList();

    QString missing;
    // Collects names in the order of the calls: an empty user name and empty keywords, both
    // required, give "Username, Keywords".
    auto check = [&](bool required, bool empty, const char* name) {
        if (required && empty)
            NSMutableStringAdditions::appendWithComma(missing, tr(name));
    };
    check(usernameRequired(), d.username.isEmpty(), "Username");
    check(passwordRequired(), d.password.isEmpty(), "Password");
    // The formatter has already combined required and empty, hence the constant true.
    check(!titleFormatter_.getObjectValue(d.title), true, "Title");
    check(categoryRequired(), d.category.isEmpty(), "Category");
    check(descriptionRequired(), d.description.isEmpty(), "Description");
    check(keywordsRequired(), d.keywords.isEmpty(), "Keywords");
    if (!missing.isEmpty())
        return missing;

    const QString name = factory_->serviceName();
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setObject(key(name, "uploadUsername"), d.username);
    defaults.setObject(key(name, "uploadTitle"), d.title);
    defaults.setObject(key(name, "uploadDescription"), d.description);
    // Saved as words joined by spaces, which splitUpKeywords() takes apart again at the next
    // showing.
    defaults.setObject(key(name, "uploadKeywords"), d.keywordsAsString());
    defaults.setObject(key(name, "uploadLastCategory"), d.category);
    defaults.synchronize();
    // A password still being looked up that the user left alone is neither known nor changed.
    if (passwordEnabled() && (!passwordPending_ || passwordTyped_))
        storePassword(name, d.password);
    return QString();
}

std::unique_ptr<UploadJobDescription> UploadWindowController::getUploadJobInfoFor(QWidget* parent, Recording* recording,
                                                                                  const std::shared_ptr<const UploadJobFactory>& service)
{
    if (!recording || !service)
        return nullptr;
    // The current window flags are passed along because setParent() with a parent alone would turn
    // the dialog into an embedded child widget.
    if (parent && parentWidget() != parent)
        setParent(parent, windowFlags());
    // Runs once, outside the loop, so that what the user typed is still there when the sheet
    // returns after the alert.
    prepare(recording->filename(), service);
    VMR_LOG_VERBOSE(Application, "Begin sheet %@ for window %@", windowTitle(), parent ? parent->windowTitle() : QString());
    for (;;) {
        if (exec() != QDialog::Accepted)
            return nullptr;
        const QString missing = commit();
        if (missing.isEmpty())
            return std::move(description_);
        VMRAlert::alertWithMessageText(tr("Some fields are missing"), QStringLiteral("OK"), QString(), QString(),
                                       missingFieldsText(missing))
            ->runModal();
    }
}

// ---- the hosting step ----

bool VMRUploadWindowController::userValidated() { return client_.userValidated(); }

std::unique_ptr<VMRMediaUploadJobDescription> VMRUploadWindowController::getUploadJobInfoFor(QWidget* parent, Recording* recording)
{
    auto d = std::make_unique<VMRMediaUploadJobDescription>();
    d->path = recording ? recording->filename() : QString();
    d->recording = recording;
    // The description is handed out only when the client reports credentials; otherwise it is
    // discarded and the caller gets null.
    return client_.requestCredentials(parent) ? std::move(d) : nullptr;
}
