/*
 * Covers what a preset lays over or records beside its picture: watermarks, the camera frame and
 * device, and the state of audio recorders. Frames are fractions of the output size, so the
 * expected rectangles follow from the pixel shape of the picture and of the overlay. Watermarks
 * and duplicates pass through momentos, plain maps from which an object can be built again after
 * it was deleted. Recorder state is filed under the microphone chosen at the time of saving. The
 * camera tests depend on order, because a lookup is started by asking for the device and its
 * answer is there only after waiting.
 */
#include "support/PresetFixture.h"

#include "ArchivedValues.h"
#include "AudioRecorderMomento.h"
#include "CameraSession.h"
#include "ChannelLabel.h"
#include "LayerProperties.h"
#include "TestSupport.h"
#include "Watermark.h"

#include <QDir>

#include <stdexcept>

using namespace preset_test;

using PresetOverlays = PresetStoreTest;

TEST_F(PresetOverlays, OpacityIsStoredAsAClampedPercentage)
{
    Preset* p = newPreset();
    const struct {
        double given;
        float stored;
    } cases[] = {{1.5, 100}, {-0.2, 0}, {0.25, 25}};
    // Each round needs a file name of its own, because a preset refuses a second watermark for the
    // same file.
    int n = 0;
    for (const auto& c : cases) {
        Watermark* w = p->addWatermarkWithFile(QStringLiteral("/tmp/m%1.png").arg(n++), QRectF(0, 0, 0.1, 0.1), c.given);
        ASSERT_TRUE(w);
        // The fraction is multiplied by 100 and held between 0 and 100: 1.5 gives 100, -0.2 gives
        // 0 and 0.25 gives 25.
        EXPECT_EQ(w->properties()->options().value(kOpacity).toFloat(), c.stored) << c.given;
        EXPECT_EQ(w->properties()->options().value(kBorderWidth).toInt(), 0);
    }
}

TEST_F(PresetOverlays, TheSameFileIsAddedOnceUntilItsWatermarkIsDeleted)
{
    Preset* p = newPreset();
    const QString file = QStringLiteral("/tmp/logo.png");
    Watermark* first = p->addWatermarkWithFile(file, QRectF(0.1, 0.1, 0.2, 0.2));
    ASSERT_TRUE(first);
    // A repeated file gives null even with another frame; the existing watermark is neither
    // returned nor moved. A null path is refused in the same way.
    EXPECT_EQ(p->addWatermarkWithFile(file, QRectF(0.5, 0.5, 0.2, 0.2)), nullptr);
    EXPECT_EQ(p->addWatermarkWithFile(QString(), QRectF(0.5, 0.5, 0.2, 0.2)), nullptr);
    EXPECT_EQ(p->propertiesForLayer(file), first->properties());
    save();
    // The deletion is not saved before the next call, so a watermark that is merely marked as
    // deleted must already stop counting as a duplicate.
    context_->deleteObject(first);
    EXPECT_TRUE(p->addWatermarkWithFile(file, QRectF(0.5, 0.5, 0.2, 0.2)));
}

TEST_F(PresetOverlays, TheDefaultCameraFrameKeepsThePicturesAspectRatio)
{
    Preset* p = newPreset();
    p->setVideoSize(QSizeF(1280, 720));
    // The width is fixed at 0.37, so the height is 0.75 * 0.37 * 1280 / 720 = 0.4933. From 0.6
    // that would reach 1.0933, so the top moves up to 0.97 - 0.4933 = 0.4767.
    const QRectF frame = p->setupCameraUsingWidth(640, 480);
    // A 4:3 camera into 16:9 is taller than 0.6 leaves room for: it moves down, inside the picture.
    expectRect(frame, QRectF(0.6, 0.97 - 0.75 * 0.37 * 1280 / 720, 0.37, 0.75 * 0.37 * 1280 / 720));
    EXPECT_NEAR(frame.height(), 0.49333, 1e-4);
    // The call also stores the frame in the preset, besides returning it.
    expectRect(p->cameraPosition(), frame);
    struct Case {
        QSize camera;
        QRectF frame;
    };
    // The upright 480x640 camera needs a height of 0.877 and starts at 0.093. For 240x640 the
    // height would be 1.754, more than the 0.94 between the margins of 0.03, so the height is cut
    // to 0.94 and the width shrinks to about 0.198 to keep the shape.
    const Case cases[] = {
        {QSize(1280, 720), QRectF(0.6, 0.6, 0.37, 0.37)}, // fits where it always went
        {QSize(480, 640), QRectF(0.6, 0.97 - 0.37 * 640 / 480 * 1280 / 720, 0.37, 0.37 * 640 / 480 * 1280 / 720)},
        {QSize(240, 640), QRectF(0.6, 0.03, 0.94 / (640.0 / 240 * 1280 / 720), 0.94)}, // taller than the picture: smaller
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera.height());
        const QRectF f = p->setupCameraUsingWidth(c.camera.width(), c.camera.height());
        expectRect(f, c.frame);
        EXPECT_TRUE(QRectF(0, 0, 1, 1).contains(f));
        // A frame from the current layout must not be taken for the old default, not even the
        // 1280x720 one, which has the old origin and width.
        EXPECT_FALSE(Preset::isUnfittedDefaultCameraFrame(f));
    }
    // The default of earlier versions is known again; a frame the user placed is not.
    EXPECT_TRUE(Preset::isUnfittedDefaultCameraFrame(QRectF(0.6, 0.6, 0.37, 0.75 * 0.37 * 1280 / 720)));
    // The first frame has the old origin and width but ends at 0.9, inside the picture. The second
    // would reach below the picture, but its left edge is not the old one.
    EXPECT_FALSE(Preset::isUnfittedDefaultCameraFrame(QRectF(0.6, 0.6, 0.37, 0.3)));
    EXPECT_FALSE(Preset::isUnfittedDefaultCameraFrame(QRectF(0.5, 0.6, 0.37, 0.49)));
    // Without a camera width there is no aspect ratio, so the result is an empty rectangle and not
    // a division by zero.
    EXPECT_EQ(p->setupCameraUsingWidth(0, 480), QRectF());
    p->setVideoSize(QSizeF(0, 0));
    EXPECT_EQ(p->setupCameraUsingWidth(640, 480), QRectF()) << "no output size, no layout";
}

TEST_F(PresetOverlays, RescalingFramesBetweenOutputSizes)
{
    // In the first case 320 by 240 pixels grow to 640 by 480 when the width doubles, and 480 of
    // 480 is a height of 1.0. In the others a size or the frame's width is zero, and the result is
    // empty.
    const struct {
        QSizeF from;
        QRectF frame;
        QSizeF to;
        QRectF expected;
    } cases[] = {
        {QSizeF(640, 480), QRectF(0.1, 0.1, 0.5, 0.5), QSizeF(1280, 480), QRectF(0.1, 0.1, 0.5, 1.0)},
        {QSizeF(640, 480), QRectF(0.1, 0.1, 0.5, 0.5), QSizeF(0, 480), QRectF()},
        {QSizeF(640, 480), QRectF(0.1, 0.1, 0.5, 0.5), QSizeF(640, 0), QRectF()},
        // A zero old size cannot be divided by: nothing infinite or NaN comes out.
        {QSizeF(0, 0), QRectF(0.1, 0.1, 0.5, 0.5), QSizeF(640, 480), QRectF()},
        {QSizeF(640, 480), QRectF(0.1, 0.1, 0, 0.5), QSizeF(640, 480), QRectF()},
    };
    for (const auto& c : cases) {
        const QRectF r = Preset::rescaleWatermarkFrom(c.from, c.frame, c.to);
        EXPECT_TRUE(std::isfinite(r.height()) && std::isfinite(r.width()));
        expectRect(r, c.expected);
    }
}

TEST_F(PresetOverlays, ResourcePathsExpandToTheApplicationsResourceFolder)
{
    Preset* p = newPreset();
    Watermark* w = p->addWatermarkWithFile(Preset::defaultWatermarkFilename(), QRectF(0.05, 0.05, 0.5, 0.35));
    EXPECT_EQ(w->expandedURL(), BundleResources::mainBundleResourcePath() + QStringLiteral("/Glimtra-HD-Sample-Logo.png"));
    EXPECT_TRUE(p->defaultWatermarkExists());
    EXPECT_FALSE(w->image().isNull());
    // The fixture's own folder is used so that the file is certain not to exist.
    Watermark* missing = p->addWatermarkWithFile(dir_.path() + QStringLiteral("/absent.png"), QRectF(0, 0, 0.1, 0.1));
    EXPECT_TRUE(missing->image().isNull()) << "an unreadable file gives no image";
    // A watermark whose file name was cleared has no path at all, instead of the bare resource
    // folder.
    missing->setUrl(QString());
    EXPECT_TRUE(missing->expandedURL().isNull());

    // The folder's path is taken as it is, whatever characters it holds.
    const QString odd = dir_.path() + QStringLiteral("/res $1 \\0");
    // The folder's name holds a space and the texts $1 and \0, which a replacement by pattern
    // could take for references to matched groups.
    BundleResources::setMainBundleResourcePath(odd);
    // The same watermark follows the new folder, so the path has to be worked out when asked for
    // and not kept from the first call.
    EXPECT_EQ(w->expandedURL(), QDir::cleanPath(odd) + QStringLiteral("/Glimtra-HD-Sample-Logo.png"));
    // The resource folder is set for the whole process, so it is reset for the tests that follow.
    BundleResources::setMainBundleResourcePath(QString());
}

TEST_F(PresetOverlays, ADeletedWatermarkComesBackFromItsMomento)
{
    Preset* p = newPreset();
    Watermark* w = p->addWatermarkWithFile(QStringLiteral("/tmp/logo.png"), QRectF(0.2, 0.3, 0.25, 0.125), 0.4);
    save();
    // Both maps are taken while the watermark still exists; after the deletion the test does not
    // touch it again.
    const QVariantMap momento = w->createMomento();
    const QVariantMap options = w->properties()->options();
    context_->deleteObject(w);
    // Saving the deletion leaves the momento as the source for the new watermark, since nothing
    // pending could be taken back.
    save();
    EXPECT_TRUE(p->watermarks().isEmpty());
    Watermark* back = p->addWatermarkFromWatermarkMomento(momento);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->url(), QStringLiteral("/tmp/logo.png"));
    EXPECT_EQ(back->properties()->options().value(kOpacity), options.value(kOpacity));
    expectRect(back->properties()->framePosition(), QRectF(0.2, 0.3, 0.25, 0.125));
    // The new watermark is attached to the preset again, and it is the single one there.
    EXPECT_EQ(p->watermarks(), QList<Watermark*>{back});
    EXPECT_FALSE(context_->hasChanges()) << "saved at once";
}

TEST_F(PresetOverlays, ADuplicateIsANewPresetWithEqualValues)
{
    Preset* p = newPreset(QStringLiteral("Demo"));
    p->setFactorySetting(true);
    p->addWatermarkWithFile(QStringLiteral("/tmp/a.png"), QRectF(0.1, 0.1, 0.2, 0.2));
    p->addWatermarkWithFile(QStringLiteral("/tmp/b.png"), QRectF(0.4, 0.4, 0.2, 0.2));
    p->setCameraPosition(QRectF(0.6, 0.6, 0.37, 0.3));
    p->setMouseFollowMode(4);
    Preset* copy = p->duplicateWithNewName();
    EXPECT_EQ(copy->name(), QStringLiteral("Demo copy"));
    // The original was marked as a factory setting above, and the mark must not pass to the copy.
    EXPECT_FALSE(copy->factorySetting());
    ASSERT_EQ(copy->watermarks().size(), 2);
    // The copies must be objects of their own, or editing the duplicate would change the original;
    // they are matched through their file names.
    for (Watermark* w : copy->watermarks()) {
        EXPECT_FALSE(p->watermarks().contains(w));
        EXPECT_TRUE(p->watermarkWithURL(w->url()));
    }
    EXPECT_EQ(copy->cameraPosition(), p->cameraPosition());
    EXPECT_EQ(copy->mouseFollowMode(), 4);
    EXPECT_EQ(copy->videoSettingsDescription(), p->videoSettingsDescription());
    EXPECT_EQ(copy->microphoneAudioFormat(), p->microphoneAudioFormat());

    // A momento written again from a restored preset holds the same values, factory flag aside.
    Preset* fresh = Preset::createNewPresetIn(context_.get());
    fresh->reconstructSelfFromMomento(p->createMomento());
    QVariantMap a = p->createMomento(), b = fresh->createMomento();
    // take() removes the flag from both maps while checking it: true in the original and false in
    // the restored preset, so restoring does not carry it over.
    EXPECT_TRUE(a.take(QStringLiteral("factorySetting")).toBool());
    EXPECT_FALSE(b.take(QStringLiteral("factorySetting")).toBool());
    for (const QString& key : p->entity().attributeNames()) {
        if (key != QLatin1String("factorySetting")) {
            EXPECT_EQ(a.value(key), b.value(key)) << key.toStdString();
        }
    }
}

TEST_F(PresetOverlays, UpgradeConversionsOfOlderValues)
{
    using NSManagedObjectMappingIsStupid::lowCPUModeForBool;
    // An older value that was never set counts as true and gives mode 1; only an explicit false
    // gives 0.
    EXPECT_EQ(lowCPUModeForBool(QVariant()), 1);
    EXPECT_EQ(lowCPUModeForBool(true), 1);
    EXPECT_EQ(lowCPUModeForBool(false), 0);
    // The plain text goes through the archive and back, which shows that the converted data is in
    // the form unarchive() reads.
    const auto back = AttributedString::unarchive(NSStringVMR_AttributionConversion::attributedStringAsData(QStringLiteral("n")));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->string(), QStringLiteral("n"));
    EXPECT_EQ(NSStringVMR_AttributionConversion::stringAsUTF8Data(QStringLiteral("é")), QByteArray("\xc3\xa9"));
}

// ---- the audio recorder key and state

namespace {

// Stands in for a recorder without a device or a format. The test fills in the momento map, which
// is handed out unchanged as the state to save.
class FakeRecorder : public AudioRecorderMomentoSource {
public:
    AudioDevice::Ptr fromDevice() const override { return nullptr; }
    ASBDAndCookie* recordingFormat() const override { return nullptr; }
    bool captureSystemAudio() const override { return true; }
    QVariantMap momentoDictionary() const override { return momento; }
    QVariantMap momento;
};

} // namespace

TEST_F(PresetOverlays, TheKeyOfNoDeviceEndsAfterTheComputerAudioFlag)
{
    // Without a device there is nothing to add after the flag, so the key stops there. Both ways
    // of asking must build the same key, or a state saved through one would not be found through
    // the other.
    EXPECT_EQ(AudioRecorderMomento::momentoForDevice(nullptr, true, nullptr), QStringLiteral("No Device (it's nil):sa:1"));
    EXPECT_EQ(AudioRecorderMomento::momentoForRecorder(FakeRecorder()), QStringLiteral("No Device (it's nil):sa:1"));
}

TEST_F(PresetOverlays, RecorderStatesOfTwoMicrophonesAreBothKept)
{
    Preset* p = newPreset();
    FakeRecorder a, b;
    // As a device saves its channels: numbers and the chosen label object.
    const QVariantMap channel{{QStringLiteral("index"), 0},
                              {QStringLiteral("proxyVolume"), 0.5f},
                              {QStringLiteral("selectedLabel"), QVariant::fromValue<CodingPtr>(ChannelLabel::initWithNameAndTag(QStringLiteral("Left"), 1))}};
    // The two states differ in shape, a map with a label object against a plain number, so mixing
    // them up cannot go unnoticed.
    a.momento = {{QStringLiteral("mic"), QVariantMap{{QStringLiteral("rec-0"), channel}}}};
    b.momento = {{QStringLiteral("mic"), QVariantMap{{QStringLiteral("rec-0"), 0.9}}}};
    p->saveAudioRecorderState(&a);
    // The microphone's ID is the key for the entry, so without one there is no place to store the
    // state.
    EXPECT_TRUE(p->audioRecorderStateAsDictionary().isEmpty()) << "no microphone, nothing stored";
    p->setValueForKey(QStringLiteral("microphoneDeviceID"), QStringLiteral("mic-A"));
    p->saveAudioRecorderState(&a);
    p->setValueForKey(QStringLiteral("microphoneDeviceID"), QStringLiteral("mic-B"));
    p->saveAudioRecorderState(&b);
    // A null recorder is accepted and leaves the entries as they are; the checks below still find
    // both.
    p->saveAudioRecorderState(nullptr);
    const QVariantMap backA = p->stateForAudioDeviceWithID(QStringLiteral("mic-A"));
    const QVariantMap backChannel = backA.value(QStringLiteral("mic")).toMap().value(QStringLiteral("rec-0")).toMap();
    EXPECT_EQ(backChannel.value(QStringLiteral("proxyVolume")).toFloat(), 0.5f);
    // The archive returns a general coding pointer; the cast shows that the label kept its type
    // and did not become text or a number.
    const auto label = std::dynamic_pointer_cast<ChannelLabel>(backChannel.value(QStringLiteral("selectedLabel")).value<CodingPtr>());
    ASSERT_TRUE(label) << "the label comes back as a label";
    EXPECT_EQ(p->stateForAudioDeviceWithID(QStringLiteral("mic-B")), b.momento);
    // Saving an empty momento is the way to forget a device. It takes away the entry of mic-B, the
    // microphone now selected, and leaves mic-A alone.
    b.momento.clear();
    p->saveAudioRecorderState(&b);
    EXPECT_TRUE(p->stateForAudioDeviceWithID(QStringLiteral("mic-B")).isEmpty()) << "an empty state removes the entry";
    EXPECT_EQ(p->audioRecorderStateAsDictionary().size(), 1);
}

// ---- cameras

TEST_F(PresetOverlays, AFailedCameraLookupIsTriedAgainOnTheNextOne)
{
    // The lookup's state is static and shared by the presets, so it is cleared here and again at
    // the end.
    Preset::resetCameraLookup();
    CameraDevices::addSyntheticDevice(QStringLiteral("test-cam"), QStringLiteral("Test Pattern"));
    int calls = 0;
    // The first call fails and later ones answer from the device list. The counter is captured by
    // reference, so a lookup must be finished before the test returns.
    machine_->cameras = [&calls](const QString& id) -> std::optional<CameraDevice> {
        if (++calls == 1)
            throw std::runtime_error("camera layer not ready");
        return CameraDevices::deviceWithUniqueID(id);
    };
    Preset* p = newPreset();
    p->setValueForKey(QStringLiteral("cameraDeviceID"), QStringLiteral("test-cam"));
    p->setValueForKey(QStringLiteral("captureCameraEnabled"), true);
    // Asking starts the lookup and returns at once without a device.
    EXPECT_FALSE(p->selectedCameraDevice()) << "the first lookup answers later";
    Preset::waitForCameraLookup();
    // A lookup that failed does not count as done; if it did, the camera would stay unavailable
    // from then on.
    EXPECT_FALSE(Preset::cameraLookupInitialized());
    EXPECT_FALSE(p->selectedCameraDevice()) << "a retry starts";
    Preset::waitForCameraLookup();
    EXPECT_TRUE(Preset::cameraLookupInitialized());
    // The third question is answered from the finished second lookup.
    const auto found = p->selectedCameraDevice();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uniqueID, QStringLiteral("test-cam"));

    CameraSession* session = p->session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->usingDevice(), found);
    // Disabling the camera takes the inputs off but keeps the session object, so the pointer
    // compared in the next line is the same as before.
    p->toggleCameraEnabled();
    EXPECT_EQ(p->session(), session) << "kept open without inputs";
    EXPECT_TRUE(session->inputsRemoved());
    undo().undo();
    EXPECT_TRUE(p->captureCameraEnabled());
    // Synthetic devices are registered for the whole process and would show up in later tests.
    CameraDevices::removeSyntheticDevice(QStringLiteral("test-cam"));
    Preset::resetCameraLookup();
}

TEST_F(PresetOverlays, SelectingACameraWithoutASessionChangesNothing)
{
    Preset* p = newPreset();
    p->setValueForKey(QStringLiteral("cameraDeviceID"), QStringLiteral("old-cam"));
    // With no session open the new device is ignored, and the stored ID stays "old-cam".
    p->setSelectedCameraDevice(CameraDevice{QStringLiteral("new-cam"), QStringLiteral("New"), QString(), true});
    EXPECT_EQ(p->valueForKey(QStringLiteral("cameraDeviceID")).toString(), QStringLiteral("old-cam"));
    EXPECT_FALSE(p->existingSession());
    // Choosing no camera works without a session as well: the stored ID is removed, not replaced
    // by an empty text, so the value is invalid.
    p->setSelectedCameraDevice(std::nullopt);
    EXPECT_FALSE(p->valueForKey(QStringLiteral("cameraDeviceID")).isValid()) << "no camera clears the choice";
}
