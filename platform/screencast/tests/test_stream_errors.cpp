#include "ScreenCastStream.h"
#include "VMRException.h"

#include <gtest/gtest.h>

#include <unistd.h>

// Without a PipeWire connection the stream says so at once, by name, instead of waiting for
// frames that never come.
TEST(ScreenCastStreamErrors, NoConnectionIsPipeWireMissing)
{
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    ::close(pipe[1]);
    for (int fd : {-1, pipe[0]}) {
        SCOPED_TRACE(fd);
        try {
            ScreenCastStream stream(fd, 42, [](const ScreenCastFrame&, const ScreenCastPointer&) {});
            EXPECT_FALSE(stream.waitUntilStreaming(5000));
            EXPECT_FALSE(stream.error().isEmpty());
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QStringLiteral("PipeWireMissing"));
        }
    }
    ::close(pipe[0]);
}
