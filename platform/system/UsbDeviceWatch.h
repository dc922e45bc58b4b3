#pragma once
// Arrivals and removals of USB devices of chosen vendor and product numbers, from udev: devices
// already attached are reported when a product is added to the watch, later ones as the kernel
// announces them. A Synthetic watch opens nothing and hears only what deliver() is given (tests,
// and machines without udev).
//
// Each device (by its sysfs path) is reported once as added and once as removed: a repeated
// arrival, a removal of a device never seen and devices of other products are dropped, so a count
// kept from the reports never goes below zero.
//
// Thread: an object lives on the thread that made it; udev events arrive through that thread's
// event loop, which must run for the watch to follow the hardware. Not thread-safe.

#include <QObject>
#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>

struct UsbDeviceEvent {
    bool added = false;
    uint16_t vendor = 0;
    uint16_t product = 0;
    QString sysPath;
};

class QSocketNotifier;
struct udev;
struct udev_monitor;

class UsbDeviceWatch : public QObject {
    Q_OBJECT
public:
    enum class Source { Udev, Synthetic };
    using Handler = std::function<void(const UsbDeviceEvent&)>;

    explicit UsbDeviceWatch(Source source = Source::Udev, QObject* parent = nullptr);
    ~UsbDeviceWatch() override;

    // Opens the udev context and the kernel-event monitor. 0, or a negative errno when udev
    // cannot be reached (the watch then hears nothing). A Synthetic watch answers 0.
    int start();
    bool isMonitoring() const { return monitor_ != nullptr; }

    void setHandler(Handler handler) { handler_ = std::move(handler); }

    // Watches one product; its devices already attached are reported at once, before this
    // returns. 0, or a negative errno when the attached devices cannot be listed (the product
    // is not watched then).
    int addMatch(uint16_t vendor, uint16_t product);

    // Synthetic only: devices present before they are watched, reported by addMatch as the
    // attached devices udev would list.
    void setPresentDevices(const QList<UsbDeviceEvent>& devices) { present_ = devices; }

    // Matching devices attached now, as reported.
    int deviceCount() const { return int(attached_.size()); }

    // One event as the monitor hands it on: action "add" or "remove" (other actions are
    // ignored); vendor and product matter only for "add".
    void deliver(const QString& action, const QString& sysPath, uint16_t vendor, uint16_t product);

private:
    void readMonitor();
    bool matches(uint16_t vendor, uint16_t product) const;

    Source source_;
    struct udev* udev_ = nullptr;
    struct udev_monitor* monitor_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    QList<QPair<uint16_t, uint16_t>> matches_;
    QSet<QString> attached_;
    QList<UsbDeviceEvent> present_;
    Handler handler_;
};
