// The demo: runs the parts of the recorder that exist, for real, and writes what they produce into
// the folder given on the command line. Prints the path of every file it wrote.
#include "DemoMovie.h"
#include "DemoServices.h"
#include "KeyedArchiver.h"
#include "LogPackage.h"
#include "Log.h"
#include "Logging.h"
#include "PropertyList.h"
#include "Threads.h"
#include "UserDefaults.h"

#include <QGuiApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

QStringList written;

void wrote(const QString& path)
{
    written << path;
}

// Logging: switched on through the user defaults, lines from the main thread and a worker thread,
// standard error sent to a log file in the output folder.
void demoLogging(const QString& out)
{
    const QString logPath = out + "/glimtra.log";
    const int fd = ::open(QFile::encodeName(logPath).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int savedErr = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);

    UserDefaults& defaults = UserDefaults::standard();
    defaults.setBool(kVMRLoggingEnabled, true);
    Logging::setSharedLoggingLevel(Logging::logLevelForPreferencesLevel(4));
    Logging::setEnableClassAndMethodLogging(true);
    VMR_LOG_INFO(Shared, "Demo started in %@", out);
    {
        NamedThread worker(QStringLiteral("demo-worker"), [] {
            for (int i = 1; i <= 3; ++i)
                VMR_LOG_VERBOSE(Shared, "Worker step %d of %d", i, 3);
        });
    }
    VMR_LOG_WARN(Shared, "A warning with a percent sign in an argument: %@", QStringLiteral("100%d"));
    VMR_LOG_ERROR(Shared, "An error line, written before the call returns");
    LogPackage::shared().flush();
    defaults.synchronize();

    ::dup2(savedErr, 2);
    ::close(savedErr);
    wrote(logPath);
    wrote(defaults.filePath());
}

// The logging settings as every process of the product receives them, archived.
void demoArchive(const QString& out)
{
    QVariantMap settings = UserDefaults::standard().dictionaryRepresentation();
    QVariantMap logging;
    for (const QString& key : Logging::levelKeys())
        logging.insert(key, settings.value(key));
    const QString path = out + "/logging-settings.plist";
    QString error;
    if (!PropertyList::writeFile(path, KeyedUnarchiver::unarchiveValueWithData(
                                           KeyedArchiver::archivedDataWithRootValue(logging)),
                                 PropertyList::Xml, &error)) {
        std::fprintf(stderr, "Could not write %s: %s\n", qPrintable(path), qPrintable(error));
        return;
    }
    const QString archive = out + "/logging-settings.archive";
    QFile f(archive);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(KeyedArchiver::archivedDataWithRootValue(logging));
        wrote(archive);
    }
    wrote(path);
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc > 2 && std::strcmp(argv[1], kRecordUntilKilled) == 0)
        return recordUntilKilled(QString::fromLocal8Bit(argv[2]));
    app.setApplicationName(QStringLiteral("glimtra-demo"));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QDir().mkpath(out);

    demoLogging(out);
    demoArchive(out);
    written << demoMovie(out);
    const QString recording = out + QStringLiteral("/glimtra-demo-flat.mov");
    if (QFileInfo::exists(recording))
        written << demoServices(out, recording);

    for (const QString& p : written)
        std::printf("%s\n", qPrintable(QFileInfo(p).absoluteFilePath()));
    return 0;
}
