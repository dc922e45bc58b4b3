/*
 * Starts the driver's set-up or removal as a child process through driver_ and tells the delegate
 * how it went. install() and uninstall() both go through runTask(), which first waits out a child
 * that is still running, then picks the commands and starts them. They differ afterwards: for an
 * install the delegate hears of the start or of a failure to start, while for a removal
 * driverFinished() also passes on the end. uninstalling_ carries that difference from the request
 * to the finish signal.
 */
#include "SoundflowerPackageInstaller.h"

#include "AlertPresenter.h"
#include "AudioBackend.h"
#include "Log.h"
#include "UserDefaults.h"

#include <QCoreApplication>

namespace {
QString localized(const char* text)
{
    return QCoreApplication::translate("Localizable", text);
}
} // namespace

SoundflowerPackageInstaller::SoundflowerPackageInstaller(QObject* parent) : QObject(parent)
{
    connect(&driver_, &SystemAudioDriver::finished, this, &SoundflowerPackageInstaller::driverFinished);
}

SoundflowerPackageInstaller::~SoundflowerPackageInstaller()
{
    terminateInstaller();
    delegate_ = nullptr;
}

QString SoundflowerPackageInstaller::soundflowerExtension()
{
    return SystemAudioDriver::loginEntryPath();
}

QString SoundflowerPackageInstaller::appropriateInstallerForThisOS()
{
    return installerVersion().toString();
}

QVersionNumber SoundflowerPackageInstaller::installerVersion()
{
    return SystemAudioDriver::driverVersion();
}

bool SoundflowerPackageInstaller::lookupDeviceForUID(const QString& uid)
{
    // A lookup that throws counts the same as a device ID of 0: the device is not there.
    try {
        return AudioBackend::shared()->deviceForUID(uid) != 0;
    } catch (const AudioHardwareError&) {
        return false;
    }
}

bool SoundflowerPackageInstaller::isSoundflowerDriverInstalledAndAvailable()
{
    return lookupDeviceForUID(QStringLiteral("SoundflowerEngine:0")) || lookupDeviceForUID(QStringLiteral("Soundflower_AudioEngine:0"));
}

bool SoundflowerPackageInstaller::isSoundflowerDriverInstalledOnDisk()
{
    return SystemAudioDriver::hasLoginEntry();
}

bool SoundflowerPackageInstaller::versionNeedsUpgrade(const QVersionNumber& installed)
{
    // Segments are compared as numbers, so with 1.10.0 on offer an installed 1.9.0 gives a
    // negative result and needs the upgrade; equal versions do not.
    return QVersionNumber::compare(installed, installerVersion()) < 0;
}

bool SoundflowerPackageInstaller::needsUpgrade()
{
    if (!isSoundflowerDriverInstalledOnDisk())
        return false;
    const QVersionNumber v = SystemAudioDriver::loginEntryVersion().value_or(QVersionNumber(0, 0, 0));
    if (!versionNeedsUpgrade(v))
        return false;
    VMR_LOG_INFO(Shared, "Detected soundflower version %d.%d.%d. This needs update.", v.majorVersion(), v.minorVersion(), v.microVersion());
    return true;
}

bool SoundflowerPackageInstaller::shouldInstallDriverAutomatcially()
{
    return UserDefaults::standard().boolForKey(kSFPackageInstallerAutoReinstall);
}

void SoundflowerPackageInstaller::setupForReinstall()
{
    UserDefaults::standard().setBool(kSFPackageInstallerAutoReinstall, true);
    UserDefaults::standard().synchronize();
}

void SoundflowerPackageInstaller::clearReinstallFlags()
{
    UserDefaults::standard().setBool(kSFPackageInstallerAutoReinstall, false);
    UserDefaults::standard().synchronize();
}

QList<AudioDriverCommand> SoundflowerPackageInstaller::chooseCorrectInstallerPackage()
{
    return AudioBackend::shared()->systemAudioDeviceCommands(true);
}

QList<AudioDriverCommand> SoundflowerPackageInstaller::chooseCorrectUninstallerPackage()
{
    return AudioBackend::shared()->systemAudioDeviceCommands(false);
}

void SoundflowerPackageInstaller::install()
{
    // Read before the task starts, since the set-up itself can bring the device up; read later, a
    // first install could look like one over an existing driver.
    shouldRestart_ = isSoundflowerDriverInstalledAndAvailable();
    if (runTask(SystemAudioDriver::Action::Install)) {
        // The flag goes only once the child has started, so a failed start leaves the request for
        // an automatic reinstall in place.
        clearReinstallFlags();
        if (delegate_)
            delegate_->installerStarted(this);
    } else if (delegate_) {
        delegate_->installerCompleted(this, false);
    }
}

bool SoundflowerPackageInstaller::runTask(SystemAudioDriver::Action action)
{
    pid_ = 0;
    VMR_LOG_INFO(Shared, "Installing via workaround - since LSOpenURLsWithRole is as reliable as jelly nailed to walls");
    // Each pass asks driver_ afresh. "Try Again" repeats the check, and "OK" (button 0) gives up,
    // which the callers report to the delegate as a failure.
    while (isInstallerRunning()) {
        AlertRequest alert;
        alert.messageText = localized("Please complete existing installers first");
        alert.buttons = {localized("OK"), localized("Try Again")};
        alert.informativeText = localized("An Installer is already running. Please complete the current install tasks before installing the driver.");
        if (AlertPresenter::current().runModal(alert).button == 0)
            return false;
    }
    pid_ = 0;
    const QList<AudioDriverCommand> commands =
        action == SystemAudioDriver::Action::Install ? chooseCorrectInstallerPackage() : chooseCorrectUninstallerPackage();
    // An empty list stops only an install; a removal with nothing to run still goes on to start().
    if (action == SystemAudioDriver::Action::Install && commands.isEmpty()) {
        VMR_LOG_ERROR(Shared, "File %@ does not exist. Cannot run installer.", QStringLiteral("pactl"));
        return false;
    }
    QString error;
    if (!driver_.start(action, &error)) {
        VMR_LOG_ERROR(Shared, "Failed to run installer %@ using NSWorkspace.", error);
        return false;
    }
    pid_ = qint32(driver_.processId());
    VMR_LOG_INFO(Shared, "Installer is now running on PID %d", pid_);
    return true;
}

void SoundflowerPackageInstaller::uninstall()
{
    uninstalling_ = true;
    if (!runTask(SystemAudioDriver::Action::Uninstall)) {
        // Left set, the flag would make driverFinished() report the end of a later install as a
        // removal.
        uninstalling_ = false;
        if (delegate_)
            delegate_->uninstallCompleted(this, false);
        return;
    }
    if (delegate_)
        delegate_->uninstallerStarted(this);
    // uninstallCompleted follows when the child has finished (driverFinished). Unloading takes
    // effect at once, so no restart is offered.
}

void SoundflowerPackageInstaller::driverFinished(bool success)
{
    pid_ = 0;
    if (!uninstalling_)
        return;
    // Cleared before the callback, so that a delegate that calls uninstall() again from there
    // keeps the flag its new request sets.
    uninstalling_ = false;
    if (delegate_)
        delegate_->uninstallCompleted(this, success);
}

bool SoundflowerPackageInstaller::isInstallerRunning()
{
    const bool running = driver_.isRunning();
    // pid_ is refreshed here too, so a check after the child's end resets it to 0.
    pid_ = running ? qint32(driver_.processId()) : 0;
    VMR_LOG_INFO(Shared, "Have task for installer: %d, is installer running: %d", pid_, running);
    return running;
}

void SoundflowerPackageInstaller::terminateInstaller()
{
    if (driver_.isRunning())
        driver_.terminate();
    pid_ = 0;
}
