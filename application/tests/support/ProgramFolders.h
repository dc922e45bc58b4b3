// The settings, data, cache and movie folders of a program started by a test.
#pragma once

#include <QDir>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace testsupport {

// The folders a program under test keeps its settings, data, cache and movies in, under dir.
inline void makeProgramFolders(const QTemporaryDir& dir)
{
    for (const char* sub : {"config", "data", "cache", "movies"})
        QDir(dir.path()).mkpath(QString::fromLatin1(sub));
}

// This process's environment with the program's folders pointed into dir and the window
// system left to the program.
inline QProcessEnvironment programEnvironment(const QTemporaryDir& dir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_VIDEOS_DIR"), dir.filePath(QStringLiteral("movies")));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return env;
}

} // namespace testsupport
