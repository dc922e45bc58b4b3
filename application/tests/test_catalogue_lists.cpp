/*
 * Checks the lists a catalogue offers besides its tree (changes of size, format and rate, and
 * capture sizes), the background loaders, and the menus made from the results. A modifier or
 * capture load takes the size its rows are computed from and stores the list in the catalogue; a
 * tag taken from a row later leads back to its item through findItemForTag. The asynchronous tests
 * call waitForLoaders before they read a list or the delegate's notes, and a menu can be filled
 * only once its list exists.
 */
#include "support/CatalogueEnvironment.h"

#include "MovieTypes.h"
#include "Threads.h"
#include "VMRException.h"

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

#include <mutex>

using namespace catalogue_test;

namespace {

Machine linuxMachine()
{
    Machine m;
    m.compressors = {fourCC("avc1"), fourCC("rle "), fourCC("apcn"), fourCC("2vuy")};
    return m;
}

// Rows without the key are skipped, so the result can be shorter than the list: separators and
// "Set size..." leave no entry, and the indexes of the two do not line up.
QList<QSizeF> sizesOf(const QVariantList& items, const QString& key)
{
    QList<QSizeF> out;
    for (const QVariant& v : items) {
        if (v.toMap().value(QStringLiteral("state")).toMap().contains(key))
            out.append(stateSize(v, key));
    }
    return out;
}

// A row without a tag gives 0, because an invalid QVariant converts to 0; the result has one entry
// for each row.
QList<int> tagsOf(const QVariantList& items)
{
    QList<int> out;
    for (const QVariant& v : items)
        out.append(v.toMap().value(QStringLiteral("tag")).toInt());
    return out;
}

// Remembers which lists arrived and on which threads.
class Delegate : public OutputDefaultsDelegate {
public:
    void outputsLoaded(OutputDefaults*, const QVariantList&) override { note("outputs"); }
    void modifiersLoaded(OutputDefaults*, const QVariantList&) override { note("modifiers"); }
    void captureModifiersLoaded(OutputDefaults*, const QVariantList&) override { note("capture"); }
    QStringList calls;
    bool onMainThread = false;

private:
    // Loaders running side by side may report at the same moment, so the notes are changed under
    // the lock. The flag can only go from false to true, so a single callback on the main thread
    // leaves it set.
    void note(const char* what)
    {
        std::lock_guard lock(mutex_);
        calls.append(QString::fromLatin1(what));
        onMainThread = onMainThread || isMainThread();
    }
    std::mutex mutex_;
};

class SizeSetter : public SelectorTarget {
public:
    SizeSetter()
    {
        // An empty handler will do, since the menu test only looks at whether the target has this
        // selector.
        registerSelector(QStringLiteral("setSpecificOutputSize:"), [](const QVariant&) {});
        registerSelector(QStringLiteral("outputChosen:"), [this](const QVariant& tag) { chosen.append(tag.toInt()); });
    }
    QList<int> chosen;
};

} // namespace

// In single precision 1280 x 0.3f rounds to exactly 384, while 720 x 0.3f stays a little above 216
// and goes up to 217. In double precision the width would also end up above 384 and become 385, so
// the type of the arithmetic matters. The minimum applies to each side by itself: 100x60 halved is
// 50x30 and becomes 50x32, which changes the ratio.
TEST(CatalogueSizes, ScaledSizesRoundUpInSinglePrecisionWithAMinimumOf32)
{
    const struct {
        QSizeF size;
        float factor;
        QSizeF expected;
    } cases[] = {
        {QSizeF(1280, 720), 0.3f, QSizeF(384, 217)}, // 0.3f x 720 is just above 216
        {QSizeF(100, 60), 0.5f, QSizeF(50, 32)},
        {QSizeF(100, 60), 0.25f, QSizeF(32, 32)},
        {QSizeF(1280, 720), 1.5f, QSizeF(1920, 1080)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OutputDefaults::scaledSize(c.size, c.factor), c.expected) << c.size.width() << "x" << c.factor;
}

TEST(CatalogueModifiers, ChangeSizeRowsForASmallCapture)
{
    OutputDefaults catalogue(environmentFor(linuxMachine()));
    catalogue.getModificationDefaultsNow(QSizeF(100, 60));
    const auto lists = catalogue.getModificationDefaults();
    ASSERT_TRUE(lists);
    EXPECT_EQ(titles(*lists), (QStringList{"Change size", "Change format", "Change frame rate"}));
    const QVariantList sizes = itemsOf(*lists, QStringLiteral("Change size"));
    // The titles say the factors the items use: 0.75 and 0.3.
    EXPECT_EQ(titles(sizes), (QStringList{"Same as capture size", "Set size...", "-", "¾ capture size", "½ capture size",
                                          "30% capture size", "¼ capture size", "-", "1½ x capture size", "2 x capture size"}));
    // Ten rows give seven sizes, as the two separators and "Set size..." have none. The factor 0.3
    // gives 30x18 and 0.25 gives 25x15, and the minimum of 32 turns both into 32x32, so different
    // rows may hold the same size.
    EXPECT_EQ(sizesOf(sizes, kVideoSize), (QList<QSizeF>{QSizeF(100, 60), QSizeF(75, 45), QSizeF(50, 32), QSizeF(32, 32),
                                                         QSizeF(32, 32), QSizeF(150, 90), QSizeF(200, 120)}));
    const QVariantMap setSize = sizes[1].toMap();
    EXPECT_EQ(setSize.value(QStringLiteral("selector")).toString(), QStringLiteral("setSpecificOutputSize:"));
    EXPECT_TRUE(setSize.value(QStringLiteral("state")).toMap().isEmpty());

    EXPECT_EQ(titles(itemsOf(*lists, QStringLiteral("Change format"))),
              (QStringList{"Apple Animation", "H.264", "MPEG4", "FCP, PAL, 25fps", "FCP, NTSC, 29.97fps"}));
    const QVariantList rates = itemsOf(*lists, QStringLiteral("Change frame rate"));
    EXPECT_EQ(titles(rates), (QStringList{"1", "2", "4", "8", "10", "12", "14", "15", "20", "24", "25", "29.97", "30",
                                          "40", "50", "60"}));
    EXPECT_EQ(rates[11].toMap().value(QStringLiteral("state")).toMap(), (QVariantMap{{kVideoFrameRate, 29.97}}));
}

TEST(CatalogueModifiers, AReloadChangesOnlyTheChangeSizeTags)
{
    Delegate delegate;
    OutputDefaults catalogue(environmentFor(linuxMachine()));
    catalogue.setDelegate(&delegate);
    catalogue.loadMofifierDefaultsAsync(QSizeF(1280, 720));
    catalogue.waitForLoaders();
    // This is a copy, so the second load cannot change the list it is later compared with.
    const QVariantList first = *catalogue.getModificationDefaults();
    catalogue.loadMofifierDefaultsAsync(QSizeF(640, 480));
    catalogue.waitForLoaders();
    const QVariantList second = *catalogue.getModificationDefaults();

    EXPECT_EQ(delegate.calls, (QStringList{"modifiers", "modifiers"}));
    EXPECT_FALSE(delegate.onMainThread) << "lists are reported on their loader threads";
    EXPECT_EQ(titles(second), titles(first));
    for (const char* kept : {"Change format", "Change frame rate"})
        EXPECT_EQ(tagsOf(itemsOf(second, QString::fromLatin1(kept))), tagsOf(itemsOf(first, QString::fromLatin1(kept)))) << kept;
    const QList<int> oldSizes = tagsOf(itemsOf(first, QStringLiteral("Change size")));
    // Rows without a tag appear as 0 in both lists and would look like reused tags, so they are
    // left out of the check.
    for (int tag : tagsOf(itemsOf(second, QStringLiteral("Change size")))) {
        if (tag) {
            EXPECT_FALSE(oldSizes.contains(tag));
        }
    }
    EXPECT_EQ(stateSize(itemsOf(second, QStringLiteral("Change size"))[0], kVideoSize), QSizeF(640, 480));
}

// There are no enlarged rows here: 1½ x 1280 is already 1920, wider than the 1440x900 screen.
TEST(CatalogueCaptureSizes, ListForHdOutputOnOneScreen)
{
    OutputDefaults catalogue(environmentFor(linuxMachine()));
    catalogue.getCaptureModificationDefaultsNow(QSizeF(1280, 720));
    const auto list = catalogue.getCaptureModificationDefaults();
    ASSERT_TRUE(list);
    EXPECT_EQ(titles(*list), (QStringList{"Same as video size (1280 x 720)", "Set size...", "-",
                                          "30% x video size (384 x 217)", "½ x video size (640 x 360)",
                                          "¾ x video size (960 x 540)", "-", "Display 1 (1440 x 900)"}));
    // The display row adds nothing to these sizes because it stores a capture area, which also
    // fixes the position, in place of a capture size.
    EXPECT_EQ(sizesOf(*list, kCaptureSize),
              (QList<QSizeF>{QSizeF(1280, 720), QSizeF(384, 217), QSizeF(640, 360), QSizeF(960, 540)}));
    EXPECT_EQ((*list)[1].toMap().value(QStringLiteral("selector")).toString(), QStringLiteral("setSpecificCaptureSize:"));
    const QVariantMap display = list->last().toMap().value(QStringLiteral("state")).toMap();
    EXPECT_EQ(display.value(kCaptureArea).toRectF(), QRectF(0, 0, 1440, 900));
    EXPECT_EQ(display.value(kMouseFollowMode).toInt(), 0);
}

// Three times 640x360 is 1920x1080, exactly the size of one screen, and is still offered. Each
// screen gets its own row, whose title gives the size but not the position.
TEST(CatalogueCaptureSizes, EnlargedSizesWhenTheScreensHoldThem)
{
    Machine machine = linuxMachine();
    machine.screens = {QRectF(0, 0, 1920, 1080), QRectF(1920, 0, 1920, 1080)};
    OutputDefaults catalogue(environmentFor(machine));
    catalogue.getCaptureModificationDefaultsNow(QSizeF(640, 360));
    EXPECT_EQ(titles(*catalogue.getCaptureModificationDefaults()),
              (QStringList{"Same as video size (640 x 360)", "Set size...", "-", "30% x video size (192 x 109)",
                           "½ x video size (320 x 180)", "¾ x video size (480 x 270)", "-",
                           "1½ x video size (960 x 540)", "2 x video size (1280 x 720)", "3 x video size (1920 x 1080)",
                           "-", "Display 1 (1920 x 1080)", "Display 2 (1920 x 1080)"}));
}

TEST(CatalogueLookup, TagsAreFoundInTreeModifiersAndCaptureSizes)
{
    OutputDefaults catalogue(environmentFor(linuxMachine()));
    catalogue.getDefaultsNow();
    catalogue.getModificationDefaultsNow(QSizeF(1280, 720));
    catalogue.getCaptureModificationDefaultsNow(QSizeF(1280, 720));
    const QVariantMap youTube = catalogue.defaultItem();
    const QVariantMap rate = itemsOf(*catalogue.getModificationDefaults(), QStringLiteral("Change frame rate"))[0].toMap();
    const QVariantMap display = catalogue.getCaptureModificationDefaults()->last().toMap();
    for (const QVariantMap& item : {youTube, rate, display}) {
        const auto found = catalogue.findItemForTag(item.value(QStringLiteral("tag")).toInt());
        ASSERT_TRUE(found);
        EXPECT_EQ(found->value(QStringLiteral("name")), item.value(QStringLiteral("name")));
    }
    // Tags of the capture list are good only until that list is built again. Anything that keeps
    // such a tag across a reload finds no item, just as with a number that was not handed out.
    const int oldDisplayTag = display.value(QStringLiteral("tag")).toInt();
    catalogue.getCaptureModificationDefaultsNow(QSizeF(640, 480));
    EXPECT_FALSE(catalogue.findItemForTag(oldDisplayTag)) << "a rebuilt list hands out new tags";
    EXPECT_FALSE(catalogue.findItemForTag(100000));
}

TEST(CatalogueLoaders, TwoTreeLoadsAtOnceBuildTheTreeOnce)
{
    Delegate delegate;
    OutputDefaults catalogue(environmentFor(linuxMachine()));
    catalogue.setDelegate(&delegate);
    catalogue.loadDefaultsAsync();
    catalogue.loadDefaultsAsync();
    catalogue.loadCaptureMofifierDefaultsAsync(QSizeF(1280, 720));
    catalogue.waitForLoaders();
    // Both tree loads report to the delegate, even though they share one tree. Only the number of
    // calls is checked, because the loaders may finish in different orders.
    EXPECT_EQ(delegate.calls.count(QStringLiteral("outputs")), 2);
    EXPECT_EQ(delegate.calls.count(QStringLiteral("capture")), 1);
    const QVariantList tree = *catalogue.getDefaults();
    // Asking once more must not rebuild the tree; new items would bring new tags, and the
    // comparison below would fail.
    catalogue.getDefaultsNow();
    EXPECT_EQ(tagsOf(itemsOf(*catalogue.getDefaults(), QStringLiteral("Web"))), tagsOf(itemsOf(tree, QStringLiteral("Web"))));
}

TEST(CatalogueMenus, MenusAreRefusedUntilTheirListIsLoaded)
{
    OutputDefaults catalogue(environmentFor(linuxMachine()));
    MenuModel menu;
    const struct {
        std::function<void()> fill;
        const char* reason;
    } cases[] = {
        {[&] { catalogue.populateMenu(menu, QStringLiteral("a:"), nullptr); },
         "Output defaults not loaded - load with loadDefaultsAsync first"},
        {[&] { catalogue.populateModificationMenu(menu, QStringLiteral("a:"), nullptr); },
         "Modifiers not loaded - load with loadMofifierDefaultsAsync first"},
        {[&] { catalogue.populateCaptureMenu(menu, QStringLiteral("a:"), nullptr); },
         "Modifiers not loaded - load with load Capture Modifiers first"},
    };
    // ADD_FAILURE does not end the test, so one menu that fails to throw does not hide the result
    // of the others.
    for (const auto& c : cases) {
        try {
            c.fill();
            ADD_FAILURE() << "no exception for " << c.reason;
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QStringLiteral("Defaults"));
            EXPECT_EQ(e.reason(), QString::fromLatin1(c.reason));
        }
    }
    EXPECT_TRUE(menu.items().isEmpty());
}

TEST(CatalogueMenus, ModelHoldsTitlesTagsTipsAndActions)
{
    OutputDefaults catalogue(environmentFor(linuxMachine()));
    catalogue.getDefaultsNow();
    catalogue.getModificationDefaultsNow(QSizeF(1280, 720));
    SizeSetter target;

    MenuModel output;
    catalogue.populateMenu(output, QStringLiteral("outputChosen:"), &target);
    ASSERT_FALSE(output.items().isEmpty());
    const MenuModelItem& web = output.items()[0];
    EXPECT_EQ(web.title, QStringLiteral("Web"));
    EXPECT_EQ(web.tag, 0);
    ASSERT_TRUE(web.submenu);
    const MenuModelItem& high = web.submenu->items()[1];
    EXPECT_EQ(high.title, QStringLiteral("YouTube (high)"));
    EXPECT_EQ(high.tag, catalogue.defaultItem().value(QStringLiteral("tag")).toInt());
    EXPECT_EQ(high.action, QStringLiteral("outputChosen:"));
    EXPECT_EQ(high.target, &target);
    EXPECT_TRUE(high.toolTip.startsWith(QStringLiteral("Size: 852x480\nVideo: ")));

    // "Set size..." gets its own action only from a target that has it.
    MenuModel modifiers;
    catalogue.populateModificationMenu(modifiers, QStringLiteral("outputChosen:"), &target);
    const MenuModelItem& setSize = modifiers.items()[0].submenu->items()[1];
    EXPECT_EQ(setSize.action, QStringLiteral("setSpecificOutputSize:"));
    EXPECT_TRUE(setSize.toolTip.isEmpty());
    // This target has no selectors registered, so the row is still listed but its action stays
    // empty; it does not fall back to the general "outputChosen:" action.
    SelectorTarget plain;
    MenuModel without;
    catalogue.populateModificationMenu(without, QStringLiteral("outputChosen:"), &plain);
    EXPECT_TRUE(without.items()[0].submenu->items()[1].action.isEmpty());
    EXPECT_TRUE(without.items()[0].submenu->items()[2].separator);

    // The Qt menu built from the model sends the chosen item's tag.
    QMenu menu;
    MenuModel::buildQMenu(menu, output);
    // The counts agree only if separators become actions as well, which also lets the model's
    // indexes be used on the Qt menu.
    ASSERT_EQ(menu.actions().size(), output.items().size());
    QMenu* webMenu = menu.actions()[0]->menu();
    ASSERT_TRUE(webMenu);
    QAction* chosen = webMenu->actions()[1];
    EXPECT_EQ(chosen->text(), QStringLiteral("YouTube (high)"));
    EXPECT_EQ(chosen->toolTip(), high.toolTip);
    // Triggering the action calls the handler registered in SizeSetter with the item's tag, so the
    // target has to live as long as the menu can be used.
    chosen->trigger();
    EXPECT_EQ(target.chosen, QList<int>{high.tag});
}
