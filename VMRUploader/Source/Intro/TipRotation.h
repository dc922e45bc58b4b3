#pragma once
// The rotating hints of the first-time publishing prompt: six tips, each fading in over a second,
// staying five and fading out over a second, then the next (after the last, the first). Main
// thread; observers hear "currentTip" and "tipOpacity".

#include "Observable.h"

#include <QColor>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <memory>

class PropertyAnimator;

// The address of the maker's web site, named in the last tip.
inline const QString kVMRMakerWebSite = QStringLiteral("vmrMakerWebSite");

class TipRotation : public QObject, public Observable {
    Q_OBJECT
public:
    static constexpr float kFadeSeconds = 1.0f;
    static constexpr int kShowMs = 5000;

    TipRotation();
    ~TipRotation() override;
    void start();
    void stop();
    // "Tip 1:   <text>"
    QString currentTip() const;
    // The tip of that index as the prompt shows it ("Tip 1:   <text>"); empty outside the tips.
    QString tipText(int index) const;
    int currentTipIndex() const { return index_; }
    float tipOpacity() const { return opacity_; }
    QColor tipColor() const;
    QStringList tips() const { return tips_; }
    void setTips(const QStringList& tips) { tips_ = tips; }
    QVariant valueForKey(const QString& key) const override;

    Q_INVOKABLE void animateTextIn(float opacity);
    Q_INVOKABLE void incrementTipAndStart();
    Q_INVOKABLE void waitThenFadeToNextTip();
    Q_INVOKABLE void fadeOutCurrentTip();

private:
    QStringList tips_;
    int index_ = 0;
    float opacity_ = 0;
    std::unique_ptr<PropertyAnimator> animator_;
    QTimer wait_;
};
