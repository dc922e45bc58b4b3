/*
 * Turns udev's netlink events for video4linux devices into handler calls. Starting opens a monitor
 * and ties its descriptor to a socket notifier, whose signal drains the queued events on the event
 * loop.
 */
#include "CameraWatch.h"

#include <QSocketNotifier>

#include <cstring>
#include <libudev.h>

CameraWatch::CameraWatch(QObject* parent) : QObject(parent) {}

CameraWatch::~CameraWatch()
{
    // The notifier watches the monitor's descriptor, so it goes before the monitor that owns it.
    delete notifier_;
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (udev_)
        udev_unref(udev_);
}

bool CameraWatch::start(Handler handler)
{
    // Calling this again while listening only swaps the handler.
    handler_ = std::move(handler);
    if (monitor_)
        return true;
    udev_ = udev_new();
    if (!udev_)
        return false;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "video4linux", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
        if (monitor_)
            udev_monitor_unref(monitor_);
        monitor_ = nullptr;
        return false;
    }
    notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readEvents(); });
    return true;
}

void CameraWatch::readEvents()
{
    // One wake-up may stand for several events, so the queue is read until it is empty.
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
        const char* action = udev_device_get_action(device);
        const char* node = udev_device_get_devnode(device);
        const bool added = action && std::strcmp(action, "add") == 0;
        const bool removed = action && std::strcmp(action, "remove") == 0;
        // The action and node texts belong to the device, so they are evaluated or copied before
        // the unref. Actions other than add and remove are dropped.
        const QString path = QString::fromUtf8(node ? node : "");
        udev_device_unref(device);
        if ((added || removed) && handler_)
            handler_(added, path);
    }
}
