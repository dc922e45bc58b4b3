/*
 * Checks how video and audio settings travel between files, SavedSettings records, compression
 * components and dialogs. A record wraps an atom container; loading hands it to a component, from
 * which the descriptions and rates are read, and changes are written back into the record's atoms.
 * Several tests therefore compare raw atom bytes as well as the values read back. Others cover
 * refused records, copies made while another thread holds the QuickTime lock, and dialogs that are
 * accepted or cancelled.
 */
#include "AudioSettings_Leopard.h"
#include "Device.h"
#include "ErrorException.h"
#include "PropertyList.h"
#include "QTCocoaAtomContainer.h"
#include "SavedSettings.h"
#include "VideoCompressionComponent.h"
#include "VideoSettings_Leopard.h"

#include "TestSupport.h"
#include "support/LegacyMovieSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QProcess>
#include <QSpinBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Spaces only group the fields for the reader: "0018 00000100" gives six bytes.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

SavedSettings::Ptr libraryH264()
{
    return SavedSettings::loadFromBundle(SavedSettings::libraryResourcePath(), "H264", true);
}

// A record whose container holds exactly these root leaves.
SavedSettings::Ptr recordWith(const QList<QPair<const char*, QByteArray>>& leaves)
{
    AtomContainer c;
    for (const auto& [type, data] : leaves) {
        const auto* t = reinterpret_cast<const uint8_t*>(type);
        // The first character becomes the highest byte, so "sptl" gives 0x7370746C. The characters
        // are read as unsigned so that none can spread a sign bit over the others.
        const FourCC code = (FourCC(t[0]) << 24) | (FourCC(t[1]) << 16) | (FourCC(t[2]) << 8) | FourCC(t[3]);
        // Each leaf goes directly under the root with ID 1, the first of its type, which is where
        // the readers look for it.
        c.insertChild(0, code, 1, 0, data, nullptr);
    }
    auto record = SavedSettings::create();
    record->setAtomContainer(c);
    return record;
}

QByteArray tprlBytes(const SavedSettings& settings)
{
    auto container = settings.atomContainer();
    QByteArray data;
    container->atomData(container->findChildByIndex(0, fourCC("tprl"), 1), &data);
    // Skips the four-byte quality and returns the frame rate, a fixed-point number with 16 bits
    // before and 16 after the point. The settings must not be empty, or there is no container to
    // read.
    return data.mid(4, 4);
}

// Runs fn on the modal dialog that the next call brings up.
void onNextDialog(std::function<void(QDialog*)> fn)
{
    // Queue this before the call that blocks: the callback runs inside the dialog's own event loop
    // and has to accept or reject, or the call does not return.
    QTimer::singleShot(0, [fn] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        fn(dialog);
    });
}

TEST(SavedSettingsFiles, GeneratedFilesAreKeyedArchivesOfSavedSettings)
{
    for (const char* file : {"H264.video-settings", "AAC-Stereo44.audio-settings"}) {
        const QString path = SavedSettings::libraryResourcePath() + "/" + file;
        QProcess plistutil;
        plistutil.start("plistutil", {"-i", path});
        // This also fails when plistutil cannot be started, so the tool has to be installed for
        // the test.
        ASSERT_TRUE(plistutil.waitForFinished(10000));
        const QString xml = QString::fromUtf8(plistutil.readAllStandardOutput());
        EXPECT_TRUE(xml.contains("<string>NSKeyedArchiver</string>")) << file;
        EXPECT_TRUE(xml.contains("<key>atomContainer</key>")) << file;

        // The root object is of class SavedSettings.
        const QVariantMap archive = PropertyList::readFile(path).toMap();
        const QVariantList objects = archive["$objects"].toList();
        // In a keyed archive references are UIDs that index $objects: $top names the root object,
        // and the root's $class names its class. value() answers an empty variant for an index out
        // of range, so a broken reference shows up as a failed expectation below.
        const auto root = objects.value(int(archive["$top"].toMap()["root"].value<PlistUid>().value)).toMap();
        const auto cls = objects.value(int(root["$class"].value<PlistUid>().value)).toMap();
        EXPECT_EQ(cls["$classname"].toString(), "SavedSettings") << file;
        EXPECT_TRUE(root.contains("atomContainer"));
    }
}

TEST(SavedSettingsFiles, LibraryH264LoadsAsStored)
{
    SavedSettings::Ptr h264 = libraryH264();
    ASSERT_NE(h264, nullptr);
    EXPECT_EQ(h264->codec(), fourCC("avc1"));

    VideoSettings_Leopard video;
    video.loadSettings(h264.get());
    // 768 is the level labelled "High", which qualityDescription() must answer below.
    EXPECT_EQ(video.videoComponent()->spatialSettings().spatialQuality, 768);
    EXPECT_EQ(video.compressorName(), "H.264");
    EXPECT_EQ(video.qualityDescription(), "High");
    EXPECT_EQ(video.frameRate(), 30.0);
    EXPECT_EQ(video.settingsDescription(), "H.264, 30 fps");
    EXPECT_EQ(video.attributes()["manufacturer"].toString(), "appl");
    EXPECT_EQ(video.keyframeRate(), 0.0);
    EXPECT_EQ(video.component()->preferenceFlags(), 446u);

    // The options for a compression session must carry the same codec, quality and rate as the
    // loaded settings.
    const VideoCompressionSettings options = video.videoComponent()->compressionSessionOptions();
    EXPECT_EQ(options.codec, fourCC("avc1"));
    EXPECT_EQ(options.quality, 768);
    EXPECT_EQ(options.expectedFrameRate, 30.0);

    AudioSettings_Leopard audio;
    audio.loadSettings(SavedSettings::loadFromBundle(SavedSettings::libraryResourcePath(), "AAC-Stereo44", false).get());
    EXPECT_EQ(audio.settingsDescription(), "AAC, 44.1 kHz, 2 channels");
    EXPECT_EQ(audio.audioComponent()->bitRate(), 128000u);
    QByteArray cookie;
    const uint32_t cookieSize = audio.magicCookie(&cookie);
    EXPECT_EQ(cookieSize, uint32_t(cookie.size()));
    EXPECT_TRUE(cookie.startsWith(hex("1210"))); // AAC-LC, 44.1 kHz, stereo

    try {
        // The flag selects the file extension as well as the kind, so H264 asked for as audio
        // looks for a file that is not there. The reason names the full path that was tried.
        SavedSettings::loadFromBundle(SavedSettings::libraryResourcePath(), "H264", false);
        ADD_FAILURE();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "Server");
        EXPECT_EQ(e.reason(), "Unable to locate " + SavedSettings::libraryResourcePath() + "/H264.audio-settings");
    }
    EXPECT_EQ(SavedSettings::loadFromBundle(SavedSettings::libraryResourcePath(), "", true), nullptr);
}

TEST(SavedSettings, ArchiveCopyAndEquality)
{
    auto empty = SavedSettings::create();
    const QByteArray archive = KeyedArchiver::archivedDataWithRootObject(empty);
    // Entry 0 of $objects is the archive's null marker, so the root record is entry 1. An empty
    // record leaves the key out entirely.
    EXPECT_FALSE(PropertyList::fromData(archive).toMap()["$objects"].toList().value(1).toMap().contains("atomContainer"));
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<SavedSettings>(archive, {"SavedSettings"});
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEmpty());
    EXPECT_EQ(back->atomContainer(), nullptr);
    EXPECT_EQ(back->codec(), 0u);
    EXPECT_FALSE(empty->isEqualToSettings(back.get())); // two empty records are not equal
    // isEqual accepts the same object even when it is empty, unlike isEqualToSettings between two
    // empty records.
    EXPECT_TRUE(empty->isEqual(empty.get()));

    SavedSettings::Ptr h264 = libraryH264();
    SavedSettings::Ptr copy = h264->copy();
    EXPECT_TRUE(copy->isEqualToSettings(h264.get()));
    // Different addresses show that the copy holds bytes of its own and does not share the
    // original's buffer.
    EXPECT_NE(copy->settingsAsData().constData(), h264->settingsAsData().constData());

    auto prefix = SavedSettings::create();
    // The first 40 bytes agree with the full record, so a comparison that stopped at the shorter
    // length would call them equal. Both directions are tried for that reason.
    prefix->setSettingsData(h264->settingsAsData().left(40));
    EXPECT_FALSE(prefix->isEqualToSettings(h264.get()));
    EXPECT_FALSE(h264->isEqualToSettings(prefix.get()));
    EXPECT_EQ(prefix->codec(), 0u); // not a container
}

TEST(VideoSettings, FrameRateFieldsAndRewrites)
{
    struct Case {
        QByteArray field;
        double rate;
        QString text;
    };
    // 0x001DF851 is 29 + 63569/65536, about 29.96999, and is read as exactly 29.97, rounded to two
    // decimals. The text drops the decimals for a whole rate and otherwise shows two, as in "25.50
    // fps".
    for (const Case& c : {Case{hex("001DF851"), 29.97, "29.97 fps"}, Case{hex("000F0000"), 15.0, "15 fps"},
                          Case{hex("00198000"), 25.5, "25.50 fps"}, Case{hex("0017FAE1"), 23.98, "23.98 fps"}}) {
        VideoSettings_Leopard video;
        video.loadSettings(recordWith({{"tprl", hex("00000200") + c.field + hex("00000000")}}).get());
        EXPECT_EQ(video.frameRate(), c.rate);
        EXPECT_EQ(video.frameRateDescription(), c.text);
        EXPECT_EQ(video.attributes()["frameRateReadable"].toString(), c.text);
    }

    VideoSettings_Leopard video;
    SavedSettings::Ptr h264 = libraryH264();
    struct Rewrite {
        double rate;
        QByteArray stored;
    };
    // The rate is multiplied by 65536 and cut off, not rounded: 29.97 gives 1964113.92 and is
    // stored as 1964113, or 0x1DF851. 40000 does not fit and is held at the largest positive
    // value, and a negative rate becomes 0.
    for (const Rewrite& r : {Rewrite{29.97, hex("001DF851")}, Rewrite{30, hex("001E0000")}, Rewrite{40000, hex("7FFFFFFF")},
                             Rewrite{-5, hex("00000000")}}) {
        video.setFrameRate(r.rate, h264.get());
        EXPECT_EQ(tprlBytes(*h264), r.stored) << r.rate;
    }
    video.setFrameRate(29.97, h264.get());
    EXPECT_EQ(video.frameRate(), 29.97); // reloaded
    EXPECT_EQ(video.settingsDescription(), "H.264, 29.97 fps");

    // With no tprl atom there is no rate field to rewrite. The call must not add one, and it also
    // skips the reload, so the object keeps the rate from before.
    auto noTemporal = recordWith({{"sptl", hex("00000000 00000000 0018 00000100")}});
    const QByteArray before = noTemporal->settingsAsData();
    video.setFrameRate(30, noTemporal.get());
    EXPECT_EQ(noTemporal->settingsAsData(), before);
    EXPECT_EQ(video.frameRate(), 29.97); // not reloaded

    // Codec 0: a quality but no compressor name.
    video.loadSettings(noTemporal.get());
    // The last field of the sptl atom is 0x100, or 256, the level labelled "Low".
    EXPECT_EQ(video.qualityDescription(), "Low");
    EXPECT_FALSE(video.attributes().contains("name"));
    EXPECT_EQ(video.settingsDescription(), "");
}

TEST(VideoSettings, RefusedSettingsRaiseAndKeepTheComponent)
{
    VideoSettings_Leopard video;
    video.loadSettings(libraryH264().get());
    const SCSpatialSettings loaded = video.videoComponent()->spatialSettings();
    struct Case {
        SavedSettings::Ptr record;
        QString reason;
    };
    auto garbage = SavedSettings::create();
    garbage->setSettingsData("not an atom container");
    // Three ways to be refused, each with its own error: a codec that is not known, an sptl atom
    // of 4 bytes where a full one has 14, and bytes that are no container at all.
    for (const Case& c : {Case{recordWith({{"sptl", hex("7a7a7a7a 00000000 0018 00000100")}}), "Unable to restore settings. Error -8961"},
                          Case{recordWith({{"sptl", hex("61766331")}}), "Unable to restore settings. Error -50"},
                          Case{garbage, "Unable to restore settings. Error -2107"}}) {
        try {
            video.loadSettings(c.record.get());
            ADD_FAILURE() << c.reason.toStdString();
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), "CantLoadSetings");
            EXPECT_EQ(e.reason(), c.reason);
        }
        // Checked after every refusal: a failed load must not leave the component half changed.
        EXPECT_EQ(video.videoComponent()->spatialSettings(), loaded);
    }
    video.loadSettings(SavedSettings::create().get()); // an empty record loads nothing, raises nothing
    EXPECT_TRUE(video.attributes().isEmpty());
}

TEST(VideoSettings, CopyCarriesTheSettingsOrIsNone)
{
    VideoSettings_Leopard video;
    video.loadSettings(libraryH264().get());
    auto copy = video.copy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->videoComponent()->spatialSettings(), video.videoComponent()->spatialSettings());
    EXPECT_EQ(copy->videoComponent()->temporalSettings(), video.videoComponent()->temporalSettings());

    std::atomic<bool> held{false}, release{false};
    // The lock has to be held by a second thread, so that copy() on this one really has to wait
    // for it.
    std::thread holder([&] {
        std::lock_guard lock(Device::generalQTLock());
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // Without this wait copy() could take the lock before the holder does, and the test would get
    // a real copy.
    while (!held)
        std::this_thread::yield();
    EXPECT_EQ(video.copy(), nullptr); // waited 2 s for the lock
    // The holder loops until it sees this flag, so it must be set before the join.
    release = true;
    holder.join();
}

// A component whose settings cannot be read: its copy has the default settings, says so in the
// log, and is not mistaken for a busy lock.
class BrokenComponent : public StandardCompression {
public:
    // Accepting settings works and only reading them back fails, which limits the failure to the
    // transfer out of the original.
    OSStatus setSettingsFromAtomContainer(const AtomContainer&) override { return 0; }
    OSStatus getSettingsAsAtomContainer(AtomContainer*) const override { return -50; }
    std::unique_ptr<StandardCompression> clone() const override { return std::make_unique<BrokenComponent>(); }
};
class BrokenSettings : public AbstractSettings {
public:
    BrokenSettings() { ci_ = std::make_unique<BrokenComponent>(); }

protected:
    // The base class asks this for the new object when copying, so a copy has the same type as its
    // original; the test checks that with the cast.
    std::unique_ptr<AbstractSettings> newSettingsObject() const override { return std::make_unique<BrokenSettings>(); }
};

TEST(VideoSettings, FailedTransferGivesACopyWithDefaultSettings)
{
    BrokenSettings broken;
    legacytest::clearCapturedLogLines();
    const std::unique_ptr<AbstractSettings> copy = broken.copyWithZone();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(dynamic_cast<BrokenSettings*>(copy.get()), nullptr);
    // The filter must match the logged text letter for letter, and a size of 1 means the failure
    // is reported once.
    EXPECT_EQ(legacytest::capturedLogLines().filter("Unble to copy settings instance, error -50").size(), 1);
    auto record = libraryH264();
    const QByteArray before = record->settingsAsData();
    EXPECT_FALSE(broken.show(record.get())); // accepted at once, but the read-back fails
    // The record is written only after a successful read-back, so it still has its old bytes.
    EXPECT_EQ(record->settingsAsData(), before);
}

TEST(SettingsDialog, AcceptedChangesReachTheRecordWithoutHoldingTheLock)
{
    VideoSettings_Leopard video;
    SavedSettings::Ptr record = libraryH264();
    std::atomic<bool> lockFreeDuringDialog{false};
    onNextDialog([&](QDialog* dialog) {
        // Another thread (a recording's writer) gets the lock while the dialog is up.
        std::thread writer([&] {
            // The lock is tried from a second thread, as a try on the dialog's own thread would
            // not show whether others are shut out. If show() held it, the attempt would give up
            // after 500 ms and leave the flag false.
            std::unique_lock lock(Device::generalQTLock(), std::defer_lock);
            lockFreeDuringDialog = lock.try_lock_for(std::chrono::milliseconds(500));
        });
        // The callback runs on the dialog's thread, so joining here settles the lock check before
        // any widget is changed.
        writer.join();
        auto* quality = dialog->findChild<QComboBox*>("quality");
        quality->setCurrentIndex(quality->findText("Max"));
        dialog->findChild<QDoubleSpinBox*>("frameRate")->setValue(25);
        dialog->findChild<QCheckBox*>("frameReordering")->setChecked(false);
        dialog->accept();
    });
    ASSERT_TRUE(video.show(record.get()));
    EXPECT_TRUE(lockFreeDuringDialog);
    // 25 frames a second is 0x19 in the upper 16 bits with nothing after the point. The checks
    // that follow show that the settings object took over the changes too.
    EXPECT_EQ(tprlBytes(*record), hex("00190000"));
    EXPECT_EQ(video.qualityDescription(), "Max");
    EXPECT_EQ(video.frameRate(), 25.0);
    EXPECT_FALSE(video.videoComponent()->allowFrameReordering());

    // Cancelled: the record keeps its bytes.
    const QByteArray before = record->settingsAsData();
    onNextDialog([](QDialog* dialog) {
        dialog->findChild<QDoubleSpinBox*>("frameRate")->setValue(12);
        dialog->reject();
    });
    EXPECT_FALSE(video.show(record.get()));
    EXPECT_EQ(record->settingsAsData(), before);
}

TEST(SettingsDialog, AudioDialogChangesTheFormat)
{
    AudioSettings_Leopard audio;
    auto record = SavedSettings::loadFromBundle(SavedSettings::libraryResourcePath(), "AAC-Stereo44", false);
    onNextDialog([](QDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Output Format");
        dialog->findChild<QSpinBox*>("channels")->setValue(1);
        auto* rate = dialog->findChild<QComboBox*>("rate");
        // The entry is found by its stored number and not by its text, so the value must be given
        // as a double.
        rate->setCurrentIndex(rate->findData(48000.0));
        dialog->accept();
    });
    ASSERT_TRUE(audio.show(record.get()));
    // A fresh object that knows nothing but the record shows that the changes were stored there
    // and not just kept in audio.
    AudioSettings_Leopard reloaded;
    reloaded.loadSettings(record.get());
    EXPECT_EQ(reloaded.settingsDescription(), "AAC, 48 kHz, 1 channels");
    EXPECT_EQ(reloaded.channelLayoutName(), "Mono");
}

} // namespace
