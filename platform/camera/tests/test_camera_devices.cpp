/*
 * Checks how a stable identifier is chosen from udev's properties, and that synthetic cameras can
 * be added, found and removed.
 */
#include "CameraDevices.h"

#include <gtest/gtest.h>

// The first case puts a by-path link ahead of the by-id one, to show that the kind of link decides
// and not its position. The second has only a by-path link and falls back to the serial; the third
// has nothing but the node.
TEST(CameraDevices, StableIdentifierPrefersTheByIdLinkThenTheSerialThenTheNode)
{
    struct Case {
        const char* links;
        const char* serial;
        const char* node;
        const char* expected;
    } cases[] = {
        {"/dev/v4l/by-path/pci-0000:00:14.0-usb-0:2:1.0-video-index0 /dev/v4l/by-id/usb-Acme_Cam_123-video-index0",
         "Acme_Cam_123", "/dev/video0", "usb-Acme_Cam_123-video-index0"},
        {"/dev/v4l/by-path/platform-vivid.0-video-index0", "Acme_Cam_123", "/dev/video2", "Acme_Cam_123"},
        {"", "", "/dev/video4", "/dev/video4"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CameraDevices::uniqueIDFor(c.links, c.serial, c.node), QString::fromUtf8(c.expected)) << c.links;
}

// The lookup after removal expects no camera, so this test relies on the test pattern not being
// requested through the environment or the user defaults. The second add repeats the ID and must
// leave a single entry.
TEST(CameraDevices, SyntheticCamerasAreFoundByTheirIdentifierUntilRemoved)
{
    EXPECT_FALSE(CameraDevices::deviceWithUniqueID(QString()));
    EXPECT_FALSE(CameraDevices::deviceWithUniqueID(QStringLiteral("no-such-camera")));
    CameraDevices::addSyntheticDevice(QStringLiteral("glimtra-test-pattern"), QStringLiteral("Test Pattern"));
    CameraDevices::addSyntheticDevice(QStringLiteral("glimtra-test-pattern"), QStringLiteral("Test Pattern"));
    const auto found = CameraDevices::deviceWithUniqueID(QStringLiteral("glimtra-test-pattern"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, QStringLiteral("Test Pattern"));
    EXPECT_TRUE(found->synthetic);
    EXPECT_EQ(CameraDevices::devices().count(*found), 1) << "added once";
    CameraDevices::removeSyntheticDevice(QStringLiteral("glimtra-test-pattern"));
    EXPECT_FALSE(CameraDevices::deviceWithUniqueID(QStringLiteral("glimtra-test-pattern")));
}
