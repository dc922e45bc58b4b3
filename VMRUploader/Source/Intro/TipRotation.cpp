/*
 * Cycles through a list of tips with one animator and one single-shot timer. Each step names its
 * successor: incrementTipAndStart() fades in, waitThenFadeToNextTip() starts the timer, and
 * fadeOutCurrentTip() fades out and leads back to incrementTipAndStart(). The animator doubles as
 * the running flag: stop() resets it, and a step that arrives later finds it null and starts no
 * fade.
 */
#include "TipRotation.h"

#include "Format.h"
#include "Log.h"
#include "PropertyAnimator.h"
#include "UserDefaults.h"

#include <QGuiApplication>
#include <QPalette>

TipRotation::TipRotation()
{
    QString site = UserDefaults::standard().objectForKey(kVMRMakerWebSite).toString();
    if (site.isEmpty())
        site = QStringLiteral("https://www.velmarook.com");
    tips_ = {tr("You can rename your footage or update descriptions at any time using the Tandrel Publishing manager."),
             tr("We take care of all hosting for you! All you need to do is click the publish button!"),
             tr("For information on hosting charges please click the Learn More button. You'll also find there technical info on frame "
                "rates and formats."),
             tr("You can check out what videos you've got published using the Tandrel Publishing manager at any time."),
             tr("Once published, visit the video on the web using the -> (arrow) button."),
             tr("You can check your usage by logging into your account at ") + site + tr(" and going to the Hosting tab on your account.")};
    wait_.setSingleShot(true);
    connect(&wait_, &QTimer::timeout, this, &TipRotation::fadeOutCurrentTip);
}

TipRotation::~TipRotation()
{
    stop();
}

void TipRotation::start()
{
    stop();
    animator_ = PropertyAnimator::animateTarget(this, "animateTextIn");
    opacity_ = 0;
    // One past the last tip, so that the first increment wraps to the start: with six tips, 6 + 1
    // >= 6 sets index_ to 0.
    index_ = int(tips_.size());
    incrementTipAndStart();
}

void TipRotation::stop()
{
    // The timer goes first, so that no fade-out begins on an animator about to be released.
    // start() and the destructor also come here when nothing runs, hence the null test below.
    wait_.stop();
    if (animator_)
        animator_->stopAnimation();
    animator_.reset();
}

QString TipRotation::currentTip() const
{
    return tipText(index_);
}

QString TipRotation::tipText(int index) const
{
    if (index < 0 || index >= tips_.size())
        return {};
    return stringWithFormat("%@   %@", stringWithFormat(tr("Tip %d:"), index + 1), tips_.at(index));
}

QColor TipRotation::tipColor() const
{
    QColor c = QGuiApplication::palette().color(QPalette::Text);
    c.setAlphaF(opacity_);
    return c;
}

QVariant TipRotation::valueForKey(const QString& key) const
{
    if (key == QLatin1String("currentTip"))
        return currentTip();
    if (key == QLatin1String("tipOpacity"))
        return opacity_;
    return Observable::valueForKey(key);
}

// The animator calls this by name, through the selector set for each fade, so renaming it means
// changing those strings too.
void TipRotation::animateTextIn(float opacity)
{
    opacity_ = opacity;
    didChangeValueForKey(QStringLiteral("tipOpacity"), {}, opacity_);
}

void TipRotation::incrementTipAndStart()
{
    VMR_LOG_VERBOSE(Uploader, "Increment to next tip - from %ld", long(index_));
    // From index 5 of six tips, 5 + 1 >= 6 starts over at 0. The same test brings the index back
    // when setTips() has left a shorter list.
    if (index_ < 0 || index_ + 1 >= tips_.size())
        index_ = 0;
    else
        ++index_;
    didChangeValueForKey(QStringLiteral("currentTip"), {}, currentTip());
    // Without an animator the tip has still moved on and been announced; it just does not fade.
    if (!animator_)
        return;
    animator_->setSelector("animateTextIn", this);
    animator_->setCompletionSelector("waitThenFadeToNextTip", this);
    animator_->startAnimationFrom(0, 1, kFadeSeconds);
    VMR_LOG_VERBOSE(Uploader, "Tip set to %ld. Fading in...", long(index_));
}

void TipRotation::waitThenFadeToNextTip()
{
    VMR_LOG_VERBOSE(Uploader, "Waiting for next tip");
    wait_.start(kShowMs);
}

void TipRotation::fadeOutCurrentTip()
{
    if (!animator_)
        return; // stopped meanwhile
    animator_->setSelector("animateTextIn", this);
    animator_->setCompletionSelector("incrementTipAndStart", this);
    animator_->startAnimationFrom(1, 0, kFadeSeconds);
}
