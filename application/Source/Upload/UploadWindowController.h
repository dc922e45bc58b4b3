#pragma once
// What the user supplies before an upload. For a script service a modal sheet on the main window
// asks for the fields the service supports, marks the required ones, remembers the last values
// per service (the password in the desktop's Secret Service, never in the settings file) and
// refuses to go on while a required field is empty. The sheet shows at once: the remembered
// password is looked up and stored on a thread of its own, the field filled in when the answer
// comes. For the hosting service no sheet is shown:
// the step only makes sure a hosting account is stored, asking the framework's log-in sheet when
// it is not.
//
// Main thread.

#include "UploadJobFactory.h"
#include "VMRHostingUploadJob.h"

#include <QDialog>

#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class Recording;
class VMRUploaderClient;

// The title field's check: an empty text is refused when the field is required.
class UploadFormatter {
public:
    explicit UploadFormatter(bool required) : required_(required) {}
    static UploadFormatter uploadFormatter(bool required) { return UploadFormatter(required); }
    // True when text is acceptable; otherwise false with *error "A value is required".
    bool getObjectValue(const QString& text, QString* error = nullptr) const;
    bool required() const { return required_; }

private:
    bool required_ = false;
};

// The Secret Service item that keeps a service's password.
inline const QString kUploadPasswordSchema = QStringLiteral("com.velmarook.GlimtraHD.UploadService");

class UploadWindowController : public QDialog {
    Q_OBJECT
public:
    explicit UploadWindowController(QWidget* parent = nullptr);
    ~UploadWindowController() override;

    // Runs the sheet over parent; the filled description, or none when the user cancelled.
    std::unique_ptr<UploadJobDescription> getUploadJobInfoFor(QWidget* parent, Recording* recording,
                                                              const std::shared_ptr<const UploadJobFactory>& service);

    // The sheet's steps, in the order getUploadJobInfoFor runs them.
    void prepare(const QString& moviePath, const std::shared_ptr<const UploadJobFactory>& service);
    // The Upload button: the localized names of the required fields still empty, joined by ", ";
    // when none, the values are remembered and the description is complete.
    QString commit();
    static QString missingFieldsText(const QString& missing);

    // Field states.
    bool usernameRequired() const { return level(&UploadJobFactory::username) == 2; }
    bool usernameEnabled() const { return level(&UploadJobFactory::username) != 0; }
    bool passwordRequired() const { return level(&UploadJobFactory::password) == 2; }
    bool passwordEnabled() const { return level(&UploadJobFactory::password) != 0; }
    bool titleRequired() const { return level(&UploadJobFactory::title) == 2; }
    bool titleEnabled() const { return level(&UploadJobFactory::title) != 0; }
    bool categoryRequired() const { return level(&UploadJobFactory::category) == 2; }
    bool categoryEnabled() const { return level(&UploadJobFactory::category) != 0; }
    bool descriptionRequired() const { return level(&UploadJobFactory::description) == 2; }
    bool descriptionEnabled() const { return level(&UploadJobFactory::description) != 0; }
    bool keywordsRequired() const { return level(&UploadJobFactory::keywords) == 2; }
    bool keywordsEnabled() const { return level(&UploadJobFactory::keywords) != 0; }

    // Words of the keywords text longer than one character, by the locale's word boundaries.
    static QStringList splitUpKeywords(const QString& text);

    UploadJobDescription* jobDescription() const { return description_.get(); }
    QLineEdit* usernameField() const { return username_; }
    QLineEdit* passwordField() const { return password_; }
    QLineEdit* titleField() const { return title_; }
    QLineEdit* descriptionField() const { return descriptionField_; }
    QComboBox* categoryField() const { return category_; }
    QPlainTextEdit* keywordsField() const { return keywords_; }
    QWidget* initialFirstResponder() const { return firstResponder_; }
    const UploadFormatter& titleFormatter() const { return titleFormatter_; }

    // The remembered password of a service. An older settings entry is moved into the Secret
    // Service or, without one, into a private file (mode 0600, kept as the hosting account's
    // password is), and taken out of the settings file.
    // Both may wait long on the Secret Service: not for the main thread.
    static QString rememberedPassword(const QString& service);
    // An empty password forgets the one remembered. False, with the reason, when it could not be
    // kept where it was.
    static bool rememberPassword(const QString& service, const QString& password, QString* error = nullptr);
    static QString passwordFilePath(const QString& service);

    // Whether the remembered password of the prepared service is still being looked up.
    bool passwordLookupPending() const { return passwordPending_; }

signals:
    // The lookup answered (the field is filled unless the user typed meanwhile).
    void passwordLookedUp();
    // The password confirmed by commit() was stored, or could not be (the user was told).
    void passwordStored(bool stored);

private:
    int level(int UploadJobFactory::*field) const { return factory_ ? (*factory_).*field : 0; }
    void lookUpPassword(const QString& service);
    void passwordFound(quint64 asked, const QString& password);
    void storePassword(const QString& service, const QString& password);
    void uploadPressed();
    void stopWaitingToUpload();

    std::shared_ptr<const UploadJobFactory> factory_;
    std::unique_ptr<UploadJobDescription> description_;
    UploadFormatter titleFormatter_{false};
    QLabel* serviceImage_ = nullptr;
    QLineEdit *username_ = nullptr, *password_ = nullptr, *title_ = nullptr, *descriptionField_ = nullptr;
    QComboBox* category_ = nullptr;
    QPlainTextEdit* keywords_ = nullptr;
    QWidget* firstResponder_ = nullptr;
    quint64 passwordLookup_ = 0;
    bool passwordPending_ = false;
    bool passwordTyped_ = false;
    bool waitingToUpload_ = false;
    QPushButton* uploadButton_ = nullptr;
    QLabel* waitingText_ = nullptr;
};

// The hosting service's step.
class VMRUploadWindowController {
public:
    explicit VMRUploadWindowController(VMRUploaderClient& client) : client_(client) {}
    // A description for the recording, or none when no hosting account is available.
    std::unique_ptr<VMRMediaUploadJobDescription> getUploadJobInfoFor(QWidget* parent, Recording* recording);
    bool userValidated();

private:
    VMRUploaderClient& client_;
};
