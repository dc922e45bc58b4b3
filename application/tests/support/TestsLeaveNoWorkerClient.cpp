// Each test leaves the process as it found it: the worker's client that a test made (for
// thumbnails, mixdowns or the hosting framework) goes when the test ends, while the application
// its threads need is still there. Left to the end of the process it would make the next tests
// share it, and its clean-up at exit would wait for ever on threads whose event loops are gone.
#include "VMRQuicktimeProcessClient.h"

#include <gtest/gtest.h>

namespace {

class WorkerClientGoesWithItsTest : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { VMRQuicktimeProcessClient::destroySingleton(); }
};

[[maybe_unused]] const bool gListening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new WorkerClientGoesWithItsTest);
    return true;
}();

} // namespace
