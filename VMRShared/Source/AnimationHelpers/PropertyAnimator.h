#pragma once
// Drives any property of a QObject: on every step the target's method named by the selector is
// called with the animated value (a method taking one float, double or QVariant), and
// kPropertyAnimatorAnimationFired is posted on the default NotificationCenter with the target as
// object. A target that has no such method is not called and nothing is posted. When the
// animation ends, the completion target's method without arguments is called. Targets are
// watched, not owned: a target that is destroyed is simply no longer called.

#include "Animation.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

inline const QString kPropertyAnimatorAnimationFired = QStringLiteral("kPropertyAnimatorAnimationFired");

class PropertyAnimator : public Animation, public AnimationDelegate {
public:
    // startValue 0, endValue 1; the animator is its own delegate.
    PropertyAnimator();

    static std::unique_ptr<PropertyAnimator> animateTarget(QObject* target, const QByteArray& selector);

    void setSelector(const QByteArray& selector, QObject* target);
    void setCompletionSelector(const QByteArray& selector, QObject* completionTarget);
    void setStartValue(float startValue, float endValue);
    float startValue() const { return startValue_; }
    float endValue() const { return endValue_; }
    QObject* target() const { return target_; }
    QByteArray selector() const { return selector_; }

    // Non-blocking, from progress 0 (which already calls the target with the start value).
    void startAnimationFrom(float start, float end, float seconds);

    void setCurrentProgress(float progress) override;
    // Also forgets the selector and the target.
    void stopAnimation() override;
    void animationDidEnd(Animation* animation) override;

private:
    QPointer<QObject> target_;
    QByteArray selector_;
    QPointer<QObject> completionTarget_;
    QByteArray completionSelector_;
    float startValue_ = 0.0f;
    float endValue_ = 1.0f;
};
