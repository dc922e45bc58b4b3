#pragma once
// A quick preview of the selected movies: one at a time, its poster, name and folder, with
// buttons (and the arrow keys) for the others. Space or Escape closes it. Main thread.

#include <QImage>
#include <QUrl>
#include <QWidget>

class QLabel;
class QPushButton;

class VMRPreviewPanel : public QWidget {
    Q_OBJECT
public:
    struct Item {
        QUrl url;
        QString title;
        QImage poster;
    };
    explicit VMRPreviewPanel(QWidget* parent = nullptr);
    void setItems(const QList<Item>& items);
    QList<Item> items() const { return items_; }
    int currentIndex() const { return current_; }
    void showItem(int index);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QList<Item> items_;
    int current_ = -1;
    QLabel* picture_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* where_ = nullptr;
    QPushButton* previous_ = nullptr;
    QPushButton* next_ = nullptr;
};
