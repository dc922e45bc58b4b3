// Each test leaves the process as it found it, for the tests that run after it in the same
// process (a test program run whole, as under a debugger, or shuffled):
// - the worker's client that a test made (for thumbnails, mixdowns or the hosting framework) goes
//   when the test ends, while the application its threads need is still there; left to the end
//   of the process, its clean-up at exit would wait for ever on threads whose event loops are gone;
// - a modifier key that a test's simulated keys left held (a shortcut that took the key press can
//   keep its release from the application's keyboard state) is released, so that a later drag or
//   click is not taken for one with the key held.
#include "VMRQuicktimeProcessClient.h"

#include <QGuiApplication>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

class ProcessStateGoesWithItsTest : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        VMRQuicktimeProcessClient::destroySingleton();
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())
            && QGuiApplication::queryKeyboardModifiers() != Qt::NoModifier) {
            QWidget receiver;
            QTest::keyRelease(&receiver, Qt::Key_Control);
        }
    }
};

[[maybe_unused]] const bool gListening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateGoesWithItsTest);
    return true;
}();

} // namespace
