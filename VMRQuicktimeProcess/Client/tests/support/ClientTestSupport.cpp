/*
 * Supplies the client tests with a runtime folder set through the process environment, with log
 * lines gathered by one output registered at LogPackage, and with a transport whose replies come
 * from a test's function. Log lines wait in a locked list until a test takes them. The transport
 * notes each request in its own locked list before it answers, so a test can count requests while
 * another thread is still sending them.
 */
#include "support/ClientTestSupport.h"

#include "LogPackage.h"
#include "LoggingGlobals.h"
#include "VMRHTTPClientTransport.h"

#include <QFile>

namespace clienttest {

PrivateRuntime::PrivateRuntime() : dir_(QDir::tempPath() + QStringLiteral("/client-run-XXXXXX"))
{
    QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    old_ = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", dir_.path().toUtf8());
}

PrivateRuntime::~PrivateRuntime()
{
    qputenv("XDG_RUNTIME_DIR", old_);
}

namespace {

// Keeps the lines until they are taken; taking empties it in the same step, so no line that
// arrives meanwhile is lost.
class TakenLines : public LogOutput {
public:
    QStringList take()
    {
        // The flush runs before the lock is taken, because write() needs the same lock to store
        // the lines still on their way.
        LogPackage::shared().flush();
        std::lock_guard g(lock_);
        QStringList out;
        out.swap(lines_);
        return out;
    }

protected:
    void write(const QString& line, int) override
    {
        std::lock_guard g(lock_);
        lines_.append(line);
    }

private:
    std::mutex lock_;
    QStringList lines_;
};

} // namespace

QStringList takeClientLogLines()
{
    // The set-up runs once, at the first call. Lines written before that call are not collected,
    // so a test can call this early just to start with an empty list.
    static const std::shared_ptr<TakenLines> lines = [] {
        vmr_loggingEnabled = true;
        qtClientLogLevel = LOG_FLAG_ERROR | LOG_FLAG_WARN | LOG_FLAG_INFO | LOG_FLAG_VERBOSE;
        additionalApplicationLogLevel |= kLoggingHTTPDiscovery | kLoggingHTTPMessaging;
        auto output = std::make_shared<TakenLines>();
        LogPackage::shared().addOutput(output);
        return output;
    }();
    return lines->take();
}

int countLines(const QStringList& lines, const QString& text)
{
    int n = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    for (const QString& line : lines)
        n += line.contains(text) ? 1 : 0;
    return n;
}

QByteArray reply(const QString& uniqueID, float progress, bool completed, const VMRError& error)
{
    VMROperationBase r;
    r.setUniqueID(uniqueID);
    r.setProgress(progress, completed);
    if (!error.isNull())
        r.setError(error);
    return r.convertToData();
}

QByteArray ScriptedTransport::sendOperation(const VMROperationBase& operation)
{
    {
        // Noting the request first means that one whose answer throws is still counted. The lock
        // ends before the answer runs, so a slow answer does not hold up a test thread calling
        // count().
        std::lock_guard g(lock_);
        sent_.emplace_back(operation.operationType(), operation.uniqueID());
    }
    return answer(operation);
}

bool ScriptedTransport::isThisACommunicationsFailure(const std::exception& exception) const
{
    const auto* e = dynamic_cast<const VMRException*>(&exception);
    return e && e->name() == kHTTPServerNSURLConnectionError;
}

std::vector<std::pair<qint32, QString>> ScriptedTransport::sent()
{
    std::lock_guard g(lock_);
    return sent_;
}

int ScriptedTransport::count(qint32 type)
{
    int n = 0;
    for (const auto& s : sent())
        n += s.first == type ? 1 : 0;
    return n;
}

} // namespace clienttest
