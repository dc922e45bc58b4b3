/*
 * Checks which folders the environment and the user-dirs.dirs file lead to, and how the desktop
 * and temporary folders are created. Environment variables belong to the whole process, so the
 * fixture saves them in SetUp, tests replace them through setEnvironment(), and TearDown puts them
 * back. Paths are written with "@" for the test's own temporary folder, which at() and
 * setEnvironment() fill in. The temporary folder tests also look at modes, ownership and the
 * warning on standard error.
 */
#include "StandardPaths.h"
#include "TestSupport.h"
#include "VMRException.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Saving and setting both loop over this list. A variable that is missing here is neither restored
// nor cleared, so add one when the lookups start to depend on it.
const char* const kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                                  "XDG_VIDEOS_DIR", "XDG_DESKTOP_DIR", "TMPDIR"};

// Saves the variables the folders depend on and puts them back afterwards.
class StandardPathsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // If this fails the test body is skipped but TearDown still runs. saved_ is then empty and
        // the environment stays as it was.
        ASSERT_TRUE(root_.isValid());
        // The optional keeps "not set" apart from "set to an empty value"; qgetenv() returns an
        // empty array for both.
        for (const char* v : kVariables)
            saved_[v] = qEnvironmentVariableIsSet(v) ? std::optional(qgetenv(v)) : std::nullopt;
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }
    // Sets exactly the given variables ("@" stands for the test's own folder), unsets the others.
    void setEnvironment(const std::map<std::string, QString>& env)
    {
        // Loops over kVariables and not over env, so that variables left out by the test are
        // cleared. A name in env that is not in kVariables has no effect.
        for (const char* v : kVariables) {
            auto it = env.find(v);
            if (it == env.end())
                qunsetenv(v);
            else
                qputenv(v, QString(it->second).replace('@', root_.path()).toUtf8());
        }
    }
    QString at(const QString& s) const { return QString(s).replace('@', root_.path()); }

    QTemporaryDir root_;
    // The keys are compared by address, not by text. That works because they come straight from
    // kVariables and the map is only filled and walked, never searched with another string.
    std::map<const char*, std::optional<QByteArray>> saved_;
};

// Uses lstat, so a link reports its own mode and not that of its target. If the call fails, the
// zeroed struct makes the result 0, which matches none of the expected modes.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    // Keeps the set-id and sticky bits along with the permissions, so an expected 0700 also means
    // that none of those is set.
    return st.st_mode & 07777;
}

} // namespace

TEST_F(StandardPathsTest, FoldersFollowTheEnvironmentAndUserDirsFile)
{
    // The expected paths use "@" too. A trailing slash in a variable must not lead to a double
    // one: HOME "@/home/" gives "@/home/Videos". In the user-dirs.dirs text, a backslash before a
    // quote is an escape, so the desktop folder's name ends up with plain quotes in it.
    const struct Case {
        const char* what;
        std::map<std::string, QString> env;
        QString userDirsFile; // written to @/config/user-dirs.dirs when set
        QString movies, desktop, support, caches, prefs, trash;
    } cases[] = {
        {"defaults under HOME", {{"HOME", "@/home/"}}, {},
         "@/home/Videos", "@/home/Desktop", "@/home/.local/share", "@/home/.cache", "@/home/.config",
         "@/home/.local/share/Trash"},
        {"XDG variables win",
         {{"HOME", "@/home"}, {"XDG_DATA_HOME", "@/data"}, {"XDG_CACHE_HOME", "@/cache/"},
          {"XDG_CONFIG_HOME", "@/config"}, {"XDG_VIDEOS_DIR", "@/films"}, {"XDG_DESKTOP_DIR", "@/desk"}},
         {}, "@/films", "@/desk", "@/data", "@/cache", "@/config", "@/data/Trash"},
        {"relative values are ignored",
         {{"HOME", "@/home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "./c"}, {"XDG_CONFIG_HOME", "cfg"},
          {"XDG_VIDEOS_DIR", "films"}},
         {}, "@/home/Videos", "@/home/Desktop", "@/home/.local/share", "@/home/.cache", "@/home/.config",
         "@/home/.local/share/Trash"},
        {"user-dirs.dirs when the environment has none",
         {{"HOME", "@/home"}, {"XDG_CONFIG_HOME", "@/config"}},
         "# written by xdg-user-dirs-update\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\nXDG_DESKTOP_DIR=\"@/Schreib \\\"tisch\\\"\"\n"
         "XDG_MUSIC_DIR=\"$HOME/Musik\"\n",
         "@/home/Filme", "@/Schreib \"tisch\"", "@/home/.local/share", "@/home/.cache", "@/config",
         "@/home/.local/share/Trash"},
        {"environment before user-dirs.dirs; unusable file lines ignored",
         {{"HOME", "@/home"}, {"XDG_CONFIG_HOME", "@/config"}, {"XDG_VIDEOS_DIR", "@/env-films"}},
         "XDG_VIDEOS_DIR=\"$HOME/Filme\"\nXDG_DESKTOP_DIR=\"relative/desk\"\n",
         "@/env-films", "@/home/Desktop", "@/home/.local/share", "@/home/.cache", "@/config",
         "@/home/.local/share/Trash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one root folder, so the file of the case before has to go first.
        QFile::remove(at("@/config/user-dirs.dirs"));
        if (!c.userDirsFile.isEmpty()) {
            QDir().mkpath(at("@/config"));
            // f is closed at the end of this block, which puts the text on disk before the lookups
            // below read it.
            QFile f(at("@/config/user-dirs.dirs"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            // at() fills in "@" inside the file's text, while $HOME stays for the code under test
            // to expand.
            f.write(at(c.userDirsFile).toUtf8());
        }
        setEnvironment(c.env);
        // endsWith() gives a bool that serves as the number of characters to chop: 1 for
        // "@/home/", 0 for "@/home".
        EXPECT_EQ(StandardPaths::homeDirectory(), at(c.env.at("HOME")).chopped(c.env.at("HOME").endsWith('/')));
        EXPECT_EQ(StandardPaths::moviesDirectory(), at(c.movies));
        EXPECT_EQ(StandardPaths::desktopDirectory(), at(c.desktop));
        EXPECT_EQ(StandardPaths::applicationSupportDirectory(), at(c.support));
        EXPECT_EQ(StandardPaths::cachesDirectory(), at(c.caches));
        EXPECT_EQ(StandardPaths::preferencesDirectory(), at(c.prefs));
        EXPECT_EQ(StandardPaths::trashDirectory(), at(c.trash));
    }
}

// The folder files "saved to the Desktop" go to: the XDG one, made with its parents when
// missing; something else in its place is an error that names it, and is left alone.
TEST_F(StandardPathsTest, TheDesktopFolderIsMadeWhenMissing)
{
    // Neither Arbeit nor Schreibtisch exists yet, so the parent has to be created as well.
    setEnvironment({{"HOME", "@"}, {"XDG_DESKTOP_DIR", "@/Arbeit/Schreibtisch"}});
    QString why;
    EXPECT_EQ(StandardPaths::makeDesktopDirectory(&why), at("@/Arbeit/Schreibtisch"));
    EXPECT_TRUE(QFileInfo(at("@/Arbeit/Schreibtisch")).isDir());
    EXPECT_EQ(StandardPaths::makeDesktopDirectory(&why), at("@/Arbeit/Schreibtisch")) << "an existing folder is fine";
    EXPECT_TRUE(why.isEmpty());

    QFile blocker(at("@/Blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.write("a file, not a folder");
    blocker.close();
    setEnvironment({{"HOME", "@"}, {"XDG_DESKTOP_DIR", "@/Blocked"}});
    // An empty string is the sign of failure; the reason goes into why.
    EXPECT_EQ(StandardPaths::makeDesktopDirectory(&why), QString());
    EXPECT_TRUE(why.contains(at("@/Blocked"))) << why.toStdString();
    // The 20 bytes written above are still there, so the file was not replaced or emptied.
    EXPECT_EQ(QFileInfo(at("@/Blocked")).size(), 20);
}

TEST_F(StandardPathsTest, TemporaryFolderIsPrivateToTheUser)
{
    // The name ends in the effective user id, so users who share a TMPDIR get different folders.
    const QString expected = at("@/glimtra-") + QString::number(::geteuid());
    setEnvironment({{"HOME", "@"}, {"TMPDIR", "@"}});

    // Made when missing, with mode 0700, and the same on the next call.
    EXPECT_EQ(StandardPaths::temporaryDirectory(), expected);
    EXPECT_EQ(modeOf(expected), 0700u);
    EXPECT_EQ(QFileInfo(expected).ownerId(), ::geteuid());
    EXPECT_EQ(StandardPaths::temporaryDirectory(), expected);

    // One of ours that others could enter is narrowed.
    ASSERT_EQ(::chmod(QFile::encodeName(expected).constData(), 0777), 0);
    EXPECT_EQ(StandardPaths::temporaryDirectory(), expected);
    EXPECT_EQ(modeOf(expected), 0700u);

    // A missing TMPDIR folder falls back to /tmp.
    setEnvironment({{"HOME", "@"}, {"TMPDIR", "@/missing"}});
    EXPECT_EQ(StandardPaths::temporaryDirectory(), QStringLiteral("/tmp/glimtra-") + QString::number(::geteuid()));
}

TEST_F(StandardPathsTest, TemporaryFolderNameTakenByOthersIsNotUsed)
{
    struct Case {
        const char* what;
        std::function<bool(const QString& path)> occupy; // false: cannot set up here
    };
    // Each function occupies the exact path the temporary folder would get. Only root can give a
    // folder to another user, so the last one returns false for anybody else and its case is
    // skipped.
    const Case cases[] = {
        {"a link to a folder elsewhere",
         [&](const QString& p) { return QDir().mkpath(at("@/elsewhere")) && QFile::link(at("@/elsewhere"), p); }},
        {"a plain file", [](const QString& p) { QFile f(p); return f.open(QIODevice::WriteOnly); }},
        {"a folder of another user",
         [](const QString& p) {
             return ::geteuid() == 0 && QDir().mkpath(p) && ::chown(QFile::encodeName(p).constData(), 65534, 65534) == 0;
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A separate base for each case, t0, t1 and t2, so that nothing left by one case can serve
        // the next.
        const QString base = at("@/t") + QString::number(n++);
        ASSERT_TRUE(QDir().mkpath(base));
        const QString taken = base + QStringLiteral("/glimtra-") + QString::number(::geteuid());
        if (!c.occupy(taken)) {
            std::printf("skipped: %s needs root\n", c.what);
            continue;
        }
        // Only TMPDIR changes here. TearDown restores it because it is in kVariables.
        qputenv("TMPDIR", base.toUtf8());
        // The capture is ended before the expectations, so their failure messages still reach the
        // terminal.
        testing::internal::CaptureStderr();
        const QString dir = StandardPaths::temporaryDirectory();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(dir, taken);
        // The replacement stands beside the occupied name, with a dash and a further ending.
        EXPECT_TRUE(dir.startsWith(taken + '-')) << dir.toStdString();
        EXPECT_EQ(modeOf(dir), 0700u);
        EXPECT_TRUE(QFileInfo(dir).isDir() && !QFileInfo(dir).isSymLink());
        EXPECT_NE(err.find("unusable"), std::string::npos) << err;
        // The replacement stays the same for the process.
        testing::internal::CaptureStderr();
        EXPECT_EQ(StandardPaths::temporaryDirectory(), dir);
        // The warning belongs to the first call; repeated calls must stay silent.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(StandardPathsTest, UniquePrivateFoldersAreNewEachTimeAndTheUserComesFromThePasswordDatabase)
{
    setEnvironment({{"HOME", "@"}, {"TMPDIR", "@"}});
    const QString a = StandardPaths::makeUniquePrivateFolder("diagnostics");
    const QString b = StandardPaths::makeUniquePrivateFolder("diagnostics");
    EXPECT_NE(a, b);
    for (const QString& folder : {a, b}) {
        // The folders are made inside the private temporary folder, with the given name as prefix.
        EXPECT_TRUE(folder.startsWith(StandardPaths::temporaryDirectory() + "/diagnostics-"));
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_TRUE(QDir(folder).isEmpty());
    }

    // getent reads the same database: the full name is the GECOS entry's first field.
    QProcess getent;
    getent.start("getent", {"passwd", QString::number(::getuid())});
    // waitForFinished() also returns false when the program could not be started. Skipping ends
    // the test here, but the folder checks above have already counted.
    if (!getent.waitForFinished(10000) || getent.exitCode() != 0)
        GTEST_SKIP() << "no getent";
    // The fields are separated by colons. In "user:x:1000:1000:Full Name,Room
    // 5:/home/user:/bin/sh" the login name is entry 0 and the GECOS entry is 4, whose part before
    // the comma is "Full Name".
    const QStringList entry = QString::fromLocal8Bit(getent.readAllStandardOutput()).trimmed().split(':');
    ASSERT_GE(entry.size(), 5);
    EXPECT_EQ(StandardPaths::loginName(), entry[0]);
    const QString gecosName = entry[4].section(',', 0, 0).trimmed();
    // An account without a full name falls back to its login name.
    EXPECT_EQ(StandardPaths::fullUserName(), gecosName.isEmpty() ? entry[0] : gecosName);
}
