/*
 * Builds the ticket's form from the support configuration, hands it to a CurlDataLoad on the
 * operation's thread and turns the outcome into the operation's success flag or error text. The
 * transfer's percentages come back through curlDataLoadProgressPercent() and go on to the delegate
 * as progress events. Attachment paths have to be set before start(), because main() reads them on
 * the other thread without a lock.
 */
#include "Sender.h"

#include "Log.h"
#include "Support.h"

Sender::Sender(OperationWithFlagDelegate* delegate, const QVariantMap& supportData, const QString& productName,
               const QString& productVersion, const QString& senderEmail, const QString& senderName,
               const QString& contentMessage)
    : OperationWithFlag(delegate), supportData_(supportData), productName_(productName),
      productVersion_(productVersion), senderEmail_(senderEmail), senderName_(senderName), content_(contentMessage)
{
}

// The thread has to end here, while loader_, supportData_ and the virtual main() of this class
// still exist; the base destructor runs only after they are gone.
Sender::~Sender()
{
    cancel();
    clearDelegate();
    waitUntilFinished();
}

QVariantMap Sender::formFields() const
{
    QVariantMap fields;
    const QVariantMap autoFill = supportData_.value(QStringLiteral("autoFill")).toMap();
    for (auto it = autoFill.cbegin(); it != autoFill.cend(); ++it)
        fields.insert(it.key(), it.value().toString());
    const std::pair<const char*, QString> named[] = {
        {"subjectName", QStringLiteral("diagnostics report")},
        {"emailName", senderEmail_},
        {"usernameName", senderName_},
        {"versionName", productVersion_},
        {"descriptionName", content_},
    };
    // The configuration gives the form's own name for each value: with "subjectName" set to
    // "subject", the field sent is "subject" = "diagnostics report", and insert() replaces an
    // "autoFill" entry "subject".
    for (const auto& [key, value] : named) {
        const QString name = supportData_.value(QString::fromLatin1(key)).toString();
        if (!name.isEmpty())
            fields.insert(name, value);
    }
    return fields;
}

void Sender::main()
{
    fireStartedEvent();
    const QUrl url(supportData_.value(QStringLiteral("supportURL")).toString());
    const QString attachmentName = supportData_.value(QStringLiteral("attachmentName")).toString();
    QStringList files = attachmentPaths_;
    if (attachmentName.isEmpty() && !files.isEmpty()) {
        VMR_LOG_WARN(Application, "The support configuration names no attachment field; %d files are not sent",
                     int(files.size()));
        files.clear();
    }
    loader_ = std::make_unique<CurlDataLoad>(url, formFields(), files, attachmentName);
    loader_->setDelegate(this);
    // This is the flag that cancel() sets, so a cancel from another thread can reach a running
    // transfer.
    loader_->setCancelFlag(cancelledFlag());
    loader_->setSupportHost(Support::supportDataURL());
    loader_->setCertificateAuthorityFile(Support::certificateAuthorityFile());
    if (loader_->runCurl())
        setOperationSucceeded(true);
    else
        setErrorText(loader_->outputMessage());
}

void Sender::curlDataLoadProgressPercent(CurlDataLoad*, double percent)
{
    // The value is stored before the event, so the delegate reads the new one: 12.5 percent
    // arrives as 0.125.
    setProgress(percent / 100.0);
    fireProgressEvent();
}
