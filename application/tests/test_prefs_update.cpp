// The update check against a loopback feed, the taskbar-icon state in the user's configuration
// and its reconciliation at start, and the help links.
#include "DockUtils.h"
#include "LinkController.h"
#include "NSWorkspace+VMR_Additions.h"
#include "PropertyList.h"
#include "SoftwareUpdateController.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "support/OneRequestServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        defaults_ = std::make_unique<UserDefaults>(QStringLiteral("com.velmarook.updatetest"), dir_.filePath(QStringLiteral("d.plist")));
        // Registered values apply only while nothing is stored under the key, so a test can
        // override them with setBool() or setObject().
        defaults_->registerDefaults({{kCheckForBetaUpdatesKey, true},
                                     {kDownloadPageURLKey, QStringLiteral("https://www.velmarook.com/glimtra-hd/download")}});
        VMRAlert::setPresenter(&alerts_);
        NSWorkspaceVMRAdditions::setURLOpener([this](const QUrl& url) {
            opened_.append(url);
            return true;
        });
        DockUtils::setInfoPlistPath(dir_.filePath(QStringLiteral("Info.plist")));
    }
    void TearDown() override
    {
        // The presenter and the opener are process-wide and refer to members of this fixture. They
        // are reset before those members are destroyed.
        DockUtils::setInfoPlistPath({});
        NSWorkspaceVMRAdditions::setURLOpener({});
        VMRAlert::setPresenter(nullptr);
    }
    void writeDock(const QVariantMap& state) { ASSERT_TRUE(PropertyList::writeFile(DockUtils::infoPlistPath(), state, PropertyList::Xml)); }
    // Gives the raw bytes, so that a file rewritten with the same meaning but another layout is
    // noticed too. A missing file reads as empty.
    QByteArray dockBytes()
    {
        QFile f(DockUtils::infoPlistPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Declared first and so destroyed last: the directory is still there while the defaults that
    // keep their file in it go away.
    QTemporaryDir dir_;
    std::unique_ptr<UserDefaults> defaults_;
    ScriptedAlertPresenter alerts_;
    QList<QUrl> opened_;
};

// The newest release stands in the middle, so taking the first or the last item would fail, and as
// text "1.10" sorts before "1.9.2". The version is given as an attribute of the enclosure in two
// items and as an element in the other, which has no link.
const QByteArray kFeed = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
 <channel>
  <title>Glimtra HD</title>
  <item><title>1.9.2</title><link>https://www.velmarook.com/glimtra-hd/1.9.2</link>
   <enclosure url="https://www.velmarook.com/d/1.9.2.tar.xz" sparkle:version="1.9.2"/></item>
  <item><title>1.10</title><sparkle:version>1.10.0</sparkle:version><sparkle:shortVersionString>1.10</sparkle:shortVersionString></item>
  <item><title>1.2</title><enclosure sparkle:version="1.2"/></item>
 </channel>
</rss>)";

} // namespace

TEST_F(UpdateTest, FeedParametersSayWhetherBetasAreWantedAndAlwaysAskForHttps)
{
    SoftwareUpdateController c(*defaults_);
    for (bool beta : {false, true}) {
        defaults_->setBool(kCheckForBetaUpdatesKey, beta);
        const QVariantList p = c.feedParametersForUpdater(false);
        // The count must be certain before the two entries are taken by index.
        ASSERT_EQ(p.size(), 2);
        const QVariantMap first = p[0].toMap(), second = p[1].toMap();
        EXPECT_EQ(first.value(QStringLiteral("key")), QStringLiteral("checkbeta"));
        EXPECT_EQ(first.value(QStringLiteral("value")), beta ? QStringLiteral("1") : QStringLiteral("0"));
        EXPECT_EQ(first.value(QStringLiteral("displayKey")), QStringLiteral("Running Beta"));
        EXPECT_EQ(first.value(QStringLiteral("displayValue")), beta ? QStringLiteral("Yes") : QStringLiteral("No"));
        // This entry is compared as a whole and is the same in both rounds, whatever the beta
        // setting.
        EXPECT_EQ(second, (QVariantMap{{QStringLiteral("key"), QStringLiteral("secure")},
                                       {QStringLiteral("value"), QStringLiteral("1")},
                                       {QStringLiteral("displayKey"), QStringLiteral("Update over HTTPS")},
                                       {QStringLiteral("displayValue"), QStringLiteral("Yes")}}));
    }
}

TEST_F(UpdateTest, TheCheckAsksTheFeedWithItsParametersAndOffersTheNewestReleasesPage)
{
    OneRequestServer server(kFeed);
    defaults_->setObject(kUpdateFeedURLKey, server.url());
    defaults_->setBool(kCheckForBetaUpdatesKey, false);
    SoftwareUpdateController c(*defaults_);
    c.setCurrentVersion(QStringLiteral("1.9.2"));
    const SoftwareUpdateController::Result result = c.check();
    // The two parameters appear as key=value in the order of the list, and the beta setting
    // switched off above gives checkbeta=0.
    EXPECT_TRUE(server.request().startsWith("GET /report?checkbeta=0&secure=1 HTTP/1.1\r\n")) << server.request().constData();
    ASSERT_TRUE(result.ok) << result.error.description().toStdString();
    ASSERT_TRUE(result.newer);
    // 1.10 is newer than 1.9.2; without a page of its own it goes to the download page.
    EXPECT_EQ(result.newer->version, QStringLiteral("1.10.0"));
    EXPECT_EQ(result.newer->page, QUrl(QStringLiteral("https://www.velmarook.com/glimtra-hd/download")));
    // The answer names the button that the scripted presenter presses. It has to be set before
    // present() shows the alert, and pressing it is what opens the page.
    alerts_.setAnswers({QStringLiteral("Open Download Page")});
    c.present(result, false);
    ASSERT_EQ(alerts_.shown().size(), 1);
    EXPECT_EQ(alerts_.shown()[0].messageText, QStringLiteral("A new version of Glimtra HD is available!"));
    EXPECT_EQ(opened_, QList<QUrl>{result.newer->page});

    // Nothing newer: a background check says nothing, the menu's check says so.
    c.setCurrentVersion(QStringLiteral("1.10"));
    // A check that succeeded and found no newer release: no error and an empty optional.
    const SoftwareUpdateController::Result none{true, std::nullopt, {}};
    c.present(none, false);
    c.present(none, true);
    // Two calls added one alert to the one from before, so the first of them was silent.
    ASSERT_EQ(alerts_.shown().size(), 2);
    EXPECT_EQ(alerts_.shown()[1].messageText, QStringLiteral("You're up to date!"));
}

TEST_F(UpdateTest, TheStartCheckRunsOnlyWhenAutomaticChecksAreOnAndTellsOfANewerRelease)
{
    OneRequestServer server(kFeed);
    defaults_->setObject(kUpdateFeedURLKey, server.url());
    SoftwareUpdateController c(*defaults_);
    c.setCurrentVersion(QStringLiteral("1.0"));
    // Switched off, checkForUpdate() returns without starting anything, so the server still has
    // its request to answer when the second call comes.
    defaults_->setBool(kAutomaticUpdateChecksKey, false);
    c.checkForUpdate();
    EXPECT_FALSE(c.updateInProgress());
    defaults_->setBool(kAutomaticUpdateChecksKey, true);
    alerts_.setAnswers({QStringLiteral("Remind Me Later")});
    c.checkForUpdate();
    // The call returns while the check is still running. Its result and the alert arrive through
    // the event loop below, and the answer was set beforehand for that reason.
    EXPECT_TRUE(c.updateInProgress());
    QDeadlineTimer guard(30000);
    while (c.updateInProgress() && !guard.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(c.updateInProgress());
    ASSERT_EQ(alerts_.shown().size(), 1);
    EXPECT_EQ(alerts_.shown()[0].messageText, QStringLiteral("A new version of Glimtra HD is available!"));
    // Putting the release off must not open its page.
    EXPECT_TRUE(opened_.isEmpty());
}

TEST_F(UpdateTest, AFeedOverPlainHttpOrThatIsNoFeedIsAnErrorThatTheMenusCheckShows)
{
    defaults_->setObject(kUpdateFeedURLKey, QStringLiteral("http://updates.example.com/feed.xml"));
    SoftwareUpdateController c(*defaults_);
    // The refusal comes back as a result with ok false and a description, not as an exception, so
    // present() can decide whether to show it.
    const SoftwareUpdateController::Result refused = c.check();
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error.description().contains(QStringLiteral("not a secure address")));
    c.present(refused, false);
    EXPECT_TRUE(alerts_.shown().isEmpty());
    c.present(refused, true);
    ASSERT_EQ(alerts_.shown().size(), 1);
    EXPECT_EQ(alerts_.shown()[0].messageText, QStringLiteral("Update Error!"));

    // One is well formed but no feed, the other is a feed cut off in the middle. Both throw,
    // whereas a complete channel without items is valid and merely yields no release.
    for (const QByteArray& bad : {QByteArray("<html><body>moved</body></html>"), QByteArray("<rss><channel><item>")})
        EXPECT_THROW(SoftwareUpdateController::newestRelease(bad), VMRException) << bad.constData();
    EXPECT_FALSE(SoftwareUpdateController::newestRelease("<rss><channel></channel></rss>"));
    const struct {
        const char *a, *b;
        int sign;
    } versions[] = {{"1.10", "1.9", 1}, {"2.0", "2", 0}, {"1.0.1", "1.0", 1}, {"0.9", "1.0b2", -1}};
    for (const auto& v : versions) {
        const int r = SoftwareUpdateController::compareVersions(QString::fromLatin1(v.a), QString::fromLatin1(v.b));
        // Reduces the result to -1, 0 or 1, since only its sign matters: an r of 5 gives 1 - 0 =
        // 1.
        EXPECT_EQ((r > 0) - (r < 0), v.sign) << v.a << " " << v.b;
    }
}

TEST_F(UpdateTest, TheTaskbarStateIsTheKeysPresenceInTheUsersConfiguration)
{
    // No file at all: shown, and showing again changes nothing.
    EXPECT_TRUE(DockUtils::isShownInDock());
    EXPECT_EQ(DockUtils::setShowInDock(true), DockUtils::kUnchanged);
    EXPECT_FALSE(QFileInfo::exists(DockUtils::infoPlistPath()));

    writeDock({{QStringLiteral("Other"), QStringLiteral("kept")}});
    // Kept to prove that asking for the state already in force leaves the file as it is, byte for
    // byte.
    const QByteArray plain = dockBytes();
    EXPECT_EQ(DockUtils::setShowInDock(true), DockUtils::kUnchanged);
    EXPECT_EQ(dockBytes(), plain);
    // Hiding adds the key and keeps the other entries. Showing again has to remove the key, since
    // any value under it hides.
    EXPECT_EQ(DockUtils::setShowInDock(false), DockUtils::kNowHidden);
    QVariantMap state = PropertyList::readFile(DockUtils::infoPlistPath()).toMap();
    EXPECT_EQ(state.value(kLSUIElementKey), QStringLiteral("1"));
    EXPECT_EQ(state.value(QStringLiteral("Other")), QStringLiteral("kept"));
    EXPECT_FALSE(DockUtils::isShownInDock());
    EXPECT_EQ(DockUtils::setShowInDock(false), DockUtils::kUnchanged);
    EXPECT_EQ(DockUtils::setShowInDock(true), DockUtils::kNowShown);
    EXPECT_TRUE(DockUtils::isShownInDock());

    // Presence alone decides: "0" hides too.
    writeDock({{kLSUIElementKey, QStringLiteral("0")}});
    EXPECT_FALSE(DockUtils::isShownInDock());

    // A file that is no property list is never written over.
    QFile f(DockUtils::infoPlistPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("not a plist");
    // Closed so that the text is on disk before DockUtils reads the file.
    f.close();
    EXPECT_EQ(DockUtils::setShowInDock(false), DockUtils::kUnchanged);
    EXPECT_EQ(dockBytes(), QByteArray("not a plist"));
    // The only alert of the whole test: the earlier calls, with or without a change, were silent.
    ASSERT_EQ(alerts_.shown().size(), 1);
    EXPECT_EQ(alerts_.shown()[0].messageText, QStringLiteral("Unable to change preference"));
}

TEST_F(UpdateTest, AtStartASettingThatDiffersFromTheConfigurationIsTakenOrWrittenAndRelaunches)
{
    // Cancelling takes the configuration's state into the setting and leaves the file alone.
    // Performing the update writes the setting into the configuration. A relaunch that fails does
    // not undo that; it only adds a third alert.
    const struct {
        const char* answer;
        bool relaunchWorks;
        bool settingAfter;
        bool shownAfter;
        int relaunches;
        QStringList alerts;
    } cases[] = {
        {"Cancel update", true, false, false, 0, {"Updating settings"}},
        {"Perform update", true, true, true, 1, {"Updating settings", "Upgrade complete"}},
        {"Perform update", false, true, true, 1, {"Updating settings", "Upgrade complete", "Relaunch failed"}},
    };
    for (const auto& c : cases) {
        // The answers are used in the order of the alerts. A cancelled update shows one alert and
        // leaves the other two answers unused.
        ScriptedAlertPresenter alerts({QString::fromLatin1(c.answer), QStringLiteral("Relaunch"), QStringLiteral("OK")});
        VMRAlert::setPresenter(&alerts);
        // Each round starts in disagreement: the configuration hides the icon and the setting
        // wants it shown.
        writeDock({{kLSUIElementKey, QStringLiteral("1")}});
        const QByteArray hidden = dockBytes();
        defaults_->setBool(kShowIconInDockKey, true);
        int relaunches = 0;
        // The relaunch is passed in as a function, so the test can count the attempts and let one
        // fail without restarting itself. The call returns true in all three rows, even when the
        // relaunch fails.
        EXPECT_TRUE(DockUtils::upgradeLSUIElement(*defaults_, [&] {
            ++relaunches;
            return c.relaunchWorks;
        }));
        EXPECT_EQ(defaults_->boolForKey(kShowIconInDockKey), c.settingAfter) << c.answer;
        EXPECT_EQ(DockUtils::isShownInDock(), c.shownAfter) << c.answer;
        if (!c.shownAfter) {
            EXPECT_EQ(dockBytes(), hidden);
        }
        EXPECT_EQ(relaunches, c.relaunches);
        QStringList titles;
        for (const auto& s : alerts.shown())
            titles.append(s.messageText);
        EXPECT_EQ(titles, c.alerts) << c.answer;
        // In agreement now: nothing is asked again.
        EXPECT_TRUE(DockUtils::upgradeLSUIElement(*defaults_, [] { return true; }));
        // The count is the same as before the second call, which found the setting and the
        // configuration in agreement.
        EXPECT_EQ(alerts.shown().size(), c.alerts.size());
    }
    // The presenter of the last round ended with the loop body, so the fixture's own is put back
    // in its place.
    VMRAlert::setPresenter(&alerts_);
}

TEST_F(UpdateTest, HelpLinksOpenTheirSettingsPagesAndTheManualFallsBackToTheOnlineOne)
{
    defaults_->setObject(kForumsURLKey, QStringLiteral("https://forums.example.org/"));
    defaults_->setObject(kDocumentationURLKey, QStringLiteral("https://download.example.org/manual.pdf"));
    HelpController help(*defaults_);
    EXPECT_TRUE(help.showForums());
    EXPECT_FALSE(help.showWebsite()); // no page set
    EXPECT_TRUE(help.showHelp());
    // Two links from three calls: the website call had no address to open and returned false.
    ASSERT_EQ(opened_.size(), 2);
    EXPECT_EQ(opened_[0], QUrl(QStringLiteral("https://forums.example.org/")));
    const QString manual = HelpController::manualPath();
    // Whether a manual is installed depends on the machine running the test, so the expectation
    // follows the file: the local copy if it exists, the online one otherwise.
    EXPECT_EQ(opened_[1], QFileInfo::exists(manual) ? QUrl::fromLocalFile(manual) : QUrl(QStringLiteral("https://download.example.org/manual.pdf")));
}
