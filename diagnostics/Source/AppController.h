#pragma once
// The diagnostics tool's flow: intro (unless the user knows it) -> support configuration ->
// product (command line or chooser) -> collecting -> data entry -> sending -> the server's
// message and quit. Lives on the main thread; the fetch, the collector and the sender run on
// threads of their own and report here on the main thread.
//
// Command line (the user-defaults argument domain): "-productName", "-shortVersion",
// "-longVersion", "-imagePath". User defaults: "email", "knowsTheDeal".

#include "Collector.h"
#include "MovieFileMetaExtract.h"
#include "Observable.h"
#include "OperationWithFlag.h"
#include "Sender.h"
#include "Threads.h"

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

class DiagnosticWindow;
class QDialog;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTableWidget;
class UserDefaults;

inline const QString kDiagnosticsStartText = QStringLiteral(
    "<please type a detailed description of your problem here - and then press the 'Submit' button below>");

class AppController : public QObject, public Observable, public OperationWithFlagDelegate {
    Q_OBJECT
public:
    struct Attachment {
        QString path;
        quint64 size = 0; // kilobytes
        std::shared_ptr<MovieFileMetaExtract> metaObject;
    };

    explicit AppController(UserDefaults& defaults, QObject* parent = nullptr);
    ~AppController() override;

    // Builds the windows, reads the command line and, on the next turn of the event loop, shows
    // the intro or fetches the configuration.
    void awakeFromNib();

    // Outlets.
    DiagnosticWindow* mainWindow = nullptr;
    QDialog* startupIntroAppWindow = nullptr;
    QProgressBar* progressWheel = nullptr;
    QDialog* submitWindow = nullptr;
    QProgressBar* submitPercentage = nullptr;
    QSplitter* splitter = nullptr;
    QPlainTextEdit* messageView = nullptr;
    QTableWidget* attachmentsTableView = nullptr;
    QLineEdit* productVersionField = nullptr;
    QDialog* chooseAppWindow = nullptr;
    QListWidget* chooseAppList = nullptr;
    QLineEdit* emailField = nullptr;
    QLineEdit* usernameField = nullptr;
    QLabel* submitReasonLabel = nullptr;
    QLabel* sendErrorLabel = nullptr;
    QPushButton* submitButton = nullptr;

    // Observable values.
    QVariantMap supportData() const { return supportData_; }
    QVariantList appChoices() const { return appChoices_; }
    QList<Attachment> attachments() const { return attachments_; }
    QString product() const { return product_; }
    void setProduct(const QString& product);
    QString productVersion() const { return productVersion_; }
    void setProductVersion(const QString& version);
    QString bundleID() const { return bundleID_; }
    QString email() const;
    void setEmail(const QString& email);
    QString name() const { return name_; }
    void setName(const QString& name);
    QString msg() const { return msg_; }
    void setMsg(const QString& msg);
    QString submitReason() const;
    bool collectorWorked() const { return collectorWorked_; }
    bool dataEntryEnabled() const;
    bool submitEnabled() const;
    bool calledWithArgs() const { return calledWithArgs_; }
    int selectedAppChoice() const { return selectedAppChoice_; }
    void setSelectedAppChoice(int index) { selectedAppChoice_ = index; }
    // The last send's error text; empty after a success or before any send.
    QString lastSendError() const { return lastSendError_; }
    QVariant valueForKey(const QString& key) const override;

    // Actions.
    void showAlert();
    void resetDialogWarnings();
    void chooseAppEndOK();
    void chooseAppEndWithQuit();
    void startupIntroAppEndOK();
    void startupIntroEndWithQuit();
    void beginCollection();
    void showSelectedAttachmentsInFinder();
    void openSelectedAttachmentsInFinder();
    void redirectHelp();
    void beginSending();
    void deleteSelected(); // delete:
    void newAttachment();
    void cancelSubmit();

    void addAttachmentsForPathsIn(const QStringList& paths);
    void fetchSupportData();
    void checkThatDataCollectionCanStart();

    // Application delegate.
    void applicationDidFinishLaunching();
    // Releases the operations and deletes the files made for the ticket.
    void applicationShouldTerminate();

    // Operation events (main thread).
    void operationStarted(OperationWithFlag* operation) override;
    void operationProgress(OperationWithFlag* operation) override;
    void operationFinished(OperationWithFlag* operation) override;

    Collector* collector() const { return collector_.get(); }
    Sender* sender() const { return sender_.get(); }

private:
    void buildWindows();
    void supportDataArrived(const std::optional<QVariantMap>& data);
    void collectionFinished();
    void sendingFinished();
    void cleanUp();
    void terminate();
    void refreshAttachmentsTable();
    void updateSubmitState();
    QList<int> selectedAttachmentRows() const;
    void setString(QString& field, const QString& value, const QString& key);

    UserDefaults& defaults_;
    QVariantList appChoices_;
    QString bundleID_;
    int selectedAppChoice_ = 0;
    bool calledWithArgs_ = false;
    QList<Attachment> attachments_;
    QVariantMap supportData_;
    bool haveSupportData_ = false;
    QString email_;
    QString name_;
    QString msg_;
    QString product_;
    QString productVersion_;
    bool versionFromInstallation_ = false; // shown before any product was chosen
    bool collectorWorked_ = false;
    bool lastSubmitEnabled_ = false;
    QString lastSubmitReason_;
    QString lastSendError_;
    std::unique_ptr<Collector> collector_;
    std::unique_ptr<Sender> sender_;
    NamedThread fetchThread_;
    bool cleanedUp_ = false;
};
