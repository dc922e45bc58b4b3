#pragma once
// A layer that shows one string, from its top edge, in a font, size, colour and alignment; and
// a layer whose content is drawn by its owner. The layer kit's text and delegated-content
// layers. Main thread.

#include "Layer.h"

#include <QFont>

#include <functional>

class TextLayer : public Layer {
public:
    TextLayer();

    QString string() const { return string_; }
    void setString(const QString& s) { string_ = s; update(); }
    QFont font() const { return font_; }
    void setFont(const QFont& f);
    double fontSize() const { return fontSize_; }
    void setFontSize(double size);
    QColor foregroundColor() const { return foregroundColor_; }
    void setForegroundColor(const QColor& c) { foregroundColor_ = c; update(); }
    Qt::Alignment alignment() const { return alignment_; }
    void setAlignment(Qt::Alignment a) { alignment_ = a; update(); }
    // The font at the layer's size, as drawn.
    QFont effectiveFont() const;

    void drawInContext(QPainter& painter) override;

private:
    QString string_;
    QFont font_;
    double fontSize_ = 36; // the platform text layer's default
    QColor foregroundColor_ = Qt::white;
    Qt::Alignment alignment_ = Qt::AlignLeft;
};

class DelegatedLayer : public Layer {
public:
    using Drawer = std::function<void(QPainter&, Layer&)>;
    void setDrawer(Drawer drawer) { drawer_ = std::move(drawer); }
    void drawInContext(QPainter& painter) override
    {
        if (drawer_)
            drawer_(painter, *this);
    }

private:
    Drawer drawer_;
};
