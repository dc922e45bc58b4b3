#pragma once
// The update check. There is no self-updater here: the application's packages come from the
// user's package manager or from the maker's download page, and nothing of the installation is
// ever changed by the application. The check reads the maker's update feed (an RSS "appcast":
// one <item> per release with its version and its page), adds the feed parameters to the request
// (whether betas are wanted, and that the answer must come over HTTPS), and offers the page of a
// newer release. It runs in the background at start when automatic checks are on, and on demand
// from the menu, where it also says when there is nothing newer or the feed failed.
//
// Main thread; the feed is fetched on a named thread of its own, one check at a time.

#include "Threads.h"
#include "VMRException.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <optional>

class HttpCancel;
class UpdateCheckProgress;
class UserDefaults;

inline const QString kCheckForBetaUpdatesKey = QStringLiteral("checkForBetaUpdates");
// The update feed's address, and the automatic-check switch (the updater's own settings).
inline const QString kUpdateFeedURLKey = QStringLiteral("SUFeedURL");
inline const QString kAutomaticUpdateChecksKey = QStringLiteral("SUEnableAutomaticChecks");
// How long a check waits for the feed, in seconds (60 when not set).
inline const QString kUpdateCheckTimeoutKey = QStringLiteral("updateCheckTimeout");
// Where a release without a page of its own is offered.
inline const QString kDownloadPageURLKey = QStringLiteral("downloadPageURL");

class SoftwareUpdateController : public QObject {
public:
    struct Release {
        QString version;        // compared
        QString displayVersion; // shown
        QUrl page;
    };
    struct Result {
        bool ok = false;
        std::optional<Release> newer; // a release newer than the running one
        VMRError error;
    };

    explicit SoftwareUpdateController(UserDefaults& defaults, QObject* parent = nullptr);
    ~SoftwareUpdateController() override; // cancels a running check and waits for its thread

    bool allowSoftwareUpdates() const { return true; }
    bool updaterShouldPromptForPermissionToCheckForUpdates() const { return allowSoftwareUpdates(); }
    bool checkForUpdatesAtAll() const;
    // Start-up: a background check when allowed and automatic checks are on; tells only of a
    // newer release.
    void checkForUpdate();
    // The menu's check: shows that it runs (with a Cancel) until the feed answers, fails or its
    // time-out ends it, then also tells that there is nothing newer, or why the feed failed.
    // During a background check it takes that check over.
    void visualCheckForUpdates();
    // The window of a running check from the menu, or null.
    UpdateCheckProgress* progressWindow() const;
    // A check runs.
    bool updateInProgress() const { return inProgress_; }
    // Ends a running check's request at once (the application quits); later checks are not made.
    void cancelChecks();

    bool checkForBetaUpdates() const;
    // One map per parameter ("key", "value", "displayKey", "displayValue"), "checkbeta" first.
    QVariantList feedParametersForUpdater(bool sendingSystemProfile) const;
    // The feed address with the parameters as its query.
    QUrl feedRequestURL() const;

    // The newest release of a feed; nullopt for a feed without releases. Raises VMRException
    // "UpdateFeed" for bytes that are no RSS feed.
    static std::optional<Release> newestRelease(const QByteArray& feed);
    // Numeric parts compared in order ("1.10" > "1.9"; "2.0" == "2"); negative, 0 or positive.
    static int compareVersions(const QString& a, const QString& b);

    // Fetches and reads the feed on the calling thread; `cancel` ends it (the controller's own
    // when none is given).
    Result check(std::shared_ptr<HttpCancel> cancel = {}) const;
    // Tells the user (newer: always; nothing newer and errors: when manual) and opens the page
    // when asked to.
    void present(const Result& result, bool manual);

    // The running version (tests put another in place).
    void setCurrentVersion(const QString& version) { currentVersion_ = version; }
    QString currentVersion() const { return currentVersion_; }

private:
    void startCheck(bool manual);
    void showProgress();
    void endProgress();

    UserDefaults& defaults_;
    QString currentVersion_;
    std::atomic<bool> inProgress_{false};
    std::shared_ptr<HttpCancel> cancel_;      // the application quits
    std::shared_ptr<HttpCancel> checkCancel_; // the running check (main thread)
    bool manual_ = false;                     // the running check answers the menu (main thread)
    QPointer<UpdateCheckProgress> progress_;
    NamedThread thread_;
};

// The controller the application makes.
class VMRUpdateController : public SoftwareUpdateController {
public:
    using SoftwareUpdateController::SoftwareUpdateController;
};
