#pragma once
// Installs, upgrades and removes the virtual two-channel device through which the computer's own
// sound is recorded ("the Soundflower driver"). On this system the driver is a null sink of the
// sound server, set up by SystemAudioDriver in a child process of ours, with a login entry that
// sets it up again at every login; no administrator rights and no restart are needed.
//
// Main thread only. Feedback goes to the delegate on the main thread.

#include "SystemAudioDriver.h"

#include <QObject>
#include <QString>
#include <QVersionNumber>

inline const QString kSFPackageInstallerAutoReinstall = QStringLiteral("kSFPackageInstallerAutoReinstall");

class SoundflowerPackageInstaller;

// Told how an install or uninstall goes (implemented by SFDriverInstall).
class SoundflowerPackageInstaller_Feedback {
public:
    virtual ~SoundflowerPackageInstaller_Feedback() = default;
    virtual void installerStarted(SoundflowerPackageInstaller*) {}
    // Only when the install could not be started (success false).
    virtual void installerCompleted(SoundflowerPackageInstaller*, bool /*success*/) {}
    virtual void uninstallerStarted(SoundflowerPackageInstaller*) {}
    virtual void uninstallCompleted(SoundflowerPackageInstaller*, bool /*success*/) {}
};

class SoundflowerPackageInstaller : public QObject {
    Q_OBJECT
public:
    explicit SoundflowerPackageInstaller(QObject* parent = nullptr);
    ~SoundflowerPackageInstaller() override; // ends a set-up still running, clears the delegate

    // Where the installed driver lives on disk: the login entry.
    static QString soundflowerExtension();
    // The driver version that install() sets up.
    static QString appropriateInstallerForThisOS();
    static QVersionNumber installerVersion();

    // A device with either driver UID is known to the sound system.
    bool isSoundflowerDriverInstalledAndAvailable();
    bool isSoundflowerDriverInstalledOnDisk();
    // True when the installed driver's version is below the one install() sets up (whole versions
    // compared; an entry without a version counts as old).
    bool needsUpgrade();
    static bool versionNeedsUpgrade(const QVersionNumber& installed);

    bool shouldInstallDriverAutomatcially();
    void setupForReinstall();   // auto-reinstall flag on
    void clearReinstallFlags(); // auto-reinstall flag off

    // The commands that an install or uninstall runs (empty: nothing to run, or the tools are
    // missing).
    QList<AudioDriverCommand> chooseCorrectInstallerPackage();
    QList<AudioDriverCommand> chooseCorrectUninstallerPackage();

    void install();
    void uninstall();
    // Our set-up child process still runs.
    bool isInstallerRunning();
    // Sends the termination signal to our own set-up child, if it runs; never to another process.
    void terminateInstaller();
    // The child's process ID while it runs, else 0.
    qint32 pid() const { return pid_; }

    bool shouldRestart() const { return shouldRestart_; }
    SoundflowerPackageInstaller_Feedback* delegate() const { return delegate_; }
    void setDelegate(SoundflowerPackageInstaller_Feedback* delegate) { delegate_ = delegate; }
    SystemAudioDriver& driver() { return driver_; }

private:
    bool runTask(SystemAudioDriver::Action action);
    static bool lookupDeviceForUID(const QString& uid);
    void driverFinished(bool success);

    SystemAudioDriver driver_;
    SoundflowerPackageInstaller_Feedback* delegate_ = nullptr;
    qint32 pid_ = 0;
    bool shouldRestart_ = false;
    bool uninstalling_ = false;
};
