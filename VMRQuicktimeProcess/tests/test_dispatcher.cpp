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

using namespace workertest;

namespace {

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

VMROperationPtr poll(ServerProtocolManager& m, const QString& id)
{
    return m.processClientRequest(VMROperationBase::progressAndCompletionOperation(id));
}

} // namespace

TEST(WorkerDispatcher, RegistersClientsOnce)
{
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
    FileLock held;
    ASSERT_EQ(held.tryLock(dest), FileLock::Status::Locked);
    QStringList ids;
    for (int i = 0; i < 16; ++i)
        ids << m.processClientRequest(VMROperationBase::encodeVideoOperation(movie480(), dest))->uniqueID();
    EXPECT_EQ(ids.size(), 16);
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), 16);
    ASSERT_TRUE(testsupport::waitUntil([&] { return executing(m.opQueue()) == 15; }, 10000));
    EXPECT_EQ(m.numOps(), 16);
    EXPECT_FALSE(m.opQueue().operations().back()->isExecuting());

    // Three thumbnail jobs of different folders: two run.
    for (int i = 0; i < 3; ++i)
        m.processClientRequest(VMROperationBase::createThumbnailsForVideo(
            movie720p(), freshFolder(QStringLiteral("t%1").arg(i)), QSizeF(320, 200)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return executing(m.thumbnailOpQueue()) == 2; }, 10000));
    EXPECT_EQ(m.thumbnailOpQueue().operationCount(), 3);

    held.unlock();
    ASSERT_TRUE(testsupport::waitUntil([&] { return m.numOps() == 0; }, 120000));
    for (const QString& id : ids)
        EXPECT_TRUE(poll(m, id)->completed());
}

TEST(WorkerDispatcher, ASecondThumbnailRequestFollowsTheFirstJob)
{
    ServerProtocolManager m;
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
    for (int i = 0; i < 3; ++i)
        running << m.processClientRequest(waitingTestJob(4242))->uniqueID();
    QList<VMROperationPtr> records = m.operationResults();
    QStringList finished;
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
    const QString stillRunning = m.processClientRequest(waitingTestJob(6))->uniqueID();
    auto unreg = VMROperationBase::unregisterFromServerOperation();
    unreg->regInfo().pid = 5;
    m.processClientRequest(unreg);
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
    const QString movies = StandardPaths::moviesDirectory();
    const QString inside = freshFolder(QStringLiteral("paths"));
    const QString link = inside + QStringLiteral("/to-etc");
    QFile::remove(link);
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc"), link));
    const RequestPathPolicy policy = RequestPathPolicy::standard();
    const std::pair<QString, bool> cases[] = {
        {movie480(), true},
        {inside + QStringLiteral("/new/folder/out.mov"), true},
        {QStringLiteral("/etc/passwd"), false},
        {QStringLiteral("relative/out.mov"), false},
        {QString(), false},
        {inside + QStringLiteral("/../../../etc/passwd"), false},
        {link + QStringLiteral("/passwd"), false},
        {link + QStringLiteral("/new-file"), false},
        {StandardPaths::cachesDirectory() + QStringLiteral("/thumbs/a"), true},
        {QDir::tempPath() + QStringLiteral("/x.mov"), true},
    };
    for (const auto& [path, allowed] : cases)
        EXPECT_EQ(policy.allows(path), allowed) << path.toStdString();

    ServerProtocolManager m;
    const VMROperationPtr refused = m.processClientRequest(VMROperationBase::encodeVideoOperation(movie480(), link + QStringLiteral("/out.mov")));
    EXPECT_EQ(refused->error().code, kVMRQuicktimeProcessPathRefused);
    EXPECT_TRUE(refused->uniqueID().isNull());
    EXPECT_EQ(m.numOpResults(), 0);
    const VMROperationPtr refusedSource = m.processClientRequest(VMROperationBase::provideMetadataFor(QStringLiteral("/etc/passwd")));
    EXPECT_EQ(refusedSource->error().code, kVMRQuicktimeProcessPathRefused);
}
