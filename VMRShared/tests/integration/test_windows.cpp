/*
 * Checks how windows are listed, described and found under the mouse, and how the titles seen
 * there are counted. WindowDiscovery turns windows into maps whose frames are measured from the
 * bottom left, and RecordingSummary looks a point up in such maps and tallies titles. The
 * fixture's test runs the whole path with real windows on an X server and is skipped without one;
 * the plain tests feed in made-up windows and titles. The live bounds expect a screen 1080 pixels
 * high.
 */
#include "RecordingSummary.h"
#include "ScreenDisplays.h"
#include "TestSupport.h"
#include "WindowDiscovery.h"
#include "support/XTestClient.h"

#include <QFile>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ScreenDisplays::available())
            GTEST_SKIP() << "needs an X server (run under scripts/with-session)";
    }
    // As a member it is constructed before SetUp and destroyed after the test body, so it outlives
    // the client windows a test creates.
    XSessionLock lock;
};

QList<QVariantMap> named(const QList<QVariantMap>& list, const QString& name)
{
    // Keeps the order of the list, and leaves out windows that other programs may have on the same
    // screen.
    QList<QVariantMap> out;
    for (const QVariantMap& w : list)
        if (w.value(kWindowNameKey).toString() == name)
            out.append(w);
    return out;
}

// Leaves the pid and window ID unset; a test that filters by process must fill in the pid itself.
WindowInfo info(const char* title, const char* owner, int level, QRect frame = QRect(0, 0, 10, 10))
{
    WindowInfo w;
    w.title = QString::fromUtf8(title);
    w.ownerName = QString::fromUtf8(owner);
    w.level = level;
    w.frame = frame;
    return w;
}

} // namespace

TEST_F(WindowsTest, ListShowsTheClientWindowWithTitleOwnerAndFrame)
{
    // Both windows share title and owner, so the unique listing has to merge them and only ID or
    // frame tells them apart. Their frames don't overlap: x runs from 100 to 500 here and from 700
    // to 900 for the twin.
    XTestClientWindow client(QRect(100, 50, 400, 200), QStringLiteral("Glimtra summary window"));
    XTestClientWindow twin(QRect(700, 500, 200, 100), QStringLiteral("Glimtra summary window"));
    QFile comm(QStringLiteral("/proc/self/comm"));
    ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
    // The kernel ends comm with a newline, which would break the comparison with the owner name.
    const QString processName = QString::fromUtf8(comm.readAll()).trimmed();

    const QList<QVariantMap> all = named(WindowDiscovery::getWindowsList(false), QStringLiteral("Glimtra summary window"));
    ASSERT_EQ(all.size(), 2);
    // Picks by ID, so the order of the two doesn't matter here; this needs the size check above.
    const QVariantMap& w = all.last().value(kWindowIDKey).toLongLong() == client.windowID() ? all.last() : all.first();
    // The bottom edge lies at 50 + 200 = 250 from the top, hence 1080 - 250 = 830 from the bottom.
    EXPECT_EQ(w.value(kWindowBoundsKey).toRectF(), QRectF(100, 1080 - 50 - 200, 400, 200));
    EXPECT_EQ(w.value(kWindowOwnerKey).toString(), processName);
    EXPECT_EQ(w.value(kWindowPIDKey).toInt(), int(getpid()));
    EXPECT_EQ(w.value(kWindowLayerKey).toInt(), 0);
    EXPECT_TRUE(w.value(kWindowOnScreenKey).toBool());

    // Unique: only the frontmost of the two (the twin, mapped last).
    const QList<QVariantMap> unique = named(WindowDiscovery::getWindowsList(true), QStringLiteral("Glimtra summary window"));
    ASSERT_EQ(unique.size(), 1);
    EXPECT_EQ(unique.first().value(kWindowIDKey).toLongLong(), twin.windowID());

    // The window under the mouse, of our process or any.
    XFakeInput input;
    // Inside the first window only, counted from the top left as X does.
    input.moveTo(150, 100);
    EXPECT_EQ(RecordingSummary::nameOfWindowOverMouse(0), QStringLiteral("Glimtra summary window"));
    EXPECT_EQ(RecordingSummary::nameOfWindowOverMouse(getpid()), QStringLiteral("Glimtra summary window"));
    // A pid other than the owner's finds nothing, whereas 0 accepts any process.
    EXPECT_TRUE(RecordingSummary::nameOfWindowOverMouse(getpid() + 100000).isNull());

    RecordingSummary summary;
    const QString title = summary.poll();
    // Only the ending is compared, since an owner name may stand before the window's name.
    EXPECT_TRUE(title.endsWith(QStringLiteral("Glimtra summary window"))) << title.toStdString();
    EXPECT_EQ(summary.mostHoveredOverWindow(), title);
    // A summary that looks through this process's windows sees nothing of them, and records nothing.
    RecordingSummary others{long(getpid())};
    EXPECT_FALSE(others.poll().contains(QStringLiteral("Glimtra summary window")));
    EXPECT_TRUE(others.mostHoveredOverWindow().isNull());

    EXPECT_EQ(WindowDiscovery::getProcessesDictionary().value(QString::number(getpid())).toString(), processName);
}

TEST(WindowDescriptions, NamesFallBackAndLevelsSortHighestFirst)
{
    const QList<WindowInfo> list = {
        info("Editor", "editor", 0, QRect(100, 50, 300, 200)),
        info("", "terminal", 0),
        info("", "", 0),
        info("Menu", "panel", 101),
        info("Editor", "editor", 0),
    };
    const QList<QVariantMap> all = WindowDiscovery::describeWindows(list, 1080, false);
    ASSERT_EQ(all.size(), 5);
    EXPECT_EQ(all[0].value(kWindowNameKey).toString(), QStringLiteral("Menu"));
    EXPECT_EQ(all[1].value(kWindowNameKey).toString(), QStringLiteral("Editor"));
    // The first Editor's frame (1080 - 50 - 200 = 830) shows that windows of equal level keep
    // their input order.
    EXPECT_EQ(all[1].value(kWindowBoundsKey).toRectF(), QRectF(100, 830, 300, 200));
    EXPECT_EQ(all[2].value(kWindowNameKey).toString(), QStringLiteral("terminal"));
    EXPECT_EQ(all[3].value(kWindowNameKey).toString(), QStringLiteral("Unknown"));
    // Without an owner the key is absent, not empty.
    EXPECT_FALSE(all[3].contains(kWindowOwnerKey));
    // The second Editor, equal in title and owner, is dropped: 5 become 4.
    EXPECT_EQ(WindowDiscovery::describeWindows(list, 1080, true).size(), 4);

    // The menu above the floating level is passed over for the window under it.
    QList<WindowInfo> stack = {info("Menu", "panel", 101, QRect(0, 0, 1920, 1080)), info("Doc", "editor", 0, QRect(0, 0, 1920, 1080))};
    stack[1].pid = 77;
    const QList<QVariantMap> described = WindowDiscovery::describeWindows(stack, 1080, false);
    // Both frames fill the screen, so flipping leaves them unchanged (1080 - 0 - 1080 = 0) and the
    // point lies in both.
    EXPECT_EQ(RecordingSummary::nameOfWindowAt(described, QPointF(10, 10), 0), QStringLiteral("Doc"));
    EXPECT_TRUE(RecordingSummary::nameOfWindowAt(described, QPointF(10, 10), 78).isNull());
    EXPECT_TRUE(RecordingSummary::nameOfWindowAt(described, QPointF(1920, 10), 0).isNull()) << "maximum edge outside";
}

TEST(RecordingSummaryTitles, TitlesAndTheMostSeen)
{
    EXPECT_EQ(RecordingSummary::titleFor(QStringLiteral("A"), QStringLiteral("W")), QStringLiteral("A - W"));
    EXPECT_EQ(RecordingSummary::titleFor(QStringLiteral("A"), QStringLiteral("A")), QStringLiteral("A"));
    EXPECT_EQ(RecordingSummary::titleFor(QString(), QStringLiteral("W")), QStringLiteral("W"));
    // Qt treats null and empty strings as equal, so either passes.
    EXPECT_EQ(RecordingSummary::titleFor(QString(), QString()), QStringLiteral(""));

    RecordingSummary summary;
    EXPECT_TRUE(summary.mostHoveredOverWindow().isNull());
    for (int i = 0; i < 3; ++i)
        summary.record(QStringLiteral("Mail - Inbox"));
    for (int i = 0; i < 5; ++i)
        summary.record(QStringLiteral("Editor - notes.txt"));
    EXPECT_EQ(summary.mostHoveredOverWindow(), QStringLiteral("Editor - notes.txt"));
    // The value per title is its number of records.
    EXPECT_EQ(summary.titlesByTime().value(QStringLiteral("Mail - Inbox")), 3);
}
