#pragma once
// An image view with rounded corners on black and a one-unit bevelled rim: white along the top,
// darkening to black at the bottom. The image is scaled down proportionally and centred. Main
// thread.

#include <QImage>
#include <QWidget>

class VMRImageView : public QWidget {
    Q_OBJECT
public:
    explicit VMRImageView(QWidget* parent = nullptr);

    QImage image() const { return image_; }
    void setImage(const QImage& image);
    int radius() const { return radius_; }
    void setRadius(int radius);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    int radius_ = 3;
};
