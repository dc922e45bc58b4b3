#pragma once
// Layer-content painters of progress: the common measuring and centring, a picture above a
// progress bar (the recording tiles) and a pie that fills clockwise from the top. Each draws
// a layer's content into a y-up painter; setting the progress does not redraw: the owner of the
// layer asks for display. Main thread.

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>

class Layer;
class QPainter;

class Progress {
public:
    virtual ~Progress() = default;
    virtual void setProgress(float p) { progress_ = p; }
    float progress() const { return progress_; }

    // min, max: the shorter and the longer side (truncated); widerThenHeight: width >= height.
    void workOutState(const QRectF& rect);
    // Moves the painter so that a min x min square sits centred in the measured rectangle.
    void centerDrawingIn(QPainter& painter) const;
    int min() const { return min_; }
    int max() const { return max_; }
    bool widerThenHeight() const { return widerThenHeight_; }

    virtual void drawLayer(QPainter& painter, const Layer& layer) = 0;

protected:
    float progress_ = 0;
    bool widerThenHeight_ = false;
    int min_ = 0;
    int max_ = 0;
};

class ProgressBarWithImage : public Progress {
public:
    QString imagePath() const { return imagePath_; }
    // Loads the picture; none when the path is empty or unreadable.
    void setImagePath(const QString& path);
    QColor progressBarBorder() const { return progressBarBorder_; }
    void setProgressBarBorder(const QColor& c) { progressBarBorder_ = c; }

    // The bar's height in a layer of that height: at least 20, else a tenth.
    static double barHeight(double layerHeight);
    void drawLayer(QPainter& painter, const Layer& layer) override;

private:
    QColor progressBarBorder_ = QColor::fromRgbF(0.75f, 0.75f, 0.75f);
    QString imagePath_;
    QImage image_;
};

class ProgressSlice : public Progress {
public:
    QColor interiorColour() const { return interiorColour_; }
    void setInteriorColour(const QColor& c) { interiorColour_ = c; }
    QColor interiorColour2() const { return interiorColour2_; }
    void setInteriorColour2(const QColor& c) { interiorColour2_ = c; }
    QColor edgeAndPieColour() const { return edgeAndPieColour_; }
    void setEdgeAndPieColour(const QColor& c) { edgeAndPieColour_ = c; }
    QColor edgeAndPieColour2() const { return edgeAndPieColour2_; }
    void setEdgeAndPieColour2(const QColor& c) { edgeAndPieColour2_ = c; }
    int strokeFactor() const { return strokeFactor_; }
    void setStrokeFactor(int f) { strokeFactor_ = f > 0 ? f : 1; }
    QRectF pieRect() const { return pieRect_; }

    void drawLayer(QPainter& painter, const Layer& layer) override;

private:
    void draw(QPainter& painter);

    QColor interiorColour_ = Qt::white;
    QColor interiorColour2_ = QColor::fromRgbF(1, 1, 1, 0.7f);
    QColor edgeAndPieColour_ = QColor(131, 163, 212);
    QColor edgeAndPieColour2_ = QColor(111, 133, 190);
    int strokeFactor_ = 20;
    float shadowOffset_ = 0;
    int stroke_ = 0;
    QRectF pieRect_;
};
