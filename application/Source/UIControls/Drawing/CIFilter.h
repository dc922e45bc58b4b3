#pragma once
// Picture filters by name with their inputs, as the layer and view filters of the heads-up
// look name them ("CIColorInvert", "CIColorMonochrome", "CIGammaAdjust", "CIBloom", ...), and a
// widget effect that runs a list of them over the widget's pixels. The pixel work knows the
// inversion, monochrome and gamma filters; others are carried by name and leave pixels as they
// are. Main thread for the effect; applyFilters on any thread.

#include <QColor>
#include <QGraphicsEffect>
#include <QImage>
#include <QList>
#include <QString>
#include <QVariantMap>

struct CIFilter {
    QString name;
    QVariantMap inputs;

    static CIFilter filterWithName(const QString& name) { return CIFilter{name, {}}; }
    void setValue(const QString& key, const QVariant& value) { inputs.insert(key, value); }
    bool operator==(const CIFilter&) const = default;
};

// The filters' names joined by ", ".
QString filterNames(const QList<CIFilter>& filters);
// Runs the filters in order over a premultiplied or plain ARGB image.
void applyFilters(QImage& image, const QList<CIFilter>& filters);

class FilterEffect : public QGraphicsEffect {
    Q_OBJECT
public:
    explicit FilterEffect(QObject* parent = nullptr) : QGraphicsEffect(parent) {}
    QList<CIFilter> filters() const { return filters_; }
    void setFilters(const QList<CIFilter>& filters);

protected:
    void draw(QPainter* painter) override;

private:
    QList<CIFilter> filters_;
};
