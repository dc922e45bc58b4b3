/*
 * Passes the ticks of a display refresh link to registered clients. The link calls
 * displayLinkCallback on its own thread, while registration and control come from other threads;
 * lock_ guards the client list between them. A shared default instance is created and started on
 * first use. A process-wide switch makes creating, starting, registering and querying throw, while
 * stopping and tearing down still work.
 */
#include "DisplayLink.h"

#include "Log.h"
#include "PixelFormats.h"
#include "VMRException.h"

namespace {

std::atomic<bool> throwExceptionsOnUse{false};
std::mutex defaultInstanceLock;
DisplayLink* defaultDisplayLinkInstance = nullptr;

} // namespace

QString DisplayLinkClient::description() const
{
    return QStringLiteral("<DisplayLinkClient: 0x%1>").arg(quintptr(this), 0, 16);
}

// Affects later calls only: a link that is already running goes on delivering callbacks until it
// is stopped.
void DisplayLink::preventDisplayLink(bool prevent) { throwExceptionsOnUse = prevent; }

void DisplayLink::throwPreventedExceptionIfSet()
{
    if (throwExceptionsOnUse.load())
        throw VMRException(QStringLiteral("Prevented"), QStringLiteral("DisplayLink has been intentionally disabled."));
}

DisplayLink* DisplayLink::defaultInstance()
{
    // Held through creation and start, so that two threads asking at once cannot create two
    // instances.
    std::lock_guard lock(defaultInstanceLock);
    if (!defaultDisplayLinkInstance) {
        VMR_LOG_INFO(QtClient, "Request for default DisplayLink - creating");
        auto* link = new DisplayLink(); // raises: nothing is stored, the next call tries again
        defaultDisplayLinkInstance = link;
        link->start();
    }
    return defaultDisplayLinkInstance;
}

DisplayLink::DisplayLink()
{
    throwPreventedExceptionIfSet();
    // The link's own exception is replaced by one with a fixed error code, so callers see the same
    // failure whatever the cause.
    try {
        link_ = std::make_unique<DisplayRefreshLink>(0);
    } catch (const VMRException&) {
        VMR_LOG_INFO(QtClient, "DisplayLink fail 1");
        throw VMRException(QStringLiteral("DisplayLink"),
                           stringWithFormat("Cannot create the display link, error %ld", long(kPixelBufferInvalidDisplay)));
    }
    // The callback captures this without owning it, so the link has to be stopped and destroyed
    // before the object goes away; the destructor does this through cleanUp.
    link_->addOutputCallback([this](const VideoTimeStamp& now, const VideoTimeStamp& out, uint64_t flagsIn, uint64_t* flagsOut) {
        try {
            return displayLinkCallback(&now, &out, flagsIn, flagsOut);
        } catch (const std::exception& e) {
            // Nothing may leave the link's thread.
            VMR_LOG_ERROR(Shared, "Eror during display link handler: %@", QString::fromUtf8(e.what()));
            return 0;
        }
    });
    VMR_LOG_INFO(QtClient, "DisplayLink init OK");
}

DisplayLink::~DisplayLink()
{
    if (link_)
        cleanUp();
}

float DisplayLink::nominalRefreshRateInFps()
{
    throwPreventedExceptionIfSet();
    if (!link_)
        return 0.0f;
    const VideoTime period = link_->nominalOutputVideoRefreshPeriod();
    // An unknown period counts as 60 fps, and the test for 0 also prevents a division by zero.
    // Otherwise a period of 1001 at scale 60000 gives about 59.94.
    if (period.indefinite || period.timeValue == 0)
        return 60.0f;
    return float(period.timeScale) / float(period.timeValue);
}

void DisplayLink::registerForCallback(const std::shared_ptr<DisplayLinkClient>& object)
{
    throwPreventedExceptionIfSet();
    // Registering the same object twice has no effect, so it gets one call per tick. The list
    // shares ownership and keeps a client alive until it is deregistered or cleanUp runs.
    std::lock_guard lock(lock_);
    for (const auto& c : callbacks_)
        if (c == object)
            return;
    callbacks_.append(object);
}

void DisplayLink::deregisterForCallback(const DisplayLinkClient* object)
{
    throwPreventedExceptionIfSet();
    std::lock_guard lock(lock_);
    // Matches by address, and an unknown object is ignored. A tick already in progress works on
    // its own copy of the list and may still call the removed client.
    callbacks_.removeIf([object](const std::shared_ptr<DisplayLinkClient>& c) { return c.get() == object; });
}

bool DisplayLink::isRegistered(const DisplayLinkClient* object)
{
    throwPreventedExceptionIfSet();
    std::lock_guard lock(lock_);
    for (const auto& c : callbacks_)
        if (c.get() == object)
            return true;
    return false;
}

int DisplayLink::displayLinkCallback(const VideoTimeStamp* now, const VideoTimeStamp* outputTime, uint64_t flagsIn,
                                     uint64_t* flagsOut)
{
    // Clears the flag on every way out, including an exception that leaves the callback.
    struct InLink {
        std::atomic<bool>& flag;
        explicit InLink(std::atomic<bool>& f) : flag(f) { flag = true; }
        ~InLink() { flag = false; }
    } inLink(inDisplayLink_);

    int result = 0;
    QList<std::shared_ptr<DisplayLinkClient>> copy;
    {
        // The handlers run on a copy without the lock, so they may register or deregister clients
        // from inside a callback. The copied pointers also keep each client alive for the whole
        // pass.
        std::lock_guard lock(lock_);
        copy = callbacks_;
    }
    for (const auto& object : copy) {
        auto* handler = dynamic_cast<DisplayLinkHandler*>(object.get());
        if (!handler)
            continue;
        try {
            // The last handler that returns normally decides the result. One that throws a
            // VMRException is logged and the next is called; any other exception ends the pass and
            // is caught in the link's lambda.
            result = handler->displayLinkCallback(now, outputTime, flagsIn, flagsOut);
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(QtClient, "Error calling handler %@, error %@", object->description(), e.description());
        }
    }
    return result;
}

void DisplayLink::start()
{
    throwPreventedExceptionIfSet();
    // Starting a running link does nothing. A failed start is only logged, so callers that depend
    // on it have to ask isRunning.
    if (!link_ || link_->isRunning())
        return;
    const int status = link_->start();
    if (status != 0)
        VMR_LOG_ERROR(QtClient, "Couldn't start display link, %ld", long(status));
}

void DisplayLink::stop()
{
    if (link_ && link_->isRunning())
        link_->stop();
}

bool DisplayLink::isRunning() const { return link_ && link_->isRunning(); }

void DisplayLink::cleanUp()
{
    // The link stops first, so that no new ticks are asked for while the clients are released.
    // With link_ empty afterwards, start and stop do nothing and isRunning is false.
    stop();
    {
        std::lock_guard lock(lock_);
        callbacks_.clear();
    }
    link_.reset();
}
