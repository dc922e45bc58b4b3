/*
 * Checks how a preset keeps its values in an object store: what a new one starts with, how
 * setters, undo and observers act together, what is reported as changed, and what a save and
 * reopen brings back. Most tests take a preset from newPreset(), write through a setter or a key,
 * and read back by another route, so that cached, derived and stored values have to agree.
 * Preset::createDefault() gives the fuller first preset, with a sample watermark and notes. Some
 * tests replace settings shared by the process, such as the services, a user default or the bundle
 * information. The last test opens a Model by its store name and removes the file it wrote.
 */
#include "support/PresetFixture.h"

#include "ArchivedValues.h"
#include "LayerProperties.h"
#include "Model.h"
#include "NSApplication+Identification.h"
#include "NSFetchRequest+NSFetchRequestCategories.h"
#include "SavedSettings.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "VMRAVFoundationLoader.h"
#include "VideoSettings_Leopard.h"
#include "test_compressor_support.h"

#include <QFile>
#include "Watermark.h"

using namespace preset_test;

using PresetEntity = PresetStoreTest;

TEST_F(PresetEntity, ANewPresetTakesTheCentredHalfOfTheFirstScreenAtVgaSize)
{
    Preset* p = newPreset();
    // Half of a 1440 by 900 screen is 720 by 450, and centring leaves a quarter on each side: 1440
    // / 4 = 360 and 900 / 4 = 225.
    EXPECT_EQ(p->captureArea(), QRectF(360, 225, 720, 450));
    EXPECT_EQ(p->videoSize(), QSizeF(640, 480));
    EXPECT_EQ(p->presetDisplayName(), QStringLiteral("Custom 640x480"));
    EXPECT_EQ(p->niceVideoSizeString(), QStringLiteral("640 x 480"));
    EXPECT_FALSE(p->factorySetting());
    EXPECT_TRUE(p->videoFormatSettings());
    EXPECT_FALSE(p->microphoneAudioFormatSettings()->isEmpty());
    // The stored attribute and the live settings object each hold a frame rate, and a new preset
    // must start with the two equal.
    EXPECT_EQ(p->valueForKey(QStringLiteral("videoFrameRate")).toDouble(), p->videoSettings()->frameRate());
}

TEST_F(PresetEntity, AMissingSettingsFileFailsTheCreation)
{
    // The installed services are copied and one member is exchanged, so the rest of the fixture's
    // environment stays in force for newPreset().
    PresetServices s = *PresetServices::current();
    s.outputs = OutputDefaultsEnvironment::system();
    PresetServices::install(std::make_shared<const PresetServices>(s));
    // The creation throws instead of handing out a preset that has no video settings.
    EXPECT_THROW(newPreset(QStringLiteral("X"), QStringLiteral("No Such Settings")), VMRException);
}

TEST_F(PresetEntity, AnEmptyNameIsStoredAsEmptyAndUndoBringsTheOldNameBack)
{
    Preset* p = newPreset(QStringLiteral("Before"));
    // Qt tells a null string from an empty one, so both are tried. Each round starts from "Before"
    // again because the undo at its end restored it.
    for (const QString& name : {QString(), QStringLiteral("")}) {
        p->setName(name);
        EXPECT_EQ(p->name(), QStringLiteral("(empty)"));
        // A single undo must reach the old name, so the replacement by "(empty)" may not register
        // as a step of its own.
        undo().undo();
        EXPECT_EQ(p->name(), QStringLiteral("Before"));
    }
}

TEST_F(PresetEntity, PlainSettersUndoToTheirOldValues)
{
    Preset* p = newPreset();
    for (const QString& key : {QStringLiteral("captureMouseEnabled"), QStringLiteral("showDesktopIcons"),
                               QStringLiteral("monitorMicAudio"), QStringLiteral("variableFrameDurations")}) {
        // The old value is read, not assumed, so the check holds whichever default a key has.
        const bool before = p->boolFor(key);
        p->setValueForKey(key, !before);
        EXPECT_EQ(p->boolFor(key), !before) << key.toStdString();
        undo().undo();
        EXPECT_EQ(p->boolFor(key), before) << key.toStdString();
    }
    // The pointer overlay is the preset's choice on the copy grabber; the capture session
    // draws the cursor itself, so there it is never offered.
    p->setValueForKey(QStringLiteral("captureMouseEnabled"), true);
    EXPECT_TRUE(p->captureMouseEnabled());
    UserDefaults::standard().setBool(VMRAVFoundationLoader::kUseScreenCaptureSession, true);
    // The stored value is still true here. The user default overrides it on reading, and reading
    // by key must give the same answer as the getter.
    EXPECT_FALSE(p->captureMouseEnabled());
    EXPECT_FALSE(p->valueForKey(QStringLiteral("captureMouseEnabled")).toBool());
    // The user default outlives the preset and would hide the pointer choice in later tests.
    UserDefaults::standard().removeObjectForKey(VMRAVFoundationLoader::kUseScreenCaptureSession);
}

// The limit lies just above 840: 840 gives false and 841 gives true at the same height. Width
// alone is not enough, as the animation codec stays false at 1920.
TEST_F(PresetEntity, Rec709OnlyForWideH264)
{
    Preset* h264 = newPreset(QStringLiteral("A"), QStringLiteral("H264"));
    Preset* animation = newPreset(QStringLiteral("B"), QStringLiteral("Apple Animation"));
    struct Case {
        Preset* preset;
        double width;
        bool rec709;
    } cases[] = {{h264, 840, false}, {h264, 841, true}, {animation, 1920, false}};
    for (const Case& c : cases) {
        c.preset->setVideoSize(QSizeF(c.width, 480));
        EXPECT_EQ(c.preset->colorCorrectionShouldUseRec709(), c.rec709) << c.width;
        EXPECT_TRUE(c.preset->colorCorrectionSensibleWithThisCodec());
    }
}

TEST_F(PresetEntity, TheStoredAreaTextIsReadBackAndTheCacheFollowsEveryWrite)
{
    Preset* p = newPreset();
    // Writing the text has to renew the cached rectangle as well; a stale cache would still return
    // the area the preset was created with.
    p->setCaptureAreaAsString(QStringLiteral("{{12.5, 30}, {640, 360}}"));
    EXPECT_EQ(p->captureArea(), QRectF(12.5, 30, 640, 360));
    p->setCaptureArea(QRectF(1, 2, 3, 4));
    EXPECT_EQ(p->captureArea(), QRectF(1, 2, 3, 4));
    EXPECT_EQ(p->captureAreaAsString(), QStringLiteral("{{1, 2}, {3, 4}}"));
    // Undo changes the stored value without going through setCaptureArea(), so the cache has to
    // follow that route too.
    undo().undo();
    EXPECT_EQ(p->captureArea(), QRectF(12.5, 30, 640, 360));
    p->setCaptureSize(QSizeF(100, 50));
    // Setting the size keeps the origin at 12.5, 30.
    EXPECT_EQ(p->captureArea(), QRectF(12.5, 30, 100, 50));
}

TEST_F(PresetEntity, AnOutputSizeChangeRescalesOverlaysAnnouncesThemAndUndoes)
{
    Preset* p = newPreset();
    Watermark* w = p->addWatermarkWithFile(QStringLiteral("/tmp/mark.png"), QRectF(0.1, 0.1, 0.5, 0.5));
    ASSERT_TRUE(w);
    p->setCameraPosition(QRectF(0.6, 0.6, 0.3, 0.3));
    int positions = 0, sizes = 0;
    p->addObserver(QStringLiteral("watermarkPositions"), [&](const Observable::Change&) { ++positions; });
    p->addObserver(QStringLiteral("niceVideoSizeString"), [&](const Observable::Change&) { ++sizes; });
    // The mark covers 320 by 240 pixels of 640x480. Half of the new width is 640 pixels, so its
    // height must become 480 pixels, and 480 / 720 is about 0.667 of the picture.
    p->setVideoSize(QSizeF(1280, 720));
    // Exactly one announcement is expected for the positions, while the size text may be announced
    // more than once.
    EXPECT_EQ(positions, 1);
    EXPECT_GE(sizes, 1);
    // Same origin and width fraction; the height keeps the pixel aspect ratio (0.5 * 480 px of
    // 0.5 * 640 px wide becomes 0.5 * 1280 px wide).
    expectRect(w->properties()->framePosition(), QRectF(0.1, 0.1, 0.5, 0.5 * (480.0 / 640.0) * (1280.0 / 720.0)));
    EXPECT_EQ(p->presetDisplayName(), QStringLiteral("Custom 1280x720"));
    // The size and the overlay frames form one undo step. If the rescaling were a separate step, a
    // single undo would leave the new size with old frames, or the reverse.
    undo().undo();
    EXPECT_EQ(p->videoSize(), QSizeF(640, 480));
    expectRect(w->properties()->framePosition(), QRectF(0.1, 0.1, 0.5, 0.5));
    expectRect(p->cameraPosition(), QRectF(0.6, 0.6, 0.3, 0.3));
}

TEST_F(PresetEntity, AZeroOutputSizeLeavesOverlayFramesAlone)
{
    Preset* p = newPreset();
    Watermark* w = p->addWatermarkWithFile(QStringLiteral("/tmp/mark.png"), QRectF(0.1, 0.1, 0.5, 0.5));
    // Rescaling to a zero size yields an empty rectangle. Were that stored, the second change
    // would have nothing left to scale back from, so the frame has to be left alone in both steps.
    p->setVideoSize(QSizeF(0, 480));
    p->setVideoSize(QSizeF(640, 480));
    expectRect(w->properties()->framePosition(), QRectF(0.1, 0.1, 0.5, 0.5));
}

TEST_F(PresetEntity, DeepChangesAreNilForASavedContextEvenWhenDirty)
{
    Preset* p = newPreset();
    Watermark* w = p->addWatermarkWithFile(QStringLiteral("/tmp/mark.png"), QRectF(0.1, 0.1, 0.2, 0.2));
    auto fresh = p->deepChanges();
    // A preset that was not saved yet has a report, and it is marked as inserted.
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->value(QStringLiteral("object.inserted")).toBool());
    save();
    EXPECT_FALSE(p->dirty()) << "a save clears the mark";
    // The mark alone does not make a report: with nothing else changed since the save, the result
    // stays empty.
    p->setDirty(true);
    EXPECT_FALSE(p->deepChanges());

    // Now there are real changes, one in a related object and one in the preset. The report
    // appears, and the mark set above shows up inside it.
    w->properties()->setFramePosition(QRectF(0.3, 0.3, 0.2, 0.2));
    p->setCameraPosition(QRectF(0.5, 0.5, 0.1, 0.1));
    auto changes = p->deepChanges();
    ASSERT_TRUE(changes);
    EXPECT_TRUE(changes->value(QStringLiteral("manually.marked.as.dirty")).toBool());
    EXPECT_TRUE(changes->contains(QStringLiteral("watermarks.properties"))) << "the moved watermark is reported";
    EXPECT_FALSE(changes->contains(QStringLiteral("cameraPositionData"))) << "camera layout is not reported";
    EXPECT_FALSE(changes->contains(QStringLiteral("object.inserted")));
}

TEST_F(PresetEntity, PresetsSurviveAReopenOfTheStoreWithEveryValue)
{
    Preset* p = Preset::createDefault(context_.get());
    ASSERT_TRUE(p);
    p->setName(QStringLiteral("Kept"));
    p->setMouseFollowMode(3);
    p->setValueForKey(QStringLiteral("mouseSpringForce"), 75.5);
    p->setValueForKey(QStringLiteral("leftClickColour"), ArchivedColor::archive(QColor(10, 20, 30)));
    p->setValueForKey(QStringLiteral("lowCPUMode"), 2);
    p->setCaptureArea(QRectF(10.5, 20, 300, 200));
    p->setCameraPosition(QRectF(0.6, 0.6, 0.37, 0.25));
    p->cameraLayerProperties();
    p->addWatermarkWithFile(QStringLiteral("/tmp/second.png"), QRectF(0.2, 0.3, 0.4, 0.1), 0.5);
    // Taken before the save, so the comparison further down is against the values as they were set
    // in memory.
    const QVariantMap before = p->createMomento();
    save();

    open();
    // After open() the test reads the new object and the two maps, and no longer p, which belongs
    // to the context used before.
    const QList<Preset*> all = presets();
    ASSERT_EQ(all.size(), 1);
    Preset* back = all.first();
    const QVariantMap after = back->createMomento();
    // Walking the entity's attribute names covers attributes added later without touching the
    // test. The watermarks and the camera layer are checked separately below.
    for (const QString& key : back->entity().attributeNames())
        EXPECT_EQ(after.value(key), before.value(key)) << key.toStdString();
    EXPECT_EQ(back->captureArea(), QRectF(10.5, 20, 300, 200));
    EXPECT_EQ(back->leftClickNSColor(), QColor(10, 20, 30));
    // The force of 75.5 set above falls into the range described as "Firm".
    EXPECT_EQ(back->springForceDescription(), QStringLiteral("Firm"));
    EXPECT_TRUE(back->factorySetting());
    EXPECT_TRUE(back->defaultWatermarkExists());
    ASSERT_TRUE(back->notesAsAttributedString());
    EXPECT_TRUE(back->notesAsAttributedString()->string().contains(QStringLiteral("Glimtra HD")));
    // The test set none of these options, so they are the camera layer's starting values. Opacity
    // is a percentage here.
    const QVariantMap camera = back->cameraLayerProperties()->options();
    EXPECT_EQ(camera.value(kOpacity).toFloat(), 100.0f);
    EXPECT_EQ(camera.value(kBorderWidth).toInt(), 10);
    EXPECT_EQ(ArchivedColor::colourOf(camera.value(kBorderColor)), QColor(Qt::white));
    // The sample watermark that came with the first preset, and the one added above.
    ASSERT_EQ(back->watermarks().size(), 2);
    Watermark* second = back->watermarkWithURL(QStringLiteral("/tmp/second.png"));
    ASSERT_TRUE(second);
    expectRect(second->properties()->framePosition(), QRectF(0.2, 0.3, 0.4, 0.1));
    // The opacity was given as the fraction 0.5 and is kept as 50.
    EXPECT_EQ(second->properties()->options().value(kOpacity).toFloat(), 50.0f);
    EXPECT_FALSE(back->videoSettings()->compressorName().isEmpty()) << "live settings loaded on awakening";
}

TEST_F(PresetEntity, TheFirstPresetCarriesTheCatalogueStateTheSampleWatermarkAndNotes)
{
    Preset* p = Preset::createDefault(context_.get());
    EXPECT_EQ(p->name(), QStringLiteral("Capture for web"));
    EXPECT_TRUE(p->factorySetting());
    EXPECT_EQ(p->mouseFollowMode(), 2);
    EXPECT_EQ(p->videoSize(), QSizeF(768, 432));
    // The area and the output size share one shape: 960 * 0.8 = 768 and 540 * 0.8 = 432, so the
    // picture is scaled without distortion.
    EXPECT_EQ(p->captureArea(), QRectF(0, 0, 960, 540));
    ASSERT_EQ(p->watermarks().size(), 1);
    Watermark* w = p->watermarks().first();
    EXPECT_EQ(w->url(), Preset::defaultWatermarkFilename());
    // The stored name stands for a file among the application's resources, and loading the image
    // proves that it resolves to a readable one.
    EXPECT_FALSE(w->image().isNull()) << w->expandedURL().toStdString();
}

// The byte search at the end passes its length of 17 explicitly: 16 characters of colour text plus
// the closing NUL, which a plain C string would leave out.
TEST_F(PresetEntity, ClickColoursDefaultToTheGreenOfTheClickAnimation)
{
    Preset* p = newPreset();
    EXPECT_EQ(p->leftClickNSColor(), Preset::defaultClickColor());
    // Empty data falls back to the default colour instead of an invalid one.
    EXPECT_EQ(Preset::convertNSDataToNSColor(QByteArray()), Preset::defaultClickColor());
    // Compared with a QVariant holding false, so a value that was never set would fail, although
    // toBool() would read it as false too.
    EXPECT_EQ(p->valueForKey(QStringLiteral("mixAudioTo2ch")), QVariant(false));
    // Stored with the exact components (a binary archive holds the text as it is).
    EXPECT_TRUE(p->valueForKey(QStringLiteral("leftClickColour")).toByteArray().contains(QByteArray("0.48 0.68 0.28 1\0", 17)));
}

TEST_F(PresetEntity, TheFrameRateIsWrittenIntoTheStoredSettingsAndUndoes)
{
    Preset* p = newPreset();
    const double before = p->videoFrameRate().toDouble();
    // Ensures there is a usable rate to return to before the undo is judged by it.
    ASSERT_GT(before, 0);
    p->setVideoFrameRate(10.0);
    EXPECT_DOUBLE_EQ(p->videoFrameRate().toDouble(), 10.0);
    // The display name is made from the size, so a new rate leaves it as it was.
    EXPECT_EQ(p->presetDisplayName(), QStringLiteral("Custom 640x480"));
    undo().undo();
    EXPECT_DOUBLE_EQ(p->videoFrameRate().toDouble(), before);
}

// The recording's pictures come from the grabber in 4:2:2 where the preset's codec takes them
// as they are (its pictures are Y'CbCr with chroma of half the width), else in RGB: ProRes 4444
// keeps the screen's whole chroma.
TEST_F(PresetEntity, ACodecOfYCbCrPicturesTakesTheGrabbersFourTwoTwoFrames)
{
    // Five characters hold the four of the code and the terminator. Shorter codes are padded with
    // a space, which is part of the code.
    const struct {
        char codec[5];
        bool yuv;
    } cases[] = {{"avc1", true}, {"apcn", true}, {"2vuy", true}, {"ap4h", false}, {"rle ", false}, {"png ", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        // A new preset for each codec, so that no case inherits settings from the one before.
        Preset* p = newPreset();
        p->setVideoFormatSettings(compressortest::codecSettings(fourCharCode(c.codec)));
        EXPECT_EQ(p->useYUV(), c.yuv);
    }
}

TEST_F(PresetEntity, TheApplicationsPresetsStoreOpensAgainWithItsPresets)
{
    // The bundle information belongs to the process, so the old map is kept and put back at the
    // end.
    const QVariantMap savedInfo = NSApplicationIdentification::mainBundleInfo();
    // The bundle name becomes the folder of the store's path, which the check on the path's ending
    // relies on.
    NSApplicationIdentification::setMainBundleInfo({{QStringLiteral("CFBundleName"), QStringLiteral("Glimtra HD")}});
    QString path;
    {
        // This Model is gone before the second one opens the same store, so what the second finds
        // must come from the file.
        Model store(QStringLiteral("DataModel"), QStringLiteral("GlimtraHD.xml"), nullptr);
        ObjectContext* context = store.managedObjectContext();
        ASSERT_TRUE(context);
        path = store.urlForStoreName().toLocalFile();
        Preset* p = Preset::createDefault(context);
        p->addWatermarkWithFile(QStringLiteral("/tmp/extra.png"), QRectF(0.5, 0.5, 0.1, 0.1));
        VMRError e;
        ASSERT_TRUE(context->save(&e)) << e.description().toStdString();
    }
    EXPECT_TRUE(path.endsWith(QStringLiteral("/Glimtra HD/GlimtraHD.xml"))) << path.toStdString();
    {
        Model store(QStringLiteral("DataModel"), QStringLiteral("GlimtraHD.xml"), nullptr);
        ObjectContext* context = store.managedObjectContext();
        ASSERT_TRUE(context);
        const QList<ManagedObject*> found = context->fetch(NSFetchRequestCategories::fetchRequestForAll(QStringLiteral("Preset"), context));
        ASSERT_EQ(found.size(), 1);
        // The fetch returns the general object type; the cast shows that the store made an object
        // of the preset class for the entity.
        auto* p = dynamic_cast<Preset*>(found.first());
        ASSERT_TRUE(p) << "fetched as the preset class";
        EXPECT_EQ(p->name(), Preset::defaultPresetName());
        // The sample watermark of the first preset plus the extra one added before the save.
        EXPECT_EQ(p->watermarks().size(), 2);
        EXPECT_EQ(p->videoSize(), QSizeF(768, 432));
    }
    // A file left behind would be opened by the next run, which would add a second preset and
    // break the count of one.
    QFile::remove(path);
    NSApplicationIdentification::setMainBundleInfo(savedInfo);
}
