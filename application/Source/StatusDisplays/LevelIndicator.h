#pragma once
// A horizontal level bar with a maximum and warning and critical levels (the bar turns amber,
// then red, above them). Main thread.

#include <QWidget>

class LevelIndicator : public QWidget {
    Q_OBJECT
public:
    explicit LevelIndicator(QWidget* parent = nullptr);

    double value() const { return value_; }
    void setValue(double value);
    double maxValue() const { return maxValue_; }
    void setMaxValue(double value);
    double warningValue() const { return warningValue_; }
    void setWarningValue(double value) { warningValue_ = value; }
    double criticalValue() const { return criticalValue_; }
    void setCriticalValue(double value) { criticalValue_ = value; }

    QSize sizeHint() const override { return QSize(120, 10); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double value_ = 0;
    double maxValue_ = 1;
    double warningValue_ = 0.8;
    double criticalValue_ = 0.9;
};
