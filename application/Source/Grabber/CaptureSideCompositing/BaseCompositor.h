#pragma once
// The common base of the overlays: name, enabled and changed flags, z-order, plane, picture
// size and the pipeline's output size, and opacity fades. Subclasses set size, order and plane
// in their constructors and draw in preRenderCallbackFrom, reading alpha().
//
// Threads: the flags and the opacity are written by the session's thread and the fade thread
// and read by the capture thread, so they are atomic; size and name are guarded by a lock.
// alpha() is computed from the fade when asked, so a fade costs nothing between frames.

#include "Compositor.h"
#include "CompositorFade.h"

#include <QSizeF>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>

class BaseCompositor : public Compositor {
public:
    // Enabled, unchanged, opaque, on the output plane, order 1, size 0 x 0.
    explicit BaseCompositor(const QString& name);
    ~BaseCompositor() override;
    BaseCompositor(const BaseCompositor&) = delete;
    BaseCompositor& operator=(const BaseCompositor&) = delete;

    // Seconds of the fades of setEnabledWithFade.
    static constexpr double kDefaultFadeSeconds = 1.0;

    QString name() const override;
    void setName(const QString& name);
    QSizeF size() const override;
    void setSize(const QSizeF& size);
    bool enabled() const override { return enabled_.load(); }
    void setEnabled(bool enabled) { enabled_.store(enabled); }
    bool changed() const override { return changed_.load(); }
    void setChanged(bool changed) { changed_.store(changed); }
    void forceChanged() override { changed_.store(true); }
    int32_t order() const override { return order_.load(); }
    void setOrder(int32_t order) { order_.store(order); }
    bool onOutput() const override { return onOutput_.load(); }
    void setOnOutput(bool onOutput) { onOutput_.store(onOutput); }
    bool autoChangeOnResourceAllocation() const { return autoChange_.load(); }
    void setAutoChangeOnResourceAllocation(bool b) { autoChange_.store(b); }
    QSizeF outputSize() const;
    QSizeF roundedOutputSize() const;
    bool fadingIn() const { return fadingIn_.load(); }

    void setAlpha(float alpha) { alpha_.store(alpha); }
    // The current opacity: from the fade while one is present, else the last value.
    float alpha();

    // Marks the overlay changed (when auto-change is on) and copies the registry's output sizes.
    void resourcesAreAllocatedToYou(CompositionManagement& registry) override;
    void preRenderCallbackFrom(CompositedImage& image) override { (void)image; }

    // YES: fade in over a second and enable at once. NO: fade out over a second, then disable.
    void setEnabledWithFade(bool enabled);
    bool enabledWithFade() const { return enabled(); }
    // `then` runs on the fade thread at the end of the fade (not when the fade is stopped or
    // replaced, nor when the opacity is already at the fade's end value).
    void fadeInOver(double seconds, std::function<void()> then = {});
    void fadeOutOverTime(double seconds, std::function<void()> then = {});
    void stop() { enabled_.store(false); }
    void stopAnimation() { fade_.stop(); }
    void disableUs();

protected:
    // Both fades start here, with fadingIn() already set to their direction. An overlay may
    // hold a fade back and start it later with startFade().
    virtual void kickOffAnim(double seconds, std::function<void()> then);
    // Starts a fade in that direction now, replacing the running one.
    void startFade(bool fadeIn, double seconds, std::function<void()> then);
    // A fade from 0 to 1 is under way (started and not at its end yet).
    bool fadeInRunning() const { return fade_.running() && runningFadeIn_.load(); }

private:
    std::atomic<bool> enabled_{true};
    std::atomic<bool> changed_{false};
    std::atomic<bool> autoChange_{true};
    std::atomic<int32_t> order_{1};
    std::atomic<bool> onOutput_{true};
    std::atomic<bool> fadingIn_{false};
    std::atomic<bool> runningFadeIn_{false}; // the direction of the fade that drives the opacity
    std::atomic<float> alpha_{1.0f};
    mutable std::mutex lock_; // size, sizes and name
    QSizeF size_{0, 0};
    QSizeF roundedOutputSize_;
    QSizeF outputSize_;
    QString name_;
    CompositorFade fade_;
};
