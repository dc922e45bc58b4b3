// The start-up object and the application delegate: the factory presets of an empty store, the
// graphics check's failure path, the renaming of menus, and a presets store that cannot be read.
#include "support/PresetFixture.h"

#include "ArchivedValues.h"
#include "GlimtraAppDelegate.h"
#include "Model.h"
#include "NSApplication+NSApplicationAdditions.h"
#include "Startup.h"
#include "VMRAlert.h"
#include "LayerProperties.h"
#include "Watermark.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>

using namespace preset_test;

namespace {

// Runs the start-up object and the delegate in process against the fixture's presets store, with
// their surroundings replaced: the screens are made up, alerts are answered from a script, and a
// request to quit only raises a counter. Each test calls an entry point directly, then compares
// what was stored, renamed, shown or counted. The alert presenter and the termination handler are
// process-wide and point into the fixture, so SetUp installs them and TearDown takes them out
// again before the fixture goes.
class StartupTest : public PresetStoreTest {
protected:
    void SetUp() override
    {
        // The screens differ in size, shape and origin, so a preset made for the wrong display is
        // caught by its capture area as well as by its full-size video.
        machine_->screens = {QRectF(0, 0, 1440, 900), QRectF(1440, 100, 1920, 1080)};
        PresetStoreTest::SetUp();
        VMRAlert::setPresenter(&alerts_);
        NSApplicationAdditions::setTerminationHandler([this](const void*) { ++terminations_; });
    }
    void TearDown() override
    {
        // The handler holds this fixture's address; left in place, a quit in a later test would
        // count on a destroyed object.
        NSApplicationAdditions::setTerminationHandler({});
        VMRAlert::setPresenter(nullptr);
        PresetStoreTest::TearDown();
    }
    // The presets in the order they were made.
    QList<Preset*> presetsInOrder()
    {
        // The list from presets() is not trusted to have an order, so a copy is sorted by object
        // number, which stands for the order of creation.
        QList<Preset*> all = presets();
        std::sort(all.begin(), all.end(), [](Preset* a, Preset* b) { return a->objectID().number() < b->objectID().number(); });
        return all;
    }

    ScriptedAlertPresenter alerts_;
    int terminations_ = 0;
};

} // namespace

TEST_F(StartupTest, AnEmptyStoreGetsTheFactoryPresetsOnceInTheirOrder)
{
    Startup startup(nullptr);
    startup.managedObjectContextCreated(context_.get());
    open(); // what was saved, read back
    QStringList names;
    const QList<Preset*> made = presetsInOrder();
    for (Preset* p : made)
        names.append(p->name());
    EXPECT_EQ(names, QStringList({"Capture for web", "Demonstration preset", "Display 1 to 720p", "Display 2 to 720p",
                                  "Display 1 (full sized)", "Display 2 (full sized)"}));
    // The indices 0 to 5 used below would run past a shorter list, so a wrong count ends the test
    // here.
    ASSERT_EQ(made.size(), 6);
    for (Preset* p : made)
        EXPECT_TRUE(p->factorySetting()) << p->name().toStdString();

    Preset* standard = made[0];
    Preset* demo = made[1];
    EXPECT_EQ(demo->mouseFollowMode(), 2);
    EXPECT_TRUE(demo->captureMicEnabled());
    EXPECT_TRUE(demo->captureCameraEnabled());
    EXPECT_EQ(demo->videoSize(), standard->videoSize());
    expectRect(demo->captureArea(), standard->captureArea());
    ASSERT_EQ(demo->watermarks().size(), 1);
    EXPECT_NEAR(demo->watermarks()[0]->properties()->options().value(kOpacity).toDouble(), 78, 1e-4);
    ASSERT_TRUE(demo->notesAsAttributedString());
    EXPECT_TRUE(demo->notesAsAttributedString()->string().startsWith("This is a preset that enables a camera"));

    // After the two general presets come the 720p pair and then the full-size pair. For screen 1
    // that is made[3] and made[5], both capturing the area at (1440, 100).
    for (int screen = 0; screen < 2; ++screen) {
        Preset* p720 = made[2 + screen];
        Preset* full = made[4 + screen];
        for (Preset* p : {p720, full}) {
            expectRect(p->captureArea(), machine_->screens[screen]);
            EXPECT_EQ(p->mouseFollowMode(), 0);
            EXPECT_TRUE(p->boolFor(QStringLiteral("captureMouseEnabled")));
        }
        // The 720p size is the same for both displays: the first, 1440 by 900, is not 16:9, yet
        // its movie is still 1280 by 720.
        EXPECT_EQ(p720->videoSize(), QSizeF(1280, 720));
        EXPECT_EQ(full->videoSize(), machine_->screens[screen].size());
        EXPECT_EQ(p720->notesAsAttributedString()->string(),
                  QStringLiteral("Capture all of display number %1 and scale to fit into a 720p sized movie.\r\n\r\n"
                                 "These videos are compressed directly into H.264.")
                      .arg(screen + 1));
        EXPECT_TRUE(p720->videoSettingsDescription().contains("H.264")) << p720->videoSettingsDescription().toStdString();
        EXPECT_TRUE(full->notesAsAttributedString()->string().startsWith(
            QStringLiteral("Capture all of display number %1 and store in a format").arg(screen + 1)));
    }

    // A store that holds presets gets none.
    startup.managedObjectContextCreated(context_.get());
    EXPECT_EQ(presets().size(), 6);
}

TEST_F(StartupTest, AGraphicsFailureEndsTheStartAfterTheAlert)
{
    // Both buttons must end the start with exactly one termination. The alert list and the counter
    // keep growing over the rounds, so each round compares with the values it found.
    for (const QString& answer : {QStringLiteral("Quit"), QStringLiteral("Create mail message")}) {
        alerts_.setAnswers({answer});
        const qsizetype before = alerts_.shown().size();
        const int terminationsBefore = terminations_;
        Startup startup(nullptr);
        startup.failWithException(QStringLiteral("Unable to create the required context"),
                                  VMRException(QStringLiteral("NoAcceleratedRenderer"), QStringLiteral("no renderer drives the display")));
        EXPECT_TRUE(startup.failed());
        const auto shown = alerts_.shown().mid(before);
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown[0].messageText, "Unable to create the required context");
        EXPECT_EQ(shown[0].buttons, QStringList({"Quit", "Create mail message"}));
        EXPECT_TRUE(shown[0].informativeText.contains("The error was: no renderer drives the display"));
        EXPECT_EQ(terminations_, terminationsBefore + 1) << answer.toStdString();
        // Nothing further of the start-up runs.
        startup.applicationStarted();
        EXPECT_EQ(alerts_.shown().size(), before + 1);
    }
}

TEST_F(StartupTest, MenusCarryTheApplicationsName)
{
    // The second and third titles already hold the full name: a plain replacement of "Glimtra HD"
    // would turn them into "Glimtra HD Plus Plus". Titles without the name, the empty one
    // included, stay as they are.
    struct Case {
        QString title, fixed;
    } cases[] = {
        {"About Glimtra HD", "About Glimtra HD Plus"},
        {"Quit Glimtra HD Plus", "Quit Glimtra HD Plus"},
        {"Hide Glimtra HD and Glimtra HD Plus", "Hide Glimtra HD Plus and Glimtra HD Plus"},
        {"Presets", "Presets"},
        {"", ""},
    };
    QMenu top(QStringLiteral("Glimtra HD"));
    QMenu* sub = top.addMenu(QStringLiteral("Help"));
    for (const Case& c : cases)
        sub->addAction(c.title);
    // Only the top menu's action is handed over, so the items of "Help" are reached by walking
    // down through the submenus.
    Startup::fixMenus({top.menuAction()}, Startup::applicationName());
    EXPECT_EQ(top.title(), "Glimtra HD Plus");
    for (int i = 0; i < int(std::size(cases)); ++i)
        EXPECT_EQ(sub->actions()[i]->text(), cases[i].fixed) << i;
    // Renaming twice changes nothing more.
    Startup::fixMenus({top.menuAction()}, Startup::applicationName());
    EXPECT_EQ(sub->actions()[0]->text(), "About Glimtra HD Plus");
}

TEST_F(StartupTest, AnUnreadablePresetsStoreIsReportedAndLeftAlone)
{
    GlimtraAppDelegate delegate;
    // Set after the delegate exists, so that the test's undo manager and handler are in force
    // whatever the delegate's construction installed.
    Preset::setSharedUndoManager(&undo_);
    NSApplicationAdditions::setTerminationHandler([this](const void*) { ++terminations_; });
    const QString path = delegate.model()->urlForStoreName().toLocalFile();
    // A folder at the store's path cannot be opened as a file, which makes the failure certain.
    // The file inside it shows afterwards whether anything was deleted or replaced.
    ASSERT_TRUE(QDir().mkpath(path)); // a folder where the store file should be
    QFile inside(path + QStringLiteral("/keep.txt"));
    ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
    inside.write("kept");
    inside.close();

    alerts_.setAnswers({"Quit"});
    EXPECT_EQ(delegate.managedObjectContext(), nullptr);
    EXPECT_TRUE(delegate.presetsStoreUnreadable());
    ASSERT_EQ(alerts_.shown().size(), 1);
    EXPECT_EQ(alerts_.shown()[0].messageText, "Error opening settings");
    EXPECT_EQ(alerts_.shown()[0].buttons, QStringList({"Quit", "Send to Support"}));
    EXPECT_TRUE(alerts_.shown()[0].informativeText.startsWith("There was an error opening the settings file."));
    EXPECT_EQ(terminations_, 1);
    // Asked again, nothing more is tried or shown.
    EXPECT_EQ(delegate.managedObjectContext(), nullptr);
    EXPECT_EQ(alerts_.shown().size(), 1);

    QDir folder(QFileInfo(path).path());
    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_EQ(QDir(path).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList({"keep.txt"}));
    // The parent folder may hold this one entry only, so a copy under whatever name is noticed.
    EXPECT_EQ(folder.entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList({QFileInfo(path).fileName()}))
        << "no backup, no moved-aside copy, nothing in its place";
    // Left behind, the folder would block the store of a later test that uses the same path.
    QDir(path).removeRecursively();
}
