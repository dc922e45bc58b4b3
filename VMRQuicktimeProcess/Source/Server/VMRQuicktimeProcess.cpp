/*
 * Runs the worker's HTTP service from one background thread. awakeFromNib starts that thread,
 * which opens a server on the first port that accepts it, publishes a record with the port and
 * token, stores the outcome under lock_ and then sleeps until the destructor sets stopping_.
 * Requests arrive through handleRequest, which answers with the status page or decodes the body,
 * passes it to the protocol manager and encodes the reply. The protocol manager and first port
 * have to be set before awakeFromNib, because the new thread and the requests read them without a
 * lock.
 */
#include "VMRQuicktimeProcess.h"

#include "LocalServiceRecord.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "ProcessList.h"
#include "ServerNaming.h"
#include "ServerProtocolManager.h"
#include "ServerStatus.h"
#include "Threads.h"
#include "VMROperationBase.h"

#include <QRandomGenerator>

#include <chrono>

namespace {

// Bytes of randomness in an access token (written as hexadecimal).
constexpr int kTokenBytes = 32;
// How often the server thread looks whether it should end.
constexpr auto kWake = std::chrono::milliseconds(250);

QByteArray newToken()
{
    QByteArray bytes(kTokenBytes, Qt::Uninitialized);
    // The generator fills whole 32-bit words, so kTokenBytes must stay a multiple of 4: 32 bytes
    // are 8 words and become 64 hexadecimal characters.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), kTokenBytes / 4);
    return bytes.toHex();
}

} // namespace

VMRQuicktimeProcess::VMRQuicktimeProcess() : token_(newToken()) {}

VMRQuicktimeProcess::~VMRQuicktimeProcess()
{
    {
        std::lock_guard g(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Joined without holding lock_, which the thread needs to see stopping_. After the join
    // startServer can no longer change recordPath_ or server_. The record goes before the server,
    // so it does not advertise a closed port.
    thread_.reset(); // joins
    std::lock_guard g(lock_);
    if (!recordPath_.isEmpty())
        LocalServiceRecord::unpublish(recordPath_);
    server_.reset();
}

void VMRQuicktimeProcess::awakeFromNib()
{
    Logging::registerLoggingChangeHandler(this);
    thread_ = std::make_unique<NamedThread>(QStringLiteral("VMRQuicktimeProcess HTTP"), [this] { startServer(); });
}

void VMRQuicktimeProcess::loggingOptionsChanged(const Notification& notification)
{
    if (Logging* logger = Logging::defaultLogger())
        logger->updateLoggingPreferencesBecauseOfNotification(notification);
    Logging::setEnableClassAndMethodLogging(true);
}

QString VMRQuicktimeProcess::serviceName() const
{
    std::lock_guard g(lock_);
    return serviceName_;
}

QString VMRQuicktimeProcess::serviceRecordPath() const
{
    std::lock_guard g(lock_);
    return recordPath_;
}

bool VMRQuicktimeProcess::waitUntilServing(int timeoutMs)
{
    std::unique_lock g(lock_);
    // Waits for startDone_ rather than serving_, so a failed start wakes the caller at once. After
    // a timeout serving_ is still false, which gives the same answer as a failure.
    changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return startDone_; });
    return serving_;
}

QByteArray VMRQuicktimeProcess::handleRequest(const HTTPRequest& request, VMRError* error, QByteArray* contentType)
{
    // A substring match, tested before the body is decoded: "/serverstatus" gets the page too,
    // while the bare root "/" goes on as a job request.
    if (request.path.size() > 1 && request.path.contains(QStringLiteral("status"))) {
        *error = VMRError{};
        *contentType = QByteArrayLiteral("text/html; charset=us-ascii");
        return ServerStatus::statusFor(*this, *protocolManager_);
    }
    const VMROperationPtr message = VMROperationBase::operationFromData(request.body);
    if (!message) {
        VMR_LOG_ERROR(QtClient, "[VMRQuicktimeProcess] - Client sent invalid request");
        *error = VMRError{kVMRQuicktimeProcessErrorDomain, kVMRQuicktimeProcessInternalError,
                          {{kErrorDescriptionKey, QStringLiteral("[VMRQuicktimeProcess] - Client sent invalid request\n")}}};
        return QByteArray();
    }
    VMR_LOG_AREA_VERBOSE(QtClient, kLoggingDebug, "Processing client request: %@", message);
    // Without a protocol manager the client gets the same internal error as for a request that
    // produced no reply.
    const VMROperationPtr reply = protocolManager_ ? protocolManager_->processClientRequest(message) : nullptr;
    if (!reply) {
        VMR_LOG_ERROR(QtClient, "[VMRQuicktimeProcess] - Internal Server Error");
        *error = VMRError{kVMRQuicktimeProcessErrorDomain, kVMRQuicktimeProcessInternalError,
                          {{kErrorDescriptionKey, QStringLiteral("[VMRQuicktimeProcess] - Internal Server Error\n")}}};
        return QByteArray();
    }
    return reply->convertToData();
}

void VMRQuicktimeProcess::takeOverStaleRecords(const QString& name)
{
    // Records of workers that have ended are skipped by every reader already; one whose process
    // identifier now belongs to some other program would still be tried first.
    const QString ours = ProcessList::nameOfProcess(ProcessList::currentPid());
    for (const ServiceRecord& r : LocalServiceRecord::browse(kVMRQuicktimeProcessServiceType)) {
        // Keeps records of other names, this process's own and those of processes with the same
        // program name as this one, which are taken for live workers.
        if (r.name != name || r.pid == ProcessList::currentPid() || ProcessList::nameOfProcess(r.pid) == ours)
            continue;
        VMR_LOG_INFO(QtClient, "Taking over the service record of process %ld, which is not a worker", long(r.pid));
        LocalServiceRecord::unpublish(r.path);
    }
}

void VMRQuicktimeProcess::startServer()
{
    auto finish = [this](bool serving) {
        {
            std::lock_guard g(lock_);
            startDone_ = true;
            serving_ = serving;
        }
        changed_.notify_all();
    };
    try {
        const int first = firstPort_;
        const int last = first + (kMaxPortNumber - kMinPortNumber);
        int port = first;
        std::unique_ptr<HTTPServer> server;
        for (; port <= last; ++port) {
            // Set before the attempt, so a status request that arrives as soon as the port opens
            // already reads the right number.
            currentPort_ = port;
            try {
                // A constructor that throws leaves server empty and the loop tries the next port;
                // on success break keeps port at the opened one. If every port fails, port ends at
                // last + 1, for example 9001 after trying 8000 to 9000.
                server = std::make_unique<HTTPServer>(port, this, token_);
                break;
            } catch (const VMRException& e) {
                VMR_LOG_ERROR(QtClient, "Can't start on %d, %@", port, e.description());
            }
        }
        if (server)
            VMR_LOG_INFO(QtClient, "Started service on port %ld", long(port));
        else
            VMR_LOG_ERROR(QtClient, "Exceeded all available ports. %ld exceeds %ld", long(port), long(last));

        const QString name = ServerNaming::machineSpecificNameFor(kVMRQuicktimeProcessServiceBaseName);
        QString recordPath;
        if (server) {
            // Nothing is published for a port that nothing serves.
            VMR_LOG_VERBOSE(QtClient, "Publishing service via Bonjour...");
            ServiceRecord record;
            record.name = name;
            record.type = kVMRQuicktimeProcessServiceType;
            record.domain = kVMRQuicktimeProcessServiceDomain;
            record.host = QStringLiteral("127.0.0.1");
            record.port = port;
            record.txt.insert(kVMRQuicktimeProcessTokenKey, QString::fromLatin1(token_));
            QString why;
            takeOverStaleRecords(name);
            recordPath = LocalServiceRecord::publish(record, &why);
            // A failed publication is only logged: the server stays open and counts as serving,
            // and the empty path tells the destructor that there is nothing to unpublish.
            if (recordPath.isEmpty())
                VMR_LOG_ERROR(QtClient, "Unable to publish the service %@: %@", name, why);
            else
                VMR_LOG_VERBOSE(QtClient, "Service started. Sitting waiting for requests.");
        }
        // Read before the move below, which empties server.
        const bool serving = server != nullptr;
        {
            std::lock_guard g(lock_);
            serviceName_ = name;
            recordPath_ = recordPath;
            server_ = std::move(server);
        }
        // Comes after the name and path are stored, so a caller released by waitUntilServing can
        // read both.
        finish(serving);
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(QtClient, "Error during starting of server:%@", e.what());
        finish(false);
        return;
    }
    std::unique_lock g(lock_);
    // The wait releases lock_ while it sleeps, and stopping_ is tested again after each wake,
    // whether by notification, timeout or spuriously.
    while (!stopping_)
        changed_.wait_for(g, kWake);
}
