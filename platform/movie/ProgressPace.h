#pragma once
// When a long movie operation tells its caller how far it has come: each time the fraction has
// moved a step, and at least every beat even when it has not, so that a caller who answers
// "stop" is heard within moments however long the movie is (a step of a ten-hour movie is six
// minutes of work). One thread at a time.

#include <chrono>

class ProgressPace {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kStep = 0.01;
    static constexpr std::chrono::milliseconds kBeat{250};

    // True when `fraction` is to be told now; it is then noted as the last told, and raised to
    // the last told when it is below (what is told never goes back). `force` tells it whatever
    // the pace (the first and the last report).
    bool due(double& fraction, bool force = false)
    {
        const Clock::time_point now = Clock::now();
        if (!force && told_ && fraction < last_ + kStep && now - lastAt_ < kBeat)
            return false;
        if (told_ && fraction < last_)
            fraction = last_;
        told_ = true;
        last_ = fraction;
        lastAt_ = now;
        return true;
    }

private:
    bool told_ = false;
    double last_ = 0;
    Clock::time_point lastAt_{};
};
