#pragma once
// A capture timer that does not tick by time: it ticks once for every frame the capture
// session keeps, which makes the session the clock of the capture engine. Its interval has no
// effect; start() only sets it running.
//
// While the condition given to tickWithoutFramesWhile() holds, it ticks also at each frame time
// of the session in which no frame came.
//
// Threads: ticks arrive on the session's frame thread.

#include "VMRAVFoundationProtocols.h"
#include "VMRTimer.h"

#include <functional>

class VMRAVFoundationTimer : public VMRTimer, public VMRAVFoundationDelegate {
public:
    explicit VMRAVFoundationTimer(VMRTimerDelegate* delegate) : VMRTimer(delegate) {}
    static std::unique_ptr<VMRAVFoundationTimer> initWithTimerDelegate(VMRTimerDelegate* delegate)
    {
        return std::make_unique<VMRAVFoundationTimer>(delegate);
    }
    // Becomes the session's delegate; the caller clears it (setDelegate(nullptr)) before the
    // timer goes.
    void receiveMessagesFromFoundation(VMRAVFoundation* session);
    void vmrAVFoundationReceivedAnotherFrame(VMRAVFoundation* session) override;
    // Set before the timer starts; asked on the session's frame thread.
    void tickWithoutFramesWhile(std::function<bool()> condition) { ticksWithoutFrames_ = std::move(condition); }
    bool vmrAVFoundationWantsTickWithoutFrame(VMRAVFoundation*) override { return ticksWithoutFrames_ && ticksWithoutFrames_(); }
    // Set before the timer starts; told on a thread of the session's.
    void whenCaptureFails(std::function<void(const QString&)> told) { captureFailed_ = std::move(told); }
    void vmrAVFoundationCaptureFailed(VMRAVFoundation*, const QString& why) override
    {
        if (captureFailed_)
            captureFailed_(why);
    }

private:
    std::function<bool()> ticksWithoutFrames_;
    std::function<void(const QString&)> captureFailed_;
};
