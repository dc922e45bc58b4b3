/*
 * Feeds an animation's value into a QObject method found by name. Each progress change, from the
 * timer or a direct call, updates the base class, looks the method up again, calls it and then
 * posts the notification. Natural completion arrives through the animator's own delegate role, so
 * replacing the delegate also cuts off the completion call.
 */
#include "PropertyAnimator.h"

#include "NotificationCenter.h"

#include <QMetaMethod>

namespace {

// The target's method of that name with the given number of arguments; invalid when none.
QMetaMethod findMethod(const QObject* target, const QByteArray& name, int arguments)
{
    if (!target || name.isEmpty())
        return {};
    const QMetaObject* meta = target->metaObject();
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        if (m.name() != name || m.parameterCount() != arguments)
            continue;
        if (arguments == 0)
            return m;
        // Overloads with another argument type are passed over and the search goes on; the first
        // acceptable one wins.
        const int type = m.parameterType(0);
        if (type == QMetaType::Float || type == QMetaType::Double || type == QMetaType::QVariant)
            return m;
    }
    return {};
}

} // namespace

PropertyAnimator::PropertyAnimator() { setDelegate(this); }

std::unique_ptr<PropertyAnimator> PropertyAnimator::animateTarget(QObject* target, const QByteArray& selector)
{
    auto animator = std::make_unique<PropertyAnimator>();
    animator->setSelector(selector, target);
    return animator;
}

void PropertyAnimator::setSelector(const QByteArray& selector, QObject* target)
{
    selector_ = selector;
    target_ = target;
}

void PropertyAnimator::setCompletionSelector(const QByteArray& selector, QObject* completionTarget)
{
    completionSelector_ = selector;
    completionTarget_ = completionTarget;
}

void PropertyAnimator::setStartValue(float startValue, float endValue)
{
    startValue_ = startValue;
    endValue_ = endValue;
}

void PropertyAnimator::startAnimationFrom(float start, float end, float seconds)
{
    // The range must be set before progress goes to 0, because that step already calls the target.
    setStartValue(start, end);
    setAnimationBlockingMode(BlockingMode::Nonblocking);
    setCurrentProgress(0.0f);
    setDuration(seconds);
    // Replaces a curve delegate set earlier, so that animationDidEnd reaches this object again.
    setDelegate(this);
    startAnimation();
}

void PropertyAnimator::setCurrentProgress(float progress)
{
    // Must come first, since currentValue() reads the stored progress.
    Animation::setCurrentProgress(progress);
    QObject* target = target_.data();
    const QMetaMethod method = findMethod(target, selector_, 1);
    if (!method.isValid())
        return;
    // From 10 to 20, a curve value of 0.25 gives 12.5.
    const float value = currentValue() * (endValue_ - startValue_) + startValue_;
    switch (method.parameterType(0)) {
    case QMetaType::Float:
        method.invoke(target, Qt::DirectConnection, Q_ARG(float, value));
        break;
    case QMetaType::Double:
        method.invoke(target, Qt::DirectConnection, Q_ARG(double, double(value)));
        break;
    default:
        method.invoke(target, Qt::DirectConnection, Q_ARG(QVariant, QVariant(value)));
        break;
    }
    NotificationCenter::defaultCenter().postNotification(kPropertyAnimatorAnimationFired, target, {},
                                                         QVariant::fromValue(target));
}

void PropertyAnimator::stopAnimation()
{
    // The base stops first, then the target is forgotten, even if nothing was running. Driving it
    // again needs a new setSelector; the completion pair is kept.
    Animation::stopAnimation();
    selector_.clear();
    target_.clear();
}

void PropertyAnimator::animationDidEnd(Animation* animation)
{
    (void)animation;
    QObject* target = completionTarget_.data();
    // An unset or destroyed completion target yields an invalid method, so nothing is called.
    const QMetaMethod method = findMethod(target, completionSelector_, 0);
    if (method.isValid())
        method.invoke(target, Qt::DirectConnection);
}
