#pragma once
// A small liquid-crystal display with a bezel, plain or glass-faced. The drawing is cached in
// an image that is rebuilt when the size or the face changes. Main thread.

#include <QImage>
#include <QWidget>

class QPainterPath;

class LCDPanel : public QWidget {
    Q_OBJECT
public:
    explicit LCDPanel(QWidget* parent = nullptr) : QWidget(parent) {}

    bool glass() const { return glass_; }
    void setGlass(bool glass);

    bool layerNeedsRedraw() const;
    // Draws the panel into a y-up painter over rect.
    static void drawLCDOn(QPainter& painter, const QRectF& rect, bool glass);
    // How often the cached drawing was built (once per size or face).
    int cacheBuilds() const { return cacheBuilds_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void reinitLayers();
    QImage layer_;
    bool glass_ = false;
    int cacheBuilds_ = 0;
};

// A rounded rectangle whose radius is limited to half the shorter side: four quarter arcs
// counter-clockwise from the minimum corner, closed.
void cgPathWithRoundedRect(QPainterPath& path, const QRectF& rect, double radius);
