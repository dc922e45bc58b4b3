/*
 * Checks what a first start leaves on disk and in the settings, and how folder settings that
 * cannot be used are replaced later. The fixture points XDG_VIDEOS_DIR into a temporary folder and
 * gives each test a UserDefaults object with its own file there. registerDefaultsWith() creates
 * the folders and supplies a value for keys the user has not stored; repairFolders() then looks at
 * the two folder settings and overwrites the ones it rejects. The variable has to be set before
 * either is called, because the movie folder is derived from it.
 */
#include "PreferencesController.h"
#include "StandardPaths.h"
#include "UserDefaults.h"
#include "VMRAVFoundationLoader.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A home whose videos folder does not exist yet, as on a first start, with its own defaults file.
class DefaultsHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.isValid());
        // The variable belongs to the whole process, so the old value is kept for TearDown() to
        // put back for the tests that follow.
        savedVideos_ = qgetenv("XDG_VIDEOS_DIR");
        videos_ = root_.path() + QStringLiteral("/Videos");
        qputenv("XDG_VIDEOS_DIR", videos_.toUtf8());
        defaults_ = std::make_unique<UserDefaults>(QStringLiteral("test.defaults"), root_.path() + QStringLiteral("/prefs.plist"));
    }
    void TearDown() override { qputenv("XDG_VIDEOS_DIR", savedVideos_); }

    // Declared before the settings object and so destroyed after it: the folder is deleted only
    // once nothing uses the file inside.
    QTemporaryDir root_;
    QByteArray savedVideos_;
    QString videos_;
    std::unique_ptr<UserDefaults> defaults_;
};

} // namespace

TEST_F(DefaultsHome, FirstStartMakesThePrivateFoldersAndRegistersTheTable)
{
    // Makes sure that the folders found below were created by the registration.
    ASSERT_FALSE(QFileInfo::exists(videos_));
    PreferencesController::registerDefaultsWith(*defaults_);

    const QString movies = videos_ + QStringLiteral("/Glimtra HD");
    const QString temporary = movies + QStringLiteral("/Temporary");
    EXPECT_TRUE(QFileInfo(movies).isDir());
    ASSERT_TRUE(QFileInfo(temporary).isDir());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(temporary).constData(), &st), 0);
    // The mask drops the file type bits that stat() also reports. The comparison is exact: a group
    // or other bit fails it, and so does a missing owner bit.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "half-written recordings must be private to the user";

    // The registered paths must be the very folders just created, or recordings would go to a
    // place nobody prepared.
    EXPECT_EQ(defaults_->stringForKey(kMovieDestination), movies);
    EXPECT_EQ(defaults_->stringForKey(kTemporaryStoragePath), temporary);

    // The values are signed because one entry is -1, which has to come back as it is and not as a
    // large positive number.
    const struct {
        const char* key;
        qint64 value;
    } numbers[] = {
        {"recordingNamingMethod", 1},
        {"lowSpaceThresholdInMb", 1000},
        {"countdownTimer", 3},
        {"maxFpsDuringPreview", 12},
        {"shortcutStartRecordingFlags", 0x120000},
        {"shortcutStartRecordingComboCode", 18},
        {"shortcutStopRecordingComboCode", 19},
        {"shortcutPauseResumeFlags", 0x100000},
        {"shortcutPauseResumeComboCode", 47},
        {"shortcutRetakeRecordingComboCode", 42},
        {"shortcutAbortRecordingComboCode", 27},
        {"shortcutToggleCameraComboCode", 8},
        {"shortcutPushToTalkFlags", 0},
        {"shortcutPushToTalkComboCode", -1},
    };
    // The key is printed on failure, as the loop gives no other hint which row was wrong.
    for (const auto& n : numbers)
        EXPECT_EQ(defaults_->integerForKey(QString::fromLatin1(n.key)), n.value) << n.key;
    EXPECT_EQ(defaults_->stringForKey(kRecordingPrefix), QStringLiteral("GLMHD"));
    for (const char* on : {"enableCountdown", "capturePreview", "hotkeysAreGlobal", "firstTimeStarted"})
        EXPECT_TRUE(defaults_->boolForKey(QString::fromLatin1(on))) << on;
    // One screen at a time is the capture session's way; the copy grabber takes several.
    EXPECT_EQ(defaults_->boolForKey(QStringLiteral("snapToSingleScreen")), VMRAVFoundationLoader::availableOnThisOS());
    for (const char* off : {"loggingEnabled", "useRec709", "preventSleepWhileCompressing", "showCaptureGuideInPreview"})
        EXPECT_FALSE(defaults_->boolForKey(QString::fromLatin1(off))) << off;
    // The two archives are keyed archives (binary property lists).
    EXPECT_TRUE(defaults_->dataForKey(kCaptureGuideColor).startsWith("bplist00"));
    EXPECT_TRUE(defaults_->dataForKey(kPresetSortDescriptors).startsWith("bplist00"));
}

TEST_F(DefaultsHome, RegistrationKeepsWhatTheUserStored)
{
    // Stored before the registration on purpose: the stored value has to win over the table
    // whichever comes first.
    defaults_->setObject(kRecordingPrefix, QStringLiteral("Take"));
    PreferencesController::registerDefaultsWith(*defaults_);
    EXPECT_EQ(defaults_->stringForKey(kRecordingPrefix), QStringLiteral("Take"));
    // The table itself still holds its own prefix, so a user's choice covers the entry without
    // changing it.
    EXPECT_EQ(PreferencesController::defaults().value(kRecordingPrefix).toString(), QStringLiteral("GLMHD"));
}

TEST_F(DefaultsHome, MissingFoldersAreRepaired)
{
    // Registers first, so that the bad paths below replace working ones, as when a folder
    // disappears between two starts.
    PreferencesController::registerDefaultsWith(*defaults_);
    // The parent folder is missing too.
    const QString gone = root_.path() + QStringLiteral("/unplugged-disk/Temporary");
    defaults_->setObject(kTemporaryStoragePath, gone);
    defaults_->setObject(kMovieDestination, root_.path() + QStringLiteral("/deleted-movies"));

    PreferencesController::repairFolders(*defaults_);

    const QString temporary = defaults_->stringForKey(kTemporaryStoragePath);
    // The two settings have different replacements: this one gets the per-user temporary folder,
    // the movie setting the default destination.
    EXPECT_EQ(temporary, StandardPaths::temporaryDirectory());
    EXPECT_NE(temporary, QDir::tempPath()) << "never the temporary folder all users share";
    EXPECT_EQ(defaults_->stringForKey(kMovieDestination), PreferencesController::defaultMovieDestination());
    // Written through: a new reader of the file sees the repaired values.
    ASSERT_TRUE(defaults_->synchronize());
    // A second object on the same file can only know the repaired path if it was saved, so
    // synchronize() has to succeed first.
    UserDefaults reread(QStringLiteral("test.defaults"), defaults_->filePath());
    EXPECT_EQ(reread.stringForKey(kTemporaryStoragePath), temporary);
}

TEST_F(DefaultsHome, AnotherUsersFolderIsNotTakenForTheTemporaryFolder)
{
    PreferencesController::registerDefaultsWith(*defaults_);
    // The root folder exists everywhere and belongs to the superuser, so an ordinary user needs no
    // preparation to have a foreign folder.
    QString foreign = QStringLiteral("/");
    // For the superuser that folder would be their own, so another one is needed; giving a folder
    // away with chown() also takes these rights.
    if (::geteuid() == 0) {
        // As root, make a folder that belongs to somebody else.
        foreign = root_.path() + QStringLiteral("/nobody");
        ASSERT_TRUE(QDir().mkpath(foreign));
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
    }
    defaults_->setObject(kTemporaryStoragePath, foreign);
    // The folder exists in both cases, so a check for existence alone would keep it; the owner has
    // to be compared.
    PreferencesController::repairFolders(*defaults_);
    EXPECT_EQ(defaults_->stringForKey(kTemporaryStoragePath), StandardPaths::temporaryDirectory());
}

TEST_F(DefaultsHome, APlantedLinkInPlaceOfTheTemporaryFolderIsRefused)
{
    const QString movies = videos_ + QStringLiteral("/Glimtra HD");
    // Only the parent is made here. Registering the defaults first would create a real Temporary
    // folder and leave no room for the link.
    ASSERT_TRUE(QDir().mkpath(movies));
    const QString elsewhere = root_.path() + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // The first argument is the target, the second the link. The target is an existing folder of
    // the same user, so a check that follows links would find nothing wrong with it.
    ASSERT_TRUE(QFile::link(elsewhere, movies + QStringLiteral("/Temporary")));
    // The function answers with a text, and an empty one means success, so a refusal shows as a
    // text that is not empty.
    EXPECT_FALSE(StandardPaths::ensurePrivateFolder(movies + QStringLiteral("/Temporary")).isEmpty());
}
