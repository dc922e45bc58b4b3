/*
 * Exercises the component registry through its public calls: searching by description, opening by
 * type or by reference, and registering and unregistering at run time. The first test compares the
 * built-in lists with the codec registry and fixed subtypes, the second drives a movie exporter's
 * settings, and the third follows a component of its own from registration to removal. Because the
 * registry is reached through static calls, that last component would be visible to other code
 * until the test unregisters it.
 */
#include "ComponentRegistry.h"

#include "CodecRegistry.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Keeps the order in which findAll() returns the components, so callers can compare whole lists.
// EXPECT is used because gtest's ASSERT macros need a function returning void.
QList<FourCC> subTypes(const ComponentDescription& d)
{
    QList<FourCC> out;
    for (ComponentRef r : ComponentRegistry::findAll(d)) {
        ComponentDescription got;
        EXPECT_EQ(ComponentRegistry::getInfo(r, &got, nullptr, nullptr), 0);
        out.append(got.componentSubType);
    }
    return out;
}

TEST(ComponentRegistry, ListsCodecsAndExportersOfThisMachine)
{
    // Compressors follow the codec registry, in its order.
    QList<FourCC> compressors;
    for (const CodecInfo& c : CodecRegistry::videoCompressors())
        compressors.append(c.type);
    // Zero fields match anything, so this asks for every component of the type. Comparing whole
    // lists also catches a missing, extra or reordered entry, while the decompressor check below
    // only asks that avc1 is present.
    EXPECT_EQ(subTypes({ComponentType::imageCompressor, 0, 0, 0, 0}), compressors);
    EXPECT_TRUE(subTypes({ComponentType::imageDecompressor, 0, 0, 0, 0}).contains(fourCC("avc1")));
    EXPECT_EQ(subTypes({ComponentType::audioEncoder, 0, ComponentType::apple, 0, 0}), QList<FourCC>{fourCC("aac ")});

    // Exporters that write files; the MPEG-4 forms need libavformat's muxers, which ffmpeg has.
    const ComponentDescription exporters{ComponentType::movieExporter, 0, 0, ExportFlag::canMovieExportFiles,
                                         ExportFlag::canMovieExportFiles};
    EXPECT_EQ(subTypes(exporters), (QList<FourCC>{fourCC("MooV"), fourCC("mpg4"), fourCC("M4V "), fourCC("M4VP"),
                                                  fourCC("M4VH")}));
    EXPECT_TRUE(subTypes({fourCC("nope"), 0, 0, 0, 0}).isEmpty());
    // A flag the exporters do not have, under the mask, matches none.
    EXPECT_TRUE(subTypes({ComponentType::movieExporter, 0, 0, 0, ExportFlag::canMovieExportFiles}).isEmpty());

    std::unique_ptr<ComponentInstance> instance;
    ASSERT_EQ(ComponentRegistry::openDefault(ComponentType::movieExporter, fourCC("M4VH"), &instance), 0);
    auto* exporter = dynamic_cast<MovieExporter*>(instance.get());
    ASSERT_NE(exporter, nullptr);
    EXPECT_EQ(exporter->muxer(), "ipod");
    // The pointer still holds the M4VH exporter here. A failed open must empty it rather than
    // leave the earlier instance behind, which the null check after it confirms; exporter dangles
    // from then on.
    EXPECT_EQ(ComponentRegistry::openDefault(ComponentType::movieExporter, fourCC("nope"), &instance),
              ComponentErr::badComponentType);
    EXPECT_EQ(instance, nullptr);
}

TEST(ComponentRegistry, ExporterSettingsRoundTripAndAreChecked)
{
    std::unique_ptr<ComponentInstance> instance;
    ASSERT_EQ(ComponentRegistry::openDefault(ComponentType::movieExporter, fourCC("M4VP"), &instance), 0);
    // A cast to a reference throws std::bad_cast on the wrong type, so no null check is needed.
    auto& exporter = dynamic_cast<MovieExporter&>(*instance);
    AtomContainer settings;
    ASSERT_EQ(exporter.getSettingsAsAtomContainer(&settings), 0);
    // Parent 0 is the top level of the container, and a returned 0 means that no such atom was
    // found.
    const AtomContainer::Ref chan = settings.findChildByID(0, fourCC("chan"), 1);
    ASSERT_NE(chan, 0);
    ASSERT_EQ(settings.setAtomData(chan, QByteArray::fromHex("00000001")), 0);
    EXPECT_EQ(exporter.setSettingsFromAtomContainer(settings), 0);

    // The edit must stay in this copy: settings is still needed unchanged for the final
    // comparison.
    AtomContainer broken = settings;
    broken.setAtomData(broken.findChildByID(0, fourCC("wdth"), 1), "xy");
    EXPECT_EQ(exporter.setSettingsFromAtomContainer(broken), ComponentErr::paramErr);

    AtomContainer back;
    exporter.getSettingsAsAtomContainer(&back);
    EXPECT_EQ(back, settings); // the refused settings left the accepted ones in place
}

TEST(ComponentRegistry, RegisteredComponentsOpenThroughTheirFactory)
{
    // Sets neither component nor version, so the values checked after opening must come from the
    // registration.
    struct Counter : ComponentInstance {};
    const ComponentDescription d{fourCC("test"), fourCC("reg "), fourCC("ours"), 0, 0};
    const ComponentRef ref = ComponentRegistry::registerComponent(d, "Test", "A test component", 0x00020005,
                                                                  [] { return std::make_unique<Counter>(); });
    EXPECT_EQ(ComponentRegistry::findNext({fourCC("test"), 0, 0, 0, 0}), ref);
    std::unique_ptr<ComponentInstance> instance;
    ASSERT_EQ(ComponentRegistry::open(ref, &instance), 0);
    EXPECT_EQ(instance->component(), ref);
    EXPECT_EQ(instance->version(), 0x00020005u);

    // The instance opened above is still alive at this point, and unregistering succeeds all the
    // same. Afterwards the old reference must give an error from both open() and getInfo().
    EXPECT_EQ(ComponentRegistry::unregisterComponent(ref), 0);
    EXPECT_EQ(ComponentRegistry::open(ref, &instance), ComponentErr::invalidComponentID);
    EXPECT_EQ(ComponentRegistry::getInfo(ref, nullptr, nullptr, nullptr), ComponentErr::invalidComponentID);
}

} // namespace
