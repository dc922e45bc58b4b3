#pragma once
// Sends the support ticket (CurlDataLoad) on the operation's own thread: the configuration's
// "autoFill" fields, then the named fields for subject, e-mail, user name, version and
// description (they win over "autoFill" entries of the same name; a name the configuration does
// not give leaves its field out), and the attachments as "<attachmentName>0", "1", ...

#include "CurlDataLoad.h"
#include "OperationWithFlag.h"

#include <QStringList>
#include <QVariantMap>

#include <memory>

class Sender : public OperationWithFlag, private CurlDataLoadDelegate {
public:
    Sender(OperationWithFlagDelegate* delegate, const QVariantMap& supportData, const QString& productName,
           const QString& productVersion, const QString& senderEmail, const QString& senderName,
           const QString& contentMessage);
    ~Sender() override;

    void setAttachmentPaths(const QStringList& paths) { attachmentPaths_ = paths; }
    CurlDataLoad* loader() const { return loader_.get(); }
    // The form fields that main() sends.
    QVariantMap formFields() const;

    QString description() const override { return QStringLiteral("Sender"); }

protected:
    void main() override;

private:
    void curlDataLoadProgressPercent(CurlDataLoad* loader, double percent) override;

    const QVariantMap supportData_;
    QStringList attachmentPaths_;
    const QString productName_, productVersion_, senderEmail_, senderName_, content_;
    std::unique_ptr<CurlDataLoad> loader_;
};
