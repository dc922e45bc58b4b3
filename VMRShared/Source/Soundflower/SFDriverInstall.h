#pragma once
// The driver installer window: shows the three steps of an install or uninstall of the
// system-audio device, polls every second until the device has appeared or vanished, and tells the
// application the outcome (kSFDriverInstallerDriverBegun when the user starts, a change of
// "isInstalled" when it is over, kSFDriverInstallerInstallOver when the install could not start).
//
// A Qt Widgets window. Tests drive it by direct calls (install(), installSoundflower(), ...) or
// through its widgets, and answer its alerts with an AlertPresenter of their own. Main thread only.

#include "Observable.h"
#include "SoundflowerPackageInstaller.h"

#include <QObject>
#include <QUrl>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

inline const QString kSFDriverInstallerDriverBegun = QStringLiteral("kSFDriverInstallerDriverBegun");
inline const QString kSFDriverInstallerInstallOver = QStringLiteral("kSFDriverInstallerInstallOver");
inline const QString kSFDriverInstallerSFUninstalled = QStringLiteral("kSFDriverInstallerSFUninstalled"); // never posted

class SFDriverInstall : public QObject, public Observable, public SoundflowerPackageInstaller_Feedback {
    Q_OBJECT
public:
    explicit SFDriverInstall(QObject* parent = nullptr);
    ~SFDriverInstall() override;

    QWidget* window() const { return window_; }
    QLabel* instructions() const { return instructions_; }
    QProgressBar* progress() const { return progress_; }
    QPushButton* installButton() const { return installButton_; }
    SoundflowerPackageInstaller* installer() const { return installer_; }

    // The system-audio device is there (observable as "isInstalled").
    bool isInstalled();
    void setIsInstalled(bool) {}
    bool needsUpdate();
    bool shouldInstallDriverAsPartOfReinstall();

    void installOrUninstall();
    // Open the window for an install or an uninstall; nothing (but a log line) when the driver is
    // already in that state.
    void install();
    void uninstall();
    // Marks the driver for installing again at the next start, then uninstalls.
    void reinstall();
    // The button's action: starts the install or uninstall.
    void installSoundflower();
    bool installMode() const { return installMode_; }
    bool lastInstallSuccessfull() const { return lastInstallSuccessfull_; }
    void closeInstallerWindow();

    // Steps 1 to 3.
    void prepare(int step);
    void started(int step);
    void completed(int step, bool success);
    // Throws VMRException "Huh?" for any step but 1, 2 and 3.
    QLabel* imageField(int step) const;
    // "status-unknown", "status-started", "status-available" or "status-failed".
    QString imageNameForStep(int step) const;
    bool shoudBeFailed(int step) const;
    void failTasks();

    void setupTimers();
    void invalidateTimers();
    bool isPolling() const { return checkTimer_ != nullptr; }
    // One poll (the timer's action).
    void checkInstall();
    // Announces "isInstalled", stops the progress indicator and closes the window.
    void installerCompleted();

    // Feedback from the installer.
    void installerStarted(SoundflowerPackageInstaller* installer) override;
    void installerCompleted(SoundflowerPackageInstaller* installer, bool success) override;
    void uninstallerStarted(SoundflowerPackageInstaller* installer) override;
    void uninstallCompleted(SoundflowerPackageInstaller* installer, bool success) override;

    QVariant valueForKey(const QString& key) const override;

    // The help site under which the reinstall page lies (a setting of the application).
    static void setHelpSiteAddress(const QUrl& address);
    static QUrl helpSiteAddress();
    // How pages are opened (tests put in their own); default QDesktopServices::openUrl.
    static void setUrlOpener(std::function<void(const QUrl&)> opener);

private:
    void setupWindow(bool installMode);
    void setStepImage(int step, const QString& name);

    QWidget* window_ = nullptr;
    QLabel* instructions_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* installButton_ = nullptr;
    QLabel* images_[3] = {nullptr, nullptr, nullptr};
    SoundflowerPackageInstaller* installer_ = nullptr;
    bool executingAction_ = false;
    bool installMode_ = false;
    bool lastInstallSuccessfull_ = false;
    bool installAfterCompletion_ = false;
    QTimer* checkTimer_ = nullptr;
};
