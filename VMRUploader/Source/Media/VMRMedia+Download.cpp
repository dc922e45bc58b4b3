// The download of a published movie whose local file is gone: on a thread of its own, into a
// temporary file beside the target that takes the target's name only when the server answered 200
// and the whole announced length (at least one byte) arrived. A refused, short or cancelled
// download leaves nothing behind and the item's file reference unchanged.

#include "VMRMedia.h"

#include "Format.h"
#include "Log.h"
#include "NSString+Additions.h"
#include "StoreHTTPPoster.h"
#include "Threads.h"
#include "VMRUploader.h"
#include "VideoEncoderOperation.h"

#include <QCoreApplication>
#include <QSaveFile>

#include <curl/curl.h>

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("VMRMedia", text);
}

struct Transfer {
    VMRMedia* media;
    QSaveFile* file;
    std::atomic<bool>* cancel;
    CURL* curl;
    long status = 0;
    bool refused = false;
    bool cancelled = false;
    quint64 expected = 0;
    quint64 received = 0;
};

// Also called while no data arrives, so a cancel ends a stalled download too.
int checkCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* t = static_cast<Transfer*>(user);
    if (!t->cancel->load())
        return 0;
    if (!t->cancelled)
        VMR_LOG_INFO(Uploader, "Cancelling current download operation");
    t->cancelled = true;
    return 1;
}

size_t writeBlock(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (checkCancel(t, 0, 0, 0, 0))
        return 0;
    if (t->status == 0) {
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
        curl_off_t length = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        t->expected = length > 0 ? quint64(length) : 0;
        VMR_LOG_INFO(Uploader, "Expected length of file: %ld", long(t->expected));
    }
    // An error page is never written as the movie.
    if (t->status != 200) {
        t->refused = true;
        return 0;
    }
    t->received += bytes;
    if (t->expected > 0)
        t->media->setProgressThreadSafe(float(double(t->received) / double(t->expected)));
    if (t->file->write(data, qint64(bytes)) != qint64(bytes))
        return 0;
    return bytes;
}

} // namespace

QString VMRMedia::suggestedURLForDownloading() const
{
    const QVariantMap record = mostRecentServerInfo();
    if (record.isEmpty() || !record.contains(QStringLiteral("extensions")))
        return {};
    QString host = record.value(QStringLiteral("s3host")).toString();
    if (host.isEmpty())
        return {};
    // A bare host name is reached over https (plain http only on this machine).
    if (!host.contains(QLatin1String("://"))) {
        const QString name = QUrl(QStringLiteral("x://") + host).host();
        host = (StoreHTTPPoster::isLoopbackHost(name) ? QStringLiteral("http://") : QStringLiteral("https://")) + host;
    }
    if (!host.endsWith(QLatin1Char('/')))
        host += QLatin1Char('/');
    const int variant = VideoEncoderOperation::bestExtensionFromList(record.value(QStringLiteral("extensions")).toStringList());
    return stringWithFormat("%@%@%@", host, record.value(QStringLiteral("key")).toString(),
                            VideoEncoderOperation::fullExtensionForVariant(variant));
}

QString VMRMedia::suggestedFilenameForDownloading() const
{
    const QVariantMap record = mostRecentServerInfo();
    if (!record.contains(QStringLiteral("extensions")))
        return {};
    const int variant = VideoEncoderOperation::bestExtensionFromList(record.value(QStringLiteral("extensions")).toStringList());
    return stringWithFormat("%@.%@", NSStringAdditions::stripForUsageAsFile(title()), VideoEncoderOperation::fullExtensionForVariant(variant));
}

bool VMRMedia::downloadInProgress() const
{
    return downloading_;
}

QString VMRMedia::fileBeingDownloaded() const
{
    std::lock_guard lock(lock_);
    return fileBeingDownloaded_;
}

void VMRMedia::downloadTo(const QString& path)
{
    if (downloading_.exchange(true))
        return;
    if (download_.joinable())
        download_.join(); // the previous download has ended
    setStateOnMainThread(Downloading);
    state_ = Downloading;
    {
        std::lock_guard lock(lock_);
        fileBeingDownloaded_ = path;
    }
    const QString url = suggestedURLForDownloading();
    if (url.isEmpty()) {
        setLastError(constructError(stringWithFormat(tr("Unable to begin download of %@"), url)));
        resetDownloadVariables();
        return;
    }
    expectedDownloadLength_ = 0;
    downloadedThusFar_ = 0;
    VMR_LOG_INFO(Uploader, "Starting download from %@", url);
    auto self = shared_from_this();
    download_ = std::thread([self, url, path] {
        setCurrentThreadName(QStringLiteral("vmr-download"));
        self->runDownload(url, path);
    });
}

void VMRMedia::runDownload(QString url, QString path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        setLastError(constructError(stringWithFormat(tr("Unable to create a file handle to save data, to %@"), path)));
        resetDownloadVariables();
        return;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        setLastError(constructError(stringWithFormat(tr("Unable to begin download of %@"), url)));
        file.cancelWriting();
        resetDownloadVariables();
        return;
    }
    Transfer t{this, &file, &cancelCurrentOperation_, curl};
    const QByteArray u = url.toUtf8();
    const QUrl parsed(url);
    bool socks5 = false;
    const QByteArray proxy =
        VMRUploader::proxyFor(parsed.host(), parsed.scheme() == QLatin1String("https"), VMRUploader::proxyEnvironment(), &socks5).toUtf8();
    char curlError[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, u.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.constData());
    if (socks5)
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, long(CURLPROXY_SOCKS5_HOSTNAME));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBlock);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkCancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(kVMRUploaderTimeout));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(kVMRUploaderTimeout));
    const CURLcode code = curl_easy_perform(curl);
    if (t.status == 0)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    curl_easy_cleanup(curl);
    expectedDownloadLength_ = t.expected;
    downloadedThusFar_ = t.received;

    // An answer without a byte of the movie is no movie, whatever its status says.
    const bool complete = code == CURLE_OK && t.status == 200 && t.received > 0 && (t.expected == 0 || t.received == t.expected);
    if (complete && file.commit()) {
        VMR_LOG_INFO(Uploader, "Finished downloading file");
        // The item points at its file before it says the download has ended, so whoever waits
        // for the end finds the file there.
        storeAlias(path);
        resetDownloadVariables();
        changedValueForKey(QStringLiteral("missingLocalFile"));
        resolveMovieMetadata();
        return;
    }
    file.cancelWriting();
    if (t.cancelled) {
        resetDownloadVariables();
        return;
    }
    VMRError error;
    if (code == CURLE_OK || t.refused) {
        const QString why = t.status != 200 ? stringWithFormat("the server answered %ld", t.status)
                                            : stringWithFormat("%llu of %llu bytes arrived", (unsigned long long)t.received,
                                                               (unsigned long long)t.expected);
        error = constructError(stringWithFormat(tr("Unable to download %@: %@"), url, why));
    } else {
        const QString text = curlError[0] ? QString::fromUtf8(curlError) : VMRUploader::curlCodeToDescription(int(code));
        error = constructError(text);
    }
    VMR_LOG_ERROR(Uploader, "Connection failed with error: %@", error.localizedDescription());
    setLastError(error);
    resetDownloadVariables();
}

void VMRMedia::resetDownloadVariables()
{
    setProgressThreadSafe(0);
    downloadedThusFar_ = 0;
    expectedDownloadLength_ = 0;
    {
        std::lock_guard lock(lock_);
        fileBeingDownloaded_.clear();
    }
    metadataBeingResolved_ = false;
    cancelCurrentOperation_ = false;
    state_ = Idle;
    setStateOnMainThread(Idle);
    downloading_ = false;
}
