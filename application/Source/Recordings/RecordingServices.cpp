/*
 * Builds the default set of services and holds the one set the process shares. current() makes the
 * default on first use and hands out shared ownership, so a caller's set stays whole after
 * install() puts in another. Both guard the pointer with the same lock, while the functions inside
 * the set run outside it.
 */
#include "RecordingServices.h"

#include "NSWorkspace+VMR_Additions.h"
#include "StandardPaths.h"
#include "UserDefaults.h"
#include "VMRQuicktimeProcessClient.h"

#include <QApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <mutex>

namespace {

std::mutex servicesLock;
std::shared_ptr<const RecordingServices> installed;

// The freedesktop sound theme's names for our event sounds.
QString themeSoundFor(const QString& name)
{
    // "Glass" becomes "complete"; another name is just lowered, so "Ping" looks for ping.oga, then
    // ping.ogg, then ping.wav.
    const QString themeName = name == QLatin1String("Glass") ? QStringLiteral("complete") : name.toLower();
    for (const QString& ext : {QStringLiteral(".oga"), QStringLiteral(".ogg"), QStringLiteral(".wav")}) {
        const QString found = QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                                     QStringLiteral("sounds/freedesktop/stereo/") + themeName + ext);
        if (!found.isEmpty())
            return found;
    }
    return {};
}

} // namespace

RecordingServices RecordingServices::system()
{
    RecordingServices s;
    s.muxMovie = [](const QString& source, const QString& destination, std::shared_ptr<OperationProgress> progress,
                    VMRError* error) {
        VMRQuicktimeProcessClient::allowFolderOf(source);
        VMRQuicktimeProcessClient::allowFolderOf(destination);
        VMRQuicktimeProcessClient::defaultClient()->muxMovie(source, destination, std::move(progress), error);
    };
    s.muxerWillStart = [] { VMRQuicktimeProcessClient::defaultClient(); };
    s.openURL = [](const QUrl& url) { return NSWorkspaceVMRAdditions::openURL(url); };
    s.playSound = [](const QString& name) {
        // Through the sound server when the desktop's sound theme has the sound; a beep otherwise.
        const QString file = themeSoundFor(name);
        // startDetached answers whether paplay could be started, not whether it played: a failure
        // inside paplay gives no beep.
        if (file.isEmpty() || !QProcess::startDetached(QStringLiteral("paplay"), {file}))
            QApplication::beep();
    };
    // Read when the set is built: current() keeps its set, so a later change of the default shows
    // after install(nullptr).
    const QString configured = UserDefaults::standard().stringForKey(QStringLiteral("mediaServerURL"));
    if (!configured.isEmpty())
        s.mediaServerBaseURL = configured;
    return s;
}

std::shared_ptr<const RecordingServices> RecordingServices::current()
{
    std::lock_guard lock(servicesLock);
    // system() runs with the lock held, and the mutex is not recursive: nothing it calls may come
    // back to current() or install().
    if (!installed)
        installed = std::make_shared<const RecordingServices>(system());
    return installed;
}

void RecordingServices::install(std::shared_ptr<const RecordingServices> services)
{
    std::lock_guard lock(servicesLock);
    installed = std::move(services);
}
