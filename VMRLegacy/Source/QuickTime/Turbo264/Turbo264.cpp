/*
 * Keeps a count of attached encoder devices and tells observers when it changes. Setting up starts
 * a USB watch, installs a handler on it and adds the products; the handler then feeds
 * deviceAdded() and deviceRemoved(), which adjust the count and go through announce(). The
 * initialised_ flag decides whether a change is posted at once or after a short delay.
 */
#include "Turbo264.h"

#include "Format.h"
#include "Log.h"
#include "MovieTypes.h"
#include "NotificationCenter.h"
#include "VMRException.h"

#include <QTimer>

Turbo264& Turbo264::defaultTurbo264()
{
    static Turbo264 shared;
    return shared;
}

Turbo264::Turbo264(std::unique_ptr<UsbDeviceWatch> usbWatch) : offeredWatch_(std::move(usbWatch))
{
    // Runs while initialised_ is still false, so that devices reported during the registration are
    // announced through the timer.
    registerForNotifications();
    initialised_ = true;
}

Turbo264::~Turbo264() = default;

ComponentRef Turbo264::turboComponent()
{
    ComponentDescription description;
    description.componentType = fourCC("spit");
    description.componentSubType = fourCC("Turb");
    description.componentManufacturer = fourCC("ElGt");
    description.componentFlags = 16;
    description.componentFlagsMask = 16;
    return ComponentRegistry::findNext(description);
}

bool Turbo264::isAvailable() const
{
    return turboComponent() != 0 && numDevices_ != 0;
}

void Turbo264::registerForNotifications()
{
    if (!turboComponent() || watch_)
        return;
    // The offered watch is used up by the first attempt; a later one makes its own.
    auto watch = offeredWatch_ ? std::move(offeredWatch_) : std::make_unique<UsbDeviceWatch>();
    const int err = watch->start();
    if (err != 0)
        throw VMRException(QStringLiteral("Turbo264"), stringWithFormat("Unable to do an iOMasterPort, error %ld", long(err)));
    // Installed before products are added, so that devices already attached are counted too.
    watch->setHandler([this](const UsbDeviceEvent& e) {
        if (e.added)
            deviceAdded();
        else
            deviceRemoved();
    });
    // Must be set before products are added: addNotificationsForVendor() returns -1 without it,
    // and announce() uses it as the timer's context, which drops a pending announcement when the
    // watch is destroyed.
    watch_ = std::move(watch);
    if (addNotificationsForVendor(kVendor, kProducts[0], 0) != 0)
        return;
    for (int i = 1; i < 4; ++i)
        addNotificationsForVendor(kVendor, kProducts[i], i);
}

int Turbo264::addNotificationsForVendor(uint16_t vendor, uint16_t product, int index)
{
    if (!watch_)
        return -1;
    const int err = watch_->addMatch(vendor, product);
    if (err != 0)
        VMR_LOG_ERROR(Legacy, "Unable to watch USB product %d (%d), error %d", int(product), index, err);
    return err;
}

void Turbo264::deviceAdded()
{
    ++numDevices_;
    VMR_LOG_INFO(Legacy, "%d Turbo devices attached (added).", int(numDevices_));
    announce();
}

void Turbo264::deviceRemoved()
{
    // The watch reports a removal only for a device it reported as added.
    if (numDevices_ > 0)
        --numDevices_;
    VMR_LOG_INFO(Legacy, "%d Turbo devices attached (removed).", int(numDevices_));
    announce();
}

void Turbo264::announce()
{
    if (initialised_) {
        NotificationCenter::defaultCenter().postNotification(Turbo264DeviceCountChangedNotification, this);
        return;
    }
    // Found while being set up: nobody can be observing this watcher yet.
    QTimer::singleShot(kDeferredAnnouncementMs, watch_.get(), [this] {
        if (initialised_)
            NotificationCenter::defaultCenter().postNotification(Turbo264DeviceCountChangedNotification, this);
    });
}
