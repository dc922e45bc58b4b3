/*
 * Forks a child that relaunches the test program to list its own tests, then reads the listing
 * through a pipe.
 */
#include "ChildProcess.h"

#include <QByteArray>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// The relaunch runs this very program, in the same process, with the given arguments.
TEST(SelfExec, RunsThisProgramAgainWithTheArguments)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    ChildProcess::SelfExec self({QStringLiteral("--gtest_list_tests"), QStringLiteral("--gtest_filter=SelfExec.*")});
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        self.exec();
        // Reached only when exec() returns; 99 then fails the status check below.
        _exit(99);
    }
    // With this write end open, read() would never see the end of the listing.
    close(out[1]);
    QByteArray listing;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        listing.append(buf, n);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(listing.contains("RunsThisProgramAgainWithTheArguments")) << listing.constData();
}
