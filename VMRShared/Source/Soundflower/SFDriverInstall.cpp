/*
 * Runs the window that installs or removes the Soundflower driver. install() and uninstall()
 * prepare it, its button starts the package installer, and the installer's callbacks start a
 * one-second poll that judges the result once the installer has stopped. The poll and the
 * completion callbacks both end in installerCompleted(), which stops the timer and hides the
 * window. installMode_ carries the chosen direction through all of this, and each step's state is
 * kept as an image name on its label.
 */
#include "SFDriverInstall.h"

#include "AlertPresenter.h"
#include "AudioDevice.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "VMRException.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <mutex>

namespace {

// translate() returns the source text when it finds no translation, so the English text serves as
// both key and default.
QString localized(const char* text)
{
    return QCoreApplication::translate("Localizable", text);
}

// A text looked up by key, with the English default when the table has none.
QString localizedKey(const char* key, const char* fallback)
{
    const QString t = QCoreApplication::translate("Localizable", key);
    // Getting the key itself back means there was no entry, so the fallback is used.
    return t == QLatin1String(key) ? QString::fromUtf8(fallback) : t;
}

// More than picture names: they are stored on the step labels and compared later to tell which
// steps are finished.
const char* const kImageUnknown = "status-unknown";
const char* const kImageStarted = "status-started";
const char* const kImageAvailable = "status-available";
const char* const kImageFailed = "status-failed";

// The named step images, drawn here: a grey, blue, green or red dot.
QPixmap statusImage(const QString& name)
{
    // Grey stays for the unknown state and for a name that matches none of the others.
    QColor c(150, 150, 150);
    if (name == QLatin1String(kImageStarted))
        c = QColor(40, 110, 220);
    else if (name == QLatin1String(kImageAvailable))
        c = QColor(40, 170, 70);
    else if (name == QLatin1String(kImageFailed))
        c = QColor(210, 50, 40);
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    p.drawEllipse(1, 1, 14, 14);
    return pm;
}

// Guards helpSite and urlOpener, which all instances share.
std::mutex settingsMutex;
QUrl helpSite;
std::function<void(const QUrl&)> urlOpener;

} // namespace

SFDriverInstall::SFDriverInstall(QObject* parent) : QObject(parent)
{
    // The window has no parent widget, so the destructor must delete it; the labels, bar and
    // button go with it.
    window_ = new QWidget(nullptr, Qt::Window);
    window_->setObjectName(QStringLiteral("SFInstaller"));
    auto* layout = new QVBoxLayout(window_);
    instructions_ = new QLabel(window_);
    instructions_->setWordWrap(true);
    layout->addWidget(instructions_);
    const char* stepTexts[3] = {"Prepare", "Set up the sound device", "Check the sound device"};
    for (int i = 0; i < 3; ++i) {
        auto* row = new QHBoxLayout;
        images_[i] = new QLabel(window_);
        images_[i]->setFixedSize(16, 16);
        row->addWidget(images_[i]);
        row->addWidget(new QLabel(localized(stepTexts[i]), window_), 1);
        layout->addLayout(row);
    }
    progress_ = new QProgressBar(window_);
    // An empty range makes Qt show a busy indicator, as there is no percentage to report.
    progress_->setRange(0, 0);
    progress_->hide();
    layout->addWidget(progress_);
    installButton_ = new QPushButton(window_);
    layout->addWidget(installButton_, 0, Qt::AlignRight);
    // One button serves both directions; installMode_ is read at the click.
    connect(installButton_, &QPushButton::clicked, this, [this] { installSoundflower(); });
    window_->resize(420, 220);

    installer_ = new SoundflowerPackageInstaller(this);
    installer_->setDelegate(this);
    installAfterCompletion_ = false;
}

SFDriverInstall::~SFDriverInstall()
{
    // The timer and the delegate link go before the window, so that no tick or callback can reach
    // the deleted labels.
    invalidateTimers();
    if (installer_)
        installer_->setDelegate(nullptr);
    delete window_;
}

bool SFDriverInstall::isInstalled()
{
    try {
        // The driver counts as installed when its two-channel device is found. A lookup that
        // throws is logged and counts as not installed.
        return AudioDevice::soundflower2ch() != nullptr;
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Shared, "Unable to look for the Soundflower device: %@", QString::fromUtf8(e.what()));
        return false;
    }
}

bool SFDriverInstall::needsUpdate()
{
    return installer_->needsUpgrade();
}

bool SFDriverInstall::shouldInstallDriverAsPartOfReinstall()
{
    // Automatic installation must be allowed, and the driver must be either unavailable or out of
    // date; a current, available driver gives false.
    return installer_->shouldInstallDriverAutomatcially()
           && (!installer_->isSoundflowerDriverInstalledAndAvailable() || installer_->needsUpgrade());
}

void SFDriverInstall::installOrUninstall()
{
    if (isInstalled())
        uninstall();
    else
        install();
}

void SFDriverInstall::install()
{
    if (isInstalled()) {
        VMR_LOG_INFO(Shared, "Driver already installed. Not installing again");
        return;
    }
    window_->setWindowTitle(localized("Install Soundflower"));
    installButton_->setText(localized("Install"));
    setupWindow(true);
}

void SFDriverInstall::uninstall()
{
    if (!isInstalled()) {
        VMR_LOG_INFO(Shared, "Driver already uninstalled. Not uninstalling again");
        return;
    }
    window_->setWindowTitle(localized("Uninstall Soundflower"));
    installButton_->setText(localized("Uninstall"));
    setupWindow(false);
}

void SFDriverInstall::reinstall()
{
    // The installer is prepared first because uninstall() only opens the window; the removal
    // itself waits for the user's click.
    installer_->setupForReinstall();
    uninstall();
}

void SFDriverInstall::setupWindow(bool installMode)
{
    // Kept in a member because the button, the poll and the failure alert all need it after this
    // method has returned.
    installMode_ = installMode;
    // Above other windows (the pop-up level) until the user starts.
    window_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    installButton_->setEnabled(true);
    progress_->hide();
    // The window is reused, so results of an earlier run must be cleared.
    for (int step = 1; step <= 3; ++step)
        prepare(step);
    instructions_->setText(installMode
                               ? localizedKey("SF install instructions",
                                              "We need to install a driver to capture system audio. Click the install button to continue or close this window to cancel.")
                               : localizedKey("SF uninstall instructions",
                                              "The driver will be removed from your system, and you'll be asked to restart to complete the process. Please press Uninstall to continue or close this window to cancel."));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect r = screen->availableGeometry();
        // Lines up the two centres. A 420 by 220 window on a 1920 by 1080 area at the origin moves
        // to (959 - 209, 539 - 109), which is (750, 430).
        window_->move(r.center() - window_->rect().center());
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void SFDriverInstall::installSoundflower()
{
    window_->setWindowFlag(Qt::WindowStaysOnTopHint, false);
    window_->show(); // changing the flags hides the window
    // Stops a second click from starting another run; setupWindow() enables the button again.
    installButton_->setEnabled(false);
    // Posted before the installer starts, so observers hear of the beginning before any result.
    NotificationCenter::defaultCenter().postNotification(kSFDriverInstallerDriverBegun, this,
                                                         {{QStringLiteral("installMode"), installMode_}});
    if (installMode_)
        installer_->install();
    else
        installer_->uninstall();
}

void SFDriverInstall::closeInstallerWindow()
{
    window_->hide();
}

QLabel* SFDriverInstall::imageField(int step) const
{
    // Steps count from 1 and the array from 0: step 3 is images_[2], while 0 and 4 throw.
    if (step < 1 || step > 3)
        throw VMRException(QStringLiteral("Huh?"), stringWithFormat("Index %d is not a known image", step));
    return images_[step - 1];
}

QString SFDriverInstall::imageNameForStep(int step) const
{
    return imageField(step)->property("imageName").toString();
}

void SFDriverInstall::setStepImage(int step, const QString& name)
{
    QLabel* image = imageField(step);
    // The property is the state that imageNameForStep() reads back, so it must change together
    // with the pixmap.
    image->setProperty("imageName", name);
    image->setPixmap(statusImage(name));
}

void SFDriverInstall::prepare(int step)
{
    imageField(step)->setEnabled(false);
    setStepImage(step, QLatin1String(kImageUnknown));
}

void SFDriverInstall::started(int step)
{
    imageField(step)->setEnabled(true);
    setStepImage(step, QLatin1String(kImageStarted));
}

void SFDriverInstall::completed(int step, bool success)
{
    setStepImage(step, QLatin1String(success ? kImageAvailable : kImageFailed));
}

bool SFDriverInstall::shoudBeFailed(int step) const
{
    // A step still unknown or merely started is unfinished; one already marked available or failed
    // keeps its result in failTasks().
    const QString name = imageNameForStep(step);
    return name != QLatin1String(kImageAvailable) && name != QLatin1String(kImageFailed);
}

void SFDriverInstall::failTasks()
{
    for (int step = 1; step <= 3; ++step)
        if (shoudBeFailed(step))
            completed(step, false);
}

void SFDriverInstall::setupTimers()
{
    progress_->show();
    // Ends an earlier poll first, so that at most one timer runs.
    invalidateTimers();
    // A QTimer also fires while a modal alert runs its own event loop.
    checkTimer_ = new QTimer(this);
    checkTimer_->setInterval(1000);
    connect(checkTimer_, &QTimer::timeout, this, [this] { checkInstall(); });
    checkTimer_->start();
}

void SFDriverInstall::invalidateTimers()
{
    if (!checkTimer_)
        return;
    checkTimer_->stop();
    // This can run inside the timer's own timeout signal, by way of checkInstall(), so the timer
    // must not be deleted on the spot. The null pointer marks the poll as ended.
    checkTimer_->deleteLater();
    checkTimer_ = nullptr;
}

void SFDriverInstall::checkInstall()
{
    if (!checkTimer_)
        return; // a tick that was on its way when the poll ended
    VMR_LOG_INFO(Shared, "Waiting for soundflower driver to appear/vanish (isInstaller:%d)", installMode_);
    // No verdict while the installer runs. The first tick after it stops decides, with no further
    // retries.
    if (installer_->isInstallerRunning())
        return;
    VMR_LOG_INFO(Shared, "Bing!  done!");
    // Installing succeeds when the driver is available. Removal needs it gone from disk and no
    // longer available, so a deleted driver that is still loaded counts as a failure.
    if (installMode_)
        lastInstallSuccessfull_ = installer_->isSoundflowerDriverInstalledAndAvailable();
    else
        lastInstallSuccessfull_ = !installer_->isSoundflowerDriverInstalledOnDisk()
                                  && !installer_->isSoundflowerDriverInstalledAndAvailable();
    if (lastInstallSuccessfull_) {
        completed(2, true);
        completed(3, true);
        invalidateTimers();
        installerCompleted();
        return;
    }
    // The started callbacks have already marked steps 1 and 2 as available, so after them only
    // step 3 turns red.
    failTasks();
    // The poll must end before the modal alert below, whose event loop would otherwise deliver
    // more ticks and stack up more alerts.
    invalidateTimers();
    installerCompleted();
    AlertRequest alert;
    alert.messageText = localized(installMode_ ? "Didn't install Soundflower" : "Didn't uninstall Soundflower");
    alert.buttons = {localized("OK"), localized("How to reinstall")};
    alert.informativeText =
        installMode_ ? localizedKey("Problem installing",
                                    "There was a problem installing Soundflower.  Please try to reinstall the driver. If you are unable to do so, please request support using the Help menu.")
                     : localizedKey("Problem uninstalling",
                                    "There was a problem uninstalling Soundflower. Please try to uninstalling the driver using the instructions below. ");
    // Button 1 is the second entry of alert.buttons, "How to reinstall".
    if (AlertPresenter::current().runModal(alert).button == 1) {
        const QUrl site = helpSiteAddress();
        if (!site.isValid() || site.isEmpty()) {
            VMR_LOG_WARN(Shared, "No help site address is set");
            return;
        }
        // Relative resolution replaces whatever follows the last slash of the base path: a base
        // ending in "help/" keeps that folder, one ending in "help" loses it.
        const QUrl page = site.resolved(QUrl(QStringLiteral("glimtra_hd_common_issues/troubleshooting_audio/reinstalling_soundflower/")));
        std::function<void(const QUrl&)> open;
        {
            // The opener is copied out and called without the lock, because std::mutex is not
            // recursive and an opener that used one of the static setters would deadlock.
            std::lock_guard lock(settingsMutex);
            open = urlOpener;
        }
        if (open)
            open(page);
        else
            QDesktopServices::openUrl(page);
    }
}

void SFDriverInstall::installerCompleted()
{
    // However it ends, it ends once: no later tick completes it again or alerts after the window
    // closed.
    invalidateTimers();
    // Looks the device up afresh and passes no old value. It is sent on every call, so observers
    // can hear it twice when both the poll and a callback end the run.
    didChangeValueForKey(QStringLiteral("isInstalled"), QVariant(), QVariant(isInstalled()));
    progress_->hide();
    installButton_->setEnabled(false);
    window_->hide();
}

void SFDriverInstall::installerStarted(SoundflowerPackageInstaller*)
{
    // The first two steps are marked done as soon as the installer reports its start; step 3 stays
    // open until there is a result.
    setupTimers();
    completed(1, true);
    completed(2, true);
}

void SFDriverInstall::installerCompleted(SoundflowerPackageInstaller*, bool success)
{
    // Unlike a successful removal, this ends the run at once even while the poll is active.
    completed(3, success);
    NotificationCenter::defaultCenter().postNotification(kSFDriverInstallerInstallOver, this);
    installerCompleted();
}

void SFDriverInstall::uninstallerStarted(SoundflowerPackageInstaller*)
{
    setupTimers();
    completed(1, true);
    completed(2, true);
}

void SFDriverInstall::uninstallCompleted(SoundflowerPackageInstaller*, bool success)
{
    // The poll decides when the driver has gone and ends the window; a failed uninstall ends it
    // now.
    if (success && isPolling())
        return;
    // A success with no poll running also gets here and goes straight on to close the window.
    if (!success) {
        lastInstallSuccessfull_ = false;
        failTasks();
    }
    installerCompleted();
}

QVariant SFDriverInstall::valueForKey(const QString& key) const
{
    // Asks for the device at each read, whereas the other two keys return stored values.
    if (key == QLatin1String("isInstalled"))
        return const_cast<SFDriverInstall*>(this)->isInstalled();
    if (key == QLatin1String("installMode"))
        return installMode_;
    if (key == QLatin1String("lastInstallSuccessfull"))
        return lastInstallSuccessfull_;
    // An unknown key gives an invalid QVariant, not an error.
    return {};
}

void SFDriverInstall::setHelpSiteAddress(const QUrl& address)
{
    std::lock_guard lock(settingsMutex);
    helpSite = address;
}

QUrl SFDriverInstall::helpSiteAddress()
{
    std::lock_guard lock(settingsMutex);
    return helpSite;
}

void SFDriverInstall::setUrlOpener(std::function<void(const QUrl&)> opener)
{
    std::lock_guard lock(settingsMutex);
    // An empty function brings back the default, QDesktopServices.
    urlOpener = std::move(opener);
}
