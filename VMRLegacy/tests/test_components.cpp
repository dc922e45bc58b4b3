/*
 * Checks how components are looked up, described and opened, how an exporter's settings travel
 * through an atom container, and how the configurator lists, sorts, tags and stores exporters. The
 * plain tests work on the process-wide registry, so the one that registers a component of its own
 * also takes it out again. The configurator tests each get a fresh defaults store, backed by a
 * plist in a temporary directory, and what one configurator stores there a second one on the same
 * store reads back. Two small helpers flatten lists into strings, so that one comparison covers
 * both membership and order.
 */
#include "ComponentConfigurator.h"
#include "ErrorException.h"
#include "NSString+Pascal.h"
#include "NotificationCenter.h"
#include "QTCocoaAtomContainer.h"
#include "QTComponent.h"
#include "StandardCompression.h"
#include "UserDefaults.h"
#include "VideoSettings_Leopard.h"

#include "TestSupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QStringList subTypes(const QList<QTComponent>& list)
{
    QStringList out;
    for (const QTComponent& c : list)
        out.append(NSStringPascal::osTypeToString(c.subType()));
    return out;
}

TEST(QTComponent, FindsDescribesAndOpensComponents)
{
    ComponentDescription exporters;
    QTComponent::clearDescription(&exporters);
    // Only the type is filled in after the clear. The cleared subtype and manufacturer match
    // anything, so every exporter comes back.
    exporters.componentType = fourCC("spit");
    EXPECT_EQ(subTypes(QTComponent::findComponents(exporters)), (QStringList{"MooV", "mpg4", "M4V ", "M4VP", "M4VH"}));
    EXPECT_TRUE(QTComponent::findComponents({fourCC("none"), 0, 0, 0, 0}).isEmpty());
    EXPECT_EQ(QTComponent::findComponent({fourCC("none"), 0, 0, 0, 0}), std::nullopt);
    // A lower bound, because the registry is shared by the process: the five exporters above plus
    // the two 'scdi' components used below make 7.
    EXPECT_GE(QTComponent::allComponents().size(), 7);

    const QTComponent settings = *QTComponent::findComponent({fourCC("scdi"), fourCC("imag"), 0, 0, 0});
    EXPECT_EQ(settings.name(), "Standard Image Compression");
    EXPECT_EQ(settings.versionString(), "1.0");
    // The search left the manufacturer at 0, but the key carries the found component's own. The
    // configurator's stored entries use the same form of key.
    EXPECT_EQ(settings.keyString(), "component.scdi.imag.appl");
    EXPECT_EQ(settings.description(), "Type: scdi, Subtype: imag, Manufacturer: appl, Name: Standard Image Compression, "
                                      "Version: 1.0\nInfo: Video compression settings and their dialog");
    EXPECT_NE(settings.open(), nullptr);
    EXPECT_TRUE(settings.isEqualTo(QTComponent(settings.quickTimeComponent())));
    EXPECT_FALSE(settings.isEqualTo(*QTComponent::findComponent({fourCC("scdi"), fourCC("audi"), 0, 0, 0})));

    // The version packs major and minor into the two 16-bit halves: 0x0007 and 0x0003 read as
    // "7.3".
    const ComponentRef ref = ComponentRegistry::registerComponent({fourCC("tst7"), fourCC("vers"), fourCC("ours"), 0, 0}, "Seven",
                                                                  "", 0x00070003, [] { return std::make_unique<ComponentInstance>(); });
    EXPECT_EQ(QTComponent(ref).versionString(), "7.3");
    // From here ref names a component that is no longer registered, so asking for its name or
    // opening it has to throw.
    ComponentRegistry::unregisterComponent(ref);
    try {
        QTComponent(ref).name();
        ADD_FAILURE();
    } catch (const ErrorException& e) {
        EXPECT_EQ(e.name(), QTComponentInfoException);
        EXPECT_EQ(e.error().code, -3000);
    }
    EXPECT_THROW(QTComponent(ref).open(), ErrorException);
}

TEST(QTComponent, ExportSettingsTravelAsAtomContainers)
{
    const QTComponent mp4 = *QTComponent::findComponent({fourCC("spit"), fourCC("M4VP"), 0, 0, 0});
    auto instance = mp4.open();
    // open() hands back the general instance type. The cast to a reference throws if this is no
    // MovieExporter, so a wrong component cannot go on as a null pointer.
    auto& exporter = dynamic_cast<MovieExporter&>(*instance);
    auto settings = QTCocoaAtomContainer::initWithExportSettingsFrom(exporter);
    EXPECT_TRUE(settings->dumpSettings().contains("enso - audio format: 'mp4a'\n"));
    // This edits the container alone. The exporter changes with the apply call, which is why the
    // check reads a second container back from the exporter.
    settings->root().findChildOfType(fourCC("chan"))->setInt(1);
    settings->applyExportSettingsTo(exporter);
    EXPECT_TRUE(QTCocoaAtomContainer::initWithExportSettingsFrom(exporter)->dumpSettings().contains("chan - audio channels: 1\n"));

    settings->root().findChildOfType(fourCC("ftyp"))->setData("no");
    try {
        settings->applyExportSettingsTo(exporter);
        ADD_FAILURE();
    } catch (const ErrorException& e) {
        EXPECT_EQ(e.name(), QTAtomSettingsException);
        EXPECT_EQ(e.reason(), "Can't set export settings");
    }
    VideoSettings_Leopard().showStandardMovieExporter(); // no dialog of its own: returns at once
}

class ConfiguratorTest : public ::testing::Test {
protected:
    // Declared before the defaults: its path is needed to build them, and members go in reverse
    // order, so the directory is removed last.
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>("test.components", dir.filePath("d.plist"));
};

QStringList entryNames(const QList<ComponentEntry::Ptr>& entries)
{
    QStringList out;
    for (const auto& e : entries)
        out.append(e->value("name").toString());
    return out;
}

TEST_F(ConfiguratorTest, ListsExportersWithTheirSettings)
{
    // Five exporters are registered; without 'MooV' four remain, and the extra iPod variation
    // brings the list back to five entries.
    ComponentConfigurator config(defaults.get());
    // Every file exporter but the movie one, with the iPod variation, in sort order.
    EXPECT_EQ(entryNames(config.compressors()),
              (QStringList{"iPad", "iPod - 4th gen and below", "iPod - 5th gen and above", "iPod and iPhone", "MPEG-4"}));
    auto ipad = config.compressorForType(fourCC("spit"), fourCC("M4VH"), fourCC("appl"));
    ASSERT_NE(ipad, nullptr);
    EXPECT_EQ(ipad->value("enabled"), QVariant(true));
    EXPECT_EQ(ipad->value("useFolder"), QVariant(false)); // from the factory values
    EXPECT_TRUE(ipad->value("tip").toString().startsWith("Type: spit, Subtype: M4VH, Manufacturer: appl, Name: iPad"));
    EXPECT_EQ(config.compressorForType(fourCC("spit"), fourCC("MooV"), fourCC("appl")), nullptr);

    // The answer is yes unless a listed entry has useFolder set to a true value, so a subtype with
    // no entry gets yes as well.
    EXPECT_TRUE(config.outputsMovie("spit", "M4VH", "appl"));
    EXPECT_TRUE(config.outputsMovie("spit", "none", "appl"));
    ipad->setValue("useFolder", true);
    EXPECT_FALSE(config.outputsMovie("spit", "M4VH", "appl"));
    ipad->setValue("useFolder", "yes");
    EXPECT_TRUE(config.outputsMovie("spit", "M4VH", "appl")); // not a number

    // The factory table answers for exporters of other makers too.
    EXPECT_EQ(defaults->dictionaryForKey("component.spit.grex.appl")["useFolder"], QVariant(true));
    EXPECT_EQ(defaults->dictionaryForKey("component.spit.Midi.musi")["enabled"], QVariant(false));
}

TEST_F(ConfiguratorTest, SortGroupsAndTags)
{
    ComponentConfigurator config(defaults.get());
    // These entries belong to no configurator; the two keys are enough for the sort.
    auto entry = [](const char* manufacturer, const char* name) {
        return std::make_shared<ComponentEntry>(QVariantMap{{"manufacturer", manufacturer}, {"name", name}});
    };
    QList<ComponentEntry::Ptr> list = {entry("zzzz", "a"), entry("soun", "b"), entry("ElGt", "c"), entry("appl", "Zed"),
                                       entry("musi", "a"), entry("appl", "alpha"), entry("Xiph", "d")};
    // The manufacturer counts before the name: "c" of 'ElGt' comes ahead of "a" of 'musi'. Within
    // 'appl' case is ignored, since by character code "Zed" would precede "alpha".
    std::stable_sort(list.begin(), list.end(), &ComponentConfigurator::sortQTComponents);
    EXPECT_EQ(entryNames(list), (QStringList{"alpha", "Zed", "c", "a", "b", "d", "a"}));

    const auto entries = config.compressors();
    config.associateTagWithType(7, entries[0]);
    config.associateTagWithType(8, entry("appl", "stranger")); // not listed: refused
    EXPECT_EQ(config.lookupCompressorUsingTag(7), entries[0]);
    EXPECT_EQ(config.lookupCompressorUsingTag(8), nullptr);
    EXPECT_EQ(config.unassociated().size(), entries.size() - 1);
    config.clearAssociations();
    // The lists hold shared pointers, so this asks for the same entry objects in the same order.
    EXPECT_EQ(config.unassociated(), entries);
}

TEST_F(ConfiguratorTest, QuickEnabledChangesStoreTheLastEntryOnce)
{
    int posted = 0;
    ComponentConfigurator config(defaults.get());
    const auto token = NotificationCenter::defaultCenter().addObserver(kQTComponentConfigChanged, &config,
                                                                       [&](const Notification&) { ++posted; });
    auto mpeg4 = config.compressorForType(fourCC("spit"), fourCC("mpg4"), fourCC("appl"));
    auto ipad = config.compressorForType(fourCC("spit"), fourCC("M4VH"), fourCC("appl"));
    mpeg4->setValue("enabled", false);
    ipad->setValue("enabled", false);
    EXPECT_TRUE(testsupport::waitUntil([&] { return posted > 0; }));
    // Keeps the event loop going after the first notification, so that a late second one would
    // still be counted.
    testsupport::spin(400);
    EXPECT_EQ(posted, 1);
    // The later change takes the place of the earlier one: the MPEG-4 switch never reaches the
    // store, and the new configurator below still sees it enabled.
    EXPECT_EQ(defaults->persistentDomain().keys(), QStringList{"component.spit.M4VH.appl"});
    EXPECT_EQ(defaults->dictionaryForKey("component.spit.M4VH.appl")["enabled"], QVariant(false));

    // A new configurator reads the stored switch back.
    ComponentConfigurator again(defaults.get());
    EXPECT_EQ(again.compressorForType(fourCC("spit"), fourCC("M4VH"), fourCC("appl"))->value("enabled"), QVariant(false));
    EXPECT_EQ(again.compressorForType(fourCC("spit"), fourCC("mpg4"), fourCC("appl"))->value("enabled"), QVariant(true));
    // The center outlives this test, and the observer refers to a local counter.
    NotificationCenter::defaultCenter().removeObserver(token);
}

} // namespace
