#pragma once
// The scenes the screen benchmarks draw on the test display: nothing, a small window moving
// about (its content changing), and a full-screen scroll.

#include "support/XTestClient.h"

#include <QPoint>
#include <QRect>
#include <QSize>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace benchscene {

using Clock = std::chrono::steady_clock;

enum class Scene { Idle, SmallWindow, Scroll };
const char* sceneName(Scene s)
{
    return s == Scene::Idle ? "idle screen" : s == Scene::SmallWindow ? "small moving window" : "full-screen scroll";
}

// Draws the scene at 60 Hz on a thread of its own (with its own X connection) until stopped.
class SceneDriver {
public:
    SceneDriver(Scene scene, QSize screen) : scene_(scene), screen_(screen)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~SceneDriver()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void run()
    {
        XTestClientWindow background(QRect(QPoint(0, 0), screen_), QStringLiteral("bench background"), 0x304050);
        std::unique_ptr<XTestClientWindow> mover;
        if (scene_ == Scene::SmallWindow)
            mover = std::make_unique<XTestClientWindow>(QRect(100, 100, 320, 160), QStringLiteral("bench mover"), 0xd0a020);
        int step = 0;
        while (!stop_) {
            const auto next = Clock::now() + std::chrono::microseconds(1000000 / 60);
            if (scene_ == Scene::SmallWindow) {
                const int x = 100 + (step * 7) % (screen_.width() - 520);
                const int y = 100 + (step * 3) % (screen_.height() - 360);
                mover->moveTo(QPoint(x, y));
                mover->fillRect(QRect(10, 10, 100, 40), 0x102030 + step % 200);
            } else if (scene_ == Scene::Scroll) {
                // Stripes that move down by 4 rows per step over the whole screen.
                for (int y = -(step * 4 % 64); y < screen_.height(); y += 32)
                    background.fillRect(QRect(0, y, screen_.width(), 32), ((y / 32) & 1) ? 0x806040 : 0x204080);
                background.sync();
            }
            ++step;
            std::this_thread::sleep_until(next);
        }
    }
    Scene scene_;
    QSize screen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace benchscene
