#pragma once
// Arrivals and removals of cameras (V4L2 capture devices), as udev announces them. Each event
// calls the handler once, on the thread that made the watch, through its event loop.
//
// Thread: lives on the thread that made it (whose event loop must run). Not thread-safe.

#include <QObject>

#include <functional>

class QSocketNotifier;
struct udev;
struct udev_monitor;

class CameraWatch : public QObject {
public:
    // added: a camera arrived (else one went); devicePath: its device node.
    using Handler = std::function<void(bool added, const QString& devicePath)>;

    explicit CameraWatch(QObject* parent = nullptr);
    ~CameraWatch() override;

    // Starts listening; false when udev cannot be reached (the watch then hears nothing).
    bool start(Handler handler);
    bool isMonitoring() const { return monitor_ != nullptr; }

private:
    void readEvents();

    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    Handler handler_;
};
