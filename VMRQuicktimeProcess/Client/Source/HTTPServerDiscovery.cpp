/*
 * Keeps a current port and token for the worker by serving two deadlines, searchAt_ and
 * fallbackAt_, on one thread. When the first passes, browse() reads the published records; when
 * the second passes, fallbackToHTTPPolling() probes a port range. A worker found by either goes
 * through resolvedToPort(), which stores the answer, posts the notification and sets both
 * deadlines again, and that keeps the rounds going. lock_ guards the token, the deadlines and the
 * stop flag, and is not held while a round runs.
 */
#include "HTTPServerDiscovery.h"

#include "LocalServiceRecord.h"
#include "Logging.h"
#include "LoopbackRequest.h"
#include "NotificationCenter.h"
#include "ServerNaming.h"
#include "Threads.h"
#include "WorkerAccess.h"

#include <QList>

namespace {

// A name is resolved within this, as the browser's own resolve would time out.
constexpr long kProbeTimeoutMs = 1000;
// While no record is there the browser keeps watching for one.
constexpr double kBrowseIntervalSeconds = 0.25;
constexpr double kFallbackDelaySeconds = 5.0;

// The lock, the slot and the options are function-local statics, so they exist on first use
// whatever the order of static initialisation. Hold this lock whenever touching the other two.
std::mutex& defaultLock()
{
    static std::mutex m;
    return m;
}
std::shared_ptr<HTTPServerDiscovery>& defaultSlot()
{
    static std::shared_ptr<HTTPServerDiscovery> d;
    return d;
}
HTTPServerDiscovery::Options& defaultOptions()
{
    static HTTPServerDiscovery::Options o;
    return o;
}

// The live records of the worker's name.
QList<ServiceRecord> workerRecords(const QString& name)
{
    QList<ServiceRecord> mine;
    for (const ServiceRecord& r : LocalServiceRecord::browse(kVMRQuicktimeProcessServiceType))
        if (r.name == name)
            mine << r;
    return mine;
}

QByteArray tokenOf(const ServiceRecord& r)
{
    // A record without the key yields an empty token, which resolve() rejects.
    return r.txt.value(kVMRQuicktimeProcessTokenKey).toString().toLatin1();
}

} // namespace

std::shared_ptr<HTTPServerDiscovery> HTTPServerDiscovery::defaultInstance()
{
    // Held through construction, so two simultaneous first callers get the same instance.
    std::lock_guard g(defaultLock());
    if (!defaultSlot())
        defaultSlot() = std::make_shared<HTTPServerDiscovery>(defaultOptions());
    return defaultSlot();
}

void HTTPServerDiscovery::destroyDefaultInstance()
{
    // Declared outside the locked block so that the instance is released after the lock. Dropping
    // the last reference joins the search thread, and code on that thread calling
    // defaultInstance() would otherwise wait for this lock forever.
    std::shared_ptr<HTTPServerDiscovery> old;
    {
        std::lock_guard g(defaultLock());
        if (!defaultSlot())
            return;
        VMR_LOG_WARN(QtClient, "Default discovery being destroyed");
        old.swap(defaultSlot());
    }
}

void HTTPServerDiscovery::setDefaultOptions(const Options& options)
{
    std::lock_guard g(defaultLock());
    // An instance that already exists keeps the copy it was built with.
    defaultOptions() = options;
}

HTTPServerDiscovery::HTTPServerDiscovery(const Options& options)
    : options_(options), serviceName_([] {
          VMR_LOG_INFO(QtClient, "HTTP Server discovery initializing with name: %@", kHTTPServerDiscoveryDefaultServiceName);
          return ServerNaming::machineSpecificNameFor(kHTTPServerDiscoveryDefaultServiceName);
      }())
{
    VMR_LOG_INFO(QtClient, "HTTP Discovery will look for: %@", serviceName_);
    // Started last, because the thread uses the lock, the deadlines and the name at once.
    thread_ = std::make_unique<NamedThread>(QStringLiteral("HTTPDiscovery"), [this] { startDiscoveryOnThread(); });
}

HTTPServerDiscovery::~HTTPServerDiscovery()
{
    {
        std::lock_guard g(lock_);
        // Set under lock_, or the loop could test the flag, miss the notification and then sleep
        // on. A round in progress finishes first: ten probes that each used the full 1000 ms would
        // hold the join for about 10 s.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.reset();
}

QByteArray HTTPServerDiscovery::serviceToken() const
{
    std::lock_guard g(lock_);
    return token_;
}

void HTTPServerDiscovery::serverIsntThere()
{
    VMR_LOG_INFO(QtClient, "App is saying server isn't there - and forcing service refresh");
    VMR_LOG_INFO(QtClient, "Current browser is: %@", serviceName_);
    resolvedToPort(-1, 0.25);
}

void HTTPServerDiscovery::resolvedToPort(long port, double delaySeconds, const QByteArray& token)
{
    // Zero and negative ports all become -1, since 0 means that no answer has come yet.
    if (port < 1)
        port = -1;
    else
        VMR_LOG_AREA_VERBOSE(QtClient, kLoggingHTTPDiscovery, "Resolved %@. It has port: %ld", serviceName_, port);
    {
        std::lock_guard g(lock_);
        // A lost worker leaves no old token behind.
        token_ = port > 0 ? token : QByteArray();
        port_.store(port);
    }
    // Posted with lock_ released, so an observer can call serviceToken(), which takes the same
    // non-recursive mutex.
    NotificationCenter::defaultCenter().postNotification(kHTTPServerDiscoveryServiceChangeNotification, this, {},
                                                         QVariant::fromValue(qlonglong(port)));
    // A zero delay only records the answer and leaves both deadlines as they are.
    if (delaySeconds != 0) {
        stopSearch();
        beginSearchAgainIn(delaySeconds);
    }
}

void HTTPServerDiscovery::beginSearchAgainIn(double delaySeconds)
{
    VMR_LOG_INFO(QtClient, "Beginning HTTP Server search in %2.2fs", delaySeconds);
    const auto now = Clock::now();
    {
        std::lock_guard g(lock_);
        // Counted from now, not from the start of the search: with a delay of 1.0 s, browsing has
        // 4 s left before polling is due.
        fallbackAt_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kFallbackDelaySeconds));
        searchAt_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delaySeconds));
    }
    wake_.notify_all();
}

void HTTPServerDiscovery::stopSearch()
{
    std::lock_guard g(lock_);
    searchAt_.reset();
    fallbackAt_.reset();
}

void HTTPServerDiscovery::startSearch()
{
    {
        std::lock_guard g(lock_);
        // Brings only the search forward; a pending fallback keeps its time.
        searchAt_ = Clock::now();
    }
    wake_.notify_all();
}

void HTTPServerDiscovery::startDiscoveryOnThread()
{
    VMR_LOG_INFO(QtClient, "HTTP Server Discovery started searching...");
    {
        // Polling backs the first search up too: the browser may never answer.
        std::lock_guard g(lock_);
        searchAt_ = Clock::now();
        fallbackAt_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kFallbackDelaySeconds));
    }
    try {
        std::unique_lock g(lock_);
        while (!stopping_) {
            const auto now = Clock::now();
            const bool searchDue = searchAt_ && *searchAt_ <= now;
            const bool fallbackDue = fallbackAt_ && *fallbackAt_ <= now;
            if (searchDue || fallbackDue) {
                // Cleared before the round runs, because the round may set new deadlines that a
                // later reset would wipe out.
                if (searchDue)
                    searchAt_.reset();
                if (fallbackDue)
                    fallbackAt_.reset();
                // Both rounds take lock_ themselves, so holding it here would deadlock.
                g.unlock();
                if (searchDue)
                    browse();
                if (fallbackDue)
                    fallbackToHTTPPolling();
                g.lock();
                // The flag and the deadlines may have changed while unlocked, so they are read
                // afresh before any wait.
                continue;
            }
            // Sleeps until the earlier deadline: with a search due in 0.25 s and the fallback in 5
            // s, it wakes after 0.25 s. With neither set, it waits for a notification. An early or
            // spurious wake just goes round the loop again.
            std::optional<Clock::time_point> next = searchAt_;
            if (fallbackAt_ && (!next || *fallbackAt_ < *next))
                next = fallbackAt_;
            if (next)
                wake_.wait_until(g, *next);
            else
                wake_.wait(g);
        }
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(QtClient, "Exception in HTTPDiscovery: %@", e.what());
    }
    VMR_LOG_WARN(QtClient, "HTTP discovery search is terminating");
}

void HTTPServerDiscovery::browse()
{
    // No new search time is set here, which leaves the fallback deadline to drive discovery.
    if (!options_.browseForService)
        return;
    const QList<ServiceRecord> records = LocalServiceRecord::browse(kVMRQuicktimeProcessServiceType);
    for (int i = 0; i < records.size(); ++i) {
        const ServiceRecord& r = records[i];
        const long moreComing = i + 1 < records.size() ? 1 : 0;
        VMR_LOG_AREA_VERBOSE(QtClient, kLoggingHTTPDiscovery, "Observing network service: %@. More on the way?:%ld", r.name,
                             moreComing);
        // The first record with the name decides the round; later ones are not looked at.
        if (r.name == serviceName_) {
            VMR_LOG_AREA_VERBOSE(QtClient, kLoggingHTTPDiscovery, "%@ is up. Will now resolve.", r.name);
            stopSearch();
            const QByteArray token = tokenOf(r);
            if (resolve(r.port, token)) {
                resolvedToPort(r.port, 1.0, token);
            } else {
                VMR_LOG_AREA_VERBOSE(QtClient, kLoggingHTTPDiscovery, "Failed to resolve %@.", r.name);
                resolvedToPort(-1, 1.0);
            }
            return;
        }
        // The last record was reached without a match, so the worker counts as gone.
        if (!moreComing) {
            VMR_LOG_AREA_VERBOSE(QtClient, kLoggingHTTPDiscovery, "%@ is down. Will begin search again shortly.", r.name);
            resolvedToPort(-1, 0.25);
            return;
        }
    }
    // Nothing published yet: keep watching, as the browser would be told when it appears.
    std::lock_guard g(lock_);
    // Reached only with an empty list, as any other list returns inside the loop. fallbackAt_ is
    // left alone so polling still comes due, and a search time set meanwhile by another thread is
    // kept.
    if (!searchAt_ && !stopping_)
        searchAt_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kBrowseIntervalSeconds));
}

bool HTTPServerDiscovery::resolve(int port, const QByteArray& token)
{
    if (token.isEmpty())
        return false;
    const QByteArray challenge = WorkerAccess::newChallenge();
    const LoopbackReply r = LoopbackRequest::get(port, QStringLiteral("/status"), QByteArray(), kProbeTimeoutMs, challenge);
    // The proof must fit the challenge sent with this same request.
    return r.answered && WorkerAccess::proofMatches(token, challenge, r.proof);
}

void HTTPServerDiscovery::fallbackToHTTPPolling()
{
    const QList<ServiceRecord> records = workerRecords(serviceName_);
    const int first = options_.firstPolledPort;
    // Inclusive: a first port of 8000 gives 8000 to 8009.
    const int last = first + kPolledPorts - 1;
    for (int port = first; port <= last; ++port) {
        // Only a proof of a token the records hold counts; the token itself is never sent here.
        const QByteArray challenge = WorkerAccess::newChallenge();
        const LoopbackReply r = LoopbackRequest::get(port, QStringLiteral("/status"), QByteArray(), kProbeTimeoutMs, challenge);
        if (!r.answered)
            continue;
        // Several records can share the name, so the proof is tried against each one's token. The
        // port reported is the one that answered, not the one in the record.
        for (const ServiceRecord& record : records) {
            const QByteArray token = tokenOf(record);
            if (WorkerAccess::proofMatches(token, challenge, r.proof)) {
                resolvedToPort(port, 1.0, token);
                return;
            }
        }
    }
    VMR_LOG_INFO(QtClient, "Couldn't find server on ports %ld-%ld via HTTP polling", long(first), long(last));
}
