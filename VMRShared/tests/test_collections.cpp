/*
 * Checks small helpers that work on Qt lists, maps, screens and stored preferences. Rectangles are
 * merged to keep a redraw list short, moved or cut to fit a screen, and saved as four separate
 * numbers. The remaining checks cover the text form of collections and picking elements by index.
 * Each test builds its own data, but the screen test needs a running QGuiApplication and expects a
 * single screen.
 */
#include "NSArray+Description.h"
#include "NSArray+RectAdditions.h"
#include "NSScreen+FrameUnion.h"
#include "NSUserDefaults+NSRectSanity.h"
#include "UserDefaults.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

namespace ra = NSArrayRectAdditions;
namespace sc = NSScreenFrameUnion;

namespace {

// The cost of a merge is the area of the union minus both separate areas; a negative cost means
// less to redraw. The result tells whether the rectangle was accepted, not whether the list looks
// different: an exact duplicate or an empty rectangle gives false, while one swallowed by an
// existing entry gives true.
TEST(RectLists, DirtyRectanglesMergeWhenThatSavesArea)
{
    QList<QRectF> list;
    EXPECT_TRUE(ra::addOrCoalesceRect(list, QRectF(0, 0, 10, 10)));
    EXPECT_FALSE(ra::addOrCoalesceRect(list, QRectF(0, 0, 10, 10)));
    EXPECT_TRUE(ra::addOrCoalesceRect(list, QRectF(5, 5, 10, 10))); // union 225 > 200: appended
    EXPECT_EQ(list, (QList<QRectF>{QRectF(0, 0, 10, 10), QRectF(5, 5, 10, 10)}));
    EXPECT_TRUE(ra::addOrCoalesceRect(list, QRectF(0, 0, 10, 9))); // cost 100 - 190: merged into the first
    EXPECT_EQ(list, (QList<QRectF>{QRectF(0, 0, 10, 10), QRectF(5, 5, 10, 10)}));
    EXPECT_FALSE(ra::addOrCoalesceRect(list, QRectF(3, 3, 0, 5)));
    EXPECT_EQ(list.size(), 2);

    // The cheapest merge wins, not the first overlap.
    QList<QRectF> two{QRectF(0, 0, 10, 10), QRectF(20, 0, 10, 10)};
    // Joining the first entry would cost 290 - 164 = 126, joining the second 100 - 164 = -64. The
    // second already covers the new rectangle, so it keeps its size.
    EXPECT_TRUE(ra::addOrCoalesceRect(two, QRectF(21, 1, 8, 8)));
    EXPECT_EQ(two, (QList<QRectF>{QRectF(0, 0, 10, 10), QRectF(20, 0, 10, 10)}));
    // Overlaps both (costs -10 and -30): the second, cheaper merge is taken.
    EXPECT_TRUE(ra::addOrCoalesceRect(two, QRectF(9, 0, 14, 10)));
    // One call merges once. The grown entry now overlaps the first, and joining them would save
    // another 10, but they stay separate.
    EXPECT_EQ(two, (QList<QRectF>{QRectF(0, 0, 10, 10), QRectF(9, 0, 21, 10)}));
}

// A zero width or a negative height counts as empty and is not added. The search in a mixed list
// passes over values that are not rectangles.
TEST(RectLists, MembershipAndEmptyRectangles)
{
    QList<QRectF> list;
    ra::addObjectIfNotEmpty(list, QRectF(0, 0, 0, 4));
    ra::addObjectIfNotEmpty(list, QRectF(0, 0, 4, -1));
    ra::addObjectIfNotEmpty(list, QRectF(1, 2, 3, 4));
    EXPECT_EQ(list, QList<QRectF>{QRectF(1, 2, 3, 4)});
    EXPECT_TRUE(ra::containsRectValue(list, QRectF(1, 2, 3, 4)));
    const QVariantList mixed{QString("x"), 3, QRectF(1, 2, 3, 4)};
    EXPECT_TRUE(ra::containsRectValue(mixed, QRectF(1, 2, 3, 4)));
    EXPECT_FALSE(ra::containsRectValue(mixed, QRectF(1, 2, 3, 5)));
}

TEST(Screens, Constraining)
{
    // The far edges are at x = 900 and y = 650. A rectangle that fits is only moved: 850 + 100
    // passes 900, so x becomes 800. Size is cut only along an axis where it exceeds the bounds.
    const QRectF bounds(100, 50, 800, 600);
    struct Case {
        QRectF in, want;
    };
    const Case cases[] = {
        {{0, 0, 2000, 1000}, {100, 50, 800, 600}},       // larger than the bounds
        {{200, 100, 100, 100}, {200, 100, 100, 100}},    // inside
        {{850, 600, 100, 100}, {800, 550, 100, 100}},    // over the far edges
        {{-50, -50, 100, 100}, {100, 50, 100, 100}},     // before the near edges
        {{850, 60, 1000, 10}, {100, 60, 800, 10}},       // too wide: to the left edge, then narrowed
    };
    for (const auto& c : cases)
        EXPECT_EQ(sc::constrainRect(c.in, bounds), c.want);
}

TEST(Screens, FramesAndDisplayIDs)
{
    QScreen* main = QGuiApplication::primaryScreen();
    ASSERT_NE(main, nullptr);
    const QRectF f = sc::frame(main);
    EXPECT_EQ(f, QRectF(0, 0, main->geometry().width(), main->geometry().height()));
    EXPECT_EQ(sc::allScreensFrame().size(), QGuiApplication::primaryScreen()->virtualSize().toSizeF());

    const CGDirectDisplayID id = sc::directDisplayID(main);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(sc::screenForCGDirectDisplayID(id), main);
    // The next ID must belong to no screen, which holds with one display attached.
    EXPECT_EQ(sc::screenForCGDirectDisplayID(id + 1), nullptr);

    // A point outside all screens falls back to the main one.
    EXPECT_EQ(sc::screenUnderPoint(QPointF(-100000, -100000)), main);
    EXPECT_EQ(sc::screenUnderPoint(QPointF(1, 1)), main);
    const QRectF big(-10, -10, f.width() * 2, 20);
    // With an unknown display there are no bounds to apply, so the rectangle comes back unchanged.
    EXPECT_EQ(sc::constrainRectToScreenWithDisplayID(big, id + 1), big);
    EXPECT_EQ(sc::constrainRectToScreenWithDisplayID(big, id), QRectF(0, 0, f.width(), 20));
    EXPECT_EQ(sc::constrainRelativeRect(main, QRectF(f.width() - 5, 0, 10, 10)), QRectF(f.width() - 10, 0, 10, 10));
}

// The parts are stored as floats under the key plus .x, .y, .width and .height. The values used
// here are exact in a float, so the rectangle read back can be compared for equality. A key that
// was not stored reads as an empty rectangle.
TEST(RectStorage, FourFloatsUnderOneKey)
{
    QTemporaryDir dir;
    UserDefaults defaults("com.velmarook.test", dir.path() + "/d.plist");
    NSUserDefaultsNSRectSanity::setRect(defaults, QRectF(1.5, 2, 300, 400.25), "area");
    EXPECT_FLOAT_EQ(defaults.floatForKey("area.x"), 1.5f);
    EXPECT_FLOAT_EQ(defaults.floatForKey("area.height"), 400.25f);
    EXPECT_EQ(NSUserDefaultsNSRectSanity::rectForKey(defaults, "area"), QRectF(1.5, 2, 300, 400.25));
    EXPECT_EQ(NSUserDefaultsNSRectSanity::rectForKey(defaults, "never"), QRectF());

    QVariantMap dict;
    NSMutableDictionaryNSRectSanity::setRect(dict, QRectF(1, 2, 3, 4), "r");
    EXPECT_EQ(dict.keys(), (QStringList{"r.height", "r.width", "r.x", "r.y"}));
    EXPECT_EQ(dict.value("r.width").metaType(), QMetaType::fromType<float>());
    EXPECT_FLOAT_EQ(dict.value("r.y").toFloat(), 2.0f);
}

TEST(CollectionTexts, DescriptionsAndIndexes)
{
    EXPECT_EQ(NSArrayDescription::describeElements({QString("a"), 2, 3.5}), "a, 2, 3.5");
    EXPECT_EQ(NSArrayDescription::describeElements({}), "");
    // Keys come out sorted, whatever order they were given in.
    EXPECT_EQ(NSDictionaryDescription::describeKeysAndValues({{"b", 2}, {"a", QString("x")}}), "key=a, object=x, key=b, object=2");
    const QList<QString> source{"zero", "one", "two", "three"};
    // Elements are returned from the highest index down, and index 9, past the end of the four
    // elements, is skipped.
    EXPECT_EQ(NSIndexSetAdditions::objectsForIndexSet({0, 2, 3, 9}, source), (QList<QString>{"three", "two", "zero"}));
}

} // namespace
