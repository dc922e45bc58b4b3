/*
 * Checks the helpers for observing keys, archiving state, typed invocations, turning exceptions
 * into errors, operation queues and short event loop runs. Small local classes stand in for real
 * objects: one can be observed, one stores and restores itself, and one supports neither of these.
 * Failure paths get as much attention as results, since some helpers throw on misuse while others
 * swallow the exception and return something empty. Tests that involve threads keep their shared
 * state in atomics or behind a mutex, and join or wait before they compare.
 */
#include "NSError+Additions.h"
#include "NSInvocation+ReturningValues.h"
#include "NSObject+Additions.h"
#include "NSObject+Momento.h"
#include "NSOperationQueue+VMRLookupHelpers.h"
#include "NSRunLoop+Additions.h"
#include "Threads.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The value is a plain field, so assigning it notifies nobody; a notification has to be sent by
// hand and then reads the value through valueForKey. Any key other than "value" reads as null.
class Counter : public Observable {
public:
    int value = 0;
    QVariant valueForKey(const QString& key) const override
    {
        return key == QLatin1String("value") ? QVariant(value) : QVariant();
    }
};

TEST(ObjectHelpers, ChangedValueTellsObserversTheCurrentValue)
{
    Counter c;
    QVariantList seen;
    c.addObserver("value", [&](const Observable::Change& ch) { seen << ch.newValue; });
    c.value = 7;
    // The list ends up with a single 7: the assignment above sent nothing, and this call reads the
    // value at the time it is made.
    NSObjectAdditions::changedValueForKey(c, "value");
    EXPECT_EQ(seen, QVariantList{7});
}

TEST(ObjectHelpers, ChangedValueOnMainThreadArrivesThere)
{
    auto c = std::make_shared<Counter>();
    std::atomic<bool> onMain{false};
    std::atomic<int> calls{0};
    c->addObserver("value", [&](const Observable::Change&) {
        onMain = isMainThread();
        ++calls;
    });
    // The calling thread has ended before the test starts waiting, so delivery cannot depend on it
    // still running.
    std::thread([c] { NSObjectAdditions::changedValueForKeyOnMainThread(c, "value"); }).join();
    EXPECT_TRUE(testsupport::waitUntil([&] { return calls == 1; }));
    EXPECT_TRUE(onMain);

    // Gone before the main thread gets to it: nothing happens.
    std::weak_ptr<Counter> weak = c;
    // Even when called on the main thread, delivery is put off until the event loop runs, and the
    // pending call does not keep the object alive. That is why the reset below can still cancel
    // it.
    NSObjectAdditions::changedValueForKeyOnMainThread(c, "value");
    c.reset();
    // Gives a wrongly delivered notification time to arrive before the count is checked.
    testsupport::spin(20);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(calls, 1);
}

TEST(ObjectHelpers, ManyKeyPathsAtOnce)
{
    Counter c;
    QStringList keys;
    // With ObserveInitial the handler runs once for each key during registration, in the order
    // given, even for "a" and "b", which have no value. The returned ids are needed to remove the
    // observers again.
    const auto ids = NSObjectVMR_Observation::addObserver(c, [&](const Observable::Change& ch) { keys << ch.key; },
                                                          {"a", "b", "value"}, Observable::ObserveInitial);
    EXPECT_EQ(keys, (QStringList{"a", "b", "value"}));
    NSObjectVMR_Observation::removeObserver(c, ids);
    NSObjectAdditions::changedValueForKey(c, "b");
    // Still the three initial calls; the change to "b" reached nobody.
    EXPECT_EQ(keys.size(), 3);
    EXPECT_EQ(c.observerCount("a") + c.observerCount("b") + c.observerCount("value"), 0);
}

TEST(ObjectHelpers, FirstObjectFromPossibleArray)
{
    using NSObjectAdditions::firstObjectFromPossibleArray;
    // Something that is not a list comes back unchanged.
    EXPECT_EQ(firstObjectFromPossibleArray(QString("text")), QVariant(QString("text")));
    EXPECT_FALSE(firstObjectFromPossibleArray(QVariantList{}).isValid());
    EXPECT_EQ(firstObjectFromPossibleArray(QVariantList{1, 2}), QVariant(1));
    // The marker for no selection is treated as no object and gives null, not the marker itself.
    EXPECT_FALSE(firstObjectFromPossibleArray(NSObjectAdditions::noSelectionMarker()).isValid());
}

class Preset : public Momento {
public:
    int level = 0;
    QString name;
    // Makes storing throw after the level has been encoded, so that a partly written archive
    // exists at the time of the failure.
    bool failHalfway = false;
    void storeMomento(KeyedArchiver& a) override
    {
        a.encodeInt32(level, "level");
        if (failHalfway)
            throw VMRException("Broken", "storing failed");
        a.encodeString(name, "name");
    }
    void restoreMomento(KeyedUnarchiver& u) override
    {
        // The keys and types must match those used in storeMomento.
        level = u.decodeInt32("level");
        name = u.decodeString("name");
    }
};

struct Plain {
    int x = 0;
};

TEST(Momento, RoundTrip)
{
    Preset p;
    p.level = 4;
    p.name = "Screencast";
    const QByteArray data = NSObjectVMR_Momento::createMomentoData(p);
    ASSERT_FALSE(data.isEmpty());
    // The header of a binary property list.
    EXPECT_TRUE(data.startsWith("bplist00"));
    Preset back;
    NSObjectVMR_Momento::restoreMomentoFromData(back, data);
    EXPECT_EQ(back.level, 4);
    EXPECT_EQ(back.name, "Screencast");
}

TEST(Momento, AFailedStoreGivesNothing)
{
    Preset p;
    p.level = 4;
    p.failHalfway = true;
    // The level was already encoded, but the partial archive is dropped, and the exception does
    // not reach the caller.
    EXPECT_TRUE(NSObjectVMR_Momento::createMomentoData(p).isEmpty());

    Preset q;
    // Differs from the default of 0, so a restore that reset the object would be noticed.
    q.level = 9;
    NSObjectVMR_Momento::restoreMomentoFromData(q, "not an archive"); // logged and swallowed
    EXPECT_EQ(q.level, 9);
}

TEST(Momento, ObjectsThatDoNotConformAreRefused)
{
    Plain plain;
    // Pass 0 tries to store and pass 1 to restore; both must refuse with the same name and reason.
    // The second gets empty data, so it is the object's type that is reported and not the unusable
    // archive.
    for (int pass = 0; pass < 2; ++pass) {
        try {
            if (pass == 0)
                NSObjectVMR_Momento::createMomentoData(plain);
            else
                NSObjectVMR_Momento::restoreMomentoFromData(plain, QByteArray());
            FAIL() << "no exception";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), "Momento");
            EXPECT_EQ(e.reason(), "Object Plain does not conform to Momento protocol");
        }
    }
}

TEST(Invocations, TypedReturnValues)
{
    // The template argument fixes the signature, which in turn decides which typed getter may be
    // used after invoke().
    auto number = Invocation::create<int>("countFrames", [] { return 42; });
    auto object = Invocation::create<QVariant>("frameName", [] { return QVariant(QString("f1")); });
    auto flag = Invocation::create<bool>("isReady", [] { return true; });
    EXPECT_TRUE(number.methodSignature().isIntReturnType());
    EXPECT_TRUE(object.methodSignature().isObjectReturnType());
    // A bool counts as a char return type, as BOOL can in Objective-C, and true is read back as 1
    // further down.
    EXPECT_TRUE(flag.methodSignature().isCharReturnType());
    EXPECT_TRUE(Invocation::create<void>("stop", [] {}).methodSignature().isVoidReturnType());
    // Signatures use the Objective-C type encodings: "i" for int, and "@" for objects, as in the
    // error message below.
    EXPECT_TRUE(number.methodSignature().isReturnType("i"));
    number.invoke();
    object.invoke();
    flag.invoke();
    EXPECT_EQ(number.intReturnValue(), 42);
    EXPECT_EQ(object.objectReturnValue(), QVariant(QString("f1")));
    EXPECT_EQ(flag.charReturnValue(), 1);
    try {
        // The call has been invoked and holds a value, but the wrong getter throws instead of
        // converting.
        object.intReturnValue();
        FAIL() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "CantHandleReturnType");
        EXPECT_EQ(e.reason(), "Don't know how to handle return type @ for method frameName");
    }
    EXPECT_THROW(number.objectReturnValue(), VMRException);
}

TEST(Errors, FromExceptions)
{
    // This user info already has a description, so it competes with the message passed on the next
    // line. The reason ends up as the failure reason, and extra entries such as "track" are
    // carried over.
    const VMRException e("NoTrack", "no video track", {{kErrorDescriptionKey, "from the exception"}, {"track", 3}});
    const VMRError err = NSErrorVMR_Additions::errorWithException(&e, "Could not open", 12, "Capture");
    EXPECT_EQ(err.domain, "Capture");
    EXPECT_EQ(err.code, 12);
    EXPECT_EQ(err.userInfo.value(kErrorDescriptionKey), "from the exception"); // the exception's own wins
    EXPECT_EQ(err.localizedFailureReason(), "no video track");
    EXPECT_EQ(err.userInfo.value("track"), 3);

    // Without a code argument the code is -1, and without an exception the user info holds nothing
    // but the description.
    const VMRError bare = NSErrorVMR_Additions::errorWithException(nullptr, "Could not open", "Capture");
    EXPECT_EQ(bare.code, -1);
    EXPECT_EQ(bare.userInfo, (QVariantMap{{kErrorDescriptionKey, "Could not open"}}));
    EXPECT_EQ(NSErrorVMR_Additions::errorWithDomain("D", 5, "m"), (VMRError{"D", 5, {{kErrorDescriptionKey, "m"}}}));

    // A standard exception has no reason or user info of its own, so its what() text becomes the
    // failure reason.
    const std::runtime_error plain("disk full");
    EXPECT_EQ(NSErrorVMR_Additions::errorWithException(&plain, "m", "D").localizedFailureReason(), "disk full");
}

TEST(Errors, StackTraces)
{
    // The call stack travels in the exception's user info, so an exception built without it has no
    // frames to show.
    const VMRException with("Broken", "x", NSExceptionStackTrace::withCallStack());
    const QStringList frames = NSExceptionStackTrace::backtraceSymbols(with);
    ASSERT_FALSE(frames.isEmpty());
    const QString trace = NSExceptionStackTrace::stackTraceForException(with);
    // Each frame ends with a newline, the last one too: frames a and b give "a\nb\n".
    EXPECT_EQ(trace, frames.join("\n") + "\n");
    EXPECT_TRUE(trace.contains("VMRShared_tests")); // the frames of this program are named

    const VMRException without("Broken", "x");
    EXPECT_TRUE(NSExceptionStackTrace::backtraceSymbols(without).isEmpty());
    EXPECT_EQ(NSExceptionStackTrace::stackTraceForException(without), "");
}

// Adds no behaviour; it only gives the lookup a class of its own to find.
class MarkOperation : public Operation {};

TEST(OperationQueues, AppendedOperationsRunOneAfterAnother)
{
    OperationQueue queue("append-test");
    // The queue could run four at once, so the strict order has to come from appendOperation.
    queue.setMaxConcurrentOperationCount(4);
    std::mutex m;
    QList<int> order;
    // running counts the operations inside their body at this moment, and peak keeps the highest
    // count seen.
    std::atomic<int> running{0}, peak{0};
    auto work = [&](int n) {
        // The number is captured by value because the parameter is gone by the time the operation
        // runs. The rest is captured by reference and has to live until the queue has finished.
        return BlockOperation::create([&, n] {
            peak = std::max(peak.load(), ++running);
            // Stretches each operation, so that two running at once would be likely to overlap and
            // raise the peak.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            {
                std::lock_guard lock(m);
                order << n;
            }
            --running;
        });
    };
    for (int i = 1; i <= 3; ++i)
        NSOperationQueueVMRLookupHelpers::appendOperation(queue, work(i));
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(order, (QList<int>{1, 2, 3}));

    // Many appenders at once leave no gap in the chain.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The numbers are distinct across threads: thread 2 appends 200 to 209.
            for (int i = 0; i < 10; ++i)
                NSOperationQueueVMRLookupHelpers::appendOperation(queue, work(100 * t + i));
        });
    // All appending must be over before the wait below, or the queue could be found empty too
    // early.
    for (auto& t : threads)
        t.join();
    queue.waitUntilAllOperationsAreFinished();
    // The three from the first round plus 4 times 10.
    EXPECT_EQ(order.size(), 43);
    EXPECT_EQ(peak, 1);
}

TEST(OperationQueues, AlreadyQueuedLooksAtClasses)
{
    OperationQueue queue("lookup");
    // A suspended queue keeps the operation waiting, so the lookups cannot race with its
    // execution.
    queue.setSuspended(true);
    queue.addOperation(std::make_shared<MarkOperation>());
    EXPECT_TRUE(NSOperationQueueVMRLookupHelpers::alreadyQueued<MarkOperation>(queue));
    // A base class matches as well, while the unrelated BlockOperation below does not.
    EXPECT_TRUE(NSOperationQueueVMRLookupHelpers::alreadyQueued<Operation>(queue));
    EXPECT_FALSE(NSOperationQueueVMRLookupHelpers::alreadyQueued<BlockOperation>(queue));
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    // A finished operation no longer counts as queued.
    EXPECT_FALSE(NSOperationQueueVMRLookupHelpers::alreadyQueued<MarkOperation>(queue));
}

TEST(RunLoop, ShortSpinsDeliverQueuedWork)
{
    bool fired = false;
    // A zero timer fires only once the event loop runs, so fired stays false until the call below.
    QTimer::singleShot(0, [&] { fired = true; });
    NSRunLoopAdditions::runDefaultAndConnectionForMinimalTime();
    EXPECT_TRUE(fired);
}

} // namespace
