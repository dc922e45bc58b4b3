#pragma once
// A GradientView with a centred picture from a vector resource, drawn at a chosen opacity.
// Main thread.

#include "GradientView.h"

#include <QImage>

class GradientWithImage : public GradientView {
    Q_OBJECT
public:
    explicit GradientWithImage(QWidget* parent = nullptr) : GradientView(parent) {}

    QImage image() const { return image_; }
    // Marks the view for display when the image differs.
    void setImage(const QImage& image);
    QString pdfImageName() const { return pdfImageName_; }
    // Loads the named picture from the resources at 0.7 alpha, scaled to 0.9 of the bounds
    // keeping its aspect ratio. An unknown name leaves the view without a picture.
    void setPdfImageName(const QString& name);
    float opacity() const { return opacity_; }
    void setOpacity(float opacity) { opacity_ = opacity; }

    QRectF drawUsingRect(QPainter& painter, const QRectF& rect) override;

private:
    QString pdfImageName_;
    QImage image_;
    float opacity_ = 1.0f;
};
