// The preferences controller's own behaviour: the beta warning's answers, the sound statistics
// window shown and hidden and charting the session's recorder, and the settings changes it
// passes on.
#include "MasterClock.h"
#include "PreferencesController.h"
#include "SoundStatisticsController.h"
#include "Statistics.h"
#include "StatisticsChartView.h"
#include "UserDefaults.h"
#include "VMRAudioLogging.h"
#include "VMR_PrefsController.h"

#include <QCoreApplication>
#include <QLineSeries>
#include <QMainWindow>

#include <gtest/gtest.h>

namespace {

const QString kBeta = QStringLiteral("checkForBetaUpdates");
const QString kWarning = QStringLiteral("showBetaWarning");

class PrefsControllerTest : public ::testing::Test {
protected:
    void SetUp() override { PreferencesController::initialize(); }
    void TearDown() override
    {
        for (const QString& key : {kBeta, kWarning, QStringLiteral("hotkeysAreGlobal"), QStringLiteral("preventSleepWhileCompressing")})
            defaults().removeObjectForKey(key);
    }
    static UserDefaults& defaults() { return UserDefaults::standard(); }
};

} // namespace

TEST_F(PrefsControllerTest, TheBetaWarningsAnswerAndCheckBoxDecideBetaUpdatesAndTheWarning)
{
    const struct {
        bool ok, suppress;
        bool betaAfter, warningAfter;
    } cases[] = {
        {false, true, false, false}, // Cancel, box ticked: betas and the warning off
        {true, false, true, true},   // OK, box unticked: as the user set it, warning stays
        {false, false, false, true},
        {true, true, true, false},
    };
    for (const auto& c : cases) {
        defaults().setBool(kBeta, true);
        defaults().setBool(kWarning, true);
        PreferencesController prefs;
        QString title, informative, suppression;
        prefs.setBetaWarningPrompt([&](const QString& t, const QString& i, const QString& s) {
            title = t;
            informative = i;
            suppression = s;
            return PreferencesController::BetaWarningAnswer{c.ok, c.suppress};
        });
        prefs.checkForBetaUpdates();
        EXPECT_EQ(title, QStringLiteral("Living on the edge!"));
        EXPECT_TRUE(informative.startsWith(QStringLiteral("Betas are not for everyone. Please only enable with this in mind:\r\n\r\n1) ")));
        EXPECT_TRUE(informative.endsWith(QStringLiteral("Please click Cancel if this isn't your cup of tea")));
        EXPECT_EQ(suppression, QStringLiteral("Don't show this warning again"));
        EXPECT_EQ(defaults().boolForKey(kBeta), c.betaAfter) << c.ok << c.suppress;
        EXPECT_EQ(defaults().boolForKey(kWarning), c.warningAfter) << c.ok << c.suppress;
    }
    // With the warning off, nothing is asked and nothing changes.
    defaults().setBool(kBeta, true);
    defaults().setBool(kWarning, false);
    PreferencesController prefs;
    int asked = 0;
    prefs.setBetaWarningPrompt([&](const QString&, const QString&, const QString&) {
        ++asked;
        return PreferencesController::BetaWarningAnswer{false, false};
    });
    prefs.checkForBetaUpdates();
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(defaults().boolForKey(kBeta));
}

TEST_F(PrefsControllerTest, ShowingTheSoundGraphTwiceClosesItAndStopsTheCollection)
{
    PreferencesController prefs;
    int asked = 0;
    prefs.setRecorderSource([&]() -> std::shared_ptr<GraphableSoundRecorder> {
        ++asked;
        return nullptr; // no session, or its recorder's lock is busy
    });
    prefs.updateStatistics(); // nothing shown yet: nothing asked
    EXPECT_EQ(asked, 0);

    prefs.showSyncGraph();
    ASSERT_TRUE(prefs.statsView());
    EXPECT_TRUE(prefs.soundGraphIsShowing());
    EXPECT_TRUE(VMRAudioLogging::collectStatistics());
    EXPECT_TRUE(prefs.statsTimerRunning());
    QCoreApplication::processEvents(); // the master clock's first table
    prefs.updateStatistics();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(prefs.statsView()->recorder(), nullptr);
    EXPECT_NE(prefs.statsView()->stats(), nullptr);

    prefs.showSyncGraph();
    EXPECT_FALSE(prefs.soundGraphIsShowing());
    EXPECT_FALSE(VMRAudioLogging::collectStatistics());
    EXPECT_FALSE(prefs.statsTimerRunning());
    prefs.updateStatistics();
    EXPECT_EQ(asked, 1);

    // And a third time shows the same window again.
    SoundStatisticsController* view = prefs.statsView();
    prefs.showSyncGraph();
    EXPECT_EQ(prefs.statsView(), view);
    EXPECT_TRUE(prefs.soundGraphIsShowing());
    prefs.showSyncGraph();
}

TEST_F(PrefsControllerTest, SettingsChangesAndClosingTheWindowArePassedOn)
{
    PreferencesController prefs;
    int rebinds = 0, sleepChanges = 0;
    prefs.setHotKeyRebinding([&] { ++rebinds; });
    prefs.setPreventSleepChanged([&] { ++sleepChanges; });
    prefs.awakeFromNib();
    defaults().setBool(QStringLiteral("hotkeysAreGlobal"), !defaults().boolForKey(QStringLiteral("hotkeysAreGlobal")));
    defaults().setBool(QStringLiteral("preventSleepWhileCompressing"), true);
    QCoreApplication::processEvents();
    EXPECT_EQ(rebinds, 1);
    EXPECT_EQ(sleepChanges, 1);
    // Changed shortcuts take effect when the window closes.
    prefs.showPreferences();
    ASSERT_TRUE(prefs.prefsController() && prefs.prefsController()->preferencesWindow());
    prefs.prefsController()->preferencesWindow()->close();
    EXPECT_EQ(rebinds, 2);
    EXPECT_FALSE(prefs.isShowingPreferences());
}

namespace {

// A recorder whose pipes store under known names; it counts every question, also after it has
// gone.
class NamedRecorder : public GraphableSoundRecorder {
public:
    explicit NamedRecorder(int* questions) : questions_(questions) {}
    QString microphoneDeviceName() const override { return note(QStringLiteral("Test Mic")); }
    QStringList micSampleChartNames() const override { return note(QStringList{QStringLiteral("Mic sample time")}); }
    QStringList micQueueChartNames() const override { return note(QStringList{QStringLiteral("Mic queue length")}); }
    QStringList systemSampleChartNames() const override { return note(QStringList{QStringLiteral("Sys sample time")}); }
    QStringList systemQueueChartNames() const override { return note(QStringList{QStringLiteral("Sys queue length")}); }

private:
    template <typename T>
    T note(T answer) const
    {
        ++*questions_;
        return answer;
    }
    int* questions_;
};

QList<double> valuesOf(StatisticsChartView* chart, const QString& name)
{
    QList<double> values;
    if (QLineSeries* line = chart ? chart->dataSetWithIdentifier(name) : nullptr)
        for (const QPointF& p : line->points())
            values << p.y();
    return values;
}

} // namespace

// The window charts the session's recorder's names over the master clock's rows; when the
// session lets the recorder go, the window asks it nothing more (it would be gone) and shows
// the next recorder it is given.
TEST_F(PrefsControllerTest, TheSoundGraphChartsTheRecordersNamesAndLetsAGoneRecorderBe)
{
    PreferencesController prefs;
    int questions = 0;
    auto recorder = std::make_shared<NamedRecorder>(&questions);
    std::shared_ptr<GraphableSoundRecorder> current = recorder;
    prefs.setRecorderSource([&] { return current; });
    prefs.showSyncGraph();
    QCoreApplication::processEvents(); // the master clock's first table
    const std::shared_ptr<Statistics> table = MasterClock::defaultClock().stats();
    ASSERT_TRUE(table);
    table->reset(); // rows of earlier windows
    for (double v : {3.0, -2.0}) {
        table->setStatistic(QStringLiteral("Mic sample time"), v);
        table->setStatistic(QStringLiteral("Sys queue length"), v * 10);
        table->persist();
    }
    prefs.updateStatistics(); // adds the clock's own row, with neither name
    SoundStatisticsController* view = prefs.statsView();
    ASSERT_TRUE(view && view->recorder());
    EXPECT_EQ(view->stats(), table.get());
    view->refreshView(); // as every 5 s
    EXPECT_EQ(view->micSampleChart()->subtitle(), QStringLiteral("Test Mic"));
    EXPECT_EQ(valuesOf(view->micSampleChart(), QStringLiteral("Mic sample time")), (QList<double>{3, -2, 0}));
    EXPECT_EQ(valuesOf(view->sysQueueChart(), QStringLiteral("Sys queue length")), (QList<double>{30, -20, 0}));
    EXPECT_EQ(view->micQueueChart()->dataSetIdentifiers(), QStringList{QStringLiteral("Mic queue length")});

    // The same recorder again changes nothing; the session's recorder goes, and the window's
    // own refresh asks it nothing.
    GraphableSoundRecorder* given = view->recorder();
    prefs.updateStatistics();
    EXPECT_EQ(view->recorder(), given);
    current.reset();
    recorder.reset();
    const int asked = questions;
    view->refreshView();
    EXPECT_EQ(questions, asked);

    // The next session's recorder takes its place.
    auto next = std::make_shared<NamedRecorder>(&questions);
    current = next;
    prefs.updateStatistics();
    EXPECT_NE(view->recorder(), nullptr);
    EXPECT_GT(questions, asked);
    EXPECT_EQ(view->sysSampleChart()->dataSetIdentifiers(), QStringList{QStringLiteral("Sys sample time")});
    prefs.showSyncGraph();
}
