/*
 * Checks an undo history in which steps are registered as callbacks, undo() runs the newest one,
 * and whatever a callback registers while it runs becomes the way to redo it. Further tests cover
 * grouping, switched-off registration, a limit on the number of steps and registration from
 * several threads.
 */
#include "UndoManager.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <thread>
#include <vector>

namespace {

// A value whose setter registers its own undo, as document models do.
struct Document {
    UndoManager& undo;
    int value = 0;
    void set(int v)
    {
        const int old = value;
        value = v;
        // During an undo this calls set() again, which registers the opposite change; without that
        // there would be nothing to redo.
        undo.registerUndo([this, old] { set(old); }, QStringLiteral("Set Value"));
    }
};

TEST(UndoManager, UndoAndRedoWalkTheHistory)
{
    UndoManager undo;
    Document doc{undo};
    doc.set(1);
    doc.set(2);
    EXPECT_EQ(undo.undoActionName(), QStringLiteral("Set Value"));
    undo.undo();
    EXPECT_EQ(doc.value, 1);
    EXPECT_TRUE(undo.canRedo());
    undo.undo();
    EXPECT_EQ(doc.value, 0);
    EXPECT_FALSE(undo.canUndo());
    undo.redo();
    undo.redo();
    EXPECT_EQ(doc.value, 2);
    EXPECT_FALSE(undo.canRedo());
    undo.undo();
    doc.set(5); // a new change forgets what could be redone
    EXPECT_FALSE(undo.canRedo());
    // The change to 5 was made from 1, so undoing it gives 1 again.
    undo.undo();
    EXPECT_EQ(doc.value, 1);
}

TEST(UndoManager, AGroupIsUndoneAsOneStepNewestFirst)
{
    UndoManager undo;
    QStringList ran;
    undo.beginUndoGrouping();
    undo.registerUndo([&] { ran << "a"; });
    undo.beginUndoGrouping();
    undo.registerUndo([&] { ran << "b"; });
    // Closing the inner group does not make a step of its own; b stays part of the outer group.
    undo.endUndoGrouping();
    undo.registerUndo([&] { ran << "c"; });
    undo.setActionName(QStringLiteral("Move"));
    undo.endUndoGrouping();
    undo.beginUndoGrouping();
    undo.endUndoGrouping(); // empty: no step
    EXPECT_EQ(undo.undoActionName(), QStringLiteral("Move"));
    undo.undo();
    EXPECT_EQ(ran, (QStringList{"c", "b", "a"}));
    EXPECT_FALSE(undo.canUndo());
    EXPECT_FALSE(undo.canRedo()); // the actions registered nothing
}

TEST(UndoManager, DisabledRegistrationAndLevels)
{
    UndoManager undo;
    undo.disableUndoRegistration();
    undo.registerUndo([] {});
    undo.enableUndoRegistration();
    EXPECT_FALSE(undo.canUndo());
    // Of the three steps registered below, the oldest is dropped. The two undos run 3 and then 2,
    // so last ends as 2.
    undo.setLevelsOfUndo(2);
    int last = 0;
    for (int i = 1; i <= 3; ++i)
        undo.registerUndo([&last, i] { last = i; });
    undo.undo();
    undo.undo();
    EXPECT_EQ(last, 2);
    EXPECT_FALSE(undo.canUndo());
}

TEST(UndoManager, RegistrationFromManyThreadsKeepsEveryStep)
{
    UndoManager undo;
    std::atomic<int> undone{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                undo.registerUndo([&] { ++undone; });
        });
    for (auto& t : threads)
        t.join();
    while (undo.canUndo())
        undo.undo();
    // 8 threads times 200 registrations; a lost step would make the count smaller.
    EXPECT_EQ(undone, 1600);
}

} // namespace
