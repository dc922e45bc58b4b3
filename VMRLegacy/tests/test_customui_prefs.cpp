// The preferences window made from pane bundles: which bundles load, what a pane reads from its
// dictionary and strings, the faults that stop the construction, and the window it shows.

#include "GenericPreferencesController.h"
#include "PropertyList.h"
#include "TestSupport.h"
#include "VMRException.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QToolBar>
#include <gtest/gtest.h>

namespace {

// A built-in pane class whose "nib" is a label of a given size.
class LabelPane : public GenericPreferencesPaneController {
public:
    using GenericPreferencesPaneController::GenericPreferencesPaneController;
    // Counts the loads, so a test can tell a view that is kept from one that is built again.
    int nibLoads = 0;

protected:
    // Stands in for reading a nib: it builds the view in code, hands it over through
    // setPrefsView() and reports success. The minimum size gives the window real content to fit
    // itself around.
    bool loadNib(const QString& nibName) override
    {
        ++nibLoads;
        auto* label = new QLabel(nibName);
        label->setMinimumSize(320, 200);
        setPrefsView(label);
        return true;
    }
};

void registerLabelPane()
{
    // Bundles name their class as text in NSPrincipalClass, and this factory turns the name into
    // an object. The registration is static and is repeated before each test under the same name,
    // so registering twice has to stay harmless.
    GenericPreferencesPaneController::registerPaneClass(
        QStringLiteral("LabelPane"), [](const QString& nib, const QVariantMap& info, QObject* c, const QString& path) {
            return std::make_unique<LabelPane>(nib, info, c, path);
        });
}

// A new fixture object is made for each test, so each starts with an empty temporary folder. The
// owner serves as the controller object handed to the panes.
class PanesTest : public ::testing::Test {
protected:
    void SetUp() override { registerLabelPane(); }

    // A bundle folder with Contents/Info.plist, its strings table and an icon.
    QString makeBundle(const QString& name, QVariantMap info, const QString& paneName,
                       const QString& extension = QStringLiteral("preferencePane"))
    {
        const QString bundle = dir.filePath(name + QLatin1Char('.') + extension);
        // This creates Contents as well, so it must come before the property list is written
        // there.
        QDir().mkpath(bundle + QStringLiteral("/Contents/Resources"));
        PropertyList::writeFile(bundle + QStringLiteral("/Contents/Info.plist"), info, PropertyList::Xml);
        // The pane's visible name comes from the strings table and not from Info.plist. An empty
        // name leaves the table out.
        if (!paneName.isEmpty()) {
            QFile strings(bundle + QStringLiteral("/Contents/Resources/InfoPlist.strings"));
            strings.open(QIODevice::WriteOnly);
            strings.write(QStringLiteral("/* display name */\n\"paneName\" = \"%1\";\n").arg(paneName).toUtf8());
        }
        // The file is called icon.svg while the dictionary says only "icon", so the suffix is
        // found by the pane. QFile::copy() does not overwrite: when a bundle is made twice under
        // one name, the property list is rewritten and the first icon stays.
        QFile::copy(QStringLiteral(":/CustomUI/RecordButton.svg"), bundle + QStringLiteral("/Contents/Resources/icon.svg"));
        return bundle;
    }
    // Gives a complete dictionary that loads without faults. Entries in extra replace those with
    // the same key, so a test states only what differs, such as another NSPrincipalClass.
    static QVariantMap info(const QVariantMap& extra = {})
    {
        QVariantMap m{{QStringLiteral("NSPrincipalClass"), QStringLiteral("LabelPane")},
                      {QStringLiteral("NSMainNibFile"), QStringLiteral("GeneralNib")},
                      {QStringLiteral("iconPath"), QStringLiteral("icon")},
                      {QStringLiteral("toolTip"), QStringLiteral("General settings")}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            m.insert(it.key(), it.value());
        return m;
    }
    // Runs the call and returns the reason of the exception it raises, checking the exception's
    // name on the way. If nothing is raised the result is empty, which makes the caller's
    // comparison fail; exceptions of other types pass through.
    static QString failure(const std::function<void()>& f)
    {
        try {
            f();
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QStringLiteral("NSInternalInconsistencyException"));
            return e.reason();
        }
        return {};
    }
    QTemporaryDir dir;
    QObject owner;
};

TEST_F(PanesTest, BundlesBecomePanesInFolderOrder)
{
    // A has the order 2 and B has none, and A is still listed first. The list holds the names from
    // the strings tables, not the folder names.
    makeBundle(QStringLiteral("A"), info({{QStringLiteral("order"), 2}}), QStringLiteral("General"));
    makeBundle(QStringLiteral("B"), info(), QStringLiteral("Audio"));
    makeBundle(QStringLiteral("C"), info(), QStringLiteral("Ignored"), QStringLiteral("bundle")); // other extension
    GenericPreferencesController controller(dir.path(), QString(), &owner);
    EXPECT_EQ(controller.panesOrder(), (QStringList{"General", "Audio"}));
    // pane() is not declared to return the base pane class, so a dynamic cast is needed to reach
    // its accessors.
    auto* general = dynamic_cast<GenericPreferencesPaneController*>(controller.pane(QStringLiteral("General")));
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(general->nibName(), QStringLiteral("GeneralNib"));
    EXPECT_EQ(general->toolTip(), QStringLiteral("General settings"));
    EXPECT_EQ(general->paneToolTip(), QString()); // the base class answers an empty tip
    EXPECT_EQ(general->order(), QVariant(2));
    EXPECT_EQ(general->controller(), &owner);
    EXPECT_EQ(controller.toolbarSelectableItemIdentifiers(), controller.panesOrder());

    // Icon and view are made once.
    const QImage icon = general->paneIcon();
    // Equal cache keys mean that both calls returned the same image data, so the icon was not
    // drawn a second time.
    EXPECT_EQ(icon.size(), QSize(32, 32));
    EXPECT_EQ(general->paneIcon().cacheKey(), icon.cacheKey());
    QWidget* view = general->paneView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(general->paneView(), view);
    // Two calls of paneView() have been made by now, and the nib was loaded once.
    EXPECT_EQ(static_cast<LabelPane*>(general)->nibLoads, 1);
}

TEST_F(PanesTest, OnlyTheStringYESAllowsResizing)
{
    // Letter case and type both count: "yes" and a boolean true are refused. The invalid QVariant
    // stands for a dictionary without the key.
    const struct {
        QVariant value;
        bool allows;
    } cases[] = {{QStringLiteral("YES"), true},
                 {QStringLiteral("NO"), false},
                 {QStringLiteral("yes"), false},
                 {QVariant(true), false},
                 {QVariant(), false}};
    for (const auto& c : cases) {
        QVariantMap extra;
        if (c.value.isValid())
            extra.insert(QStringLiteral("allowsHorizontalResizing"), c.value);
        // The pane is built directly, without a preferences controller. Each round rewrites the
        // same bundle R, so its property list agrees with the dictionary passed in.
        LabelPane pane(QStringLiteral("nib"), info(extra), &owner,
                       makeBundle(QStringLiteral("R"), info(extra), QStringLiteral("Resize")));
        EXPECT_EQ(pane.allowsHorizontalResizing(), c.allows) << c.value.toString().toStdString();
        // The vertical key is never set, so a "YES" for the horizontal direction must not leak
        // into this answer.
        EXPECT_FALSE(pane.allowsVerticalResizing());
    }
}

TEST_F(PanesTest, FaultyBundlesStopTheConstruction)
{
    // One missing entry is enough: the constructor raises instead of skipping the bundle, so no
    // controller comes into being.
    QVariantMap noIcon = info();
    noIcon.remove(QStringLiteral("iconPath"));
    makeBundle(QStringLiteral("NoIcon"), noIcon, QStringLiteral("General"));
    EXPECT_EQ(failure([&] { GenericPreferencesController c(dir.path(), QString(), &owner); }),
              QStringLiteral("Dictionary does not contain a nibName, paneName, iconPath, or toolTip entry."));

    // The faulty NoIcon bundle is still in dir, so a controller searching there would raise at
    // once. This one searches an empty folder, and the bundles are then given to it one by one by
    // path.
    QTemporaryDir other;
    const QString unknown = makeBundle(QStringLiteral("Unknown"), info({{QStringLiteral("NSPrincipalClass"), QStringLiteral("Nope")}}),
                                       QStringLiteral("X"));
    GenericPreferencesController empty(other.path(), QString(), &owner);
    EXPECT_EQ(failure([&] { empty.activatePane(unknown, &owner); }),
              QStringLiteral("Could not load bundle %1 because it Principal Class Nope is not a subclass of "
                             "GenericPreferencesPaneController").arg(unknown));
    // A bundle that brings a class already present is refused before anything is loaded.
    const QString clash = makeBundle(QStringLiteral("Clash"), info({{QStringLiteral("NSExecutable"), QStringLiteral("libclash.so")}}),
                                     QStringLiteral("Y"));
    EXPECT_TRUE(failure([&] { empty.activatePane(clash, &owner); }).contains(QStringLiteral("already in use")));
    QVariantMap noClass = info();
    noClass.remove(QStringLiteral("NSPrincipalClass"));
    const QString nameless = makeBundle(QStringLiteral("Nameless"), noClass, QStringLiteral("Z"));
    EXPECT_EQ(failure([&] { empty.activatePane(nameless, &owner); }),
              QStringLiteral("Could not obtain name of Principal Class for bundle: %1").arg(nameless));
    // A path with no folder behind it fails earlier still, before there is a dictionary to read.
    EXPECT_EQ(failure([&] { empty.activatePane(other.filePath("missing.preferencePane"), &owner); }),
              QStringLiteral("Could not initialize bundle: %1").arg(other.filePath("missing.preferencePane")));
    // None of the four refused bundles has left a pane behind.
    EXPECT_TRUE(empty.panesOrder().isEmpty());
}

TEST_F(PanesTest, DefaultsAreThePreferencePanesOfTheMainResources)
{
    makeBundle(QStringLiteral("A"), info(), QStringLiteral("General"));
    // The path is static and shared by all controllers, so it is set just for the construction and
    // cleared right after. The controller keeps its own copy, as the search path below still
    // shows.
    GenericPreferencesController::setMainBundleResourcePath(dir.path());
    GenericPreferencesController controller(QString(), QString(), &owner);
    GenericPreferencesController::setMainBundleResourcePath(QString());
    EXPECT_EQ(controller.bundleExtension(), QStringLiteral("preferencePane"));
    EXPECT_EQ(controller.searchPath(), dir.path());
    EXPECT_EQ(controller.panesOrder(), QStringList{QStringLiteral("General")});
}

TEST_F(PanesTest, WindowShowsAndSelectsThePane)
{
    // Only the vertical key is given, so the window's width must be fixed while its height stays
    // free.
    makeBundle(QStringLiteral("A"), info({{QStringLiteral("allowsVerticalResizing"), QStringLiteral("YES")}}),
               QStringLiteral("General"));
    makeBundle(QStringLiteral("B"), info(), QStringLiteral("Audio"));
    GenericPreferencesController controller(dir.path(), QString(), &owner);
    // No pane has been chosen, so the first in the list is shown, and title and toolbar selection
    // follow it.
    controller.showPreferencesWindow();
    QWidget* window = controller.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("General"));
    EXPECT_EQ(controller.selectedItemIdentifier(), QStringLiteral("General"));
    EXPECT_EQ(controller.toolbar()->actions().size(), 2);
    // Equal minimum and maximum are how a fixed direction shows in Qt; they must differ where
    // resizing is allowed.
    EXPECT_EQ(window->minimumWidth(), window->maximumWidth()); // General may grow only vertically
    EXPECT_NE(window->minimumHeight(), window->maximumHeight());

    // The switch is tried both ways, by name from code and through the toolbar action, and both
    // must update the title.
    controller.showPreferencePane(QStringLiteral("Audio"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Audio"));
    EXPECT_EQ(controller.selectedItemIdentifier(), QStringLiteral("Audio"));
    controller.toolbar()->actions().first()->trigger(); // a click on the first item
    EXPECT_EQ(window->windowTitle(), QStringLiteral("General"));
}

} // namespace
