#pragma once
// The cameras of the machine: V4L2 capture devices listed through udev, each known by a stable
// unique ID that survives re-plugging and reboots: the name of its /dev/v4l/by-id link, else its
// udev serial (ID_SERIAL), else its device node. Synthetic cameras (a test pattern made in this
// layer) can be added where no device exists; they are listed after the real ones.
//
// Threads: every call from any thread; each lookup reads udev afresh.

#include <QList>
#include <QSize>
#include <QString>

#include <optional>

struct CameraDevice {
    QString uniqueID;
    QString name;
    QString devicePath; // the device node; empty for a synthetic camera
    bool synthetic = false;
    bool operator==(const CameraDevice&) const = default;
};

class CameraDevices {
public:
    // Every camera that can capture, real ones in udev's order, then the synthetic ones.
    static QList<CameraDevice> devices();
    // The camera with that unique ID (or whose device node or by-id path is that text); none for
    // an empty ID or when no such camera is connected.
    static std::optional<CameraDevice> deviceWithUniqueID(const QString& uniqueID);

    // The unique ID of a device from its udev properties: the by-id link name among the links
    // (space-separated, as udev's DEVLINKS gives them), else the serial, else the node.
    static QString uniqueIDFor(const QString& devLinks, const QString& serial, const QString& devNode);

    static void addSyntheticDevice(const QString& uniqueID, const QString& name);
    // The test-pattern camera (unique ID "glimtra-test-pattern", name "Test Pattern Camera") is
    // listed when the environment's GLIMTRA_SYNTHETIC_CAMERA is set ("1", or its size as
    // "1280x720") or the user default "useSyntheticCamera" is on, so that headless machines and
    // tests have a camera. Its native size: that text, else "syntheticCameraSize", else 1280 x 720.
    static bool syntheticCameraRequested();
    static QSize syntheticCameraSize();
    static const QString& testPatternCameraID();
    static void removeSyntheticDevice(const QString& uniqueID);
};
