/*
 * Fades by giving each call its own timer and clock and setting the opacity from the time elapsed,
 * not from a count of ticks, so late ticks do not lengthen a fade. The shorthands all end in
 * fadeWhenDone. Those that fade in first show the window at opacity 0, so it does not flash up
 * before the first tick.
 */
#include "NSWindow+NSWindow_Fades.h"

#include "VMRAlert.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace NSWindowNSWindow_Fades {

namespace {

void orderFront(QWidget* window)
{
    window->setWindowOpacity(0.0);
    window->show();
    window->raise();
    VMRAlert::raiseOpenAlerts();
}

} // namespace

void fadeWhenDone(QWidget* window, std::function<void()> completion, bool fadeOut, float fadeTime)
{
    if (!window)
        return;
    // The timer is the fade: parented to the window, so a window that goes away ends its fades.
    auto* timer = new QTimer(window);
    timer->setInterval(1000 / 30);
    auto clock = std::make_shared<QElapsedTimer>(); // started at the first tick
    QPointer<QWidget> target(window);
    QObject::connect(timer, &QTimer::timeout, timer, [=]() {
        if (!target) {
            timer->deleteLater();
            return;
        }
        if (!clock->isValid())
            clock->start();
        float c = 1.0f;
        // At the default 0.17 s, 0.085 s gives 0.5. The clamp makes c exactly 1 at the end, which
        // the equality tests below rely on.
        if (fadeTime > 0)
            c = float(std::clamp(double(clock->nsecsElapsed()) / 1e9 / double(fadeTime), 0.0, 1.0));
        target->setWindowOpacity(fadeOut ? 1.0 - c : c);
        bool finished = false;
        if (fadeOut && target->windowOpacity() == 0.0) {
            // Hidden before the opacity goes back to 1, or the window would flash up again.
            target->hide();
            target->setWindowOpacity(1.0);
            finished = true;
        } else if (!fadeOut && target->windowOpacity() == 1.0) {
            finished = true;
        }
        if (finished) {
            // Stopped first, because deleteLater() acts only later and a completion that runs an
            // event loop could otherwise be called again.
            timer->stop();
            timer->deleteLater();
            if (completion)
                completion();
        }
    });
    timer->start();
}

void fadeOut(QWidget* window, float duration) { fadeWhenDone(window, nullptr, true, duration); }

void fadeIn(QWidget* window, float duration)
{
    if (!window)
        return;
    orderFront(window);
    fadeWhenDone(window, nullptr, false, duration);
}

void fadeOutWhenDone(QWidget* window, std::function<void()> completion)
{
    fadeWhenDone(window, std::move(completion), true, kDefaultFadeTime);
}

void fadeInWhenDone(QWidget* window, std::function<void()> completion)
{
    if (!window)
        return;
    orderFront(window);
    fadeWhenDone(window, std::move(completion), false, kDefaultFadeTime);
}

} // namespace NSWindowNSWindow_Fades
