/*
 * Checks how attached USB encoder devices are counted and announced, using a synthetic device
 * watch in place of real hardware. A watch is filled with devices and handed to the Turbo264
 * object, which posts a notification when its count changes; a small observer records each post
 * with the count at that moment. Watching happens only while a matching export component is
 * registered, so one group of tests registers it around each test and the other requires that it
 * is absent.
 */
#include "Turbo264.h"

#include "NotificationCenter.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Counts the watcher's announcements and the device count each one saw.
class Announcements {
public:
    explicit Announcements(const Turbo264* watcher)
    {
        token_ = NotificationCenter::defaultCenter().addObserver(Turbo264DeviceCountChangedNotification, nullptr,
                                                                 [this, watcher](const Notification& n) {
                                                                     ++posted;
                                                                     if (n.sender == watcher)
                                                                         counts.push_back(int(watcher->numDevices()));
                                                                 });
    }
    // The observer captures this object, so it must be gone from the notification center before
    // the object is.
    ~Announcements() { NotificationCenter::defaultCenter().removeObserver(token_); }
    int posted = 0;
    std::vector<int> counts;

private:
    NotificationCenter::Token token_;
};

// Three devices of the same vendor, of which only the first two have a product number that is
// counted. The third shows that the vendor alone is not enough.
std::unique_ptr<UsbDeviceWatch> watchWithDevices()
{
    auto watch = std::make_unique<UsbDeviceWatch>(UsbDeviceWatch::Source::Synthetic);
    watch->setPresentDevices({{true, 0x0FD9, 0x0005, QStringLiteral("/usb/1-1")},
                              {true, 0x0FD9, 0x0022, QStringLiteral("/usb/1-2")},
                              {true, 0x0FD9, 0x0099, QStringLiteral("/usb/1-3")}});
    return watch;
}

class InstalledExporter : public ::testing::Test {
protected:
    void SetUp() override
    {
        ComponentDescription d;
        d.componentType = fourCC("spit");
        d.componentSubType = fourCC("Turb");
        d.componentManufacturer = fourCC("ElGt");
        d.componentFlags = 16 | ExportFlag::hasMovieExportUserInterface;
        // The factory returns no instance: the component only has to be found in the registry,
        // never opened.
        component_ = ComponentRegistry::registerComponent(d, QStringLiteral("Turbo.264"), QString(), 0x10000,
                                                          [] { return std::unique_ptr<ComponentInstance>(); });
    }
    void TearDown() override { ComponentRegistry::unregisterComponent(component_); }
    ComponentRef component_ = 0;
};

TEST_F(InstalledExporter, CountsAttachedDevicesAndAnnouncesEveryChange)
{
    ASSERT_EQ(Turbo264::turboComponent(), component_);
    auto watch = watchWithDevices();
    // The watch is about to be moved into the Turbo264 object, so this plain pointer is kept for
    // sending events; it does not own anything.
    UsbDeviceWatch* usb = watch.get();
    Turbo264 turbo(std::move(watch));
    Announcements seen(&turbo);

    // Devices present at creation are counted at once and announced later, once each.
    EXPECT_EQ(turbo.numDevices(), 2u);
    EXPECT_TRUE(turbo.isAvailable());
    EXPECT_EQ(seen.posted, 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return seen.posted == 2; }));
    // Both deferred posts see a count of 2, because the devices were all counted before the first
    // post went out.
    EXPECT_EQ(seen.counts, (std::vector<int>{2, 2}));

    // Later changes are announced as they happen.
    usb->deliver(QStringLiteral("remove"), QStringLiteral("/usb/1-1"), 0, 0);
    EXPECT_EQ(seen.counts, (std::vector<int>{2, 2, 1}));
    // Removing a path that is already gone and removing the uncounted device must both be silent,
    // so the number of posts stays at 3.
    usb->deliver(QStringLiteral("remove"), QStringLiteral("/usb/1-1"), 0, 0);
    usb->deliver(QStringLiteral("remove"), QStringLiteral("/usb/1-3"), 0, 0);
    EXPECT_EQ(seen.posted, 3);
    // The count goes from 1 to 0 and back to 1, the new device having another path and another
    // product number than those before it.
    usb->deliver(QStringLiteral("remove"), QStringLiteral("/usb/1-2"), 0, 0);
    usb->deliver(QStringLiteral("add"), QStringLiteral("/usb/2-1"), 0x0FD9, 0x0004);
    EXPECT_EQ(seen.counts, (std::vector<int>{2, 2, 1, 0, 1}));
    usb->deliver(QStringLiteral("remove"), QStringLiteral("/usb/2-1"), 0, 0);
    EXPECT_FALSE(turbo.isAvailable());
}

TEST(Turbo264, WithoutTheExporterNothingIsWatchedOrAnnounced)
{
    ASSERT_EQ(Turbo264::turboComponent(), 0u);
    Announcements seen(nullptr);
    // The watch does contain devices that would count, so the zeros below come from the absent
    // exporter and not from an empty list.
    Turbo264 turbo(watchWithDevices());
    EXPECT_EQ(turbo.deviceWatch(), nullptr);
    EXPECT_EQ(turbo.numDevices(), 0u);
    EXPECT_FALSE(turbo.isAvailable());

    Turbo264& shared = Turbo264::defaultTurbo264();
    EXPECT_EQ(&shared, &Turbo264::defaultTurbo264());
    EXPECT_EQ(shared.deviceWatch(), nullptr);
    EXPECT_FALSE(shared.isAvailable());
    // Waits a little longer than the delay used for devices present at creation, so that a wrongly
    // scheduled post would have arrived before the count is checked.
    testsupport::spin(Turbo264::kDeferredAnnouncementMs + 100);
    EXPECT_EQ(seen.posted, 0);
}

} // namespace
