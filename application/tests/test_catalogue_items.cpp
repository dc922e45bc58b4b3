/*
 * Checks the items a catalogue builds, how their settings reach a preset, and how a preset is
 * matched back to an item. Items are plain QVariantMaps: the nested "state" map holds the values
 * that applyTo writes and presetStateEqual compares, while name, tag and tip sit beside it. Most
 * tests build on environmentFor, so their expected menus and texts do not depend on the computer
 * they run on. The tree has to be built with getDefaultsNow before getDefaults is dereferenced.
 */
#include "support/CatalogueEnvironment.h"

#include "MovieTypes.h"
#include "VMRException.h"

#include <gtest/gtest.h>

using namespace catalogue_test;

namespace {

const Machine kLinux{{fourCC("avc1"), fourCC("rle "), fourCC("apcn"), fourCC("2vuy")}};

// A preset whose new video settings bring their own rate, and which applies a dictionary in an
// order of its own (newest keys first), as an entity with custom setters may.
class RateResettingPreset : public DictionaryPreset {
public:
    using DictionaryPreset::DictionaryPreset;
    // Storing the format settings replaces whatever rate was set before with 30, so another rate
    // survives only if it is written after them. The calls name the base class because a plain
    // call would come back into this override.
    void setValueForKey(const QString& key, const QVariant& value) override
    {
        DictionaryPreset::setValueForKey(key, value);
        if (key == kVideoFormatSettings)
            DictionaryPreset::setValueForKey(kVideoFrameRate, 30.0);
    }
    // QVariantMap keeps its keys sorted, so walking them backwards applies them from last to first
    // in sort order, whatever the order of insertion. Each one passes through the override above,
    // so a bulk update resets the rate too.
    void setValuesForKeys(const QVariantMap& values) override
    {
        const QStringList keys = values.keys();
        for (auto it = keys.crbegin(); it != keys.crend(); ++it)
            setValueForKey(*it, values.value(*it));
    }
};

} // namespace

// 852x480 falls just short of 16:9 (852 x 9 is 7668, 480 x 16 is 7680) and gets no ratio, whereas
// 1280x720 fits exactly. 720x576 reduces to 5:4, which is not named either. An empty size gives an
// empty tip.
TEST(CatalogueTips, SizeLinesNameTheRatioOnlyWhenItFits)
{
    const struct {
        QSizeF size;
        const char* tip;
    } cases[] = {
        {QSizeF(1280, 720), "Size: 1280x720, 16:9"}, {QSizeF(1024, 576), "Size: 1024x576, 16:9"},
        {QSizeF(720, 480), "Size: 720x480, 3:2"},    {QSizeF(640, 480), "Size: 640x480, 4:3"},
        {QSizeF(720, 576), "Size: 720x576"},         {QSizeF(852, 480), "Size: 852x480"},
        {QSizeF(0, 0), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OutputDefaults::constructSizeTip(c.size), QString::fromUtf8(c.tip)) << c.tip;
}

TEST(CatalogueTips, ItemsCarryTheirSettingsInTheTip)
{
    OutputDefaults catalogue(environmentFor(kLinux));
    const QVariantMap sizeOnly = catalogue.createDefault(QStringLiteral("Plain"), QString(), QString(), QSizeF(1280, 720));
    EXPECT_EQ(sizeOnly.value(QStringLiteral("tip")).toString(), QStringLiteral("Size: 1280x720, 16:9"));
    EXPECT_EQ(sizeOnly.value(QStringLiteral("size")).toString(), QStringLiteral("1280x720"));

    // A bare rate makes no tip, because the rate is shown at the end of the video line and this
    // item has no video settings. The unused keys are absent, not empty.
    const QVariantMap nothing = catalogue.createDefault(QStringLiteral("Rate"), 12.0);
    EXPECT_EQ(nothing.value(QStringLiteral("tip")).toString(), QString());
    EXPECT_FALSE(nothing.contains(QStringLiteral("size")));
    EXPECT_FALSE(nothing.contains(QStringLiteral("presetName")));

    const QVariantMap full = catalogue.createPresetDefault(QStringLiteral("Full"), QStringLiteral("H264"),
                                                           QStringLiteral("AAC-Stereo44"), QSizeF(640, 480), 24);
    EXPECT_EQ(full.value(QStringLiteral("tip")).toString(),
              QStringLiteral("Size: 640x480, 4:3\nVideo: H.264, High quality, 24.00 fps\nAudio: AAC, 44.1 kHz, 2 channels"));
    // Without a rate of its own the item shows the rate its settings carry.
    const QVariantMap fromSettings = catalogue.createDefault(QStringLiteral("Settings"), QStringLiteral("H264"), QString(), QSizeF(0, 0));
    EXPECT_EQ(fromSettings.value(QStringLiteral("tip")).toString(), QStringLiteral("Video: H.264, High quality, 30.00 fps"));
}

TEST(CatalogueItems, TagsGrowAndCaptureOriginsMakeAFixedArea)
{
    OutputDefaults catalogue(environmentFor(kLinux));
    const QPointF origin(10, 20);
    // The origin is passed by address so that it can be left out. With it, the 300x200 capture
    // size becomes a fixed rectangle at (10, 20) and the follow mode is set to 0; without it, the
    // state holds the capture size and nothing else.
    const QVariantMap a = catalogue.createDefault(QStringLiteral("A"), QString(), QString(), QString(), QSizeF(0, 0), 0,
                                                  QSizeF(300, 200), &origin);
    const QVariantMap b = catalogue.createDefault(QStringLiteral("B"), QString(), QString(), QString(), QSizeF(0, 0), 0,
                                                  QSizeF(300, 200));
    EXPECT_EQ(a.value(QStringLiteral("tag")).toInt(), 1);
    EXPECT_EQ(b.value(QStringLiteral("tag")).toInt(), 2);
    const QVariantMap fixed = a.value(QStringLiteral("state")).toMap();
    EXPECT_EQ(fixed.value(kCaptureArea).toRectF(), QRectF(10, 20, 300, 200));
    EXPECT_EQ(fixed.value(kMouseFollowMode).toInt(), 0);
    EXPECT_EQ(b.value(QStringLiteral("state")).toMap().keys(), QStringList{kCaptureSize});
}

TEST(CatalogueItems, DefaultItemAndInitialDefaults)
{
    OutputDefaults catalogue(environmentFor(kLinux));
    catalogue.getDefaultsNow();
    const QVariantMap item = catalogue.defaultItem();
    EXPECT_EQ(item.value(QStringLiteral("name")).toString(), QStringLiteral("YouTube (high)"));
    EXPECT_EQ(item.value(QStringLiteral("presetName")).toString(), QStringLiteral("YouTube (high)"));
    const QVariantMap state = item.value(QStringLiteral("state")).toMap();
    EXPECT_EQ(state.value(kVideoSize).toSizeF(), QSizeF(852, 480));
    EXPECT_EQ(state.value(kVideoFrameRate).toDouble(), 25.0);
    EXPECT_TRUE(state.contains(kVideoFormatSettings));
    EXPECT_TRUE(state.contains(kMicrophoneAudioFormatSettings));
    // The Web menu shows the very same item second.
    const QVariantList web = itemsOf(*catalogue.getDefaults(), QStringLiteral("Web"));
    ASSERT_GE(web.size(), 2);
    EXPECT_EQ(web[1].toMap().value(QStringLiteral("tag")), item.value(QStringLiteral("tag")));
    // An equal tag means the same item is handed out again, since a newly made one would take a
    // new tag.
    EXPECT_EQ(catalogue.defaultItem().value(QStringLiteral("tag")), item.value(QStringLiteral("tag")));

    const QVariantMap initial = catalogue.initialDefaults().value(QStringLiteral("state")).toMap();
    EXPECT_EQ(initial.value(kCaptureArea).toRectF(), QRectF(0, 0, 960, 540));
    EXPECT_EQ(initial.value(kVideoSize).toSizeF(), QSizeF(768, 432));
    EXPECT_EQ(initial.value(kMouseFollowMode).toInt(), 2);
    EXPECT_EQ(initial.value(QStringLiteral("leftClickAnimation")).toString(), QStringLiteral("Halo"));
    EXPECT_TRUE(initial.value(QStringLiteral("captureMicEnabled")).toBool());
    EXPECT_TRUE(initial.value(QStringLiteral("captureMouseEnabled")).toBool());
    EXPECT_EQ(initial.value(kVideoFrameRate).toDouble(), 25.0);
}

// The item's rate is 25, but this preset jumps to 30 whenever it receives format settings. Reading
// 25 afterwards therefore shows that applyTo writes the rate after the settings; the other order
// would leave the preset at 30.
TEST(CatalogueApply, TheItemsRateIsSetLastAndItemsWithoutStateAreRefused)
{
    OutputDefaults catalogue(environmentFor(kLinux));
    RateResettingPreset preset(QStringLiteral("Mine"));
    catalogue.applyTo(preset, catalogue.defaultItem());
    EXPECT_EQ(preset.valueForKey(kVideoFrameRate).toDouble(), 25.0);
    EXPECT_EQ(preset.valueForKey(kVideoSize).toSizeF(), QSizeF(852, 480));

    // An item without a state is an error, not an empty change: applyTo throws, and the reason
    // contains the item's name so that the entry can be found. FAIL is reached only if nothing was
    // thrown.
    try {
        catalogue.applyTo(preset, QVariantMap{{QStringLiteral("name"), QStringLiteral("Broken")}});
        FAIL() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("OutputDefaults"));
        EXPECT_TRUE(e.reason().startsWith(QStringLiteral("No state in item "))) << qPrintable(e.reason());
        EXPECT_TRUE(e.reason().contains(QStringLiteral("Broken")));
    }
}

TEST(CatalogueMatching, MoreStateKeysWinAndTiesGoToTheLaterItem)
{
    OutputDefaults catalogue(environmentFor(kLinux));
    auto leaf = [&](const char* name, QVariantMap state) {
        QVariantMap item = catalogue.createDefault(QString::fromUtf8(name), 0.0);
        item.insert(QStringLiteral("state"), state);
        return item;
    };
    const QVariantMap four{{QStringLiteral("a"), 1}, {QStringLiteral("b"), 2}, {QStringLiteral("c"), 3}, {QStringLiteral("d"), 4}};
    QVariantMap five = four;
    five.insert(QStringLiteral("e"), 5.0);
    DictionaryPreset preset(QStringLiteral("P"), five);
    preset.setValueForKey(QStringLiteral("e"), 5); // numbers match by value, not by type

    QVariantMap sub1 = OutputDefaults::createSubmenu(QStringLiteral("One"));
    sub1.insert(QStringLiteral("items"), QVariantList{leaf("five", five), leaf("four", four)});
    QVariantMap sub2 = OutputDefaults::createSubmenu(QStringLiteral("Two"));
    sub2.insert(QStringLiteral("items"), QVariantList{leaf("four again", four)});
    // The leaves come in the order "four again", "five", "four", and all three match the preset.
    // The winner is neither first nor last, so its larger number of matching keys, five against
    // four, must have decided.
    auto found = catalogue.itemFor(preset, QVariantList{sub2, sub1});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value(QStringLiteral("name")).toString(), QStringLiteral("five"));

    QVariantMap tie = OutputDefaults::createSubmenu(QStringLiteral("Tie"));
    tie.insert(QStringLiteral("items"), QVariantList{leaf("first", four), OutputDefaults::separator(), leaf("second", four)});
    found = catalogue.itemFor(preset, QVariantList{tie});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value(QStringLiteral("name")).toString(), QStringLiteral("second"));

    // This preset has another value for "a" and lacks the remaining keys, so the result is empty
    // and not the nearest item. A null preset or a null state compares as unequal.
    DictionaryPreset other(QStringLiteral("Other"), {{QStringLiteral("a"), 9}});
    EXPECT_FALSE(catalogue.itemFor(other, QVariantList{tie}));
    EXPECT_FALSE(catalogue.presetStateEqual(nullptr, &four));
    EXPECT_FALSE(catalogue.presetStateEqual(&preset, nullptr));
}

TEST(CatalogueMatching, VideoSettingsMatchByCodecQualityAndRate)
{
    OutputDefaults catalogue(environmentFor(kLinux));
    const QVariantMap item = catalogue.createPresetDefault(QStringLiteral("Web"), QStringLiteral("H264"), QString(),
                                                           QSizeF(640, 480), 25);
    const QVariantMap state = item.value(QStringLiteral("state")).toMap();
    // The preset keeps its own copy of the settings, whose rate differs from the item's.
    auto copy = std::static_pointer_cast<SavedSettings>(state.value(kVideoFormatSettings).value<CodingPtr>())->copy();
    // The preset holds a different object from the one in the item, so the match below cannot come
    // from comparing pointers. The rate goes in as an integer here and as a double further down.
    DictionaryPreset preset(QStringLiteral("P"), {{kVideoFormatSettings, QVariant::fromValue<CodingPtr>(copy)},
                                                  {kVideoSize, QSizeF(640, 480)},
                                                  {kVideoFrameRate, 25}});
    EXPECT_TRUE(catalogue.presetStateEqual(&preset, &state));
    preset.setValueForKey(kVideoFrameRate, 24.0);
    EXPECT_FALSE(catalogue.presetStateEqual(&preset, &state));
    preset.setValueForKey(kVideoFrameRate, 25.0);
    const QVariantMap other = catalogue.createPresetDefault(QStringLiteral("Other"), QStringLiteral("MPEG4"), QString(),
                                                            QSizeF(640, 480), 25);
    const QVariantMap otherState = other.value(QStringLiteral("state")).toMap();
    EXPECT_FALSE(catalogue.presetStateEqual(&preset, &otherState)) << "another quality is another format";
}

// Each usable leaf is applied to a preset of its own, and looking that preset up must lead to a
// leaf of the same name. Two differently named formats with equal states would fail here, because
// a tie goes to the later one.
TEST(CatalogueTree, EveryFormatIsMatchedBackToItself)
{
    OutputDefaults catalogue; // this machine's codecs and settings files
    catalogue.getDefaultsNow();
    const auto tree = catalogue.getDefaults();
    ASSERT_TRUE(tree);
    int leaves = 0;
    // It is a std::function because the lambda calls itself for submenus. A failing ASSERT_TRUE
    // returns only from the current call, so it ends that menu while the outer levels go on.
    std::function<void(const QVariantList&)> walk = [&](const QVariantList& items) {
        for (const QVariant& v : items) {
            const QVariantMap entry = v.toMap();
            if (OutputDefaults::isItemSubmenu(entry)) {
                walk(entry.value(QStringLiteral("items")).toList());
            } else if (OutputDefaults::isItemUsable(entry)) {
                ++leaves;
                DictionaryPreset preset(entry.value(QStringLiteral("name")).toString());
                catalogue.applyTo(preset, entry);
                const auto match = catalogue.itemFor(preset);
                ASSERT_TRUE(match) << qPrintable(preset.presetName());
                EXPECT_EQ(match->value(QStringLiteral("name")).toString(), preset.presetName());
            }
        }
    };
    walk(*tree);
    // Without a lower bound, a tree with no usable leaves would pass, as none of the checks in the
    // walk would run.
    EXPECT_GT(leaves, 20);
}

// The rows show how the codes steer the menus: "icod" brings the iMovie, Intermediate and Final
// Cut Express entries, and "apcn" brings the ProRes one. With "icod" but without "apcn" the last
// entry is A.I.C.; when both are present, ProRes takes its place. The order of the titles is
// checked too.
TEST(CatalogueTree, SubmenusFollowTheInstalledCodecs)
{
    const struct {
        QSet<OSType> codecs;
        QStringList submenus;
    } cases[] = {
        {{fourCC("avc1"), fourCC("apcn")}, {"Web", "Web HD", "iPhone", "Email", "DV", "Final Cut - ProRes"}},
        {{fourCC("avc1")}, {"Web", "Web HD", "iPhone", "Email", "DV"}},
        {{fourCC("icod"), fourCC("2vuy")},
         {"Web", "Web HD", "iMovie '08", "iMovie '06", "Intermediate", "iPhone", "Email", "DV", "Final Cut Express",
          "Final Cut - A.I.C."}},
        {{fourCC("icod"), fourCC("apcn")},
         {"Web", "Web HD", "iMovie '08", "iMovie '06", "Intermediate", "iPhone", "Email", "DV", "Final Cut Express",
          "Final Cut - ProRes"}},
    };
    for (const auto& c : cases) {
        Machine machine;
        machine.compressors = c.codecs;
        // Each row needs a new catalogue, because one that has built its tree keeps it and would
        // show the earlier menus again.
        OutputDefaults catalogue(environmentFor(machine));
        catalogue.getDefaultsNow();
        ASSERT_TRUE(catalogue.getDefaults());
        EXPECT_EQ(titles(*catalogue.getDefaults()), c.submenus);
    }
}

TEST(CatalogueTree, FinalCutRowsAndTheRelabelledNtscFormat)
{
    Machine machine;
    machine.compressors = {fourCC("apcn")};
    OutputDefaults catalogue(environmentFor(machine));
    catalogue.getDefaultsNow();
    const QVariantList rows = itemsOf(*catalogue.getDefaults(), QStringLiteral("Final Cut - ProRes"));
    EXPECT_EQ(titles(rows), (QStringList{"720x576 PAL", "720x480 NTSC", "-", "1280x720 24p", "1280x720 25p",
                                         "1280x720 30p", "1280x720 50p", "1280x720 60p", "-", "1920x1080 24p",
                                         "1920x1080 25p", "1920x1080 30p", "1920x1080 50i", "1920x1080 60i"}));
    // The NTSC title used to say 720x486; the size has always been 720x480, and so is the title now.
    EXPECT_EQ(stateSize(rows[1], kVideoSize), QSizeF(720, 480));
    EXPECT_EQ(rows[1].toMap().value(QStringLiteral("state")).toMap().value(kVideoFrameRate).toDouble(), 29.97);
}

TEST(CatalogueSettings, AMissingFileStopsTheTreeAndAnEmptyOneIsRetried)
{
    Machine machine;
    auto env = environmentFor(machine);
    env.loadSettings = [](const QString& name, bool) -> CodingPtr {
        throw VMRException(QStringLiteral("Server"), QStringLiteral("Unable to locate %1").arg(name));
    };
    struct Counting : OutputDefaultsDelegate {
        int calls = 0;
        void outputsLoaded(OutputDefaults*, const QVariantList&) override { ++calls; }
    } delegate;
    OutputDefaults broken(env);
    broken.setDelegate(&delegate);
    // The loader's exception does not leave this call. What shows is the lack of a tree:
    // areOutputsAvailable is false, getDefaults is empty and the delegate is not called, so code
    // waiting for outputsLoaded hears nothing after a failed load.
    broken.getDefaultsNow();
    EXPECT_FALSE(broken.areOutputsAvailable());
    EXPECT_FALSE(broken.getDefaults());
    EXPECT_EQ(delegate.calls, 0);

    // The counter sits behind a shared pointer because the lambda is copied along with the
    // environment; the copies then all count in the same place.
    auto loads = std::make_shared<int>(0);
    env.loadSettings = [loads](const QString&, bool) -> CodingPtr {
        ++*loads;
        return nullptr;
    };
    OutputDefaults empty(env);
    const QVariantMap a = empty.createDefault(QStringLiteral("A"), QStringLiteral("Nothing"), QString(), QSizeF(10, 10));
    empty.createDefault(QStringLiteral("B"), QStringLiteral("Nothing"), QString(), QSizeF(10, 10));
    EXPECT_FALSE(a.value(QStringLiteral("state")).toMap().contains(kVideoFormatSettings));
    EXPECT_EQ(*loads, 2) << "a name that loaded nothing is not cached";
}

TEST(CatalogueSettings, LoadedSettingsAreSharedThroughTheCache)
{
    Machine machine;
    const auto env = environmentFor(machine);
    OutputDefaults one(env);
    OutputDefaults two(env);
    one.createDefault(QStringLiteral("A"), QStringLiteral("H264"), QStringLiteral("AAC-Stereo44"), QSizeF(10, 10));
    two.createDefault(QStringLiteral("B"), QStringLiteral("H264"), QStringLiteral("AAC-Stereo44"), QSizeF(10, 10));
    // The two items ask for two names each, four requests in all, yet only two loads happen: the
    // second catalogue gets both from what the first one loaded.
    EXPECT_EQ(machine.loads->load(), 2);
}
