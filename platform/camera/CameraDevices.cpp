/*
 * Lists cameras by merging what udev reports with a process-wide list of synthetic entries, and
 * resolves an identifier by searching that merged list. Nothing is cached: a lookup enumerates
 * udev again, then matches by unique ID, device node or full by-id path. The synthetic list is the
 * only mutable state shared between calls, and a mutex guards it. Whether the test pattern entry
 * joins the result is decided anew on each call from the environment and the user defaults.
 */
#include "CameraDevices.h"

#include <QFileInfo>
#include <QStringList>

#include "UserDefaults.h"

#include <libudev.h>

#include <algorithm>

#include <memory>
#include <mutex>

namespace {

std::mutex syntheticMutex;
QList<CameraDevice> synthetic;

QString property(udev_device* device, const char* name)
{
    const char* v = udev_device_get_property_value(device, name);
    return v ? QString::fromUtf8(v) : QString();
}

} // namespace

// The first by-id link wins wherever it stands in the list, and its directory is cut off:
// "/dev/v4l/by-id/usb-Cam-index0" gives "usb-Cam-index0". Other links, such as by-path ones, are
// passed over.
QString CameraDevices::uniqueIDFor(const QString& devLinks, const QString& serial, const QString& devNode)
{
    static const QString byId = QStringLiteral("/dev/v4l/by-id/");
    for (const QString& link : devLinks.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (link.startsWith(byId))
            return link.mid(byId.size());
    }
    if (!serial.isEmpty())
        return serial;
    return devNode;
}

QList<CameraDevice> CameraDevices::devices()
{
    QList<CameraDevice> out;
    // The enumeration is declared after the context it was made from, so it is released first. If
    // udev fails at some step, the real cameras are left out and the synthetic ones still follow.
    std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), &udev_unref);
    if (context) {
        std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> list(udev_enumerate_new(context.get()),
                                                                              &udev_enumerate_unref);
        if (list && udev_enumerate_add_match_subsystem(list.get(), "video4linux") >= 0 &&
            udev_enumerate_scan_devices(list.get()) >= 0) {
            udev_list_entry* entry = nullptr;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(list.get()))
            {
                udev_device* device = udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry));
                if (!device)
                    continue;
                // Metadata nodes of the same camera do not capture pictures.
                const QString caps = property(device, "ID_V4L_CAPABILITIES");
                // The node text belongs to the device, so it is copied into the record before the
                // unref below. A node without the capability property is kept.
                const char* node = udev_device_get_devnode(device);
                if (node && (caps.isEmpty() || caps.contains(QStringLiteral(":capture:")))) {
                    CameraDevice camera;
                    camera.devicePath = QString::fromUtf8(node);
                    camera.uniqueID = uniqueIDFor(property(device, "DEVLINKS"), property(device, "ID_SERIAL"),
                                                  camera.devicePath);
                    camera.name = property(device, "ID_V4L_PRODUCT");
                    if (camera.name.isEmpty())
                        camera.name = property(device, "ID_MODEL");
                    if (camera.name.isEmpty())
                        camera.name = QFileInfo(camera.devicePath).fileName();
                    out.append(camera);
                }
                udev_device_unref(device);
            }
        }
    }
    std::lock_guard lock(syntheticMutex);
    out.append(synthetic);
    // An entry already added under this ID takes the place of the requested one, so the test
    // pattern is not listed twice.
    if (syntheticCameraRequested()
        && std::none_of(out.begin(), out.end(), [](const CameraDevice& c) { return c.uniqueID == testPatternCameraID(); }))
        out.append(CameraDevice{testPatternCameraID(), QStringLiteral("Test Pattern Camera"), QString(), true});
    return out;
}

std::optional<CameraDevice> CameraDevices::deviceWithUniqueID(const QString& uniqueID)
{
    if (uniqueID.isEmpty())
        return std::nullopt;
    static const QString byId = QStringLiteral("/dev/v4l/by-id/");
    for (const CameraDevice& camera : devices()) {
        if (camera.uniqueID == uniqueID || (!camera.devicePath.isEmpty() && camera.devicePath == uniqueID) ||
            byId + camera.uniqueID == uniqueID)
            return camera;
    }
    return std::nullopt;
}

void CameraDevices::addSyntheticDevice(const QString& uniqueID, const QString& name)
{
    // Adding an ID that is already in the list changes nothing, not even the name.
    std::lock_guard lock(syntheticMutex);
    for (const CameraDevice& c : synthetic)
        if (c.uniqueID == uniqueID)
            return;
    synthetic.append(CameraDevice{uniqueID, name, QString(), true});
}

void CameraDevices::removeSyntheticDevice(const QString& uniqueID)
{
    std::lock_guard lock(syntheticMutex);
    synthetic.removeIf([&](const CameraDevice& c) { return c.uniqueID == uniqueID; });
}

const QString& CameraDevices::testPatternCameraID()
{
    static const QString id = QStringLiteral("glimtra-test-pattern");
    return id;
}

bool CameraDevices::syntheticCameraRequested()
{
    // An empty variable or "0" does not force the camera off; it leaves the decision to the user
    // default.
    const QByteArray env = qgetenv("GLIMTRA_SYNTHETIC_CAMERA");
    if (!env.isEmpty() && env != "0")
        return true;
    return UserDefaults::standard().boolForKey(QStringLiteral("useSyntheticCamera"));
}

QSize CameraDevices::syntheticCameraSize()
{
    // A default QSize counts as empty, which lets the code below go on to the next source.
    // "320x240" is accepted; "1" has a single part and "99999x3" is out of range, so both give the
    // empty size. Text that is not a number becomes 0 and fails the lower bound.
    auto parse = [](const QString& text) {
        const QStringList parts = text.split(QLatin1Char('x'));
        if (parts.size() != 2)
            return QSize();
        const int w = parts[0].trimmed().toInt(), h = parts[1].trimmed().toInt();
        // A sensible camera size only: anything else falls back to the default.
        return (w >= 16 && h >= 16 && w <= 7680 && h <= 4320) ? QSize(w, h) : QSize();
    };
    QSize s = parse(QString::fromLocal8Bit(qgetenv("GLIMTRA_SYNTHETIC_CAMERA")));
    if (s.isEmpty())
        s = parse(UserDefaults::standard().stringForKey(QStringLiteral("syntheticCameraSize")));
    return s.isEmpty() ? QSize(1280, 720) : s;
}
