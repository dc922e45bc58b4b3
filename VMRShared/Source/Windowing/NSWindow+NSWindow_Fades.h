#pragma once
// Fading a window in or out on a 1/30 s timer, with an optional completion call. A fade-out
// ends with the window hidden and its opacity back at 1, so a later show() shows it fully.
// Several fades of one window run side by side without coordination. Main thread (the timer runs
// on the thread that starts the fade).

#include <functional>

class QWidget;

namespace NSWindowNSWindow_Fades {

inline constexpr float kDefaultFadeTime = 0.17f;

// Starts a fade over fadeTime seconds (0 or less: finished at the first tick). The completion,
// when given, runs once, after the end value is reached (after hiding, for a fade-out).
void fadeWhenDone(QWidget* window, std::function<void()> completion, bool fadeOut, float fadeTime);
void fadeOut(QWidget* window, float duration = kDefaultFadeTime);
// Opacity 0, shown and raised, then faded in.
void fadeIn(QWidget* window, float duration = kDefaultFadeTime);
void fadeOutWhenDone(QWidget* window, std::function<void()> completion);
void fadeInWhenDone(QWidget* window, std::function<void()> completion);

} // namespace NSWindowNSWindow_Fades
