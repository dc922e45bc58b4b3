#pragma once
// The hosting account's log-in and create-account sheets, without their windows: what the fields
// hold, their checks, the requests to the account server and the message shown under the fields.
// The uploader factory's authenticator: asked from an operation's thread, it has the presenter
// (the sheet) ask the user on the main thread and waits. Name and e-mail typed into the sheets are
// kept in the uploader store ("vmrCredentialsName", "vmrCredentialsEmail"); the password only in
// the stored account.

#include "VMRUploaderFactory.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>

inline const QString kVMRCredentialsName = QStringLiteral("vmrCredentialsName");
inline const QString kVMRCredentialsEmail = QStringLiteral("vmrCredentialsEmail");

class VMRCredentialsController : public VMRAuthentication {
public:
    static constexpr int kMaxMessageLines = 6;
    static constexpr int kShortMessageLength = 80;

    // Shows the sheet (create mode or log-in) on the main thread and runs it until the user is
    // done; true when the account was accepted (the sheet closed after success). Not given: no
    // window to show a sheet on.
    using Presenter = std::function<bool(VMRCredentialsController&)>;
    void setPresenter(Presenter presenter) { presenter_ = std::move(presenter); }

    // Any thread; false without a presenter.
    bool requestCredentialsFromUser() override;

    bool allowCreationOfAccount() const { return allowCreation_; }
    void setAllowCreationOfAccount(bool allow) { allowCreation_ = allow; }
    // The create-account sheet when creation is allowed and the stored account is incomplete
    // (its fields then start empty), else the log-in sheet.
    bool chooseCreateMode();
    bool loginButtonPerformsCreate() const { return createMode_; }

    QString name() const;
    void setName(const QString& name);
    QString email() const;
    void setEmail(const QString& email);
    QString password() const { return password_; }
    void setPassword(const QString& password) { password_ = password; }

    bool validateFields();
    bool validateCreateAccountFields();
    // The requests; false with the server's reason as the message when it refused. Called on the
    // main thread, they and the storing of the account run on a thread of their own while the
    // program's events go on (the keyring may be slow to answer).
    bool testCredentials();
    bool createAccount();
    bool testingCredentials() const { return testing_; }

    QString lastError() const;
    void setLastError(const QString& message);
    // The message as the sheet shows it: a text that needs more than six lines (of the field's
    // width) is cut to its first 80 characters and "...".
    static QString messageForLines(const QString& message, int lines);

    // The account server's password-reminder page; empty without an account server.
    static QUrl passwordReminderURL();
    // The introduction text of a sheet as rich text, its word "here" (localized, and not as the
    // first word) linked to the maker's hosting information page when that is known.
    static QString replaceLinkInDescription(const QString& text);
    // The text as rich text linked as a whole to the password-reminder page.
    static QString makeHelpLink(const QString& text);

private:
    bool request(bool create);
    Presenter presenter_;
    bool allowCreation_ = false;
    bool createMode_ = false;
    QString password_;
    std::atomic<bool> testing_{false};
    mutable std::mutex lock_;
    QString lastError_;
};

// The change of publishing name.
class VMRChangePubNameController {
public:
    QString newPublishingName() const { return newName_; }
    void setNewPublishingName(const QString& name) { newName_ = name; }
    static QString existingPublishingName();
    // Letters, digits and white space only (an empty name too); else the message says so.
    bool newNameIsValid();
    // Through the factory's shared client; the message on failure.
    bool changePublishingName();
    QString lastError() const { return lastError_; }
    // Each showing of the sheet starts with no name and no message.
    void reset()
    {
        newName_.clear();
        lastError_.clear();
    }

private:
    QString newName_, lastError_;
};

// Fields limited to 150 characters.
class TextFieldLimitFormatter {
public:
    static constexpr int kLimit = 150;
    static bool isPartialStringValid(const QString& proposed) { return proposed.size() <= kLimit; }
};
