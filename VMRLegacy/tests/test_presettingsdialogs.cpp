/*
 * Drives the video, exporter and audio settings classes through their real modal dialogs and
 * compares the SavedSettings record before and after. Each dialog test first queues a callback and
 * then makes the blocking call; the callback edits the widgets, found by object name, and accepts
 * or rejects. An accepted dialog must write its choices into the record's atoms, a cancelled one
 * must leave the record's bytes as they were. The audio test needs no dialog and checks the texts
 * made from a format.
 */
#include "AudioSettings.h"
#include "support/LegacyMovieSupport.h"
#include "SavedSettings.h"
#include "MovieFile.h"
#include "VMRMovie.h"
#include "VideoSettings.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Runs fn on the modal dialog that the next call brings up.
void onNextDialog(std::function<void(QDialog*)> fn)
{
    // The timer fires once an event loop runs, which is the dialog's own loop inside the blocking
    // call, so this must be called before the dialog is shown. If no dialog comes up, the callback
    // stays queued for whichever event loop runs next. The assertion leaves only the lambda, not
    // the test.
    QTimer::singleShot(0, [fn] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        fn(dialog);
    });
}

SavedSettings::Ptr libraryH264()
{
    return SavedSettings::loadFromBundle(SavedSettings::libraryResourcePath(), QStringLiteral("H264"), true);
}

// The array of five is four characters and the closing NUL, so a type of another length does not
// compile. It reads the first atom of that type directly under the root. The record must hold
// settings, because an empty one has no container to search.
QByteArray rootAtom(const SavedSettings& settings, const char (&type)[5])
{
    auto container = settings.atomContainer();
    QByteArray data;
    container->atomData(container->findChildByIndex(0, fourCC(type), 1), &data);
    return data;
}

TEST(PreLeopardVideoSettings, DialogPreviewsTheMoviesPictureAndWritesWhatWasChosen)
{
    QTemporaryDir dir;
    auto movie = VMRMovie::createNewMovie(dir.filePath("preview.mov"), 30);
    const legacytest::VideoWriter video = legacytest::writeH264(*movie, 64, 48, 3);
    movie->endEdits(video.media);
    MediaSample first;
    ASSERT_TRUE(video.media->sample(1, &first, 1, false).ok());
    // The media goes in from the first sample's display offset, so the first picture lands at
    // track time 0, the time that show() is given for the preview.
    ASSERT_TRUE(movie->movie()->insertMediaIntoTrack(video.track, 0, first.displayOffset, video.media->duration()).ok());

    VideoSettings settings;
    SavedSettings::Ptr record = libraryH264();
    QSize preview;
    uint32_t prefsShown = 0;
    onNextDialog([&](QDialog* dialog) {
        if (auto* label = dialog->findChild<QLabel*>("testImage"))
            preview = label->pixmap().size();
        // Read while the dialog is up, since these are the flags it was shown with.
        prefsShown = settings.component()->preferenceFlags();
        auto* quality = dialog->findChild<QComboBox*>("quality");
        quality->setCurrentIndex(quality->findText("Max"));
        dialog->accept();
    });
    ASSERT_TRUE(settings.show(record.get(), movie.get(), 0));
    EXPECT_EQ(preview, QSize(64, 48));
    EXPECT_EQ(prefsShown, 446u);
    // The preview picture is held only for the dialog and is gone once show() returns.
    EXPECT_TRUE(settings.testImage().isNull());
    // The quality follows two four-byte fields and a two-byte one, hence offset 10. 0x3ff is 1023,
    // the level of the chosen "Max".
    EXPECT_EQ(rootAtom(*record, "sptl").mid(10, 4), QByteArray::fromHex("000003ff"));

    // Without a movie there is no picture; cancelling keeps the record.
    const QByteArray before = record->settingsAsData();
    // Starts as true, so that a callback that did not run fails the check below.
    bool hadPreview = true;
    onNextDialog([&](QDialog* dialog) {
        hadPreview = dialog->findChild<QLabel*>("testImage") != nullptr;
        // The edit is made only to be thrown away: without a change, unchanged bytes would prove
        // nothing about cancelling.
        dialog->findChild<QComboBox*>("quality")->setCurrentIndex(0);
        dialog->reject();
    });
    EXPECT_FALSE(settings.show(record.get()));
    EXPECT_FALSE(hadPreview);
    EXPECT_EQ(record->settingsAsData(), before);
}

TEST(PreLeopardVideoSettings, ExportDialogOfAnExporterKeepsOrReplacesTheRecord)
{
    VideoSettings video;
    // No such exporter: no dialog, no answer.
    int dialogs = 0;
    // onNextDialog would fail here, as it insists on a dialog. This callback counts one if it
    // appears and rejects it, so that the test cannot hang in it.
    QTimer::singleShot(0, [&] {
        if (auto* d = QApplication::activeModalWidget()) {
            ++dialogs;
            static_cast<QDialog*>(d)->reject();
        }
    });
    auto record = SavedSettings::create();
    EXPECT_FALSE(video.showStandardMovieExporter(fourCC("spit"), fourCC("Turb"), fourCC("ElGt"), record.get(), nullptr, 0));
    // No dialog ran an event loop, so the queued callback is still pending. It has to run now;
    // otherwise it would fire inside the next dialog and reject that one.
    QApplication::processEvents();
    EXPECT_EQ(dialogs, 0);
    EXPECT_TRUE(record->isEmpty());

    // Accepted: the record holds the exporter's settings, sound switched off.
    onNextDialog([](QDialog* dialog) {
        // An empty record starts the dialog with sound switched on.
        EXPECT_TRUE(dialog->findChild<QCheckBox*>("exportAudio")->isChecked());
        dialog->findChild<QCheckBox*>("exportAudio")->setChecked(false);
        dialog->accept();
    });
    ASSERT_TRUE(video.showStandardMovieExporter(fourCC("spit"), fourCC("MooV"), fourCC("appl"), record.get(), nullptr, 0));
    // Each switch is stored as a single byte, 0 for the sound just turned off and 1 for the
    // picture left on.
    EXPECT_EQ(rootAtom(*record, "enso"), QByteArray(1, '\0'));
    EXPECT_EQ(rootAtom(*record, "envi"), QByteArray(1, '\1'));

    // The dialog starts from the record; cancelled, the record keeps its bytes.
    const QByteArray before = record->settingsAsData();
    bool startedFromRecord = false;
    onNextDialog([&](QDialog* dialog) {
        // The sound box can be unchecked here only because the record said so; with an empty
        // record it started checked.
        startedFromRecord = !dialog->findChild<QCheckBox*>("exportAudio")->isChecked();
        dialog->findChild<QCheckBox*>("exportVideo")->setChecked(false);
        dialog->reject();
    });
    EXPECT_FALSE(video.showStandardMovieExporter(fourCC("spit"), fourCC("MooV"), fourCC("appl"), record.get(), nullptr, 0));
    EXPECT_TRUE(startedFromRecord);
    EXPECT_EQ(record->settingsAsData(), before);
}

TEST(PreLeopardAudioSettings, DescriptionsNameFormatRateInKilohertzAndChannels)
{
    const QVariantMap names = AudioSettings::availableFormatNames();
    // The keys are four-character codes, so the trailing space in "aac " is part of the key.
    EXPECT_EQ(names.value("NONE").toString(), "Not compressed");
    EXPECT_EQ(names.value("aac ").toString(), "AAC");

    struct Case {
        FourCC format;
        double rate;
        uint32_t channels;
        const char* text;
    } cases[] = {
        {fourCC("aac "), 44100, 2, "AAC, 44.1 kHz, 2 channels"},
        {fourCC("aac "), 48000, 6, "AAC, 48 kHz, 6 channels"},
        {fourCC("zzzz"), 8000, 1, "Unknown, 8 kHz, 1 channels"},
    };
    // The rate is divided by 1000 and shown without trailing zeros: 44100 gives 44.1 and 48000
    // gives 48. An unlisted format code becomes "Unknown" and does not fail, and the word
    // "channels" stays the same for one.
    for (const Case& c : cases) {
        AudioStreamBasicDescription asbd;
        asbd.mFormatID = c.format;
        asbd.mSampleRate = c.rate;
        asbd.mChannelsPerFrame = c.channels;
        EXPECT_EQ(AudioSettings::audioDescriptionFromASBD(asbd), QString::fromLatin1(c.text));
    }

    AudioSettings audio;
    audio.loadSettings(SavedSettings::loadFromBundle(SavedSettings::libraryResourcePath(), "AAC-Stereo44", false).get());
    EXPECT_EQ(audio.settingsDescription(), "AAC, 44.1 kHz, 2 channels");
    EXPECT_EQ(audio.audioComponent()->customName(), "Output Format");
}

} // namespace
