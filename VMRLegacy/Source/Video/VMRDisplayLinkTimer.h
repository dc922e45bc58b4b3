#pragma once
// A VMRTimer whose ticks come from the process's display link: once per display refresh on
// the "Display link" thread, whatever interval is set. Raises "Prevented" on start() when the
// display link is switched off.

#include "VMRTimer.h"

#include <memory>

class VMRDisplayLinkTimer : public VMRTimer {
public:
    explicit VMRDisplayLinkTimer(VMRTimerDelegate* delegate);
    ~VMRDisplayLinkTimer() override;

    void start() override;
    void stop() override;
    void cleanUp() override;

private:
    class Handler;
    std::shared_ptr<Handler> handler_;
};
