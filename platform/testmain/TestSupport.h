#pragma once
// Small helpers shared by the tests.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <ostream>

namespace testsupport {

// Runs the main thread's event loop until pred() holds or the time is up; answers pred().
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs the event loop for the given time.
inline void spin(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Folder of the test's data files (tests/data beside the test sources) and of the built programs
// (the folder of the running test program).
#ifdef GLIMTRA_TEST_DATA_DIR
inline QString testDataDir() { return QStringLiteral(GLIMTRA_TEST_DATA_DIR); }
#endif
inline QString binDir() { return QCoreApplication::applicationDirPath(); }

} // namespace testsupport

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray& b, std::ostream* os) { *os << "bytes(" << b.toHex().toStdString() << ')'; }
