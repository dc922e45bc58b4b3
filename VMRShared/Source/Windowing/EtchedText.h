#pragma once
// A label whose text carries a one-unit shadow below it (white unless set otherwise), as if
// pressed into the surface. Main thread.

#include "EtchedTextCell.h"

#include <QLabel>

class EtchedText : public QLabel {
    Q_OBJECT
public:
    explicit EtchedText(QWidget* parent = nullptr);
    explicit EtchedText(const QString& text, QWidget* parent = nullptr);

    EtchedTextCell& cell() { return cell_; }
    void setShadowColor(const QColor& colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    EtchedTextCell cell_;
};
