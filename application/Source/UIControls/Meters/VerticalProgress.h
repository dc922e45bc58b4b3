#pragma once
// A vertical level bar: a rounded outline in the edge colour and a fill that grows from the
// bottom with the percentage. Main thread.

#include "GradientView.h"

class VerticalProgress : public GradientView {
    Q_OBJECT
public:
    explicit VerticalProgress(QWidget* parent = nullptr);

    float percentage() const { return percentage_; }
    void setPercentage(float fraction);
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);

    QRectF drawUsingRect(QPainter& painter, const QRectF& rect) override;
    QPainterPath pathForRect(const QRectF& rect) const;

private:
    float percentage_ = 0;
    bool enabled_ = true;
};
