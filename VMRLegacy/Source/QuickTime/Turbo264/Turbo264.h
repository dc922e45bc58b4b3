#pragma once
// Watches for the Turbo.264 USB hardware H.264 encoder. Only when its movie-export component
// ('spit' / 'Turb' / 'ElGt') is installed are the encoder's USB devices counted as they come and
// go, and every change of the count posts Turbo264DeviceCountChangedNotification (sender: the
// watcher) on the default centre. No such component exists on Linux, so the shared watcher
// normally watches nothing and is never available.
//
// Thread: the watcher belongs to the thread that made it; device reports, the deferred
// announcement and the notifications arrive through that thread's event loop, which must run
// for the count to follow the hardware.

#include "ComponentRegistry.h"
#include "UsbDeviceWatch.h"

#include <QString>

#include <cstdint>
#include <memory>

inline const QString Turbo264DeviceCountChangedNotification = QStringLiteral("Turbo264DeviceCountChangedNotification");

class Turbo264 {
public:
    static constexpr uint16_t kVendor = 0x0FD9;
    // Watched in this order, one slot each.
    static constexpr uint16_t kProducts[4] = {0x0005, 0x0004, 0x0006, 0x0022};
    // Devices found while the watcher is still being set up are announced this much later, when
    // the caller has had the chance to observe it.
    static constexpr int kDeferredAnnouncementMs = 300;

    // The process's watcher, made on first use on the calling thread.
    static Turbo264& defaultTurbo264();

    // A watcher of its own over the given USB watch (none: udev's, made when the exporter is
    // installed). Raises "Turbo264", "Unable to do an iOMasterPort, error %ld" when the USB
    // watch cannot start.
    explicit Turbo264(std::unique_ptr<UsbDeviceWatch> usbWatch = nullptr);
    ~Turbo264();
    Turbo264(const Turbo264&) = delete;
    Turbo264& operator=(const Turbo264&) = delete;

    // The first installed component of the encoder's exporter, or 0.
    static ComponentRef turboComponent();
    // The exporter is installed and at least one device is attached.
    bool isAvailable() const;
    unsigned numDevices() const { return numDevices_; }

    // Watches the four products when the exporter is installed; a failure of the first stops
    // the others.
    void registerForNotifications();
    // Counts the product's attached devices and follows them; 0 or a negative errno.
    int addNotificationsForVendor(uint16_t vendor, uint16_t product, int index);

    // The USB watch; null while nothing is watched.
    UsbDeviceWatch* deviceWatch() const { return watch_.get(); }

    void deviceAdded();
    void deviceRemoved();

private:
    void announce();

    std::unique_ptr<UsbDeviceWatch> offeredWatch_;
    std::unique_ptr<UsbDeviceWatch> watch_;
    unsigned numDevices_ = 0;
    bool initialised_ = false;
};
