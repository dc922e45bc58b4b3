/*
 * Sends one ticket and turns the server's answer into a success flag and a message. runCurl()
 * clears the results of an earlier run, lets allowsURL() judge the address before a request
 * exists, builds the form and blocks in perform(), whose progress callback both honours the cancel
 * flag and feeds handleProgress(). The reply body passes through outputBuffer_ to handleOutput(),
 * the one place that can set success_ to true. setSupportHost() has to come before runCurl(),
 * because an https address is refused while the support host is empty.
 */
#include "CurlDataLoad.h"

#include "Format.h"
#include "HttpRequest.h"
#include "Log.h"
#include "PropertyList.h"

#include <cmath>

namespace {

// A reply is a short property list; anything far larger is not one.
constexpr qsizetype kMaximumReplySize = 1024 * 1024;
constexpr int kConnectTimeoutSeconds = 20;
// A server that stops reading the ticket or never answers ends the transfer after this long.
constexpr int kStallTimeoutSeconds = 60;

} // namespace

CurlDataLoad::CurlDataLoad(const QUrl& url, const QVariantMap& keyValuePairs, const QStringList& filesToAttach,
                           const QString& attachmentBaseName)
    : url_(url), keyValuePairs_(keyValuePairs), filesToAttach_(filesToAttach), attachmentBaseName_(attachmentBaseName)
{
}

bool CurlDataLoad::allowsURL(const QUrl& url, const QUrl& supportDataURL, QString* why)
{
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) {
        *why = QStringLiteral("not a plain web address");
        return false;
    }
    if (url.scheme() == QLatin1String("https")) {
        // The whole host name must match, so a subdomain of the support host is refused too.
        if (url.host().compare(supportDataURL.host(), Qt::CaseInsensitive) != 0) {
            *why = stringWithFormat("not on the support host %@", supportDataURL.host());
            return false;
        }
        return true;
    }
    if (url.scheme() == QLatin1String("http") && HttpRequest::isLoopbackHost(url.host()) && HttpRequest::isLoopbackHost(supportDataURL.host()))
        return true;
    *why = QStringLiteral("not an https address");
    return false;
}

// With 1900 of 2000 request bytes sent and no reply size known, this reports 95.0. Once a reply of
// 500 bytes is announced the total becomes 2500, and the finished request alone counts as 80.0, so
// a delegate must expect the figure to fall back.
void CurlDataLoad::handleProgress(long long dltotal, long long dlnow, long long ultotal, long long ulnow)
{
    // As curl's own progress bar counts: request and reply bytes together. Between the end of
    // the request and the reply's headers the total is not known yet; nothing is reported then.
    if (ultotal + dltotal <= 0 || (dltotal == 0 && ulnow >= ultotal && dlnow == 0))
        return;
    double total = double(ultotal + dltotal);
    const double point = double(ulnow + dlnow);
    // A reply of unannounced length has dltotal 0 while dlnow grows; raising the total to match
    // keeps the result at 100 or below.
    if (point > total)
        total = point;
    const double percent = std::round(point / total * 1000.0) / 10.0;
    // Repeats of the same tenth are dropped. The starting value -1 lets a first report of 0.0
    // through.
    if (percent == lastPercent_)
        return;
    lastPercent_ = percent;
    if (delegate_)
        delegate_->curlDataLoadProgressPercent(this, percent);
}

bool CurlDataLoad::handleOutput()
{
    QString why;
    const QVariant reply = PropertyList::fromData(outputBuffer_, &why);
    if (reply.metaType().id() != QMetaType::QVariantMap)
        return false;
    // A missing key reads as an empty string, so a dictionary without "status" counts as a
    // refusal.
    const QVariantMap map = reply.toMap();
    setErrorMessage(map.value(QStringLiteral("message")).toString());
    success_ = map.value(QStringLiteral("status")).toString() == QLatin1String("ok");
    return true;
}

bool CurlDataLoad::runCurl()
{
    outputBuffer_.clear();
    success_ = false;
    errorMessage_.clear();
    termStatus_ = 0;
    lastPercent_ = -1;

    QString why;
    if (!allowsURL(url_, supportDataURL_, &why)) {
        setErrorMessage(stringWithFormat("Refusing to send the support ticket to %@: %@", url_.toString(), why));
        VMR_LOG_ERROR(Application, "%@", errorMessage_);
        return false;
    }

    HttpRequest request(url_);
    for (auto it = keyValuePairs_.cbegin(); it != keyValuePairs_.cend(); ++it)
        request.addFormField(it.key().toUtf8(), it.value().toString().toUtf8());
    // The part names count from 0: a base name "file" gives "file0", "file1" and so on.
    for (qsizetype i = 0; i < filesToAttach_.size(); ++i)
        request.addFormFile(stringWithFormat("%@%d", attachmentBaseName_, int(i)).toUtf8(), filesToAttach_.at(i));
    if (!caFile_.isEmpty())
        request.setCertificateAuthorityFile(caFile_);
    request.setConnectTimeout(kConnectTimeoutSeconds);
    request.setStallTimeout(kStallTimeoutSeconds);
    request.setReplyLimit(kMaximumReplySize);
    request.setProgress([this](const HttpProgress& p) {
        // Cancellation is tested first, so the delegate hears no further percentage once the flag
        // is seen.
        if (cancel_ && cancel_->load())
            return false;
        handleProgress(p.downloadTotal, p.downloaded, p.uploadTotal, p.uploaded);
        return true;
    });
    const HttpReply reply = request.perform();
    outputBuffer_ = reply.body;

    termStatus_ = reply.code;
    if (!reply.completed()) {
        setErrorMessage(stringWithFormat("CURL data request failed with error code: %d", termStatus_));
        VMR_LOG_ERROR(Application, "%@ (%@)", errorMessage_, reply.error);
    } else if (!handleOutput()) {
        VMR_LOG_ERROR(Application, "The support server's reply is not a property list dictionary");
    }
    outputBuffer_.clear();
    return success_;
}
