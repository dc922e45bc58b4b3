// A process killed while it saves a store leaves a store that opens, with one whole save in it.
#include "ObjectContext.h"
#include "StoreCoordinator.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <random>
#include <signal.h>
#include <unistd.h>

namespace {

std::shared_ptr<const ObjectModel> v1Model()
{
    return ObjectModel::fromFile(testsupport::testDataDir() + "/TestModel.momd/TestModel.mom");
}

TEST(ObjectStoreCrash, KilledDuringSaveLeavesTheLastWholeStore)
{
    QTemporaryDir dir;
    const QString store = dir.path() + "/GlimtraHD.xml";
    ASSERT_TRUE(QFile::copy(testsupport::testDataDir() + "/TestModel-v1.xml", store));
    // The copy takes over the permissions of the test data, which may be read-only, and the saver
    // has to write to it.
    QFile::setPermissions(store, QFile::ReadOwner | QFile::WriteOwner);

    // A fixed seed repeats the same stop counts and delays on every run; where exactly the kill
    // lands still depends on scheduling.
    std::mt19937 random(20240611);
    int lastSaved = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        QProcess saver;
        saver.start(testsupport::binDir() + "/objectstore_saver",
                    {testsupport::testDataDir() + "/TestModel.momd/TestModel.mom", store});
        ASSERT_TRUE(saver.waitForStarted());
        QByteArray out;
        int saved = 0;
        // Waits for one to three reported saves before the kill.
        const int stopAfter = 1 + int(random() % 3);
        while (saved < stopAfter) {
            ASSERT_TRUE(saver.waitForReadyRead(10000)) << saver.readAllStandardError().toStdString();
            out += saver.readAllStandardOutput();
            // Counts over all output so far, so a marker split between two reads is still found.
            saved = out.count("saved ");
        }
        // Somewhere inside the next save.
        ::usleep(useconds_t(random() % 4000));
        ::kill(pid_t(saver.processId()), SIGKILL);
        ASSERT_TRUE(saver.waitForFinished());
        // The saver may have reported more saves before it died, so the count is taken again from
        // the full output.
        out += saver.readAllStandardOutput();
        const int reported = out.count("saved ");
        lastSaved = reported;

        // A new coordinator for each attempt reads the file as the kill left it; the next saver
        // then goes on from that same file.
        auto coordinator = std::make_shared<StoreCoordinator>(v1Model());
        VMRError e;
        ASSERT_TRUE(coordinator->addStore(store, {}, &e)) << attempt << ": " << e.description().toStdString();
        ObjectContext context(coordinator);
        FetchRequest all;
        all.entityName = "Preset";
        const auto presets = context.fetch(all);
        ASSERT_EQ(presets.size(), 2);
        // Both presets come from the same save: the reported one or the one under way.
        const int round = presets[0]->value("lowCPUMode").toInt();
        EXPECT_EQ(presets[1]->value("lowCPUMode").toInt(), round);
        // The kill can land after the new store is in place but before its line is printed: with 3
        // reported, round 3 or 4 is valid.
        EXPECT_TRUE(round == reported || round == reported + 1) << round << " after " << reported;
        const QByteArray notes = presets[0]->value("notes").toByteArray();
        // Half a megabyte of one letter chosen by the round, so a mixed or cut-off save would
        // show: round 2 gives 'c', and round 27 gives 'b'.
        EXPECT_EQ(notes, QByteArray(512 * 1024, char('a' + round % 26)));
        FetchRequest marks;
        marks.entityName = "Watermark";
        EXPECT_EQ(context.count(marks), 2);
    }
    EXPECT_GT(lastSaved, 0);
}

} // namespace
