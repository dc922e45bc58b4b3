#include "CurlDataLoad.h"

#include "Format.h"
#include "Log.h"
#include "PropertyList.h"

#include <QFile>

#include <curl/curl.h>

#include <cmath>
#include <mutex>

namespace {

// A reply is a short property list; anything far larger is not one.
constexpr qsizetype kMaximumReplySize = 1024 * 1024;
constexpr long kConnectTimeoutSeconds = 20;

bool isLoopback(const QUrl& url)
{
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    if (host == QLatin1String("::1"))
        return true;
    const QStringList parts = host.split(u'.');
    if (parts.size() != 4 || parts.first() != QLatin1String("127"))
        return false;
    for (const QString& p : parts) {
        bool ok = false;
        const int n = p.toInt(&ok);
        if (!ok || n < 0 || n > 255)
            return false;
    }
    return true;
}

} // namespace

struct CurlDataLoadCallbacks {
    static size_t write(char* data, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<CurlDataLoad*>(user);
        const size_t n = size * count;
        if (self->outputBuffer_.size() + qsizetype(n) > kMaximumReplySize)
            return 0; // ends the transfer
        self->outputBuffer_.append(data, qsizetype(n));
        return n;
    }
    static int progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
    {
        auto* self = static_cast<CurlDataLoad*>(user);
        if (self->cancel_ && self->cancel_->load())
            return 1; // aborts the transfer
        self->handleProgress(dltotal, dlnow, ultotal, ulnow);
        return 0;
    }
};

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
        if (url.host().compare(supportDataURL.host(), Qt::CaseInsensitive) != 0) {
            *why = stringWithFormat("not on the support host %@", supportDataURL.host());
            return false;
        }
        return true;
    }
    if (url.scheme() == QLatin1String("http") && isLoopback(url) && isLoopback(supportDataURL))
        return true;
    *why = QStringLiteral("not an https address");
    return false;
}

void CurlDataLoad::handleProgress(long long dltotal, long long dlnow, long long ultotal, long long ulnow)
{
    // As curl's own progress bar counts: request and reply bytes together. Between the end of
    // the request and the reply's headers the total is not known yet; nothing is reported then.
    if (ultotal + dltotal <= 0 || (dltotal == 0 && ulnow >= ultotal && dlnow == 0))
        return;
    double total = double(ultotal + dltotal);
    const double point = double(ulnow + dlnow);
    if (point > total)
        total = point;
    const double percent = std::round(point / total * 1000.0) / 10.0;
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

    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) {
        termStatus_ = CURLE_FAILED_INIT;
        setErrorMessage(stringWithFormat("CURL data request failed with error code: %d", termStatus_));
        return false;
    }

    curl_mime* form = curl_mime_init(curl);
    for (auto it = keyValuePairs_.cbegin(); it != keyValuePairs_.cend(); ++it) {
        curl_mimepart* part = curl_mime_addpart(form);
        const QByteArray name = it.key().toUtf8();
        const QByteArray value = it.value().toString().toUtf8();
        curl_mime_name(part, name.constData());
        curl_mime_data(part, value.constData(), size_t(value.size()));
    }
    CURLcode rc = CURLE_OK;
    for (qsizetype i = 0; i < filesToAttach_.size(); ++i) {
        curl_mimepart* part = curl_mime_addpart(form);
        const QByteArray name = stringWithFormat("%@%d", attachmentBaseName_, int(i)).toUtf8();
        const QByteArray path = QFile::encodeName(filesToAttach_.at(i));
        curl_mime_name(part, name.constData());
        if (curl_mime_filedata(part, path.constData()) != CURLE_OK)
            rc = CURLE_READ_ERROR;
    }

    const QByteArray address = url_.toEncoded();
    const QByteArray ca = QFile::encodeName(caFile_);
    curl_slist* headers = curl_slist_append(nullptr, "Expect:"); // no wait for "100 Continue"
    curl_easy_setopt(curl, CURLOPT_URL, address.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, url_.scheme() == QLatin1String("https") ? "https" : "http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.isEmpty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData());
    if (url_.scheme() == QLatin1String("http"))
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*"); // loopback only
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlDataLoadCallbacks::write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CurlDataLoadCallbacks::progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    if (rc == CURLE_OK)
        rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_mime_free(form);
    curl_slist_free_all(headers);

    termStatus_ = int(rc);
    if (rc != CURLE_OK) {
        setErrorMessage(stringWithFormat("CURL data request failed with error code: %d", termStatus_));
        VMR_LOG_ERROR(Application, "%@ (%s)", errorMessage_, curl_easy_strerror(rc));
    } else if (!handleOutput()) {
        VMR_LOG_ERROR(Application, "The support server's reply is not a property list dictionary");
    }
    outputBuffer_.clear();
    return success_;
}
