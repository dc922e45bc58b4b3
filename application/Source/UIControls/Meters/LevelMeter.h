#pragma once
// A level indicator drawn as a row of one-point columns from green through amber to red,
// with a two-point peak marker. The lit and the unlit meter are drawn once per size into two
// cached images. Values are on a scale of 0 to 100; the critical value carries the peak.
// Drawing is y-up. Main thread.

#include <QImage>
#include <QRectF>
#include <QWidget>

class QPainter;

class LevelMeter {
public:
    LevelMeter() { commonSetup(); }

    double floatValue() const { return value_; }
    void setFloatValue(double v) { value_ = v; }
    double criticalValue() const { return critical_; }
    void setCriticalValue(double v) { critical_ = v; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e) { enabled_ = e; }

    bool drawingEnabledBox() const { return drawingEnabledBox_; }
    float percentFromPeakValue() const;
    float percentFromCurrentValue() const;

    // frame: where the cell draws; viewBounds: the control view's bounds (the same here).
    void drawWithFrame(QPainter& painter, const QRectF& frame, const QRectF& viewBounds);
    // The bounds inset by one device pixel and made whole.
    static QRectF highlightAreaBounds(const QRectF& rect);
    // The colour of column i of a highlight area of that width, lit or not.
    static QColor columnColor(int column, double width, bool lit);
    // How often the cached meters were built.
    int cacheBuilds() const { return cacheBuilds_; }

private:
    void commonSetup();
    void setupLevelMeterImage(const QSizeF& size, const QRectF& viewBounds);
    void setupMeterLayer(QPainter& p, const QRectF& viewBounds, bool enabled);
    void setupBoxLayer(QPainter& p, const QRectF& viewBounds);
    void drawLineIn(QPainter& p, const QRectF& h, int column);
    void releaseLayers();

    double value_ = 0;
    double critical_ = 0;
    bool enabled_ = true;
    bool drawingEnabledBox_ = false;
    QSizeF lastFrameSize_;
    QImage lmLayer_;
    QImage boxLayer_;
    int cacheBuilds_ = 0;
};

// A level indicator view drawn by a LevelMeter cell; values 0 to 100.
class LevelMeterView : public QWidget {
    Q_OBJECT
public:
    explicit LevelMeterView(QWidget* parent = nullptr) : QWidget(parent) {}
    LevelMeter& cell() { return cell_; }
    void setFloatValue(double v);
    void setCriticalValue(double v);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    LevelMeter cell_;
};
