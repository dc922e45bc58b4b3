#pragma once
// Helpers of the client tests: a private runtime folder (where workers publish their records)
// for the test process, the client module's log lines, and a transport that answers from a
// script, for what the real worker never says (progress above 1, a job that never moves).

#include "VMROperationBase.h"
#include "VMRTransport.h"

#include <QByteArray>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <mutex>
#include <vector>

namespace clienttest {

// Sets XDG_RUNTIME_DIR of the test process to a new 0700 folder while it lives.
class PrivateRuntime {
public:
    PrivateRuntime();
    ~PrivateRuntime();
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray old_;
};

// The client module's lines written since the last call (every level and area on).
QStringList takeClientLogLines();
int countLines(const QStringList& lines, const QString& text);

// A reply message.
QByteArray reply(const QString& uniqueID, float progress = 0, bool completed = false, const VMRError& error = {});

class ScriptedTransport : public VMRTransport {
public:
    std::function<QByteArray(const VMROperationBase&)> answer;
    bool ready = false;

    QByteArray sendOperation(const VMROperationBase& operation) override;
    bool isThisACommunicationsFailure(const std::exception& exception) const override;
    bool serviceReadyToRock() override { return ready; }

    // Types of the requests sent so far, with their uniqueIDs.
    std::vector<std::pair<qint32, QString>> sent();
    int count(qint32 type);

private:
    std::mutex lock_;
    std::vector<std::pair<qint32, QString>> sent_;
};

} // namespace clienttest
