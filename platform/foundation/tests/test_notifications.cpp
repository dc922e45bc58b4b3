/*
 * Checks who hears a notification, on which thread, in which order, and what removing an observer
 * guarantees, first inside the process and then through a center that finds no bus. Callbacks
 * write a line to a CallLog or raise a counter, and each test compares that with what the post
 * should have caused. Worker threads that only post are joined before the check, so a call still
 * outstanding after the join is one waiting for the main thread. Such calls arrive only once
 * waitUntil or spin lets the event loop run, which is why the tests check before and after it.
 */
#include "DistributedNotificationCenter.h"
#include "NotificationCenter.h"
#include "Threads.h"
#include "TestSupport.h"
#include "support/TypedVariant.h"

#include <QDateTime>
#include <QPoint>
#include <QStringList>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

using testsupport::typedDescription;
using testsupport::waitUntil;

namespace {

// Collects calls from any thread.
struct CallLog {
    void add(const QString& s)
    {
        // Observers may run on a posting thread while the main thread polls, so access to lines
        // goes through the mutex.
        std::lock_guard l(mutex);
        lines << s;
    }
    // Empties the log in the same locked step that reads it, so the next comparison sees only
    // calls made after this one.
    QStringList take()
    {
        std::lock_guard l(mutex);
        return std::exchange(lines, {});
    }
    // Takes the lock too, because waitUntil polls it while other threads may still be adding.
    int size()
    {
        std::lock_guard l(mutex);
        return int(lines.size());
    }
    std::mutex mutex;
    QStringList lines;
};

} // namespace

TEST(NotificationCenter, DeliversByNameAndSenderInOrderOfRegistration)
{
    NotificationCenter center;
    CallLog log;
    // Only the addresses of these two matter: they are the sender identities that observers filter
    // on.
    int s1 = 0, s2 = 0;
    auto record = [&](const char* label) {
        // The label is copied because the parameter is gone once record returns; the log is held
        // by reference and outlives the posts. A line reads label:name:object:k, and a missing
        // part leaves its field empty.
        return [&log, label](const Notification& n) {
            log.add(QStringLiteral("%1:%2:%3:%4").arg(QLatin1String(label), n.name, n.object.toString(),
                                                       n.userInfo.value(QStringLiteral("k")).toString()));
        };
    };
    center.addObserver(QStringLiteral("N"), nullptr, record("anySender"));
    center.addObserver(QStringLiteral("N"), &s1, record("fromS1"));
    // Without a name or a sender there is no filter, so this observer appears in all four results
    // below.
    center.addObserver(QString(), nullptr, record("anything"));
    center.addObserver(QString(), &s2, record("anyNameFromS2"));

    // The sender pointer selects the observers, while "obj" is merely carried along. With &s1 the
    // first three match and anyNameFromS2 does not.
    center.postNotification(QStringLiteral("N"), &s1, {{QStringLiteral("k"), 1}}, QStringLiteral("obj"));
    EXPECT_EQ(log.take(), QStringList({"anySender:N:obj:1", "fromS1:N:obj:1", "anything:N:obj:1"}));
    center.postNotification(QStringLiteral("N"), &s2);
    // No object and no user info were posted, hence the two empty fields at the end of each line.
    EXPECT_EQ(log.take(), QStringList({"anySender:N::", "anything:N::", "anyNameFromS2:N::"}));
    center.postNotification(QStringLiteral("M"), &s1);
    EXPECT_EQ(log.take(), QStringList({"anything:M::"}));
    // A ready-made Notification takes the same route; its null sender satisfies only observers
    // that did not ask for one.
    center.postNotification(Notification{QStringLiteral("M"), {}, {}, nullptr});
    EXPECT_EQ(log.take(), QStringList({"anything:M::"}));
}

TEST(NotificationCenter, ThrowingObserverDoesNotStopTheOthers)
{
    NotificationCenter center;
    int calls = 0;
    // The throwing observer is registered first, so the counting one is reached only if the
    // exception is caught for each call separately.
    center.addObserver(QStringLiteral("N"), nullptr, [](const Notification&) { throw std::runtime_error("boom"); });
    center.addObserver(QStringLiteral("N"), nullptr, [&](const Notification&) { ++calls; });
    // Capturing starts before the post because the text of the exception is expected on stderr
    // during it.
    testing::internal::CaptureStderr();
    center.postNotification(QStringLiteral("N"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, 1);
    EXPECT_NE(err.find("boom"), std::string::npos) << err;
}

TEST(NotificationCenter, MainThreadObserversGetPostsOfOtherThreadsThroughTheEventLoop)
{
    NotificationCenter center;
    CallLog log;
    center.addObserver(QStringLiteral("N"), nullptr, [&](const Notification& n) {
        // The bool is formatted as 1 or 0, so "main:1:2" is a call on the main thread for the post
        // with i = 2.
        log.add(QStringLiteral("main:%1:%2").arg(isMainThread()).arg(n.userInfo.value(QStringLiteral("i")).toInt()));
    }, true);
    // Registered without the final true, this observer runs directly on whichever thread posts.
    center.addObserver(QStringLiteral("N"), nullptr, [&](const Notification& n) {
        log.add(QStringLiteral("poster:%1:%2").arg(isMainThread()).arg(n.userInfo.value(QStringLiteral("i")).toInt()));
    });

    NamedThread worker(QStringLiteral("poster"), [&] {
        for (int i = 0; i < 3; ++i)
            center.postNotification(QStringLiteral("N"), nullptr, {{QStringLiteral("i"), i}});
    });
    worker.join();
    // The main thread has not run its event loop yet, so only the synchronous calls happened.
    EXPECT_EQ(log.take(), QStringList({"poster:0:0", "poster:0:1", "poster:0:2"}));
    // Waiting runs the event loop, which now delivers the three queued calls in the order they
    // were posted.
    ASSERT_TRUE(waitUntil([&] { return log.size() == 3; }));
    EXPECT_EQ(log.take(), QStringList({"main:1:0", "main:1:1", "main:1:2"}));

    // Posted on the main thread, both are called at once.
    center.postNotification(QStringLiteral("N"), nullptr, {{QStringLiteral("i"), 9}});
    EXPECT_EQ(log.take(), QStringList({"main:1:9", "poster:1:9"}));
}

TEST(NotificationCenter, ObserversRemoveThemselvesAndOthersFromInsideCallbacks)
{
    NotificationCenter center;
    int self = 0, remover = 0, removed = 0;
    NotificationCenter::Token selfToken = 0, removedToken = 0;
    // The token is captured by reference: it is assigned only when addObserver returns, after this
    // lambda has been built but before the first post.
    selfToken = center.addObserver(QStringLiteral("N"), nullptr, [&](const Notification&) {
        ++self;
        center.removeObserver(selfToken);
    });
    center.addObserver(QStringLiteral("N"), nullptr, [&](const Notification&) {
        ++remover;
        center.removeObserver(removedToken);
        // Adding from inside a callback must not deadlock either.
        center.addObserver(QStringLiteral("other"), nullptr, [](const Notification&) {});
    });
    // Registered after the remover, so in the first post its turn comes only when it has already
    // been removed.
    removedToken = center.addObserver(QStringLiteral("N"), nullptr, [&](const Notification&) { ++removed; });

    center.postNotification(QStringLiteral("N"));
    // In the second post the first observer is gone, and the remover passes a token that is no
    // longer registered, which must do no harm.
    center.postNotification(QStringLiteral("N"));
    EXPECT_EQ(self, 1);
    EXPECT_EQ(remover, 2);
    EXPECT_EQ(removed, 0) << "removed during the same post, before its turn";
    EXPECT_EQ(center.observerCount(), 3); // remover and the two it added
}

TEST(NotificationCenter, NoCallStartsAfterRemovalReturns)
{
    // Queued to the main thread but removed before the event loop ran.
    {
        NotificationCenter center;
        std::atomic<int> calls = 0;
        const auto token = center.addObserver(QStringLiteral("N"), nullptr, [&](const Notification&) { ++calls; }, true);
        // Joined at once, so the post is complete and its call is queued, but the main thread has
        // not yet had a chance to run it.
        NamedThread(QStringLiteral("poster"), [&] { center.postNotification(QStringLiteral("N")); }).join();
        center.removeObserver(token);
        testsupport::spin(50);
        EXPECT_EQ(calls, 0);
    }
    // Queued, and the whole center went away before the event loop ran.
    {
        // Declared outside the inner scope so that it outlives the center: a late call would be
        // counted here instead of writing to a dead variable.
        std::atomic<int> calls = 0;
        {
            NotificationCenter center;
            center.addObserver(QStringLiteral("N"), nullptr, [&](const Notification&) { ++calls; }, true);
            NamedThread(QStringLiteral("poster"), [&] { center.postNotification(QStringLiteral("N")); }).join();
        }
        // Gives a call that survived the center time to show up before the count is checked.
        testsupport::spin(50);
        EXPECT_EQ(calls, 0);
    }
    // A call is running on another thread while a third thread removes the observer: removal
    // returns only after that call has finished, so the observer's state may go right after.
    {
        NotificationCenter center;
        // entered says the callback is running, release lets it end, removalReturned is set once
        // removeObserver is back, and returnedDuringCall keeps what the callback saw of that just
        // before ending.
        std::atomic<bool> entered = false, release = false, removalReturned = false, returnedDuringCall = false;
        const auto token = center.addObserver(QStringLiteral("N"), nullptr, [&](const Notification&) {
            entered = true;
            while (!release)
                std::this_thread::yield();
            returnedDuringCall = bool(removalReturned);
        });
        NamedThread poster(QStringLiteral("poster"), [&] { center.postNotification(QStringLiteral("N")); });
        // The remover may start only when the callback is surely running, otherwise it could
        // remove the observer before any call began.
        ASSERT_TRUE(waitUntil([&] { return bool(entered); }));
        NamedThread remover(QStringLiteral("remover"), [&] {
            center.removeObserver(token);
            removalReturned = true;
        });
        // A removal that does not wait returns now; give it the chance before letting the call end.
        waitUntil([&] { return bool(removalReturned); }, 200);
        // The wait above is expected to run out, so its result is ignored. Release has to come
        // before the joins, since the remover is itself waiting for the callback to end.
        release = true;
        poster.join();
        remover.join();
        EXPECT_FALSE(returnedDuringCall);
        EXPECT_TRUE(removalReturned);
    }
}

TEST(DistributedNotificationCenter, WithoutABusSaysNotAvailableAndStillHearsItself)
{
    // One address names a socket path that does not exist, the other is empty; both must behave
    // the same.
    for (const QString& address : {QStringLiteral("unix:path=/nonexistent/glimtra/bus"), QString()}) {
        // The message is written while the center is constructed, so capturing has to start before
        // that.
        testing::internal::CaptureStderr();
        DistributedNotificationCenter center(address);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(center.isConnected());
        EXPECT_NE(err.find("not available"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

        CallLog log;
        // Filters on the object "obj", so of the two posts below only the first may arrive.
        center.addObserver(QStringLiteral("N"), QStringLiteral("obj"), [&](const Notification& n) {
            log.add(QStringLiteral("%1 %2 %3 main=%4")
                        .arg(n.name, n.object.toString(), typedDescription(n.userInfo))
                        .arg(isMainThread()));
        });
        testing::internal::CaptureStderr();
        NamedThread(QStringLiteral("poster"), [&] {
            center.post(QStringLiteral("N"), QStringLiteral("obj"), {{QStringLiteral("b"), true}});
            center.post(QStringLiteral("N"), QStringLiteral("other"), {});
        }).join();
        ASSERT_TRUE(waitUntil([&] { return log.size() == 1; }));
        // The first call is in; a little more time lets a wrongly delivered "other" appear as a
        // second line.
        testsupport::spin(20);
        // The typed description shows that true stayed a bool, and main=1 that the call moved from
        // the posting thread to the main one.
        EXPECT_EQ(log.take(), QStringList({"N obj QVariantMap{b: bool(true)} main=1"}));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "only one line per center";
    }
}

// A value the bus cannot carry is refused at the sender, naming where it sits; nothing is sent.
TEST(DistributedNotificationCenter, RefusesValuesTheBusCannotCarry)
{
    // Braces are needed here: with round brackets the line would declare a function instead of a
    // center.
    DistributedNotificationCenter center{QString()};
    CallLog log;
    center.addObserver(QStringLiteral("N"), QString(), [&](const Notification& n) { log.add(n.object.toString()); });
    // what labels the case and is also posted as the object, so a post that slipped through would
    // show up in the log by name. named is the piece of the message giving the place: "l/1" is the
    // second element of the list under "l". The last one stops after "m/" because the key that
    // follows is the NUL itself.
    const struct {
        const char* what;
        QVariantMap userInfo;
        const char* named;
    } cases[] = {
        {"no value", {{QStringLiteral("k"), QVariant()}}, "\"k\" (no value)"},
        {"a point in a nested map", {{QStringLiteral("a"), QVariantMap{{QStringLiteral("b"), QPoint(1, 2)}}}},
         "\"a/b\" (QPoint)"},
        {"an invalid date in a list", {{QStringLiteral("l"), QVariantList{1, QDateTime()}}}, "\"l/1\" (QDateTime)"},
        {"a NUL in a text", {{QStringLiteral("t"), QStringList{QStringLiteral("a"), QString::fromUtf8("b\0c", 3)}}},
         "\"t\" holds a NUL"},
        {"a NUL in a key", {{QStringLiteral("m"), QVariantMap{{QString(QChar(0)), 1}}}}, "key \"m/"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(center.post(QStringLiteral("N"), QString::fromLatin1(c.what), c.userInfo)) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("N not posted"), std::string::npos) << err;
        EXPECT_NE(err.find(c.named), std::string::npos) << err;
    }
    EXPECT_TRUE(center.post(QStringLiteral("N"), QStringLiteral("fine"), {{QStringLiteral("k"), 1.5f}}));
    ASSERT_TRUE(waitUntil([&] { return log.size() == 1; }));
    // The log has collected since before the first case, so "fine" standing alone shows that none
    // of the refused posts was delivered.
    EXPECT_EQ(log.take(), QStringList({"fine"}));
}
