#include "ThreadLogger.h"

#include "Format.h"
#include "Threads.h"

#include <QHash>
#include <mutex>

namespace {

struct ThreadNames {
    std::mutex lock;
    QHash<QString, QString> names; // never emptied: a reused thread id keeps the old name
    int counter = 0;
};

// Never destroyed: the logging thread formats its last lines while the process's statics are
// being torn down at exit.
ThreadNames& threadNames()
{
    static ThreadNames* names = new ThreadNames;
    return *names;
}

} // namespace

ThreadLogger::ThreadLogger()
{
    threadNames();
}

QString ThreadLogger::getNameForCurrentThread()
{
    if (isMainThread())
        return QStringLiteral("Main");
    const QString key = stringWithFormat("%ld", currentThreadId());
    ThreadNames& t = threadNames();
    std::lock_guard guard(t.lock);
    auto it = t.names.find(key);
    if (it == t.names.end())
        it = t.names.insert(key, stringWithFormat("Thread %d", t.counter++));
    return it.value();
}

QString ThreadLogger::formatLogMessage(const LogMessage& message)
{
    const QString date = includeDate_
        ? formatLogTime(message.time ? message.time : logTimeNow()) + QLatin1Char(' ')
        : QString();
    const QString thread = getNameForCurrentThread();
    if (includeClassAndMethod_)
        return stringWithFormat("%@[%@] [%@ %@] %@", date, thread, message.file, message.function, message.text);
    return stringWithFormat("%@[%@] %@", date, thread, message.text);
}
