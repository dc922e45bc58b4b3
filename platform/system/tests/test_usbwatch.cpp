#include "UsbDeviceWatch.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace {

struct Step {
    const char* action;
    const char* path;
    uint16_t vendor;
    uint16_t product;
    int count;          // devices attached afterwards
    const char* report; // what the handler heard, "" for nothing
};

// Repeats, strangers, unknown removals and other actions must never move the count.
TEST(UsbDeviceWatch, ReportsEachMatchingDeviceOnceInAndOnceOut)
{
    UsbDeviceWatch watch(UsbDeviceWatch::Source::Synthetic);
    ASSERT_EQ(watch.start(), 0);
    ASSERT_EQ(watch.addMatch(0x0FD9, 0x0005), 0);
    ASSERT_EQ(watch.addMatch(0x0FD9, 0x0022), 0);
    QStringList heard;
    watch.setHandler([&](const UsbDeviceEvent& e) {
        heard << QStringLiteral("%1 %2 %3").arg(e.added ? "+" : "-", e.sysPath, QString::number(e.product, 16));
    });

    const Step steps[] = {
        {"add", "/d/1", 0x0FD9, 0x0005, 1, "+ /d/1 5"},
        {"add", "/d/1", 0x0FD9, 0x0005, 1, ""},   // the same device again
        {"add", "/d/2", 0x0FD9, 0x0004, 1, ""},   // a product not watched
        {"add", "/d/3", 0x046D, 0x0005, 1, ""},   // another vendor
        {"remove", "/d/9", 0, 0, 1, ""},          // never seen
        {"change", "/d/1", 0x0FD9, 0x0005, 1, ""},
        {"add", "/d/4", 0x0FD9, 0x0022, 2, "+ /d/4 22"},
        {"remove", "/d/1", 0, 0, 1, "- /d/1 0"},  // removals carry no numbers
        {"remove", "/d/1", 0, 0, 1, ""},
        {"remove", "/d/4", 0, 0, 0, "- /d/4 0"},
    };
    for (const Step& s : steps) {
        heard.clear();
        watch.deliver(QString::fromLatin1(s.action), QString::fromLatin1(s.path), s.vendor, s.product);
        SCOPED_TRACE(std::string(s.action) + " " + s.path);
        EXPECT_EQ(watch.deviceCount(), s.count);
        EXPECT_EQ(heard.join(QLatin1Char('|')), QString::fromLatin1(s.report));
    }
}

// A product whose devices are not attached adds nothing when udev is there, and the watch keeps
// working from delivered events either way.
TEST(UsbDeviceWatch, UdevWatchStartsOrSaysWhy)
{
    UsbDeviceWatch watch;
    const int err = watch.start();
    EXPECT_LE(err, 0);
    EXPECT_EQ(watch.isMonitoring(), err == 0);
    int reports = 0;
    watch.setHandler([&](const UsbDeviceEvent&) { ++reports; });
    // A vendor number no device carries.
    EXPECT_EQ(watch.addMatch(0xFFFE, 0xFFFE), 0);
    EXPECT_EQ(reports, 0);
    watch.deliver(QStringLiteral("add"), QStringLiteral("/d/x"), 0xFFFE, 0xFFFE);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(watch.deviceCount(), 1);
}

} // namespace
