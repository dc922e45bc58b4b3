#pragma once
// The process-wide list of cameras (V4L2 capture devices through udev, and the test-pattern
// camera where one is asked for). The first request answers an empty list and starts a search
// 3 s later on the main run loop; searches wait, rescheduling every second, until the user
// interface has finished loading. Every new list is announced as a change of "cameras" and
// with kVMRCamerasHaveChanged (object: none; sender: the Cameras object).
//
// The device query runs under the process-wide QuickTime lock (which other threads hold while
// they work on movies and capture sessions), waiting at most 5 s; when the lock cannot be had or
// the query fails, the previous list stays. Main thread only.

#include "CameraDevices.h"
#include "Observable.h"

#include <QList>
#include <QObject>

#include <functional>

inline const QString kVMRCamerasHaveChanged = QStringLiteral("kVMRCamerasHaveChanged");

class Cameras : public QObject, public Observable {
    Q_OBJECT
public:
    static constexpr int kFirstSearchDelayMs = 3000;
    static constexpr int kNotLoadedRetryMs = 1000;
    static constexpr int kLockWaitMs = 5000;

    // The shared instance (main thread).
    static Cameras& defaultCameras();

    explicit Cameras(int searchDelayMs = kFirstSearchDelayMs, int retryDelayMs = kNotLoadedRetryMs);

    // The list; the first call makes it empty and starts a search.
    QList<CameraDevice> cameras();
    // The list exists and holds at least one camera.
    bool camerasLoaded() const { return listMade_ && !cameras_.isEmpty(); }
    bool searchingForCameras() const { return searchingForCameras_; }

    void searchForCameras();
    void delayAndThenSearch();
    // The search itself; on the main thread despite its name.
    void findCamerasOnThread();
    void addVideoDevicesToSet(QList<CameraDevice>& set);
    // Cameras that deliver sound and picture in one stream (none exist on this system).
    void addMuxedDevicesToSet(QList<CameraDevice>& set);
    void setCameras(const QList<CameraDevice>& cameras);
    void postChangeNotification();

    bool uiIsLoaded() const { return uiIsLoaded_; }
    void setUiIsLoaded(bool loaded) { uiIsLoaded_ = loaded; }

    // Where the devices come from (tests put in their own, which may throw).
    void setDeviceSource(std::function<QList<CameraDevice>()> source) { deviceSource_ = std::move(source); }

    QVariant valueForKey(const QString& key) const override;

private:
    int searchDelayMs_;
    int retryDelayMs_;
    bool uiIsLoaded_ = false;
    bool searchingForCameras_ = false;
    bool listMade_ = false;
    QList<CameraDevice> cameras_;
    std::function<QList<CameraDevice>()> deviceSource_;
};
