#pragma once
// The picture the recording tests put under their capture rectangle (the screen's top-left
// 320 x 240): a blue left half, a red right half, and a small green window that moves to and fro
// across the middle (rows 100..139), so that the screen keeps changing. Integration tests only
// (it draws with the screen layer's test client).
#include "support/XTestClient.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace testsupport {

struct RecordingScene {
    static constexpr uint32_t kBlue = 0x2040C0, kRed = 0xC03020, kGreen = 0x30C040;
    XTestClientWindow left{QRect(0, 0, 160, 240), QStringLiteral("left"), kBlue};
    XTestClientWindow right{QRect(160, 0, 160, 240), QStringLiteral("right"), kRed};
    XTestClientWindow mover{QRect(0, 100, 40, 40), QStringLiteral("mover"), kGreen};
    std::atomic<bool> moving{true};
    std::thread thread{[this] {
        int x = 0, step = 4;
        while (moving.load()) {
            x += step;
            if (x < 0 || x > 280)
                step = -step;
            mover.moveTo(QPoint(x, 100));
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    }};
    ~RecordingScene()
    {
        moving = false;
        thread.join();
    }
};

} // namespace testsupport
