#include "LiveTemporaryMovies.h"

#include <QFileInfo>
#include <QSet>

#include <mutex>

namespace {
std::mutex lock;
QSet<QString>& live()
{
    static QSet<QString>* paths = new QSet<QString>; // read by threads that may outlive the statics
    return *paths;
}
// One spelling for one file, however the path was put together.
QString keyFor(const QString& path) { return QFileInfo(path).absoluteFilePath(); }
} // namespace

namespace LiveTemporaryMovies {

void add(const QString& path)
{
    if (path.isEmpty())
        return;
    std::lock_guard guard(lock);
    live().insert(keyFor(path));
}

void remove(const QString& path)
{
    if (path.isEmpty())
        return;
    std::lock_guard guard(lock);
    live().remove(keyFor(path));
}

bool contains(const QString& path)
{
    std::lock_guard guard(lock);
    return live().contains(keyFor(path));
}

} // namespace LiveTemporaryMovies
