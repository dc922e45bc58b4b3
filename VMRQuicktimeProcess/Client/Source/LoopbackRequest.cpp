#include "LoopbackRequest.h"

#include "VMROperationBase.h"
#include "WorkerAccess.h"

#include <curl/curl.h>

#include <mutex>

namespace {

size_t collectBody(char* data, size_t size, size_t n, void* out)
{
    static_cast<QByteArray*>(out)->append(data, qsizetype(size * n));
    return size * n;
}

size_t collectHeader(char* data, size_t size, size_t n, void* out)
{
    const QByteArray line = QByteArray(data, qsizetype(size * n)).trimmed();
    const QByteArray prefix = kVMRQuicktimeProcessProofHeader.toLower() + ':';
    if (line.toLower().startsWith(prefix))
        *static_cast<QByteArray*>(out) = line.mid(prefix.size()).trimmed();
    return size * n;
}

void initialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

LoopbackReply LoopbackRequest::get(int port, const QString& path, const QByteArray& token, long timeoutMs,
                                   const QByteArray& challenge)
{
    return exchange(port, path, nullptr, token, timeoutMs, challenge);
}

LoopbackReply LoopbackRequest::post(int port, const QByteArray& body, const QByteArray& token, long timeoutMs)
{
    return exchange(port, QStringLiteral("/"), &body, token, timeoutMs, QByteArray());
}

LoopbackReply LoopbackRequest::exchange(int port, const QString& path, const QByteArray* body, const QByteArray& token,
                                        long timeoutMs, const QByteArray& challenge)
{
    LoopbackReply r;
    if (port <= 0 || port > 65535) {
        r.error = QStringLiteral("no port");
        return r;
    }
    initialiseCurl();
    CURL* curl = curl_easy_init();
    if (!curl) {
        r.error = QStringLiteral("the HTTP client could not be made");
        return r;
    }
    const QByteArray url = QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path).toUtf8();
    curl_slist* headers = nullptr;
    if (!token.isEmpty())
        headers = curl_slist_append(headers, (kVMRQuicktimeProcessTokenHeader + ": " + token).constData());
    if (!challenge.isEmpty())
        headers = curl_slist_append(headers, (kVMRQuicktimeProcessChallengeHeader + ": " + challenge).constData());
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.proof);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body->size()));
    }
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        r.answered = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    } else {
        r.error = QString::fromUtf8(curl_easy_strerror(code));
        r.body.clear();
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return r;
}
