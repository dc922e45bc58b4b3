// The preferences window over panes of the test's own: the last pane under the locale's key, the
// fall-back when the stored pane has gone, the resizing limits a pane allows, the toolbar, and the
// errors of a broken pane list. Also the application's own pane list.
#include "GenericPreferencesPaneController2.h"
#include "NSApplication+Identification.h"
#include "PreferencesController.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "VMRException.h"
#include "VMR_PrefsController.h"

#include <QAction>
#include <QLocale>
#include <QMainWindow>
#include <QToolBar>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// A pane named by its description's "Name", whose view is a box of the description's size; a
// "Broken" pane has no view.
class TestPane : public GenericPreferencesPaneController2 {
public:
    // The window takes its title from this name, and the tests click toolbar items by it, so two
    // panes of one list need different names.
    QString paneName() const override { return dictionary().value(QStringLiteral("Name")).toString(); }
    QString paneToolTip() const override { return paneName() + QStringLiteral(" tip"); }

protected:
    // A null return is how a pane reports that it cannot be shown; the window controller then
    // tries the next pane, or raises the alert when none is left.
    QWidget* loadView() override
    {
        if (dictionary().value(QStringLiteral("Broken")).toBool())
            return nullptr;
        auto* w = new QWidget;
        // The size is set as a minimum, so it carries through to the minimum size of the window
        // around it. A description without "W" and "H" gives 300 by 150.
        w->setMinimumSize(dictionary().value(QStringLiteral("W"), 300).toInt(), dictionary().value(QStringLiteral("H"), 150).toInt());
        return w;
    }
};

// Runs during static initialisation, before a test body starts, so that "TestPane" can already be
// resolved when a controller reads its pane list. The constant exists to give the call a place to
// run.
const bool registered = [] {
    GenericPreferencesPaneController2::registerClass(QStringLiteral("TestPane"), [] { return new TestPane; });
    return true;
}();

// The two inserts come last and replace equal keys in the extra entries, so a caller cannot change
// the class or the name through them.
QVariantMap pane(const char* name, QVariantMap more = {})
{
    more.insert(QStringLiteral("PrincipalClass"), QStringLiteral("TestPane"));
    more.insert(QStringLiteral("Name"), QString::fromLatin1(name));
    return more;
}

class PrefsWindowTest : public ::testing::Test {
protected:
    // The presenter and the user defaults are shared by the whole process. Without the removal, a
    // pane stored by an earlier test would decide which pane opens first here.
    void SetUp() override
    {
        VMRAlert::setPresenter(&alerts_);
        UserDefaults::standard().removeObjectForKey(VMR_PrefsController::lastPaneKey());
    }
    void TearDown() override
    {
        // The key is built from the default locale of the moment, so it has to be removed before
        // the locale is reset. A test that stores panes under several locales must remove the
        // others itself.
        UserDefaults::standard().removeObjectForKey(VMR_PrefsController::lastPaneKey());
        QLocale::setDefault(QLocale::c());
        VMRAlert::setPresenter(nullptr);
    }
    ScriptedAlertPresenter alerts_;
};

} // namespace

TEST_F(PrefsWindowTest, TheLastPaneIsRememberedPerLocaleAndAMissingOneFallsBackToTheFirstThatLoads)
{
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
    EXPECT_EQ(VMR_PrefsController::lastPaneKey(),
              NSApplicationIdentification::applicationIdentifier() + QStringLiteral("_Preferences_Last_Pane_Defaults_Key_de_DE"));
    const QVariantList panes{pane("Broken", {{QStringLiteral("Broken"), true}}), pane("Storage"), pane("Shortcuts")};
    {
        // Each controller lives in its own block, so the next one can learn the last pane from the
        // stored default alone.
        VMR_PrefsController c(panes, nullptr);
        c.showPreferencesWindow();
        // The first pane has no view: the next one loads.
        EXPECT_EQ(c.preferencesWindow()->windowTitle(), QStringLiteral("Storage"));
        c.prefsToolbarItemClicked(QStringLiteral("Shortcuts"));
        EXPECT_EQ(c.preferencesWindow()->windowTitle(), QStringLiteral("Shortcuts"));
        EXPECT_EQ(UserDefaults::standard().stringForKey(VMR_PrefsController::lastPaneKey()), QStringLiteral("Shortcuts"));
    }
    {
        VMR_PrefsController c(panes, nullptr);
        c.showPreferencesWindow();
        EXPECT_EQ(c.preferencesWindow()->windowTitle(), QStringLiteral("Shortcuts"));
    }
    // Under another language nothing was stored yet; a stored name that has gone falls back too.
    QLocale::setDefault(QLocale(QStringLiteral("fr_FR")));
    // "Gone" matches no pane of the list. The search then starts at the front, passes over the
    // pane without a view and ends at "Storage", although "Shortcuts" is still stored for German.
    UserDefaults::standard().setObject(VMR_PrefsController::lastPaneKey(), QStringLiteral("Gone"));
    VMR_PrefsController c(panes, nullptr);
    c.showPreferencesWindow();
    EXPECT_EQ(c.preferencesWindow()->windowTitle(), QStringLiteral("Storage"));
    // The French entry is removed here, and the German locale comes back so that TearDown() builds
    // the German key and removes "Shortcuts" too.
    UserDefaults::standard().removeObjectForKey(VMR_PrefsController::lastPaneKey());
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
}

TEST_F(PrefsWindowTest, APaneThatAllowsNoResizingFixesTheWindowsSize)
{
    // Qt's own upper bound for a widget's size, which a widget has until a maximum is set; a
    // maximum equal to it means no limit.
    const int big = QWIDGETSIZE_MAX;
    struct Case {
        bool h, v;
        bool wFixed, hFixed;
    } cases[] = {{false, false, true, true}, {true, false, false, true}, {false, true, true, false}};
    // The flags work per direction: with horizontal allowed and vertical not, the width stays free
    // while the height has equal minimum and maximum.
    for (const Case& k : cases) {
        VMR_PrefsController c({pane("One", {{QStringLiteral("AllowsHorizontalResizing"), k.h},
                                            {QStringLiteral("AllowsVerticalResizing"), k.v},
                                            {QStringLiteral("W"), 420}, {QStringLiteral("H"), 240}}),
                               pane("Two")},
                              nullptr);
        c.showPreferencesWindow();
        QMainWindow* w = c.preferencesWindow();
        // At least, not exactly: the window also has to hold its toolbar around the view's 420 by
        // 240.
        EXPECT_GE(w->minimumWidth(), 420);
        EXPECT_GE(w->minimumHeight(), 240);
        EXPECT_EQ(w->maximumWidth() == w->minimumWidth(), k.wFixed) << k.h << k.v;
        EXPECT_EQ(w->maximumHeight() == w->minimumHeight(), k.hFixed) << k.h << k.v;
        // A free width has to be wholly unlimited; a maximum merely above the minimum would pass
        // the earlier comparison but not this one.
        EXPECT_EQ(w->maximumWidth() == big, !k.wFixed);
    }
}

TEST_F(PrefsWindowTest, TheToolbarHasOneItemPerPaneAndTheShownPanesItemDoesNothing)
{
    // The list order and the "Order" numbers disagree on purpose. The toolbar starts in list
    // order, A then B, and sorting by number later gives B (1) before A (2).
    VMR_PrefsController c({pane("A", {{QStringLiteral("Order"), 2}}), pane("B", {{QStringLiteral("Order"), 1}})}, nullptr);
    c.showPreferencesWindow();
    QList<QAction*> items = c.toolbar()->actions();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), QStringLiteral("A"));
    EXPECT_EQ(items[0]->toolTip(), QStringLiteral("A tip"));
    // The pointer is kept to show that clicking the current pane's item does not build or swap in
    // another view.
    QWidget* shown = c.preferencesWindow()->centralWidget();
    c.prefsToolbarItemClicked(QStringLiteral("A"));
    EXPECT_EQ(c.preferencesWindow()->centralWidget(), shown);
    c.setPanesOrderAutomatically();
    EXPECT_EQ(c.panesOrder(), (QStringList{"B", "A"}));
    // The given order also selects: the unknown name is dropped, and B disappears because it was
    // not named.
    c.setPanesOrder({QStringLiteral("A"), QStringLiteral("Nope")});
    EXPECT_EQ(c.panesOrder(), QStringList{"A"});
    // A second show only brings the same window forward.
    QMainWindow* w = c.preferencesWindow();
    c.showPreferencesWindow();
    EXPECT_EQ(c.preferencesWindow(), w);
    EXPECT_TRUE(w->isVisible());
}

TEST_F(PrefsWindowTest, ABrokenPaneListIsRefusedAndNoLoadablePaneGivesTheAlert)
{
    // Both lists fail in the constructor, before there is a window: the first description has no
    // principal class, the second names a class that was not registered.
    EXPECT_THROW(VMR_PrefsController({QVariantMap{{QStringLiteral("Icon"), QStringLiteral("x")}}}, nullptr), VMRException);
    EXPECT_THROW(VMR_PrefsController({QVariantMap{{QStringLiteral("PrincipalClass"), QStringLiteral("NoSuchPane")}}}, nullptr),
                 VMRException);
    // This description is well formed, so construction succeeds and the failure appears at show
    // time, as an alert instead of an exception.
    VMR_PrefsController c({pane("Broken", {{QStringLiteral("Broken"), true}})}, nullptr);
    c.showPreferencesWindow();
    EXPECT_EQ(c.preferencesWindow(), nullptr);
    // Has to stop the test on failure, since the next line reads the first alert.
    ASSERT_EQ(alerts_.shown().size(), 1);
    EXPECT_TRUE(alerts_.shown()[0].informativeText.startsWith(QStringLiteral("Preferences are not available for ")));
}

TEST_F(PrefsWindowTest, TheApplicationsPaneListOpensThroughThePreferencesController)
{
    const QVariantList list = VMR_PrefsController::applicationPaneList();
    ASSERT_FALSE(list.isEmpty());
    PreferencesController prefs;
    prefs.showPreferences();
    ASSERT_TRUE(prefs.prefsController());
    ASSERT_TRUE(prefs.prefsController()->preferencesWindow());
    EXPECT_TRUE(prefs.isShowingPreferences());
    // Equal sizes show that no description of the application's list was dropped on the way to the
    // pane order.
    EXPECT_EQ(prefs.prefsController()->panesOrder().size(), list.size());
    EXPECT_EQ(prefs.prefsController()->panesOrder(),
              (QStringList{"General", "Storage", "Shortcuts", "Update", "Support", "Displays"}));
    // Every pane of the list builds its view.
    for (const QString& name : prefs.prefsController()->panesOrder()) {
        prefs.prefsController()->prefsToolbarItemClicked(name);
        EXPECT_EQ(prefs.prefsController()->preferencesWindow()->windowTitle(), name);
    }
    // Closing the window is enough to end the showing state; the controller itself is not told.
    prefs.prefsController()->preferencesWindow()->close();
    EXPECT_FALSE(prefs.isShowingPreferences());
}
