#pragma once
// Finds the port of the user's worker. The worker publishes a service record (LocalServiceRecord,
// type "_http._tcp.") under its machine-specific name carrying its port and access token; the
// discovery browses those records, proves the named port against the record's token
// (WorkerAccess) and, when browsing has not delivered within 5 s, polls ten ports from the first
// one (8000) for a server that proves one of the tokens the records hold. A server that cannot
// prove a token is never taken as the worker and is never sent one. Discovery never stops: after
// each answer it searches again, so a worker that ends or moves is noticed.
//
// servicePortNumber(): 0 until a first answer, the worker's port when found, -1 when lost.
// Every answer posts kHTTPServerDiscoveryServiceChangeNotification (object: the port).
//
// Threads: the search rounds run on the discovery's own named thread; the accessors and
// serverIsntThere() may be called from any thread.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class NamedThread;

inline const QString kHTTPServerDiscoveryDefaultServiceName = QStringLiteral("VMRQuicktimeProcess");
inline const QString kHTTPServerDiscoveryServiceChangeNotification =
    QStringLiteral("kHTTPServerDiscoveryServiceChangeNotification");

class HTTPServerDiscovery {
public:
    struct Options {
        // First of the ten polled ports (tests move it, as they move the worker's).
        int firstPolledPort = kFirstPolledPort;
        // False: behave as where the service browser does not answer (names are not resolved);
        // the records are still what the tokens are read from.
        bool browseForService = true;
    };
    static constexpr int kFirstPolledPort = 8000;
    static constexpr int kPolledPorts = 10;

    // Made on first use with the options set before (setDefaultOptions).
    static std::shared_ptr<HTTPServerDiscovery> defaultInstance();
    static void destroyDefaultInstance();
    static void setDefaultOptions(const Options& options);

    explicit HTTPServerDiscovery(const Options& options);
    ~HTTPServerDiscovery(); // stops and joins the thread
    HTTPServerDiscovery(const HTTPServerDiscovery&) = delete;
    HTTPServerDiscovery& operator=(const HTTPServerDiscovery&) = delete;

    long servicePortNumber() const { return port_.load(); }
    // The token of the worker on servicePortNumber(); empty when none is known.
    QByteArray serviceToken() const;
    QString serviceName() const { return serviceName_; }
    const Options& options() const { return options_; }

    // The launcher says the worker it expected is not there: the port becomes -1 and a new
    // search starts 0.25 s later.
    void serverIsntThere();
    // Records an answer; with a non-zero delay, the next round begins after it.
    void resolvedToPort(long port, double delaySeconds, const QByteArray& token = QByteArray());
    void beginSearchAgainIn(double delaySeconds);
    void stopSearch();
    void startSearch();
    void fallbackToHTTPPolling();

private:
    using Clock = std::chrono::steady_clock;
    void startDiscoveryOnThread();
    void browse();
    bool resolve(int port, const QByteArray& token);

    const Options options_;
    const QString serviceName_;
    std::atomic<long> port_{0};
    mutable std::mutex lock_;
    std::condition_variable wake_;
    QByteArray token_;
    std::optional<Clock::time_point> searchAt_;
    std::optional<Clock::time_point> fallbackAt_;
    bool stopping_ = false;
    std::unique_ptr<NamedThread> thread_;
};
