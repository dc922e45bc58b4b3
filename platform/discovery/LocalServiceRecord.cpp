/*
 * Keeps one JSON file per published service in a private folder under the runtime directory.
 * Publishing writes a temporary file and renames it into place; browsing reads the files back,
 * drops those whose process is gone, and filters by type. Both go through the same folder check
 * first, so a folder that fails it yields no records and accepts none. The files themselves are
 * the only shared state, which is why nothing here takes a lock.
 */
#include "LocalServiceRecord.h"

#include "ProcessList.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kFolderName = QStringLiteral("glimtra-services");
const QString kSuffix = QStringLiteral(".service");
// A record is a few hundred bytes; anything much larger is not one of ours.
constexpr qint64 kMaxRecordBytes = 64 * 1024;

// Reads errno, so it has to be called before another system call can change it.
QString errnoText(const QString& what, const QString& path)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

// A folder that is the user's own and that nobody else can enter.
bool isPrivateFolder(const QString& path, QString* why)
{
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in place of the folder is refused as not
    // being a folder.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        *why = errnoText(QStringLiteral("Cannot look at"), path);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("%1 is not a folder").arg(path);
        return false;
    }
    if (st.st_uid != ::getuid()) {
        *why = QStringLiteral("%1 belongs to another user").arg(path);
        return false;
    }
    // The mask covers the group and other bits: mode 0755 leaves 055 and is refused, 0700 leaves 0
    // and passes.
    if ((st.st_mode & 077) != 0) {
        *why = QStringLiteral("%1 can be entered by other users (mode %2)").arg(path).arg(st.st_mode & 0777, 0, 8);
        return false;
    }
    return true;
}

// Replaces everything but letters, digits, "-" and "_", so a "/" or "." in a service name cannot
// change where the file lands. "My App/1" becomes "My_App_1".
QString safeFileName(const QString& name)
{
    QString out;
    for (QChar c : name)
        out.append(c.isLetterOrNumber() || c == u'-' || c == u'_' ? c : u'_');
    return out.left(120);
}

} // namespace

QString LocalServiceRecord::directory(QString* error)
{
    QString why;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty()) {
        why = QStringLiteral("XDG_RUNTIME_DIR is not set");
    } else if (isPrivateFolder(runtime, &why)) {
        const QString folder = QDir::cleanPath(runtime) + u'/' + kFolderName;
        const QByteArray f = QFile::encodeName(folder);
        // A folder that already exists is fine here, but mkdir says nothing about its owner or
        // mode, so the check that follows applies to old and new folders alike.
        if (::mkdir(f.constData(), 0700) != 0 && errno != EEXIST)
            why = errnoText(QStringLiteral("Cannot make"), folder);
        else if (isPrivateFolder(folder, &why))
            return folder;
    }
    if (error)
        *error = why;
    return {};
}

QString LocalServiceRecord::publish(ServiceRecord record, QString* error)
{
    QString why;
    const QString folder = directory(&why);
    if (folder.isEmpty()) {
        if (error)
            *error = why;
        return {};
    }
    if (record.pid == 0)
        record.pid = ProcessList::currentPid();
    QJsonObject o{{QStringLiteral("name"), record.name},
                  {QStringLiteral("type"), record.type},
                  {QStringLiteral("domain"), record.domain},
                  {QStringLiteral("host"), record.host},
                  {QStringLiteral("port"), record.port},
                  {QStringLiteral("pid"), qint64(record.pid)},
                  {QStringLiteral("txt"), QJsonObject::fromVariantMap(record.txt)}};
    const QByteArray body = QJsonDocument(o).toJson(QJsonDocument::Indented);

    // Process 4242 publishing "My App" gets "4242-My_App.service". Publishing the same name again
    // from that process replaces the earlier file.
    const QString path = QStringLiteral("%1/%2-%3%4").arg(folder).arg(record.pid).arg(safeFileName(record.name), kSuffix);
    // The temporary file sits in the same folder because rename is atomic only within one file
    // system. Its leading dot and missing suffix keep browse() from picking it up half written.
    const QString temporary = QStringLiteral("%1/.%2.%3").arg(folder).arg(record.pid).arg(QRandomGenerator::system()->generate64(), 0, 36);
    const QByteArray tmp = QFile::encodeName(temporary);
    // O_EXCL makes the open fail if the name is already taken, instead of writing into an existing
    // file.
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error)
            *error = errnoText(QStringLiteral("Cannot write"), temporary);
        return {};
    }
    // The mode given to open is reduced by the umask; this sets exactly 0600.
    bool ok = ::fchmod(fd, 0600) == 0;
    qsizetype done = 0;
    // A write may take only part of the data: if 200 of 300 bytes go out, the next pass sends the
    // remaining 100. An interrupted call is repeated; any other result without progress ends the
    // loop as a failure.
    while (ok && done < body.size()) {
        const ssize_t n = ::write(fd, body.constData() + done, size_t(body.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    // The contents are flushed before the rename, so the final name is not given to data that has
    // yet to be written out. The error text is built before close, which could change errno.
    ok = ok && ::fsync(fd) == 0;
    if (!ok && error)
        *error = errnoText(QStringLiteral("Cannot write"), temporary);
    ::close(fd);
    if (ok && ::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        ok = false;
        if (error)
            *error = errnoText(QStringLiteral("Cannot put in place"), path);
    }
    // On failure the temporary file is removed, so no partial record stays behind.
    if (!ok) {
        ::unlink(tmp.constData());
        return {};
    }
    return path;
}

bool LocalServiceRecord::unpublish(const QString& path)
{
    return !path.isEmpty() && ::unlink(QFile::encodeName(path).constData()) == 0;
}

bool LocalServiceRecord::read(const QString& path, ServiceRecord* record)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxRecordBytes)
        return false;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &parseError);
    if (!doc.isObject())
        return false;
    const QJsonObject o = doc.object();
    ServiceRecord r;
    r.name = o.value(QStringLiteral("name")).toString();
    r.type = o.value(QStringLiteral("type")).toString();
    r.domain = o.value(QStringLiteral("domain")).toString();
    r.host = o.value(QStringLiteral("host")).toString();
    r.port = o.value(QStringLiteral("port")).toInt();
    r.pid = pid_t(o.value(QStringLiteral("pid")).toInteger());
    r.txt = o.value(QStringLiteral("txt")).toObject().toVariantMap();
    r.path = path;
    // Missing or mistyped fields read as an empty string or 0, so this one test also rejects
    // records that lack a name, port or pid. *record is left untouched on failure.
    if (r.name.isEmpty() || r.port <= 0 || r.port > 65535 || r.pid <= 0)
        return false;
    *record = r;
    return true;
}

QList<ServiceRecord> LocalServiceRecord::browse(const QString& type)
{
    QList<ServiceRecord> out;
    const QString folder = directory();
    if (folder.isEmpty())
        return out;
    const QStringList files = QDir(folder).entryList({u'*' + kSuffix}, QDir::Files);
    for (const QString& file : files) {
        ServiceRecord r;
        const QString path = folder + u'/' + file;
        if (!read(path, &r))
            continue;
        // This comes before the type filter, so browsing for one type also clears dead records of
        // the others. Files that do not parse are skipped but left in place.
        if (!ProcessList::processExists(r.pid)) {
            ::unlink(QFile::encodeName(path).constData()); // left by a process that did not end cleanly
            continue;
        }
        if (!type.isEmpty() && r.type != type)
            continue;
        out.append(r);
    }
    std::sort(out.begin(), out.end(), [](const ServiceRecord& a, const ServiceRecord& b) { return a.pid < b.pid; });
    return out;
}
