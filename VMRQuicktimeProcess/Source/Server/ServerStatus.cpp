/*
 * Builds a small HTML page from the live state of the worker and its protocol manager, read anew
 * on each call.
 */
#include "ServerStatus.h"

#include "Format.h"
#include "ServerProtocolManager.h"
#include "VMRQuicktimeProcess.h"

QByteArray ServerStatus::statusFor(const VMRQuicktimeProcess& worker, const ServerProtocolManager& manager)
{
    QVariantList results;
    for (const VMROperationPtr& r : manager.operationResults())
        results << r->operationName();
    const QVariantList clients = manager.clientList();
    // The values fill the placeholders strictly in order, so a new table row needs its argument at
    // the same position. With two results and no clients, numResults shows 2 and numClients 0.
    const QString page = stringWithFormat(
        "<html><head><meta http-equiv=\"refresh\" content=\"1\"/></head><body><center><h1>Hello from VMRQuicktimeProcess!</h1>"
        "<br/><br/><br/><table><tr><td>Service Name</td><td>%@</td></tr><tr><td>Service Port</td><td>%d</td></tr>"
        "<tr><td>numOps</td><td>%d</td></tr><tr><td>numResults</td><td>%d</td></tr><tr><td>Results</td><td>%@</td></tr>"
        "<tr><td>numClients</td><td>%d</td></tr><tr><td>Clients</td><td>%@</td></tr></table></center></body>",
        worker.serviceName(), worker.currentPort(), manager.numOps(), int(results.size()), QVariant(results),
        int(clients.size()), QVariant(clients));
    return page.toLatin1();
}
