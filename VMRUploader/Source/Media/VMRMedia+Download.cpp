// The download of a published movie whose local file is gone: on a thread of its own, into a
// temporary file beside the target that takes the target's name only when the server answered 200
// and the whole announced length (at least one byte) arrived. A refused, short or cancelled
// download leaves nothing behind and the item's file reference unchanged.

#include "VMRMedia.h"

#include "Format.h"
#include "HttpRequest.h"
#include "Log.h"
#include "NSFileManager+NameForTempFile.h"
#include "NSString+Additions.h"
#include "StoreHTTPPoster.h"
#include "Threads.h"
#include "VMRUploader.h"
#include "VideoEncoderOperation.h"

#include <QCoreApplication>
#include <QSaveFile>

#include <climits>

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("VMRMedia", text);
}

struct Transfer {
    VMRMedia* media;
    QSaveFile* file;
    std::atomic<bool>* cancel;
    HttpRequest* request;
    long status = 0;
    bool refused = false;
    bool cancelled = false;
    quint64 expected = 0;
    quint64 received = 0;

    // Also asked while no data arrives, so a cancel ends a stalled download too.
    bool goOn()
    {
        if (!cancel->load())
            return true;
        if (!cancelled)
            VMR_LOG_INFO(Uploader, "Cancelling current download operation");
        cancelled = true;
        return false;
    }

    bool write(QByteArrayView data)
    {
        if (!goOn())
            return false;
        if (status == 0) {
            status = request->responseStatus();
            const qint64 length = request->responseContentLength();
            expected = length > 0 ? quint64(length) : 0;
            VMR_LOG_INFO(Uploader, "Expected length of file: %ld", long(expected));
        }
        // An error page is never written as the movie.
        if (status != 200) {
            refused = true;
            return false;
        }
        received += quint64(data.size());
        if (expected > 0)
            media->setProgressThreadSafe(float(double(received) / double(expected)));
        return file->write(data.data(), qint64(data.size())) == qint64(data.size());
    }
};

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
    // A long title is cut to what a file system takes, with room for the numbering of a name taken.
    const QString base = NSFileManagerNameForTempFile::nameFitting(NSStringAdditions::stripForUsageAsFile(title()),
                                                                   NAME_MAX - NSFileManagerNameForTempFile::kMovieNameRoom);
    return stringWithFormat("%@.%@", base, VideoEncoderOperation::fullExtensionForVariant(variant));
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
    HttpRequest request{QUrl(url)};
    Transfer t{this, &file, &cancelCurrentOperation_, &request};
    const QUrl parsed(url);
    bool socks5 = false;
    request.setProxy(
        VMRUploader::proxyFor(parsed.host(), parsed.scheme() == QLatin1String("https"), VMRUploader::proxyEnvironment(), &socks5).toUtf8(),
        socks5);
    request.setFollowRedirects(5);
    request.setReplySink([&t](QByteArrayView data) { return t.write(data); });
    request.setProgress([&t](const HttpProgress&) { return t.goOn(); });
    request.setConnectTimeout(kVMRUploaderTimeout);
    request.setStallTimeout(kVMRUploaderTimeout);
    const HttpReply reply = request.perform();
    if (t.status == 0)
        t.status = reply.status;
    expectedDownloadLength_ = t.expected;
    downloadedThusFar_ = t.received;

    // An answer without a byte of the movie is no movie, whatever its status says.
    const bool complete = reply.completed() && t.status == 200 && t.received > 0 && (t.expected == 0 || t.received == t.expected);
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
    if (reply.completed() || t.refused) {
        const QString why = t.status != 200 ? stringWithFormat("the server answered %ld", t.status)
                                            : stringWithFormat("%llu of %llu bytes arrived", (unsigned long long)t.received,
                                                               (unsigned long long)t.expected);
        error = constructError(stringWithFormat(tr("Unable to download %@: %@"), url, why));
    } else {
        error = constructError(reply.error);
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
