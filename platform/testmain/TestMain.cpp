/*
 * Runs the tests of a program inside a Qt application with its own temporary folders. The
 * environment is prepared first, because QApplication picks its platform plugin when it is
 * constructed.
 */
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Tests never touch the user's own settings, data or caches: each run gets fresh folders.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/glimtra-test-XXXXXX"));
    if (qEnvironmentVariableIsEmpty("GLIMTRA_TEST_KEEP_ENV") && home.isValid()) {
        const QString root = home.path();
        for (const char* sub : {"config", "data", "cache", "Desktop", "Videos", "tmp"})
            QDir(root).mkpath(QString::fromLatin1(sub));
        qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
        qputenv("XDG_CACHE_HOME", (root + "/cache").toUtf8());
        qputenv("XDG_DESKTOP_DIR", (root + "/Desktop").toUtf8());
        qputenv("XDG_VIDEOS_DIR", (root + "/Videos").toUtf8());
        // Set after the home folder was made, so that later temporary files land inside it and go
        // when it is removed.
        qputenv("TMPDIR", (root + "/tmp").toUtf8());
        qputenv("GLIMTRA_TEST_HOME", root.toUtf8());
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Comes after InitGoogleTest, which takes its own flags out of argv. It is destroyed before
    // home, so the folders outlast the application.
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("glimtra-tests"));
    return RUN_ALL_TESTS();
}
