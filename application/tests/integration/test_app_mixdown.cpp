// glimtra-hd started as a user starts it, with a preset that records the microphone and the
// computer's sound and asks for them mixed into one track: the program hands the finished take
// to the worker it starts itself, puts the mixed movie in the take's place and the original in
// the Trash; the store and the hosting library's open window follow the mixed movie.
#include "BundleResources.h"
#include "FileAlias.h"
#include "ObjectContext.h"
#include "ObjectModel.h"
#include "SessionWorkers.h"
#include "StoreCoordinator.h"
#include "SystemAudioDriver.h"
#include "support/MovieTestSupport.h"
#include "support/LibraryWindow.h"
#include "support/PulseTestSupport.h"
#include "support/ProgramFixture.h"

#include <QDirIterator>
#include <QJsonArray>

#include <csignal>

#include <unistd.h>

class MixdownProgram : public testsupport::ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The computer-sound device, as its installer sets it up.
        const pulsetest::Pactl device =
            pulsetest::loadStereoNullSink(kSystemAudioSinkName, QStringLiteral("glimtra.device.uid=") + kSystemAudioDeviceUID);
        ASSERT_EQ(device.code, 0) << device.out.toStdString();
        module = device.out;
    }
    void TearDown() override
    {
        ProgramTest::TearDown();
        if (!module.isEmpty())
            pulsetest::pactl({QStringLiteral("unload-module"), module});
    }
    void addToEnvironment(QProcessEnvironment& env) override
    {
        if (accessible)
            env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    }
    // The program's presets store, once its first start has made it.
    QString presetsStore()
    {
        for (QDirIterator it(dir.filePath(QStringLiteral("data")), {QStringLiteral("GlimtraHD.xml")}, QDir::Files,
                             QDirIterator::Subdirectories);
             it.hasNext();)
            return it.next();
        return {};
    }
    // Every preset of the store given these values.
    void setInEveryPreset(const QString& store, const QVariantMap& values)
    {
        VMRError e;
        auto model = ObjectModel::fromModelFolder(BundleResources::mainBundleResourcePath() + QStringLiteral("/DataModel.momd"), &e);
        ASSERT_TRUE(model) << e.description().toStdString();
        auto coordinator = std::make_shared<StoreCoordinator>(std::shared_ptr<const ObjectModel>(model));
        ASSERT_TRUE(coordinator->addStore(store, {}, &e)) << e.description().toStdString();
        ObjectContext context(coordinator);
        FetchRequest r;
        r.entityName = QStringLiteral("Preset");
        const QList<ManagedObject*> presets = context.fetch(r);
        ASSERT_FALSE(presets.isEmpty());
        for (ManagedObject* p : presets)
            for (auto it = values.begin(); it != values.end(); ++it)
                p->setValue(it.key(), it.value());
        ASSERT_TRUE(context.save(&e)) << e.description().toStdString();
    }
    // The movie's sound streams (codec, channels, duration) and the length of its picture.
    struct Tracks {
        QList<QJsonObject> audio;
        double videoSeconds = 0;
    };
    static Tracks tracksOf(const QString& movie)
    {
        QString error;
        const QJsonObject probe = movietest::probe(movie, &error, false);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        Tracks t;
        for (const QJsonValue& v : probe.value(QStringLiteral("streams")).toArray()) {
            const QJsonObject s = v.toObject();
            if (s.value(QStringLiteral("codec_type")).toString() == QLatin1String("audio"))
                t.audio << s;
            else if (s.value(QStringLiteral("codec_type")).toString() == QLatin1String("video"))
                t.videoSeconds = s.value(QStringLiteral("duration")).toString().toDouble();
        }
        return t;
    }

    // The first start makes the presets store (and, with a recording, records a take of a
    // second, which the mixdown is not on for); then every preset records both sound sources and
    // mixes them down.
    void turnTheMixdownOn(bool recording = false)
    {
        start({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")});
        ASSERT_TRUE(testsupport::waitUntil([&] { return !presetsStore().isEmpty(); }, 30000));
        if (recording)
            ASSERT_TRUE(recordATake().exists());
        app.terminate();
        ASSERT_TRUE(app.waitForFinished(30000));
        setInEveryPreset(presetsStore(), {{QStringLiteral("mixAudioTo2ch"), true},
                                          {QStringLiteral("captureMicEnabled"), true},
                                          {QStringLiteral("recordSystemAudio"), true}});
    }
    // Records a take into take with the program that runs, and waits until the mixed movie is in
    // its place and the original in the Trash (*original).
    void mixATake(const QString& take, QString* original)
    {
        const QDir movies(dir.filePath(QStringLiteral("movies")));
        const QStringList before = movies.entryList({QStringLiteral("*.mov")}, QDir::Files);
        ASSERT_EQ(ctl({QStringLiteral("start"), QStringLiteral("--file"), take}), 0);
        ASSERT_TRUE(testsupport::waitUntil([&] { return waitFor("recording"); }, 60000));
        // The take's length: long enough for both sources to put sound in their tracks.
        testsupport::spin(2000);
        ASSERT_EQ(ctl({QStringLiteral("stop")}), 0);
        ASSERT_TRUE(testsupport::waitUntil([&] { return waitFor("idle"); }, 60000));
        // The original goes to the Trash and the mixed copy takes its place, leaving nothing beside it.
        const QString trash = dir.filePath(QStringLiteral("data/Trash/files"));
        ASSERT_TRUE(testsupport::waitUntil([&] {
            const QFileInfoList moved = QDir(trash).entryInfoList({QStringLiteral("*.mov")}, QDir::Files);
            if (!moved.isEmpty())
                *original = moved.first().filePath();
            QStringList added = movies.entryList({QStringLiteral("*.mov")}, QDir::Files);
            for (const QString& earlier : before)
                added.removeAll(earlier);
            return !original->isEmpty() && added == QStringList{QFileInfo(take).fileName()};
        }, 120000)) << "the take was not mixed down; it has " << tracksOf(take).audio.size() << " sound tracks\n"
                     << QString::fromUtf8(app.readAll()).right(4000).toStdString();
    }
    // Records a take of both sound sources with the mixdown on, into take, and waits until the
    // mixed movie is in its place and the original in the Trash (*original).
    void recordAMixedTake(const QString& take, QString* original)
    {
        turnTheMixdownOn();
        if (HasFatalFailure())
            return;
        start({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")});
        mixATake(take, original);
    }
    // The files the recordings store's recordings stand for, as their aliases find them.
    QStringList storedRecordings()
    {
        VMRError e;
        auto model = ObjectModel::fromModelFolder(BundleResources::mainBundleResourcePath() + QStringLiteral("/Recordings.momd"), &e);
        EXPECT_TRUE(model) << e.description().toStdString();
        if (!model)
            return {};
        auto coordinator = std::make_shared<StoreCoordinator>(std::shared_ptr<const ObjectModel>(model));
        EXPECT_TRUE(coordinator->addStore(dir.filePath(QStringLiteral("data/Glimtra HD/GlimtraRecordings.xml")), {}, &e))
            << e.description().toStdString();
        ObjectContext context(coordinator);
        FetchRequest r;
        r.entityName = QStringLiteral("Recording");
        QStringList files;
        for (ManagedObject* o : context.fetch(r)) {
            auto alias = FileAlias::fromArchive(o->value(QStringLiteral("alias")).toByteArray());
            files << (alias ? alias->resolve() : QStringLiteral("(no alias)"));
        }
        return files;
    }

    pulsetest::ServerLock soundLock;
    QString module;
    // Whether the program shows its widgets to assistive tools (AT-SPI).
    bool accessible = false;
};

TEST_F(MixdownProgram, ATakeOfMicrophoneAndComputerSoundIsMixedIntoOneStereoTrackInItsPlace)
{
    const QString take = dir.filePath(QStringLiteral("movies/Take.mov"));
    QString original;
    recordAMixedTake(take, &original);
    if (HasFatalFailure())
        return;
    const Tracks before = tracksOf(original);
    ASSERT_EQ(before.audio.size(), 2) << "the take was recorded with both sound sources";
    const Tracks after = tracksOf(take);
    ASSERT_EQ(after.audio.size(), 1);
    EXPECT_EQ(after.audio[0].value(QStringLiteral("codec_name")).toString(), QStringLiteral("aac"));
    EXPECT_EQ(after.audio[0].value(QStringLiteral("channels")).toInt(), 2);
    // As long as the take: the picture is copied as it was and the sound is not cut.
    EXPECT_NEAR(after.videoSeconds, before.videoSeconds, 0.05);
    const double soundBefore = before.audio[0].value(QStringLiteral("duration")).toString().toDouble();
    EXPECT_GT(soundBefore, 1.0);
    EXPECT_NEAR(after.audio[0].value(QStringLiteral("duration")).toString().toDouble(), soundBefore, 0.1);
}

// The store keeps the mixed movie as the take's recording: a crash right after the mixdown must
// not leave the recording following the original into the Trash.
TEST_F(MixdownProgram, ARecordingKilledAfterItsMixdownIsTheMixedMovieInItsPlace)
{
    const QString take = dir.filePath(QStringLiteral("movies/Take.mov"));
    QString original;
    recordAMixedTake(take, &original);
    if (HasFatalFailure())
        return;
    // Killed as a crash ends it, a moment after the mixed movie took the take's place.
    testsupport::spin(1000);
    app.kill();
    ASSERT_TRUE(app.waitForFinished(30000));
    EXPECT_EQ(storedRecordings(), QStringList{QFileInfo(take).absoluteFilePath()});
}

// A take mixed down while the hosting library is open: the library's item for it is the mixed
// movie in the take's place, not the original that the mixdown moved to the Trash.
TEST_F(MixdownProgram, TheLibrarysItemOfATakeMixedWhileItIsOpenIsTheMixedMovieInItsPlace)
{
    if (!testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs the accessibility bus launcher";
    // A first take gives the intro of the third start a recording to offer; trying the service
    // from it opens the library.
    turnTheMixdownOn(true);
    if (HasFatalFailure())
        return;
    testsupport::AtSpiClient atspi;
    ASSERT_TRUE(atspi.connected());
    accessible = true;
    start({QStringLiteral("-vmr_up_times_run"), QStringLiteral("2"), QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")});
    tryTheServiceFromTheIntro();
    if (HasFatalFailure())
        return;

    const QString take = dir.filePath(QStringLiteral("movies/Take.mov"));
    QString original;
    mixATake(take, &original);
    if (HasFatalFailure())
        return;
    // The library window's item of the take names its movie's file to assistive tools.
    std::optional<testsupport::AtSpiNode> root, item;
    QString file;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        if (!root)
            root = atspi.application(app.processId());
        item = root ? testsupport::libraryItem(atspi, *root, QStringLiteral("Take")) : std::nullopt;
        file = item ? atspi.description(*item) : QString();
        return QFileInfo(file).canonicalFilePath() == QFileInfo(take).canonicalFilePath();
    }, 30000)) << "the library's item is " << (item ? "of " + file.toStdString() : std::string("not there"))
               << ", not of the mixed movie " << take.toStdString() << " (the original went to " << original.toStdString() << ")";
}

// The program killed while the worker writes a take's mixed copy: the next start makes the copy
// again and puts it in the take's place, so that the take is mixed as asked, listed once, and no
// copy is left beside it.
TEST_F(MixdownProgram, AMixdownCutOffByAKillIsMadeAgainAtTheNextStart)
{
    turnTheMixdownOn();
    if (HasFatalFailure())
        return;
    const QStringList settings{QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO"), QStringLiteral("-vmrLoggingEnabled"),
                               QStringLiteral("YES"), QStringLiteral("-applicationLoggingLevel"), QStringLiteral("3")};
    // The worker of an earlier program ends by itself once its client has gone; until then the
    // program would use it instead of a worker of its own.
    ASSERT_TRUE(testsupport::waitUntil([] { return sessionWorkers().isEmpty(); }, 60000)) << "a worker of an earlier program stays";
    start(settings);
    pid_t worker = 0;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (worker = workerOf(app.processId())) != 0; }, 60000)) << "no worker was started";
    const QString take = dir.filePath(QStringLiteral("movies/Take.mov"));
    const QString copy = dir.filePath(QStringLiteral("movies/Take.muxed.mov"));
    ASSERT_EQ(ctl({QStringLiteral("start"), QStringLiteral("--file"), take}), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return waitFor("recording"); }, 60000));
    testsupport::spin(4000);
    ASSERT_EQ(ctl({QStringLiteral("stop")}), 0);
    // The worker held as soon as it begins the copy, the program while the worker writes it whole,
    // then killed before it could put the copy in the take's place.
    QElapsedTimer waited;
    waited.start();
    bool asked = false;
    while (!(asked = QFileInfo::exists(copy)) && waited.elapsed() < 120000 && app.state() == QProcess::Running)
        ::usleep(500);
    ::kill(worker, SIGSTOP);
    const qint64 program = app.processId();
    ::kill(pid_t(program), SIGSTOP);
    ::kill(worker, SIGCONT);
    // The channels of each sound track of a movie that may still be written ("" when unreadable).
    auto channels = [](const QString& movie) {
        QProcess probe;
        probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                                QStringLiteral("a"), QStringLiteral("-show_entries"), QStringLiteral("stream=channels"),
                                                QStringLiteral("-of"), QStringLiteral("csv=p=0"), movie});
        probe.waitForFinished(30000);
        return probe.exitCode() == 0 ? QString::fromUtf8(probe.readAllStandardOutput()).trimmed() : QString();
    };
    const bool written = asked && testsupport::waitUntil([&] { return channels(copy) == QLatin1String("2"); }, 120000);
    app.kill();
    app.waitForFinished(30000);
    const QString output = QString::fromUtf8(app.readAll());
    ASSERT_TRUE(asked) << "the mixdown was never begun\n" << output.right(3000).toStdString();
    ASSERT_TRUE(written) << "the worker wrote no whole copy";
    ASSERT_EQ(tracksOf(take).audio.size(), 2) << "the take was mixed before the kill";

    start(settings);
    const QString trash = dir.filePath(QStringLiteral("data/Trash/files"));
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return !QDir(trash).entryList({QStringLiteral("*.mov")}, QDir::Files).isEmpty() && !QFileInfo::exists(copy)
               && channels(take) == QLatin1String("2");
    }, 120000)) << "the take was not mixed at the next start; the movies folder holds "
                << QDir(dir.filePath(QStringLiteral("movies"))).entryList(QDir::Files).join(u' ').toStdString() << "\n"
                << QString::fromUtf8(app.readAll()).right(3000).toStdString();
    const Tracks mixed = tracksOf(take);
    ASSERT_EQ(mixed.audio.size(), 1);
    EXPECT_EQ(mixed.audio[0].value(QStringLiteral("channels")).toInt(), 2);
    testsupport::stopProcess(app, 30000);
    EXPECT_EQ(storedRecordings(), QStringList{QFileInfo(take).absoluteFilePath()});
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("movies"))).entryList(QDir::Files), QStringList{QStringLiteral("Take.mov")});
}
