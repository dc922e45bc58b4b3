/*
 * Reports USB devices of the watched products coming and going. Live events from the monitor, the
 * scan in addMatch and synthetic events all pass through deliver, which keeps the set of attached
 * paths and calls the handler. For a udev watch, call start before addMatch, which needs the udev
 * context to list attached devices, and set the handler before both so that it hears of them.
 */
#include "UsbDeviceWatch.h"

#include <QSocketNotifier>

#include <libudev.h>

#include <cerrno>

namespace {

uint16_t hexAttribute(const char* text)
{
    // Reads hexadecimal digits without a prefix: "046d" becomes 1133. Missing or unreadable text
    // gives 0.
    return text ? uint16_t(QByteArray(text).toUInt(nullptr, 16)) : 0;
}

// Removal events carry no sysfs attributes any more; the udev database's properties stand in.
uint16_t deviceNumber(struct udev_device* device, const char* attribute, const char* property)
{
    const char* text = udev_device_get_sysattr_value(device, attribute);
    if (!text)
        text = udev_device_get_property_value(device, property);
    return hexAttribute(text);
}

} // namespace

UsbDeviceWatch::UsbDeviceWatch(Source source, QObject* parent) : QObject(parent), source_(source) {}

UsbDeviceWatch::~UsbDeviceWatch()
{
    // The notifier watches the monitor's descriptor, so it goes before the monitor closes it.
    delete notifier_;
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (udev_)
        udev_unref(udev_);
}

int UsbDeviceWatch::start()
{
    // A second call after a successful start changes nothing.
    if (source_ == Source::Synthetic || monitor_)
        return 0;
    // The context outlives a failed monitor set-up, so a later start reuses it and addMatch can
    // still list devices.
    if (!udev_)
        udev_ = udev_new();
    if (!udev_)
        return errno ? -errno : -ENOMEM;
    struct udev_monitor* monitor = udev_monitor_new_from_netlink(udev_, "udev");
    if (!monitor)
        return errno ? -errno : -ENODEV;
    // The filter is set before receiving begins, so events for the interfaces of a device are not
    // queued.
    int err = udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device");
    if (err >= 0)
        err = udev_monitor_enable_receiving(monitor);
    if (err < 0) {
        udev_monitor_unref(monitor);
        return err;
    }
    // Stored only after both steps succeeded, because isMonitoring goes by this pointer.
    monitor_ = monitor;
    notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readMonitor(); });
    return 0;
}

int UsbDeviceWatch::addMatch(uint16_t vendor, uint16_t product)
{
    if (source_ == Source::Udev && udev_) {
        struct udev_enumerate* e = udev_enumerate_new(udev_);
        if (!e)
            return errno ? -errno : -ENOMEM;
        // sysfs shows these numbers as four lower-case hex digits, so 0x46d must be searched as
        // "046d".
        const QByteArray v = QByteArray::number(vendor, 16).rightJustified(4, '0');
        const QByteArray p = QByteArray::number(product, 16).rightJustified(4, '0');
        udev_enumerate_add_match_subsystem(e, "usb");
        udev_enumerate_add_match_property(e, "DEVTYPE", "usb_device");
        udev_enumerate_add_match_sysattr(e, "idVendor", v.constData());
        udev_enumerate_add_match_sysattr(e, "idProduct", p.constData());
        const int err = udev_enumerate_scan_devices(e);
        if (err < 0) {
            udev_enumerate_unref(e);
            return err;
        }
        // Recorded before the loop, since deliver drops an arrival whose product is not among the
        // matches.
        matches_.append({vendor, product});
        struct udev_list_entry* entry;
        // The entries belong to the enumeration, which is released after the loop. A device that
        // the monitor announces as well is reported once, as its path is already in attached_.
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
            deliver(QStringLiteral("add"), QString::fromUtf8(udev_list_entry_get_name(entry)), vendor, product);
        udev_enumerate_unref(e);
        return 0;
    }
    matches_.append({vendor, product});
    for (const UsbDeviceEvent& d : std::as_const(present_))
        if (d.vendor == vendor && d.product == product)
            deliver(QStringLiteral("add"), d.sysPath, vendor, product);
    return 0;
}

bool UsbDeviceWatch::matches(uint16_t vendor, uint16_t product) const
{
    return matches_.contains(QPair<uint16_t, uint16_t>(vendor, product));
}

void UsbDeviceWatch::deliver(const QString& action, const QString& sysPath, uint16_t vendor, uint16_t product)
{
    UsbDeviceEvent event{false, vendor, product, sysPath};
    if (action == QLatin1String("add")) {
        if (!matches(vendor, product) || attached_.contains(sysPath))
            return;
        // The set changes before the handler runs, so deviceCount called from there includes this
        // device.
        attached_.insert(sysPath);
        event.added = true;
    } else if (action == QLatin1String("remove")) {
        // The path alone decides a removal, so it works even when the device's numbers can no
        // longer be read.
        if (!attached_.remove(sysPath))
            return;
    } else {
        return;
    }
    if (handler_)
        handler_(event);
}

void UsbDeviceWatch::readMonitor()
{
    // One activation can stand for several queued events, so the queue is read until it is empty.
    while (struct udev_device* device = udev_monitor_receive_device(monitor_)) {
        const char* action = udev_device_get_action(device);
        const char* path = udev_device_get_syspath(device);
        if (action && path)
            deliver(QString::fromUtf8(action), QString::fromUtf8(path), deviceNumber(device, "idVendor", "ID_VENDOR_ID"),
                    deviceNumber(device, "idProduct", "ID_MODEL_ID"));
        // The action and path strings belong to the device, so they are used before this release.
        udev_device_unref(device);
    }
}
