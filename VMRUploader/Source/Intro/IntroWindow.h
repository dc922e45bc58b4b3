#pragma once
// The borderless intro picture window: the product's picture, the hosting service's title, a check
// box for not showing it again, OK and the button to try the service at once (the default). It
// deletes itself when closed. Main thread.

#include <QDialog>

class IntroWindowDelegate;
class QCheckBox;
class QLabel;
class QPushButton;

class IntroWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 800;
    static constexpr int kHeight = 520;

    // Counts this run; shows the intro for the product when it is due (from the third run on, until
    // declined) and answers the window, else nullptr.
    static IntroWindow* possiblyLaunchIntroWindowWithProduct(const QString& product, IntroWindowDelegate* delegate);
    IntroWindow(const QString& product, IntroWindowDelegate* delegate, QWidget* parent = nullptr);

    QString product() const { return product_; }
    QCheckBox* checkBox() const { return checkBox_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* tryNowButton() const { return tryNow_; }
    QLabel* picture() const { return picture_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QString product_;
    IntroWindowDelegate* delegate_;
    QLabel* picture_ = nullptr;
    QCheckBox* checkBox_ = nullptr;
    QPushButton *ok_ = nullptr, *tryNow_ = nullptr;
    QPoint dragOffset_;
};
