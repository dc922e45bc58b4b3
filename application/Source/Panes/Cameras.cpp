/*
 * Keeps a camera list and renews it through a chain of timers and main-thread calls. A search
 * waits searchDelayMs_, then queries the device source under the general lock; while the interface
 * is not loaded it arms another attempt after retryDelayMs_ instead. A result goes to
 * setCameras(), which stores it and has the change announced. A lock timeout or a failed query
 * ends the chain with the list unchanged, until searchForCameras() is called again.
 */
#include "Cameras.h"

#include "Device.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "Threads.h"
#include "VMRException.h"

#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <chrono>

namespace {

QString describe(const QList<CameraDevice>& list)
{
    QStringList names;
    for (const CameraDevice& c : list)
        names.append(c.name);
    return QStringLiteral("(") + names.join(QStringLiteral(", ")) + QStringLiteral(")");
}

} // namespace

Cameras& Cameras::defaultCameras()
{
    // Never deleted, so references handed out stay valid through shutdown.
    static Cameras* shared = new Cameras;
    return *shared;
}

Cameras::Cameras(int searchDelayMs, int retryDelayMs)
    : searchDelayMs_(searchDelayMs), retryDelayMs_(retryDelayMs), deviceSource_([] { return CameraDevices::devices(); })
{
}

QList<CameraDevice> Cameras::cameras()
{
    // The flag is set before any result exists, so further calls return the still empty list
    // without arming another timer. A search already asked for is not doubled either.
    if (!listMade_ && !searchingForCameras_) {
        listMade_ = true;
        searchForCameras();
    }
    return cameras_;
}

void Cameras::searchForCameras()
{
    searchingForCameras_ = true;
    QTimer::singleShot(searchDelayMs_, this, [this] { delayAndThenSearch(); });
}

void Cameras::delayAndThenSearch()
{
    // The posted call may run after this object is gone, so it carries a guarded pointer rather
    // than a bare this.
    QPointer<Cameras> self(this);
    performOnMainThread([self] {
        if (self)
            self->findCamerasOnThread();
    }, false);
}

void Cameras::findCamerasOnThread()
{
    searchingForCameras_ = true;
    try {
        if (!uiIsLoaded_) {
            QTimer::singleShot(retryDelayMs_, this, [this] { delayAndThenSearch(); });
        } else {
            QTLock& lock = Device::generalQTLock();
            // Blocks the calling thread until the lock is free or kLockWaitMs has passed.
            if (!lock.try_lock_for(std::chrono::milliseconds(kLockWaitMs))) {
                VMR_LOG_ERROR(Application, "Timed out while waiting for the lock. Won't be able to get the list of cameras.");
            } else {
                QList<CameraDevice> found;
                // The lock is released by hand, so an exception must pass through here before the
                // outer handlers log it; otherwise the lock would stay held.
                try {
                    addVideoDevicesToSet(found);
                    addMuxedDevicesToSet(found);
                } catch (...) {
                    lock.unlock();
                    throw;
                }
                // Released before the list is stored, so that announcing it does not extend the
                // time the lock is held.
                lock.unlock();
                setCameras(found);
            }
        }
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Error when trying to find all cameras: %@", e.description());
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error when trying to find all cameras: %@", QString::fromUtf8(e.what()));
    }
    searchingForCameras_ = false;
}

void Cameras::addVideoDevicesToSet(QList<CameraDevice>& set)
{
    const QList<CameraDevice> video = deviceSource_();
    VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "Discovered video devices: %@", describe(video));
    set.append(video);
}

void Cameras::addMuxedDevicesToSet(QList<CameraDevice>&) {}

void Cameras::setCameras(const QList<CameraDevice>& cameras)
{
    // Also set here, so that a list put in directly keeps cameras() from starting a first search.
    // The new list is not compared with the old one; an equal list is announced too.
    listMade_ = true;
    cameras_ = cameras;
    VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "Cameras now set to: %@", describe(cameras_));
    QPointer<Cameras> self(this);
    performOnMainThread([self] {
        if (self)
            self->postChangeNotification();
    }, false);
}

void Cameras::postChangeNotification()
{
    // Sent without old or new value, so observers have to read the list themselves.
    didChangeValueForKey(QStringLiteral("cameras"), {}, {});
    NotificationCenter::defaultCenter().postNotification(kVMRCamerasHaveChanged, this);
}

QVariant Cameras::valueForKey(const QString& key) const
{
    if (key == QLatin1String("camerasLoaded"))
        return camerasLoaded();
    if (key == QLatin1String("uiIsLoaded"))
        return uiIsLoaded_;
    if (key == QLatin1String("searchingForCameras"))
        return searchingForCameras_;
    return Observable::valueForKey(key);
}
