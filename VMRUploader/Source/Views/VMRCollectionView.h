#pragma once
// The library's items as tiles: a rounded light tile per item with its poster, title, what it is
// doing with a progress bar, a yellow ring when selected, and an encoding button that asks for
// the encoding menu. With no items the view shows how to add some. Titles are edited in place
// (never left empty, at most 150 characters). Main thread.

#include <QListView>
#include <QStyledItemDelegate>

class VMRCollectionView : public QListView {
    Q_OBJECT
public:
    explicit VMRCollectionView(QWidget* parent = nullptr);
    // The hint shown while there is nothing to show.
    static QString emptyHint();

protected:
    void paintEvent(QPaintEvent* event) override;
};

class VMRMediaTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kTileWidth = 180;
    static constexpr int kTileHeight = 170;
    using QStyledItemDelegate::QStyledItemDelegate;
    // Where a tile's parts are, for a tile at rect.
    static QRect posterRect(const QRect& tile);
    static QRect titleRect(const QRect& tile);
    static QRect progressRect(const QRect& tile);
    static QRect encodingButtonRect(const QRect& tile);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

signals:
    // The encoding button of the tile at index was clicked (global point of the click).
    void encodingMenuRequested(const QModelIndex& index, const QPoint& globalPoint);

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option, const QModelIndex& index) override;
};
