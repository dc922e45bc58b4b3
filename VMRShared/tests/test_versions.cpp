/*
 * Checks version numbers, from text, from a bundle's property list and from QuickTime's packed
 * form, together with the rectangle arithmetic used to place windows and pictures. The helpers are
 * mostly plain functions, so the expectations are worked numbers that pin down how each one
 * rounds, truncates or clamps. Results that depend on the machine are compared with what Qt
 * reports for the running application and screens.
 */
#include "NSApplication+Identification.h"
#include "NSScreen+FrameUnion.h"
#include "Utils.h"
#include "Version.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace {

TEST(Version, ParsesTextAndAnswersThePredicates)
{
    struct Case {
        QString text;
        int major, minor, build;
        bool tiger, leopard, snow, lion, tenFiveUp, lionUp;
    };
    // Missing parts count as zero and letters after a part's digits are ignored, so "10.5b3.2x"
    // reads as 10.5.2. The "or above" predicates hold within major version 10, so 11.0 fails them.
    const Case cases[] = {
        {"10.7", 10, 7, 0, false, false, false, true, true, true},
        {"10.6.8", 10, 6, 8, false, false, true, false, true, false},
        {"10.4.11", 10, 4, 11, true, false, false, false, false, false},
        {"10.5b3.2x", 10, 5, 2, false, true, false, false, true, false},
        {"11.0", 11, 0, 0, false, false, false, false, false, false},
        {"", 0, 0, 0, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const auto v = Version::initWithVersionString(c.text);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->description(), QStringLiteral("%1.%2.%3").arg(c.major).arg(c.minor).arg(c.build));
        EXPECT_EQ(v->isTiger(), c.tiger);
        EXPECT_EQ(v->isLeopard(), c.leopard);
        EXPECT_EQ(v->isSnowLeopard(), c.snow);
        EXPECT_EQ(v->isLion(), c.lion);
        EXPECT_EQ(v->isTenFiveOrAbove(), c.tenFiveUp);
        EXPECT_EQ(v->isLionOrAbove(), c.lionUp);
    }
    // A null string gives no version, unlike the empty string above, which gives 0.0.0.
    EXPECT_FALSE(Version::initWithVersionString(QString()));
}

TEST(Version, ReadsABundlesShortVersion)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("Plugin.bundle/Contents");
    QFile f(dir.path() + "/Plugin.bundle/Contents/Info.plist");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleShortVersionString</key><string>2.3.4</string></dict></plist>\n");
    // Closing flushes the buffered text, so the property list is complete on disk before it is
    // read back.
    f.close();
    const auto v = Version::versionForBundle(dir.path() + "/Plugin.bundle");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Version(2, 3, 4));
    EXPECT_FALSE(Version::versionForBundle(dir.path() + "/Missing.bundle"));
}

TEST(Utils, HostAnswersAsTheNewestKnownSystem)
{
    const Version sys = Utils::systemVersion();
    EXPECT_TRUE(sys.isLion());
    EXPECT_TRUE(sys.isLionOrAbove());
    EXPECT_TRUE(sys.isTenFiveOrAbove());
    // The hexadecimal digits spell the version: 10, 7, 0.
    EXPECT_EQ(NSApplicationVersioning::systemVersion(), 0x1070);
    EXPECT_FALSE(Utils::upgradeQuickTime());
    EXPECT_EQ(Utils::quickTimeVersion().major(), 7);
}

TEST(Utils, UnpacksQuickTimeVersions)
{
    const Version v = Utils::quickTimeVersionFromPacked(0x07168000);
    // The top byte is the major version and the next two hexadecimal digits are minor and build,
    // so 0x0716 reads 7.1.6. The expected object gets the packed number as well.
    EXPECT_EQ(v, [] { Version w(7, 1, 6); w.setVersion(0x07168000); return w; }());
    EXPECT_LT(Utils::quickTimeVersionFromPacked(0x07128000).version(), Utils::kMinimumQuickTimeVersion);
    EXPECT_GE(Utils::quickTimeVersionFromPacked(0x07168000).version(), Utils::kMinimumQuickTimeVersion);
}

TEST(Utils, RectangleHelpers)
{
    // Rounds to the nearest multiple, halves away from zero: 48/32 = 1.5 gives 2 * 32, while 47/32
    // is just under 1.5 and gives 32.
    EXPECT_EQ(MultipleOf32(48), 64);
    EXPECT_EQ(MultipleOf32(47), 32);
    EXPECT_EQ(MultipleOf32(-48), -64);
    // The size is rounded and the origin kept. A side under 16 collapses to 0, as the height 15
    // does.
    EXPECT_EQ(NSMultipleOf32Rect(QRectF(3, 4, 100, 15)), QRectF(3, 4, 96, 0));

    const QDRect qd = NSRectToRect(QRectF(10, 20, 30, 40));
    // The fields run top, left, bottom, right, so y comes before x and the far edges replace the
    // size.
    EXPECT_EQ(qd, (QDRect{20, 10, 60, 40}));
    EXPECT_EQ(RectToNSRect(qd), QRectF(10, 20, 30, 40));
    // Edges are summed first and then cut toward zero: the bottom is -2.7 + 3.5 = 0.8, which
    // becomes 0, and the right is 5.4, which becomes 5.
    EXPECT_EQ(NSRectToRect(QRectF(1.9, -2.7, 3.5, 3.5)), (QDRect{-2, 1, 0, 5}));

    // Origin and size are floored separately, and toward minus infinity, so -1.5 becomes -2.
    EXPECT_EQ(NSFloorIntegralRect(QRectF(1.5, -1.5, 2.7, 3.2)), QRectF(1, -2, 2, 3));
    EXPECT_EQ(NSCenterOfRect(QRectF(10, 20, 30, 40)), QPointF(25, 40));
    EXPECT_EQ(NSStringFromCGRect(QRectF(1.4, 2.6, 100, 50)), QStringLiteral("{{1,3}, {100,50}}"));
    EXPECT_EQ(VMRFlipFromCocoaToQuartzCoords(QPointF(5, 100), 900), QPointF(5, 800));

    // The tighter side sets the scale: 100/16 = 6.25, so the height is 9 * 6.25 = 56.25 and the
    // rest is split evenly, (100 - 56.25) / 2 = 21.875.
    const QRectF fit = Utils::centerSizeWithinRect(QSizeF(16, 9), QRectF(0, 0, 100, 100));
    EXPECT_DOUBLE_EQ(fit.width(), 100);
    EXPECT_DOUBLE_EQ(fit.height(), 56.25);
    EXPECT_DOUBLE_EQ(fit.y(), 21.875);
    const QRectF tall = Utils::centerSizeWithinRect(QSizeF(9, 16), QRectF(10, 0, 100, 100));
    EXPECT_DOUBLE_EQ(tall.height(), 100);
    EXPECT_DOUBLE_EQ(tall.width(), 56.25);
    EXPECT_DOUBLE_EQ(tall.x(), 10 + 21.875);
    // A picture not there yet has no size, and no place but the centre.
    EXPECT_EQ(Utils::centerSizeWithinRect(QSizeF(0, 9), QRectF(0, 0, 100, 50)), QRectF(50, 25, 0, 0));
}

TEST(Utils, CentringStaysOnTheDesktop)
{
    const QSizeF desktop(1920, 1080);
    const QRectF r(0, 0, 200, 100);
    // Centring would put the left edge at 30 - 100 = -70, which is clamped to 0. In the next case
    // 1800 and 1020 are clamped to 1920 - 200 and 1080 - 100.
    EXPECT_EQ(Utils::centreAroundScreenPoint(r, QPointF(30, 500), desktop), QRectF(0, 450, 200, 100));
    EXPECT_EQ(Utils::centreAroundScreenPoint(r, QPointF(1900, 1070), desktop), QRectF(1720, 980, 200, 100));
    // Nothing to clamp here, but 400.9 and 450.9 lose their fractions.
    EXPECT_EQ(Utils::centreAroundScreenPoint(r, QPointF(500.9, 500.9), desktop), QRectF(400, 450, 200, 100));
    // The desktop of the real screens.
    const QRectF all = NSScreenFrameUnion::allScreensFrame();
    EXPECT_EQ(Utils::centreAroundScreenPoint(r, QPointF(all.width() + 500, -50)).topLeft(),
              QPointF(all.width() - 200, 0));

    // The factor divides: 101.7 / 2 = 50.85. The origin is taken from that unrounded size, 100 -
    // 25.425 = 74.575, and the fractions are dropped last; rounding the width first would give x =
    // 75.
    EXPECT_EQ(Utils::getScaledRect(QRectF(0, 0, 101.7, 50), 2.0f, QPointF(100, 100)), QRectF(74, 87, 50, 25));
}

TEST(ApplicationIdentification, ReadsTheMainBundleInformation)
{
    // Expected names are taken from the running QCoreApplication, so the test does not depend on
    // what its executable is called.
    EXPECT_EQ(NSApplicationIdentification::appNameByBundle(), QCoreApplication::applicationName());
    EXPECT_EQ(NSApplicationIdentification::applicationName(),
              QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    EXPECT_EQ(NSApplicationIdentification::applicationIdentifier(),
              "com.velmarook." + QCoreApplication::applicationName());
    EXPECT_TRUE(NSApplicationIdentification::applicationSupportFolder().endsWith("/" + QCoreApplication::applicationName()));
}

} // namespace
