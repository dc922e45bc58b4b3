/*
 * Checks how VMRUndoManager fills its undo history and plays it back. A Recorder stands in as the
 * target and keeps the argument of each action it receives, so the tests read the effect of undo()
 * from its list. Steps registered on the main thread enter the history at once, while those from
 * another thread wait for the main event loop.
 */
#include "VMRUndoManager.h"

#include "TestSupport.h"
#include "VMRException.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Records every undo action it receives, in order.
class Recorder : public SelectorTarget {
public:
    Recorder()
    {
        // The name has to match the one the tests register. An action without an argument arrives
        // as an invalid QVariant.
        registerSelector(QStringLiteral("restore:"), [this](const QVariant& v) { received.append(v); });
    }
    QVariantList received;
};

} // namespace

TEST(UndoManager, MainThreadRegistrationIsInTheHistoryAtOnce)
{
    VMRUndoManager manager;
    Recorder target;
    manager.registerUndoWithTarget(&target, QStringLiteral("restore:"));
    ASSERT_TRUE(manager.undoManager()->canUndo());
    manager.undoManager()->undo();
    ASSERT_EQ(target.received.size(), 1);
    EXPECT_FALSE(target.received[0].isValid()) << "an action without argument gets none";
}

TEST(UndoManager, BackgroundRegistrationsEnterAfterOneTurnOfTheMainLoopInOrder)
{
    VMRUndoManager manager;
    Recorder target;
    std::thread worker([&] {
        manager.registerUndoWithTarget(&target, QStringLiteral("restore:"), QVariant(1));
        manager.registerUndoWithTarget(&target, QStringLiteral("restore:"), QVariant(2));
    });
    // Both registrations are complete after this, so an empty history shows that they are waiting,
    // not that they are late.
    worker.join();
    EXPECT_FALSE(manager.undoManager()->canUndo());
    QCoreApplication::processEvents();
    ASSERT_TRUE(manager.undoManager()->canUndo());
    manager.undoManager()->undo();
    manager.undoManager()->undo();
    EXPECT_EQ(target.received, (QVariantList{2, 1})) << "newest first, so registered in the order made";
}

TEST(UndoManager, OnlyTheFirstArgumentIsUsed)
{
    VMRUndoManager manager;
    Recorder target;
    manager.registerUndoWithTargetArgs(&target, QStringLiteral("restore:"), {QStringLiteral("first"), QStringLiteral("second")});
    manager.undoManager()->undo();
    EXPECT_EQ(target.received, (QVariantList{QStringLiteral("first")}));
}

TEST(UndoManager, MissingPackOrTargetIsRefused)
{
    VMRUndoManager manager;
    try {
        manager.doRegisterUndo(nullptr);
        FAIL() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("No arguments"));
        EXPECT_EQ(e.reason(), QStringLiteral("Args cannot be nil"));
    }
    EXPECT_THROW(manager.registerUndoWithTarget(nullptr, QStringLiteral("restore:")), VMRException);
    // Neither refused call may leave a half-made step behind.
    EXPECT_FALSE(manager.undoManager()->canUndo());
}

TEST(UndoManager, UndoOfAStepWhoseTargetHasGoneDoesNothing)
{
    VMRUndoManager manager;
    {
        // The inner scope destroys the target while its step is still in the history.
        Recorder target;
        manager.registerUndoWithTarget(&target, QStringLiteral("restore:"), QVariant(7));
    }
    ASSERT_TRUE(manager.undoManager()->canUndo());
    manager.undoManager()->undo(); // must not reach the destroyed target
    // The step is used up all the same.
    EXPECT_FALSE(manager.undoManager()->canUndo());
}
