/*
 * Builds the worker's objects, connects them by plain pointers and takes them down so that users
 * go before what they use.
 */
#include "WorkerObjects.h"

#include "ServerProtocolManager.h"
#include "VMRProcessAutoTerminator.h"
#include "VMRProcessMonitor.h"
#include "VMRQuicktimeProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

WorkerObjects::WorkerObjects(int firstPort)
    : monitor_(std::make_unique<VMRProcessMonitor>()),
      protocolManager_(std::make_unique<ServerProtocolManager>()),
      endpoint_(std::make_unique<VMRQuicktimeProcess>())
{
    protocolManager_->setProcMonitor(monitor_.get());
    endpoint_->setProtocolManager(protocolManager_.get());
    endpoint_->setFirstPort(firstPort);
    terminator_ = std::make_unique<VMRProcessAutoTerminator>();
    terminator_->setProcMonitor(monitor_.get());
    // All pointers are set by now; the endpoint wakes last because its thread may take requests
    // immediately.
    protocolManager_->awakeFromNib();
    endpoint_->awakeFromNib();
}

bool WorkerObjects::shutdown(int drainMs)
{
    terminator_.reset();
    endpoint_.reset();
    // Cancelled only after the endpoint is gone, so no new request can add a job behind the
    // cancellation.
    protocolManager_->cancelAllJobs();
    QDeadlineTimer deadline(drainMs);
    while (protocolManager_->numOps() > 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return protocolManager_->numOps() == 0;
}

WorkerObjects::~WorkerObjects()
{
    // After shutdown these first two are already empty and their resets do nothing.
    terminator_.reset();
    endpoint_.reset(); // no request reaches the dispatcher after this
    protocolManager_.reset();
    monitor_.reset();
}
