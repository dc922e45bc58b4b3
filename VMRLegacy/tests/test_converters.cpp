/*
 * Runs the video converter and the audio muxer on small movies and checks the files, progress
 * reports and exceptions that come out. The first tests need no source movie: they look at type
 * names, export attributes, settings containers and the progress arithmetic. For the conversions,
 * ConverterFixtures has ffmpeg make the sources once and gives each of its tests a destination
 * folder and a temporary folder of its own, so that leftovers show up in a listing.
 * ProgressRecorder is the delegate: it keeps the reported fractions and can refuse one to cancel
 * the work at a chosen point. Finished movies go through expectPublishable, which probes and
 * decodes them.
 */
#include "Device.h"
#include "ErrorException.h"
#include "support/LegacyMovieSupport.h"
#include "MovieExport.h"
#include "QTAudioMuxer.h"
#include "QTVideoConverter.h"
#include "StandardPaths.h"
#include "Threads.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace {

using legacytest::probe;

// Packs four characters with the first one in the highest byte, so code("MooV") is 0x4D6F6F56.
// Four bytes are read without a length check, so the text must have at least four.
FourCC code(const char* text)
{
    // Plain char may be signed; read as such, a byte of 0x80 or more would be sign-extended and
    // spoil the higher bytes.
    const auto* t = reinterpret_cast<const uint8_t*>(text);
    return (FourCC(t[0]) << 24) | (FourCC(t[1]) << 16) | (FourCC(t[2]) << 8) | FourCC(t[3]);
}

// Records what a converter tells its caller; answers through `answer` (go on without one).
struct ProgressRecorder : MuxProgressDelegate {
    QList<double> fractions;
    int completions = 0;
    std::function<bool(double)> answer;
    // Runs after the fraction is stored and before the answer is given, so a hook sees the
    // converter in the middle of its work.
    std::function<void()> onUpdate;

    bool muxProcessingPercentage(double fraction) override
    {
        fractions << fraction;
        if (onUpdate)
            onUpdate();
        // An empty function counts as consent, which lets a test table use nullptr for "never
        // cancel".
        return answer ? answer(fraction) : true;
    }
    void muxProcessingComplete() override { ++completions; }
};

// Fixtures made once by the ffmpeg CLI.
class ConverterFixtures : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        // The fixture class serves two suites under two names, and gtest calls this once for each.
        // The second call keeps the movies already made.
        if (dir_)
            return;
        dir_ = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(dir_->isValid());
        // Both sines and the test pictures are endless sources; it is the -t among the output
        // options that ends the movie.
        const QStringList twoMonoSines{"-f", "lavfi", "-i", "sine=f=440:r=48000", "-f", "lavfi", "-i",
                                       "sine=f=660:r=48000"};
        // Input 0 is the picture and inputs 1 and 2 are the sines, so the movie gets one video and
        // two separate mono tracks, one second long.
        const QStringList twoMonoPCM{"-map", "0", "-map", "1", "-map", "2", "-t", "1", "-c:a", "pcm_s16le", "-ac", "1"};
        // A recording as the recorder writes it: 2vuy video, one mono PCM track per source.
        make("rec2vuy.mov", QStringList{"-f", "lavfi", "-i", "testsrc2=size=800x450:rate=15"} + twoMonoSines
                                + twoMonoPCM + QStringList{"-c:v", "rawvideo", "-pix_fmt", "uyvy422"});
        make("rec264.mov", QStringList{"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30"} + twoMonoSines + twoMonoPCM
                               + QStringList{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
        // An already published movie: flattening it keeps H.264 and AAC.
        make("published.mov", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-f", "lavfi", "-i",
                               "sine=f=440:r=44100", "-t", "1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                               "yuv420p", "-c:a", "aac", "-ac", "2"});
        // Sound layouts for the processing check.
        const QStringList tone{"-f", "lavfi", "-i", "sine=f=440:r=48000", "-t", "0.2", "-c:a", "pcm_s16le"};
        make("stereo.mov", tone + QStringList{"-ac", "2"});
        make("mono.mov", tone + QStringList{"-ac", "1"});
        make("six.mov", tone + QStringList{"-ac", "6"});
        make("twostereo.mov", QStringList{"-f", "lavfi", "-i", "sine=f=440:r=48000", "-f", "lavfi", "-i",
                                          "sine=f=660:r=48000", "-map", "0", "-map", "1", "-t", "0.2", "-c:a",
                                          "pcm_s16le", "-ac", "2"});
        // Has a video track and no sound at all, which serves both the layout check and the
        // failing AAC export.
        make("silent.mov", {"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10", "-t", "0.3", "-c:v", "libx264",
                            "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    }
    // Only builds a path and doesn't ask whether the file exists, so tests can name missing.mov on
    // purpose.
    static QString fixture(const QString& name) { return dir_->filePath(name); }

protected:
    void SetUp() override
    {
        ASSERT_TRUE(out_.isValid());
        // A temporary folder of this test alone, so that leftovers can be counted.
        ASSERT_TRUE(tmp_.isValid());
        // qgetenv gives a null array for an unset variable and an empty one for a variable set to
        // nothing; TearDown relies on that difference.
        previousTmp_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmp_.path()));
        // Has to be asked after TMPDIR is changed, otherwise it would name the folder used outside
        // this test.
        privateTmp_ = StandardPaths::temporaryDirectory();
    }
    void TearDown() override
    {
        // A variable that was unset must be unset again; putting back an empty value would leave
        // TMPDIR defined for whatever runs next in this process.
        if (previousTmp_.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", previousTmp_);
    }

    QString out(const QString& name) const { return out_.filePath(name); }
    static QStringList entries(const QString& folder)
    {
        // Hidden and System bring dot files and dangling symlinks into the list, so a leftover of
        // that sort is counted too.
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    // Kept apart from tmp_, so a stray file beside the movie can be told from one left in the
    // temporary folder.
    QTemporaryDir out_;
    QTemporaryDir tmp_;
    QString privateTmp_;

private:
    static void make(const QString& name, const QStringList& args)
    {
        // The output name goes last, which makes the arguments after the final -i output options.
        // With "-v error" the captured text holds just the errors, fit for the failure message.
        const auto r = legacytest::run("ffmpeg", QStringList{"-v", "error", "-y"} + args + QStringList{fixture(name)});
        ASSERT_EQ(r.exitCode, 0) << name.toStdString() << ": " << r.err.toStdString();
    }

    static std::unique_ptr<QTemporaryDir> dir_; // shared by the suites, gone at exit
    QByteArray previousTmp_;
};

std::unique_ptr<QTemporaryDir> ConverterFixtures::dir_;

QList<QJsonObject> streamsOfType(const QJsonObject& probed, const QString& type)
{
    QList<QJsonObject> found;
    for (const QJsonValue& v : probed.value("streams").toArray())
        if (v.toObject().value("codec_type").toString() == type)
            found << v.toObject();
    return found;
}

double formatDuration(const QJsonObject& probed)
{
    // The duration is stored as text. If it is missing, the chain of empty values ends in 0.0,
    // which fails a check for one second.
    return probed.value("format").toObject().value("duration").toString().toDouble();
}

// What a caller expects to find at the destination: one H.264 4:2:0 picture of this size, one
// AAC stereo track, one second long, decodable without complaint.
void expectPublishable(const QString& path, int width, int height, int audioStreams = 1)
{
    QString error;
    const QJsonObject probed = probe(path, &error, false);
    // A failed ASSERT leaves this helper only; the calling test goes on with its own checks.
    ASSERT_FALSE(probed.isEmpty()) << error.toStdString();
    const auto video = streamsOfType(probed, "video");
    ASSERT_EQ(video.size(), 1);
    EXPECT_EQ(video[0].value("codec_name").toString(), "h264");
    EXPECT_EQ(video[0].value("pix_fmt").toString(), "yuv420p");
    EXPECT_EQ(video[0].value("width").toInt(), width);
    EXPECT_EQ(video[0].value("height").toInt(), height);
    const auto audio = streamsOfType(probed, "audio");
    ASSERT_EQ(audio.size(), audioStreams);
    for (const QJsonObject& a : audio) {
        EXPECT_EQ(a.value("codec_name").toString(), "aac");
        EXPECT_EQ(a.value("channels").toInt(), 2);
    }
    // AAC codes sound in frames of 1024 samples, about 23 ms at 44.1 kHz, so the length need not
    // come out at exactly one second. Anything from 0.9 to 1.1 passes.
    EXPECT_NEAR(formatDuration(probed), 1.0, 0.1);
    // Probing reads what the streams claim to be; decoding also shows that the samples themselves
    // can be read.
    EXPECT_TRUE(legacytest::decodesCleanly(path, &error)) << error.toStdString();
}

// The top-level atom types of a container, in order.
QList<FourCC> topLevelTypes(const AtomContainer& container)
{
    QList<FourCC> types;
    AtomContainer::Ref child = 0;
    // Parent 0 is the top level, and 0 as the current child asks for the first one. Child starts
    // at 0 and the walk ends when it is 0 again, so an empty container gives an empty list.
    for (container.nextChildAnyType(0, 0, &child); child != 0; container.nextChildAnyType(0, child, &child)) {
        FourCC type = 0;
        container.typeAndID(child, &type, nullptr);
        types << type;
    }
    return types;
}

QByteArray leaf(const AtomContainer& container, AtomContainer::Ref parent, const char* type)
{
    QByteArray data;
    // Looks for the atom with ID 1 alone; a second atom of the same type under another ID would
    // not be noticed.
    container.atomData(container.findChildByID(parent, code(type), 1), &data);
    return data;
}

// ---- Names, exporters and settings

TEST(ConverterNames, TypesAndNames)
{
    // Matching is case-sensitive, and a name that isn't known counts as type 0: "IPOD" gives 0,
    // not 1.
    const QList<QPair<QString, int>> names{{"h264", 0}, {"ipod", 1}, {"ipad", 2}, {"", 0}, {"IPOD", 0}, {"mp4", 0}};
    for (const auto& [name, type] : names)
        EXPECT_EQ(QTVideoConverter::typeForName(name), type) << name.toStdString();
    // Numbers outside 0 to 2 fall back to "h264", so 7 becomes "h264" and then 0 when turned back
    // into a type.
    const QList<QPair<int, QString>> types{{0, "h264"}, {1, "ipod"}, {2, "ipad"}, {7, "h264"}, {-1, "h264"}};
    for (const auto& [type, name] : types)
        EXPECT_EQ(QTVideoConverter::nameForType(type), name) << type;
}

TEST(ConverterExport, AttributesPerType)
{
    // Until a type is set the converter exports as M4VH, while type 0 set explicitly gives MooV in
    // the table below. Calling setConversionType therefore matters even for 0.
    QTVideoConverter fresh("/nowhere.mov", nullptr);
    EXPECT_EQ(fresh.exportType(), fourCC("M4VH"));
    EXPECT_EQ(fresh.exportAttributes().value(MovieAttribute::ExportType).toLongLong(), qlonglong(fourCC("M4VH")));

    struct Case {
        int type;
        bool flattenOnly;
        QVariantMap expected; // without the settings bytes
        bool hasSettings;
    };
    const QVariantMap exportOf = {{"QTMovieExport", true}, {"QTMovieExportManufacturer", qlonglong(fourCC("appl"))}};
    auto with = [&](const char* type) {
        QVariantMap m = exportOf;
        m.insert("QTMovieExportType", qlonglong(code(type)));
        return m;
    };
    // Type 5 shows that an unknown number shares the MooV export of type 0 but not its settings.
    const QList<Case> cases{
        {0, false, with("MooV"), true},
        {0, true, {{"QTMovieFlatten", true}}, false},
        {1, true, with("M4VP"), false}, // flattenOnly is for type 0 alone
        {2, false, with("M4VH"), false},
        {5, false, with("MooV"), false},
    };
    for (const Case& c : cases) {
        QTVideoConverter converter("/nowhere.mov", nullptr);
        converter.setConversionType(c.type);
        converter.setFlattenOnly(c.flattenOnly);
        QVariantMap attributes = converter.exportAttributes();
        // take() removes the settings as it returns them, and returns an invalid value if there
        // were none. It must come before the comparison, since the expected maps leave the
        // settings out.
        EXPECT_EQ(attributes.take("QTMovieExportSettings").isValid(), c.hasSettings) << c.type;
        EXPECT_EQ(attributes, c.expected) << c.type << " " << c.flattenOnly;
        // Depends on the type alone: with type 0 and flattenOnly the custom settings still exist,
        // although the attributes don't carry them.
        EXPECT_EQ(converter.customSettings().isNull(), c.type != 0) << c.type;
    }
}

TEST(ConverterSettings, EmptyContainerHoldsOnlyFastSave)
{
    const AtomContainer container = QTConverterBase::constructFullQTAtomContainer(nullptr, nullptr);
    EXPECT_EQ(topLevelTypes(container), (QList<FourCC>{fourCC("save")}));
    const AtomContainer::Ref save = container.findChildByID(0, fourCC("save"), 1);
    ASSERT_NE(save, 0);
    EXPECT_EQ(container.countChildren(save), 1);
    // The value is a single byte of 1, not the character "1".
    EXPECT_EQ(leaf(container, save, "fast"), QByteArray(1, '\1'));
}

TEST(ConverterSettings, FullContainerOrderAndContents)
{
    const QString resources = SavedSettings::libraryResourcePath();
    const auto audio = SavedSettings::loadFromBundle(resources, "AAC-Stereo44", false);
    const auto video = SavedSettings::loadFromBundle(resources, "H264", true);
    ASSERT_TRUE(audio && video);
    // The expected order is built from the atoms in the settings files themselves, so a change to
    // those files needs no change here.
    const QList<FourCC> audioTypes = topLevelTypes(*audio->atomContainer());
    const QList<FourCC> videoTypes = topLevelTypes(*video->atomContainer());
    // With an empty list the order checks below would pass without showing that any settings were
    // copied.
    ASSERT_FALSE(audioTypes.isEmpty());
    ASSERT_FALSE(videoTypes.isEmpty());

    // Audio is the first argument, yet the video atoms come first in the result, followed by envi
    // and isiz, then the audio atoms, enso and save.
    const AtomContainer both = QTConverterBase::constructFullQTAtomContainer(audio.get(), video.get());
    EXPECT_EQ(topLevelTypes(both), (videoTypes + QList<FourCC>{fourCC("envi"), fourCC("isiz")} + audioTypes
                                     + QList<FourCC>{fourCC("enso"), fourCC("save")}));
    const AtomContainer::Ref isiz = both.findChildByID(0, fourCC("isiz"), 1);
    // One zero byte is expected, which differs from an empty array, so an atom without data fails
    // here.
    EXPECT_EQ(leaf(both, isiz, "dint"), QByteArray(1, '\0'));
    EXPECT_EQ(leaf(both, isiz, "uenf"), QByteArray(1, '\0'));
    // The settings' atoms arrive whole: the video codec reads back from the copy.
    SavedSettings copy;
    copy.setAtomContainer(both);
    EXPECT_EQ(copy.codec(), video->codec());

    // Without video settings envi and isiz drop out as well, while enso stays with the audio and
    // save still closes the container.
    const AtomContainer audioOnly = QTConverterBase::constructFullQTAtomContainer(audio.get(), nullptr);
    EXPECT_EQ(topLevelTypes(audioOnly), (audioTypes + QList<FourCC>{fourCC("enso"), fourCC("save")}));

    // The type-0 converter hands exactly this container to the exporter.
    QTVideoConverter converter("/nowhere.mov", nullptr);
    converter.setConversionType(0);
    EXPECT_EQ(converter.customSettings(), both.data());
}

// ---- Progress arithmetic

TEST(ConverterProgress, UpdatesAreClampedAndOnlyInTheUpdatePhase)
{
    ProgressRecorder delegate;
    QTVideoConverter converter("/nowhere.mov", &delegate);
    // Each pair is the fraction reported by the write and the one passed on: 1.2 is cut to 1.0 and
    // -0.1 is raised to 0.0.
    const QList<QPair<double, double>> cases{{0.3, 0.3}, {1.2, 1.0}, {-0.1, 0.0}, {1.0, 1.0}};
    for (const auto& [reported, told] : cases) {
        delegate.fractions.clear();
        EXPECT_TRUE(converter.movieShouldContinueOperation(nullptr, {}, MovieOperationPhase::Update, reported, {}));
        EXPECT_EQ(delegate.fractions, QList<double>{told}) << reported;
        EXPECT_EQ(converter.conversionPercentage(), told);
    }
    // Begin and End let the write go on but don't reach the delegate, so the 1.0 that comes with
    // End is not reported.
    delegate.fractions.clear();
    EXPECT_TRUE(converter.movieShouldContinueOperation(nullptr, {}, MovieOperationPhase::Begin, 0.0, {}));
    EXPECT_TRUE(converter.movieShouldContinueOperation(nullptr, {}, MovieOperationPhase::End, 1.0, {}));
    EXPECT_TRUE(delegate.fractions.isEmpty());

    // The delegate's refusal is returned as it is, and that is how a caller cancels a running
    // write.
    delegate.answer = [](double) { return false; };
    EXPECT_FALSE(converter.movieShouldContinueOperation(nullptr, {}, MovieOperationPhase::Update, 0.5, {}));

    // Without a delegate the write always goes on.
    QTVideoConverter alone("/nowhere.mov", nullptr);
    EXPECT_TRUE(alone.movieShouldContinueOperation(nullptr, {}, MovieOperationPhase::Update, 0.5, {}));
    EXPECT_TRUE(alone.sendProgressUpdate());
}

TEST(ConverterProgress, MuxerHalvesExportAndFlatten)
{
    ProgressRecorder delegate;
    QTAudioMuxer muxer("/nowhere.mov", &delegate);
    // Lets the work go on and reports nothing: the fractions compared at the end start with 0.25.
    EXPECT_TRUE(muxer.runEventLoopFromProgressCallback());
    muxer.setConversionPercentage(0.5);
    muxer.setFlattenPercentage(0.0);
    // Overall progress is the mean of the two stages: (0.5 + 0.0) / 2 = 0.25.
    EXPECT_TRUE(muxer.sendProgressUpdate());
    // Outside the AAC export the write's progress is the flatten's.
    EXPECT_TRUE(muxer.movieShouldContinueOperation(nullptr, {}, MovieOperationPhase::Update, 1.4, {}));
    // The 1.4 was cut to 1.0 before it was averaged, so the delegate heard (0.5 + 1.0) / 2 = 0.75.
    EXPECT_EQ(muxer.flattenPercentage(), 1.0);
    EXPECT_EQ(muxer.conversionPercentage(), 0.5);
    // Set back so that the last report can't come from the mean, which would now be 0.25. The 1.0
    // must be sent by processingCompleted itself.
    muxer.setFlattenPercentage(0.0);
    muxer.processingCompleted();
    EXPECT_EQ(delegate.fractions, (QList<double>{0.25, 0.75, 1.0}));
    EXPECT_EQ(delegate.completions, 1);
}

// ---- Conversions

using VideoConversion = ConverterFixtures;

TEST_F(VideoConversion, EveryExportTypeGivesH264AndAAC)
{
    struct Case {
        QString source;
        int type;
        bool flattenOnly;
        int width, height;
    };
    // The iPod type fits the picture into a smaller size with its shape kept: 800x450 times 0.8 is
    // 640x360. A 320x180 source is not enlarged, and the iPad type leaves 800x450 alone.
    const QList<Case> cases{
        {"rec2vuy.mov", QTVideoConverter::typeForName("h264"), false, 800, 450},
        {"rec2vuy.mov", QTVideoConverter::typeForName("ipod"), false, 640, 360},
        {"rec2vuy.mov", QTVideoConverter::typeForName("ipad"), false, 800, 450},
        {"rec264.mov", QTVideoConverter::typeForName("ipod"), true, 320, 180}, // flattenOnly is for type 0 alone
        {"published.mov", QTVideoConverter::typeForName("h264"), true, 320, 180},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(stringWithFormat("%@ type %d flatten %d", c.source, c.type, c.flattenOnly).toStdString());
        ProgressRecorder delegate;
        // Starts at -1, so the check for 0 below also fails if no update ever arrives.
        int completionsBeforeLast = -1;
        // Overwritten on each update, so in the end it holds the completion count as it stood at
        // the last one.
        delegate.onUpdate = [&] { completionsBeforeLast = delegate.completions; };
        // Nothing has made the folder "sub", so the first conversion has to create it. Type and
        // flag together differ in every row, which gives each case its own file.
        const QString destination = out(stringWithFormat("sub/%d-%d.mov", c.type, c.flattenOnly));
        QTVideoConverter converter(fixture(c.source), &delegate);
        converter.setConversionType(c.type);
        converter.setFlattenOnly(c.flattenOnly);
        converter.convertMovie(destination);

        expectPublishable(destination, c.width, c.height);
        ASSERT_GE(delegate.fractions.size(), 2);
        EXPECT_EQ(delegate.fractions.first(), 0.0);
        EXPECT_EQ(delegate.fractions.last(), 1.0);
        EXPECT_EQ(completionsBeforeLast, 0); // 1.0 comes before the completion
        EXPECT_EQ(delegate.completions, 1);
        EXPECT_TRUE(std::is_sorted(delegate.fractions.begin(), delegate.fractions.end()));
        EXPECT_TRUE(converter.filename().isEmpty()); // used once
    }
    // Hidden entries count too, so five cases must leave exactly five entries; a partial or
    // working file would raise the number.
    EXPECT_EQ(entries(out("sub")).size(), cases.size()); // nothing beside the movies
}

TEST_F(VideoConversion, CancellingLeavesNoFile)
{
    for (int type : {0, 2}) {
        ProgressRecorder delegate;
        // The 0.0 sent before the write is not a cancellation; the first answer during it is.
        delegate.answer = [](double) { return false; };
        const QString destination = out(stringWithFormat("cancel-%d.mov", type));
        QTVideoConverter converter(fixture("rec264.mov"), &delegate);
        converter.setConversionType(type);
        try {
            converter.convertMovie(destination);
            ADD_FAILURE() << "no exception";
        } catch (const ErrorException& e) {
            EXPECT_EQ(e.name(), "CouldNotConvertMovie");
            EXPECT_TRUE(e.reason().startsWith(stringWithFormat(
                "The movie %@ couldn't be converted to iPad/iPhone format: ", fixture("rec264.mov"))))
                << e.reason().toStdString();
            // The cancellation code must be found both in the exception's own error and in the
            // underlying error of its user info.
            EXPECT_EQ(e.error().code, MovieErr::userCanceledErr);
            EXPECT_EQ(e.userInfo().value(kErrorUnderlyingErrorKey).value<VMRError>().code, MovieErr::userCanceledErr);
        }
        // One report is the 0.0 before the write, whose refusal is ignored; the second comes from
        // the write and stops it.
        EXPECT_GE(delegate.fractions.size(), 2);
        EXPECT_EQ(delegate.completions, 0);
        EXPECT_TRUE(converter.filename().isEmpty());
    }
    EXPECT_TRUE(entries(out_.path()).isEmpty());
}

TEST_F(VideoConversion, MissingSourceIsCantOpenMovie)
{
    ProgressRecorder delegate;
    QTVideoConverter converter(fixture("missing.mov"), &delegate);
    try {
        converter.convertMovie(out("x.mov"));
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "CantOpenMovie");
        EXPECT_FALSE(e.reason().isEmpty());
    }
    // Opening the source fails before the first progress report, so the delegate doesn't even hear
    // 0.0.
    EXPECT_TRUE(delegate.fractions.isEmpty());
    EXPECT_FALSE(QFile::exists(out("x.mov")));
}

// A symlink at the destination is replaced by the new movie; the file it pointed at is untouched.
TEST_F(VideoConversion, SymlinkAtDestinationIsNotFollowed)
{
    const QString victim = out("victim.txt");
    {
        // The inner block closes the file, so its text is on disk before the conversion starts.
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    const QString destination = out("link.mov");
    ASSERT_TRUE(QFile::link(victim, destination));

    QTVideoConverter converter(fixture("published.mov"), nullptr);
    converter.setConversionType(0);
    converter.setFlattenOnly(true);
    converter.convertMovie(destination);

    // Had the link been followed, it would still be a link and the movie would have overwritten
    // the text file.
    EXPECT_FALSE(QFileInfo(destination).isSymLink());
    expectPublishable(destination, 320, 180);
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "keep me");
}

// ---- Audio mixdown

using AudioMux = ConverterFixtures;

TEST_F(AudioMux, TwoMonoTracksBecomeOneStereoAACBesideTheVideo)
{
    // The muxer does its work on the main thread; starting there means this call needs no
    // hand-over.
    ASSERT_TRUE(isMainThread());
    ProgressRecorder delegate;
    QString tempSeen;
    QTAudioMuxer muxer(fixture("rec264.mov"), &delegate);
    delegate.onUpdate = [&] {
        // The path is known only while the muxer works, as it is cleared at the end. The first
        // update that finds it set keeps it for the checks below.
        if (tempSeen.isEmpty())
            tempSeen = muxer.tempAudioFile();
    };
    // The destination is a symlink to a file that must survive.
    const QString victim = out("victim.mov");
    ASSERT_TRUE(QFile::copy(fixture("published.mov"), victim));
    const QString destination = out("mixed.mov");
    ASSERT_TRUE(QFile::link(victim, destination));

    muxer.muxMovieTo(destination);

    EXPECT_FALSE(QFileInfo(destination).isSymLink());
    EXPECT_EQ(QFileInfo(victim).size(), QFileInfo(fixture("published.mov")).size());
    expectPublishable(destination, 320, 180);
    const QJsonObject probed = probe(destination, nullptr, false);
    // Counts streams of every kind, so a leftover track that is neither video nor audio would
    // show.
    EXPECT_EQ(probed.value("streams").toArray().size(), 2);

    // Flattened: the movie stands alone once the source is gone.
    const QString copyOfSource = out("source.mov");
    // The source is about to be deleted, and the fixture itself is shared with other tests.
    ASSERT_TRUE(QFile::copy(fixture("rec264.mov"), copyOfSource));
    QTAudioMuxer second(copyOfSource, nullptr);
    second.muxMovieTo(out("mixed2.mov"));
    // A movie that merely referred to its source would lose its media here, and the check that
    // follows would fail.
    ASSERT_TRUE(QFile::remove(copyOfSource));
    expectPublishable(out("mixed2.mov"), 320, 180);

    // Progress: 0.0, the export up to 0.5, the flatten on to 1.0, then completion.
    ASSERT_GE(delegate.fractions.size(), 3);
    EXPECT_EQ(delegate.fractions.first(), 0.0);
    EXPECT_EQ(delegate.fractions.last(), 1.0);
    EXPECT_TRUE(std::is_sorted(delegate.fractions.begin(), delegate.fractions.end()));
    // At least one report must fall in the export's half, so a jump from 0.0 straight into the
    // flatten fails.
    EXPECT_TRUE(std::any_of(delegate.fractions.begin(), delegate.fractions.end(),
                            [](double f) { return f > 0.0 && f <= 0.5; }));
    EXPECT_EQ(delegate.completions, 1);

    // The AAC movie lived in the private temporary folder and is gone.
    ASSERT_FALSE(tempSeen.isEmpty());
    EXPECT_EQ(QFileInfo(tempSeen).absolutePath(), privateTmp_);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(privateTmp_).constData(), &st), 0);
    // The mask removes the file type bits; what remains must give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(muxer.tempAudioFile().isEmpty());
    EXPECT_TRUE(entries(privateTmp_).isEmpty()) << entries(privateTmp_).join(' ').toStdString();
    EXPECT_FALSE(muxer.aacSettings()); // used once
}

TEST_F(AudioMux, FailuresLeaveNoTemporaryFileAndReleaseTheLock)
{
    struct Case {
        QString source;
        std::function<bool(double)> answer;
        QString exception;
        QString reasonStart;
    };
    const QString source = fixture("rec264.mov");
    // The answers choose the stage to stop. Accepting only 0.0 refuses the first real step of the
    // export. Accepting up to 0.5 lets the whole export through, so 0.25 passes and 0.6, already
    // in the flatten, is refused. An empty reason start matches any text, so those rows check the
    // exception name alone.
    const QList<Case> cases{
        // cancelled during the AAC export, then during the flatten
        {"rec264.mov", [](double f) { return f == 0.0; }, "CouldNotConvert",
         stringWithFormat("The audio file %@ couldn't be converted to AAC: ", source)},
        {"rec264.mov", [](double f) { return f <= 0.5; }, "CouldNotConvert2",
         stringWithFormat("The movie %@ couldn't be converted to AAC: ", source)},
        {"silent.mov", nullptr, "CouldNotConvert", ""}, // no sound to export
        {"missing.mov", nullptr, "CantOpenMovie", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exception.toStdString() + " " + c.source.toStdString());
        ProgressRecorder delegate;
        delegate.answer = c.answer;
        QTAudioMuxer muxer(fixture(c.source), &delegate);
        try {
            muxer.muxMovieTo(out("mixed.mov"));
            ADD_FAILURE() << "no exception";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), c.exception) << e.reason().toStdString();
            EXPECT_TRUE(e.reason().startsWith(c.reasonStart)) << e.reason().toStdString();
        }
        EXPECT_EQ(delegate.completions, 0);
        EXPECT_FALSE(QFile::exists(out("mixed.mov")));
        EXPECT_TRUE(entries(privateTmp_).isEmpty()) << entries(privateTmp_).join(' ').toStdString();
        bool lockFree = false;
        // Another thread has to try the lock: the owner of a recursive lock would get it again,
        // and for a plain std::mutex the attempt would be undefined. The join comes before
        // lockFree is read.
        std::thread([&] {
            if (Device::generalQTLock().try_lock()) {
                lockFree = true;
                // Given back at once, since the next case needs the lock again.
                Device::generalQTLock().unlock();
            }
        }).join();
        EXPECT_TRUE(lockFree);
    }
    EXPECT_TRUE(entries(out_.path()).isEmpty());
}

TEST_F(AudioMux, CalledAwayFromTheMainThreadRunsThere)
{
    QString exception;
    bool ranOnMain = false;
    ProgressRecorder delegate;
    delegate.onUpdate = [&] { ranOnMain = isMainThread(); };
    // Polled by the main thread while the worker runs, so it is atomic. The plain exception string
    // is read only after the join.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        QTAudioMuxer muxer(fixture("rec264.mov"), &delegate);
        try {
            muxer.muxMovieTo(out("mixed.mov"));
        } catch (const VMRException& e) {
            // An exception that left the thread function would end the whole process, so its name
            // is carried out and checked later.
            exception = e.name();
        }
        done = true;
    });
    // Joining straight away would block the main thread, which is the very thread the muxing has
    // to run on.
    EXPECT_TRUE(testsupport::waitUntil([&] { return done.load(); }, 60000));
    worker.join();
    EXPECT_TRUE(exception.isEmpty()) << exception.toStdString();
    EXPECT_TRUE(ranOnMain);
    EXPECT_EQ(delegate.completions, 1);
}

TEST_F(AudioMux, RequiresProcessingBySoundLayout)
{
    QTAudioMuxer muxer("/nowhere.mov", nullptr);
    // Only a single stereo track or no sound at all can stay as it is. Two stereo tracks need
    // mixing as much as mono, six channels or two mono tracks do.
    const QList<QPair<QString, bool>> cases{{"stereo.mov", false}, {"twostereo.mov", true}, {"mono.mov", true},
                                            {"six.mov", true},     {"silent.mov", false},   {"rec264.mov", true}};
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(muxer.movieRequiresProcessing(fixture(name)), expected) << name.toStdString();
    // The inner catch checks the name and throws again, because EXPECT_THROW sees only the type
    // and needs the exception to reach it.
    EXPECT_THROW(
        {
            try {
                muxer.movieRequiresProcessing(fixture("missing.mov"));
            } catch (const VMRException& e) {
                EXPECT_EQ(e.name(), "CantOpenMovie");
                throw;
            }
        },
        VMRException);
}

} // namespace
