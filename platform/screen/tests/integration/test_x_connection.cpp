// Losing the X server: a process with a connection of ours ends at once with status 1 and a line
// on standard error, without running its exit clean-up (which would crash under threads still
// using the connection).

#include "XConnection.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>

#include <X11/Xlib.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

TEST(XConnectionLoss, AServerThatGoesAwayEndsTheProcessAtOnce)
{
    QProcess server;
    server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                          QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                          QStringLiteral("320x200x24")});
    if (!server.waitForStarted(5000))
        GTEST_SKIP() << "needs Xvfb";
    QByteArray number;
    while (!number.contains('\n') && server.waitForReadyRead(10000))
        number += server.readAllStandardOutput();
    ASSERT_FALSE(number.trimmed().isEmpty()) << "Xvfb gave no display number";
    const QByteArray display = ":" + number.trimmed();

    int errors[2];
    ASSERT_EQ(::pipe(errors), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(errors[1], 2);
        ::setenv("DISPLAY", display.constData(), 1);
        // Clean-up that must not run: it stands for the objects torn down by exit().
        std::atexit([] { ::abort(); });
        try {
            XConnection connection;
            ::write(1, "", 0);
            for (;;) {
                XEvent event;
                XNextEvent(connection.display(), &event);
            }
        } catch (...) {
            ::_exit(7);
        }
    }
    ::close(errors[1]);
    ::usleep(300000); // connected and waiting for events
    server.kill();
    server.waitForFinished(5000);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 200 && ended == 0; ++i) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0)
            ::usleep(50000);
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child went on after the server had gone";
    }
    ASSERT_EQ(ended, child);
    QByteArray said;
    char buffer[256];
    for (ssize_t n; (n = ::read(errors[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, n);
    ::close(errors[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1) << said.toStdString();
    EXPECT_TRUE(said.contains("Lost the connection to the X server")) << said.toStdString();
}
