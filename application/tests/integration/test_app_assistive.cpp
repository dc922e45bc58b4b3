// glimtra-hd as assistive tools use it over AT-SPI: the buttons of the main window's toolbar and
// of the preferences' toolbar do what a click does when their action is invoked, and the fields
// that sit beside their labels (the shortcut recorders, the charts' history length) carry names.

#include "TestSupport.h"
#include "support/AtSpiClient.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

// Last: they bring Xlib, whose macros would clash with the headers above.
#include "support/ProgramFixture.h"
#include <X11/Xlib.h>

using testsupport::AtSpiClient;
using testsupport::AtSpiNode;

namespace {

// AT-SPI's state of a check box that is on.
constexpr int kAtSpiChecked = 4;

class AssistiveProgram : public testsupport::ProgramTest {
protected:
    void addToEnvironment(QProcessEnvironment& env) override
    {
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    }
    // Started with these settings; true once its root object on the bus is known.
    bool startAccessible(const QStringList& settings)
    {
        start(settings);
        return !HasFatalFailure()
               && testsupport::waitUntil([&] { return (root = atspi.application(app.processId())).has_value(); }, 20000);
    }
    // An object of ours (below within, when given) for which pred holds, once it is there.
    std::optional<AtSpiNode> node(const std::function<bool(const AtSpiNode&)>& pred, int timeoutMs = 20000,
                                  const std::optional<AtSpiNode>& within = std::nullopt)
    {
        std::optional<AtSpiNode> found;
        testsupport::waitUntil([&] { return (found = atspi.find(within ? *within : *root, pred)).has_value(); }, timeoutMs);
        return found;
    }
    std::optional<AtSpiNode> named(const QString& name, const QString& role)
    {
        return node([&](const AtSpiNode& n) { return atspi.name(n) == name && atspi.roleName(n) == role; });
    }
    bool checked(const AtSpiNode& n) { return atspi.states(n) & (quint64(1) << kAtSpiChecked); }
    QString dump() { return root ? atspi.dump(*root) : QString(); }

    AtSpiClient atspi;
    std::optional<AtSpiNode> root;
};

} // namespace

TEST_F(AssistiveProgram, ToolbarButtonsActOnTheirActionAndFieldsBesideLabelsAreNamed)
{
    if (!AtSpiClient::available())
        GTEST_SKIP() << "needs the accessibility bus launcher";
    ASSERT_TRUE(atspi.connected());
    ASSERT_TRUE(startAccessible({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO"), QStringLiteral("-showSettingsPanel"),
                                 QStringLiteral("YES"), QStringLiteral("-showPerformancePanel"), QStringLiteral("YES")}));

    // The main toolbar's "Microphone" switches the preset's microphone, which the settings
    // panel's check box shows.
    const auto button = named(QStringLiteral("Microphone"), QStringLiteral("check box"));
    ASSERT_TRUE(button) << dump().toStdString();
    const auto box = node([&](const AtSpiNode& n) {
        return atspi.name(n) == QLatin1String("Record microphone") && (atspi.states(n) & (quint64(1) << AtSpiClient::kShowing));
    });
    ASSERT_TRUE(box) << dump().toStdString();
    const bool before = checked(*box);
    ASSERT_TRUE(atspi.doAction(*button));
    EXPECT_TRUE(testsupport::waitUntil([&] { return checked(*box) != before; }, 10000)) << "the preset did not change";
    EXPECT_EQ(checked(*button), !before);
    ASSERT_TRUE(atspi.doAction(*button));
    EXPECT_TRUE(testsupport::waitUntil([&] { return checked(*box) == before; }, 10000)) << "the preset did not change back";

    // The preferences' toolbar shows the pane whose item is pressed.
    const auto preferences = named(QStringLiteral("Preferences..."), QStringLiteral("menu item"));
    ASSERT_TRUE(preferences) << dump().toStdString();
    ASSERT_TRUE(atspi.doAction(*preferences));
    const auto shortcutsItem = named(QStringLiteral("Shortcuts"), QStringLiteral("check box"));
    ASSERT_TRUE(shortcutsItem) << dump().toStdString();
    ASSERT_TRUE(atspi.doAction(*shortcutsItem));
    ASSERT_TRUE(window(QStringLiteral("Shortcuts"))) << "pressing the toolbar's Shortcuts item showed another pane";

    // Each shortcut recorder is named after its label.
    for (const char* field : {"Start recording", "Stop recording", "Pause / resume", "Abort recording", "Retake recording",
                              "Show or hide the camera"}) {
        EXPECT_TRUE(node([&](const AtSpiNode& n) { return atspi.name(n) == QLatin1String(field) && atspi.roleName(n) != QLatin1String("label"); },
                         5000))
            << "no field named " << field << "\n" << dump().toStdString();
    }

    // The pipeline charts' history length, from the performance window's "Graph..." button.
    const auto graph = named(QStringLiteral("Graph..."), QStringLiteral("push button"));
    ASSERT_TRUE(graph) << dump().toStdString();
    ASSERT_TRUE(atspi.doAction(*graph));
    const auto charts = node([&](const AtSpiNode& n) {
        return atspi.name(n) == QLatin1String("Capture Pipeline Statistics") && atspi.roleName(n) != QLatin1String("label");
    });
    ASSERT_TRUE(charts) << dump().toStdString();
    const auto history = node([&](const AtSpiNode& n) { return atspi.roleName(n) == QLatin1String("spin box"); }, 20000, charts);
    ASSERT_TRUE(history) << atspi.dump(*charts).toStdString();
    EXPECT_EQ(atspi.name(*history), QStringLiteral("History (seconds)"));
}
