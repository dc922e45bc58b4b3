/*
 * Tests the worker's dispatcher inside the test process, with no HTTP and no child program. A
 * request goes to processClientRequest, whose reply carries an error or the unique ID of a job;
 * poll then asks for that job by ID. The manager keeps jobs in its queues, counted by numOps and
 * operationCount, apart from their records, counted by numOpResults, which outlast the jobs. A
 * client is known by the pid in regInfo, and the pids here are mere numbers. Each test that needs
 * a manager makes its own, so queues and records do not carry over.
 */
#include "FileLock.h"
#include "RequestPathPolicy.h"
#include "ServerProtocolManager.h"
#include "StandardPaths.h"
#include "TestSupport.h"
#include "VMRProcessMonitor.h"
#include "support/WorkerTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

using namespace workertest;

namespace {

// A job that stays unfinished until it is cancelled, as the tests below count on. The pid names
// the client it belongs to, which is what counting and cancelling by client go by.
VMROperationPtr waitingTestJob(long pid)
{
    auto op = VMROperationBase::httpServerTestingOperation();
    op->testInfo().shouldComplete = false;
    op->testInfo().timeToLive = 0;
    op->regInfo().pid = pid;
    return op;
}

int executing(OperationQueue& q)
{
    int n = 0;
    for (const auto& op : q.operations())
        n += op->isExecuting() ? 1 : 0;
    return n;
}

// An unknown ID gives a reply with kVMRQuicktimeProcessUnknownJob rather than null, so the tests
// use the result without checking the pointer.
VMROperationPtr poll(ServerProtocolManager& m, const QString& id)
{
    return m.processClientRequest(VMROperationBase::progressAndCompletionOperation(id));
}

} // namespace

TEST(WorkerDispatcher, RegistersClientsOnce)
{
    // The manager is given the monitor's address, so the monitor is declared first and destroyed
    // last.
    VMRProcessMonitor monitor;
    ServerProtocolManager m;
    m.setProcMonitor(&monitor);
    auto reg = VMROperationBase::registerWithServerOperation();
    reg->regInfo().pid = 777;
    ASSERT_TRUE(m.processClientRequest(reg)->error().isNull());
    const QVariantList expectedClients{QVariantMap{{QStringLiteral("pid"), QStringLiteral("777")}}};
    EXPECT_EQ(m.clientList(), expectedClients);
    EXPECT_EQ(monitor.pidsBeingMonitored(), QList<long>{777});

    auto again = VMROperationBase::registerWithServerOperation();
    again->regInfo().pid = 777;
    const VMRError twice = m.processClientRequest(again)->error();
    EXPECT_EQ(twice.domain, kVMRQuicktimeProcessErrorDomain);
    EXPECT_EQ(twice.code, kVMRQuicktimeProcessAlreadyRegistered);
    EXPECT_TRUE(twice.userInfo.isEmpty());
    EXPECT_EQ(m.clientList().size(), 1);

    auto ask = VMROperationBase::amIRegisteredOperation();
    ask->regInfo().pid = 777;
    EXPECT_TRUE(m.processClientRequest(ask)->isClientRegistered());

    auto unreg = VMROperationBase::unregisterFromServerOperation();
    unreg->regInfo().pid = 777;
    EXPECT_TRUE(m.processClientRequest(unreg)->error().isNull());
    auto unregAgain = VMROperationBase::unregisterFromServerOperation();
    unregAgain->regInfo().pid = 777;
    EXPECT_EQ(m.processClientRequest(unregAgain)->error().code, kVMRQuicktimeProcessNotRegistered);
    auto askAgain = VMROperationBase::amIRegisteredOperation();
    askAgain->regInfo().pid = 777;
    EXPECT_FALSE(m.processClientRequest(askAgain)->isClientRegistered());
    // Unregistering does not stop the watch; only the end of the process does.
    EXPECT_EQ(monitor.pidsBeingMonitored(), QList<long>{777});

    // Requests that cannot be dispatched, a null one or one of an unknown type, give a null reply
    // and not a message with an error.
    EXPECT_FALSE(m.processClientRequest(nullptr));
    auto unknown = VMROperationBase::readyToProcessRequestOperation();
    unknown->setOperationType(99);
    EXPECT_FALSE(m.processClientRequest(unknown));
}

TEST(WorkerDispatcher, QueueWidthsForEncodesAndThumbnails)
{
    ServerProtocolManager m;
    // Sixteen encodes of real movies whose destination another program holds: each job waits
    // in its retries, so all that may run are running at once.
    const QString dest = freshFolder(QStringLiteral("wide")) + QStringLiteral("/out.mov");
    QFile f(dest);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // The lock keeps the encodes alive long enough to be counted; without it, early ones could
    // finish before the rest are queued.
    FileLock held;
    ASSERT_EQ(held.tryLock(dest), FileLock::Status::Locked);
    QStringList ids;
    for (int i = 0; i < 16; ++i)
        ids << m.processClientRequest(VMROperationBase::encodeVideoOperation(movie480(), dest))->uniqueID();
    EXPECT_EQ(ids.size(), 16);
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), 16);
    // 15 run and 1 waits. The one waiting is the last added, and numOps counts it too: 15 + 1 =
    // 16.
    ASSERT_TRUE(testsupport::waitUntil([&] { return executing(m.opQueue()) == 15; }, 10000));
    EXPECT_EQ(m.numOps(), 16);
    EXPECT_FALSE(m.opQueue().operations().back()->isExecuting());

    // Three thumbnail jobs of different folders: two run.
    for (int i = 0; i < 3; ++i)
        m.processClientRequest(VMROperationBase::createThumbnailsForVideo(
            movie720p(), freshFolder(QStringLiteral("t%1").arg(i)), QSizeF(320, 200)));
    // The 15 encodes are still held here, so this also shows that thumbnails have a width of their
    // own. The folders differ because equal requests would share one job.
    ASSERT_TRUE(testsupport::waitUntil([&] { return executing(m.thumbnailOpQueue()) == 2; }, 10000));
    EXPECT_EQ(m.thumbnailOpQueue().operationCount(), 3);

    // Lets the held encodes go on, so the sixteenth gets its turn as well. The polls that follow
    // find the records although the queue is empty by then.
    held.unlock();
    ASSERT_TRUE(testsupport::waitUntil([&] { return m.numOps() == 0; }, 120000));
    for (const QString& id : ids)
        EXPECT_TRUE(poll(m, id)->completed());
}

TEST(WorkerDispatcher, ASecondThumbnailRequestFollowsTheFirstJob)
{
    ServerProtocolManager m;
    // Suspending the queue holds the first job back, so that it cannot finish before the second
    // request arrives; a finished job would no longer be followed.
    m.thumbnailOpQueue().setSuspended(true);
    const QString folder = freshFolder(QStringLiteral("dup"));
    const VMROperationPtr first = m.processClientRequest(VMROperationBase::createThumbnailsForVideo(movie480(), folder, QSizeF(320, 200)));
    const VMROperationPtr second = m.processClientRequest(VMROperationBase::createThumbnailsForVideo(movie480(), folder, QSizeF(320, 200)));
    ASSERT_FALSE(first->uniqueID().isEmpty());
    EXPECT_EQ(second->uniqueID(), first->uniqueID());
    EXPECT_EQ(m.numOpResults(), 1);
    EXPECT_EQ(m.thumbnailOpQueue().operationCount(), 1);
    m.thumbnailOpQueue().setSuspended(false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return poll(m, second->uniqueID())->completed(); }, 60000));
    EXPECT_TRUE(poll(m, second->uniqueID())->error().isNull());
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 21);
    // Once it has finished, a new request is a new job.
    const VMROperationPtr third = m.processClientRequest(VMROperationBase::createThumbnailsForVideo(movie480(), folder, QSizeF(320, 200)));
    EXPECT_NE(third->uniqueID(), first->uniqueID());
}

TEST(WorkerDispatcher, CleanUpNeverDropsUnfinishedRecords)
{
    ServerProtocolManager m;
    QStringList running;
    // These come first in the record list, so a clean-up that went by age alone would drop them
    // first.
    for (int i = 0; i < 3; ++i)
        running << m.processClientRequest(waitingTestJob(4242))->uniqueID();
    QList<VMROperationPtr> records = m.operationResults();
    QStringList finished;
    // Records only, with no job behind them. 257 finished and 3 unfinished make 260, ten over the
    // 250 that a clean-up leaves.
    for (int i = 0; i < 257; ++i) {
        auto done = VMROperationBase::httpServerTestingOperation();
        done->setUniqueID(QStringLiteral("DONE-%1").arg(i));
        done->setCompleted(true);
        records << done;
        finished << done->uniqueID();
    }
    m.setOperationResults(records);
    ASSERT_EQ(m.numOpResults(), 260);
    m.cleanUpQueue();
    EXPECT_EQ(m.numOpResults(), 250);
    // The ten that go are the oldest finished ones, DONE-0 to DONE-9. The unfinished records stand
    // before them in the list and stay, and DONE-10 is the first finished one kept.
    for (const QString& id : running)
        EXPECT_TRUE(poll(m, id)->error().isNull()) << id.toStdString();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(poll(m, finished[i])->error().code, kVMRQuicktimeProcessUnknownJob);
    EXPECT_TRUE(poll(m, finished[10])->error().isNull());
    m.cleanUpQueue();
    EXPECT_EQ(m.numOpResults(), 250);

    // The count and names of a client's jobs.
    auto count = VMROperationBase::numberOfOperationsOperation();
    count->regInfo().pid = 4242;
    const VMROperationPtr counted = m.processClientRequest(count);
    // Only the client's three jobs count, not the 247 finished records. Each name comes with
    // quotation marks of its own.
    EXPECT_EQ(counted->numOps().numberOnServer, 3);
    EXPECT_EQ(counted->numOps().opNames, QStringList(3, QStringLiteral("\"HTTP Server Testing\"")));

    // A cancel naming nothing changes nothing; cancelling the client's jobs ends them.
    const VMROperationPtr unknownCancel = m.processClientRequest(VMROperationBase::cancelOperation(QStringLiteral("NOPE")));
    EXPECT_TRUE(unknownCancel->error().isNull());
    auto cancelAll = VMROperationBase::cancelAllOperationsOperation();
    cancelAll->regInfo().pid = 4242;
    m.processClientRequest(cancelAll);
    ASSERT_TRUE(testsupport::waitUntil([&] { return m.numOps() == 0; }, 10000));
    for (const QString& id : running)
        EXPECT_TRUE(poll(m, id)->cancelled());

    // The last client's unregistration clears the records of finished jobs.
    auto reg = VMROperationBase::registerWithServerOperation();
    reg->regInfo().pid = 5;
    m.processClientRequest(reg);
    // Pid 6 never registers, so when pid 5 leaves there is no client left although a job is
    // unfinished.
    const QString stillRunning = m.processClientRequest(waitingTestJob(6))->uniqueID();
    auto unreg = VMROperationBase::unregisterFromServerOperation();
    unreg->regInfo().pid = 5;
    m.processClientRequest(unreg);
    // DONE-100 outlived both clean-ups, so its absence here comes from the unregistration. The
    // cancelled jobs count as finished and go too; only the unfinished job's record stays, hence
    // the count of 1.
    EXPECT_EQ(poll(m, finished[100])->error().code, kVMRQuicktimeProcessUnknownJob);
    EXPECT_EQ(poll(m, running[0])->error().code, kVMRQuicktimeProcessUnknownJob);
    EXPECT_TRUE(poll(m, stillRunning)->error().isNull());
    EXPECT_EQ(m.numOpResults(), 1);
    m.processClientRequest(VMROperationBase::cancelOperation(stillRunning));
    EXPECT_TRUE(poll(m, stillRunning)->cancelled()); // also when it had not started yet
    ASSERT_TRUE(testsupport::waitUntil([&] { return m.numOps() == 0; }, 10000));
}

TEST(WorkerDispatcher, ResultsStayAfterFetching)
{
    ServerProtocolManager m;
    const VMROperationPtr accepted = m.processClientRequest(VMROperationBase::provideMetadataFor(movie480()));
    ASSERT_TRUE(testsupport::waitUntil([&] { return poll(m, accepted->uniqueID())->completed(); }, 30000));
    // Fetched twice, since a result used up by the first fetch would show only on the second. The
    // reply has the type of the fetch but the ID of the job, and the dimensions are those of the
    // 640x480 movie.
    for (int i = 0; i < 2; ++i) {
        const VMROperationPtr result = m.processClientRequest(VMROperationBase::returnResultForOperation(accepted->uniqueID()));
        EXPECT_EQ(result->operationType(), VMROperationBase::kReturnResult);
        EXPECT_EQ(result->uniqueID(), accepted->uniqueID());
        EXPECT_EQ(result->metadata().value(kMediaMetadataDimensions).toString(), QStringLiteral("{640, 480}"));
    }
    EXPECT_EQ(m.processClientRequest(VMROperationBase::returnResultForOperation(QStringLiteral("NOPE")))->error().code,
              kVMRQuicktimeProcessUnknownJob);
}

TEST(WorkerDispatcher, RequestsNameOnlyTheClientsFolders)
{
    using Use = RequestPathPolicy::Use;
    const QString inside = freshFolder(QStringLiteral("paths"));
    const QString link = inside + QStringLiteral("/to-etc");
    QFile::remove(link);
    // A path through this link is spelled as if it were in the movies folder but leads to /etc, so
    // the policy has to judge where a path ends up.
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc"), link));
    const QString dangling = inside + QStringLiteral("/dangling");
    QFile::remove(dangling);
    ASSERT_TRUE(QFile::link(QStringLiteral("/nonexistent-glimtra/out.mov"), dangling));
    // A folder the application keeps movies in, outside every standard folder.
    QTemporaryDir told(QDir::homePath() + QStringLiteral("/Screencasts-XXXXXX"));
    ASSERT_TRUE(told.isValid());
    const QString toldMovie = told.filePath(QStringLiteral("a.mov"));
    ASSERT_TRUE(QFile::copy(movie480(), toldMovie));
    ASSERT_TRUE(QDir(told.path()).mkdir(QStringLiteral("sub")));

    const RequestPathPolicy standard = RequestPathPolicy::standard();
    const RequestPathPolicy policy = standard.withToldFolders({told.path()});
    // What may be missing depends on the use. A path to write may lack several folders, as
    // /new/folder/out.mov does, but a link without a target is refused; a missing movie to read is
    // allowed. The row with /../../../ climbs from paths over worker-test-out and the movies
    // folder to the folder above it, so etc/passwd there is outside.
    const struct {
        QString path;
        Use use;
        bool allowed;
    } cases[] = {
        {movie480(), Use::Read, true},
        {inside + QStringLiteral("/new/folder/out.mov"), Use::Write, true},
        {inside, Use::Write, true},
        {inside, Use::Read, false}, // a folder is not a movie
        {inside + QStringLiteral("/none.mov"), Use::Read, true}, // the job says it cannot open it
        {QStringLiteral("/etc/passwd"), Use::Read, false},
        {QStringLiteral("relative/out.mov"), Use::Write, false},
        {QString(), Use::Read, false},
        {inside + QStringLiteral("/../../../etc/passwd"), Use::Read, false},
        {link + QStringLiteral("/passwd"), Use::Read, false},
        {link + QStringLiteral("/new-file"), Use::Write, false},
        {dangling, Use::Write, false},
        {StandardPaths::cachesDirectory() + QStringLiteral("/thumbs/a"), Use::Write, true},
        {QDir::tempPath() + QStringLiteral("/x.mov"), Use::Write, true},
        {toldMovie, Use::Read, true},
        {told.filePath(QStringLiteral("sub/out.mov")), Use::Write, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(policy.allows(c.path, c.use), c.allowed) << c.path.toStdString();
    QString why;
    EXPECT_FALSE(policy.allows(dangling, Use::Write, &why));
    EXPECT_EQ(why, stringWithFormat("The path %@ leads to a link whose target is missing", dangling));
    // The same movie passes in the table above, so the told folder alone is what allows it.
    EXPECT_FALSE(standard.allows(toldMovie, Use::Read, &why));
    EXPECT_EQ(why, stringWithFormat("The path %@ is outside the folders the worker may use", toldMovie));

    // Told folders count only when they are folders of the user; files of other users never.
    QStringList ignored;
    // The root, a relative path and a folder that does not exist are all left out, with one entry
    // each in ignored.
    standard.withToldFolders({QStringLiteral("/"), QStringLiteral("rel"), told.filePath(QStringLiteral("gone"))}, &ignored);
    EXPECT_EQ(ignored.size(), 3);
    const QString foreign = told.filePath(QStringLiteral("foreign.mov"));
    ASSERT_TRUE(QFile::copy(movie480(), foreign));
    // Giving a file away needs privileges, so these checks run only where chown works. The policy
    // was made before the file, so the owner has to be looked up when a path is checked.
    if (::chown(QFile::encodeName(foreign).constData(), 65534, 65534) == 0) {
        EXPECT_FALSE(policy.allows(foreign, Use::Read, &why));
        EXPECT_EQ(why, stringWithFormat("The path %@ belongs to another user", foreign));
        EXPECT_FALSE(policy.allows(foreign, Use::Write));
        const QString foreignFolder = told.filePath(QStringLiteral("foreign"));
        ASSERT_TRUE(QDir(told.path()).mkdir(QStringLiteral("foreign")));
        ASSERT_EQ(::chown(QFile::encodeName(foreignFolder).constData(), 65534, 65534), 0);
        ignored.clear();
        standard.withToldFolders({foreignFolder}, &ignored);
        EXPECT_EQ(ignored, QStringList{stringWithFormat("The folder %@ belongs to another user", foreignFolder)});
    }

    // Refusals name the path and start no job; the request's own folders are honoured.
    ServerProtocolManager m;
    // The source is allowed and only the destination is not, yet the request fails as a whole,
    // with no ID and no record.
    const VMROperationPtr refused = m.processClientRequest(VMROperationBase::encodeVideoOperation(movie480(), link + QStringLiteral("/out.mov")));
    EXPECT_EQ(refused->error().code, kVMRQuicktimeProcessPathRefused);
    EXPECT_EQ(refused->error().userInfo.value(kErrorFilePathKey).toString(), link + QStringLiteral("/out.mov"));
    EXPECT_TRUE(refused->uniqueID().isNull());
    EXPECT_EQ(m.numOpResults(), 0);
    const VMROperationPtr refusedSource = m.processClientRequest(VMROperationBase::provideMetadataFor(QStringLiteral("/etc/passwd")));
    EXPECT_EQ(refusedSource->error().code, kVMRQuicktimeProcessPathRefused);
    auto metadata = VMROperationBase::provideMetadataFor(toldMovie);
    // Refused here and accepted below; the one difference is that the second request names the
    // movie's folder in regInfo.
    EXPECT_EQ(m.processClientRequest(metadata)->error().code, kVMRQuicktimeProcessPathRefused);
    metadata = VMROperationBase::provideMetadataFor(toldMovie);
    metadata->regInfo().folders = {told.path()};
    const VMROperationPtr accepted = m.processClientRequest(metadata);
    EXPECT_TRUE(accepted->error().isNull()) << accepted->error().description().toStdString();
    EXPECT_FALSE(accepted->uniqueID().isNull());
    // Nothing waits for the accepted job, so it is cancelled here. The manager is declared after
    // told and destroyed before it, so the movie's folder outlives the manager.
    m.cancelAllJobs();
}
