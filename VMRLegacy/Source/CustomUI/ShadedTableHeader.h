#pragma once
// Table column headers drawn with a grey gradient, an engraved title (a light copy below-left of
// the black text) and a blue-grey gradient with the sort indicator on the sorted column. The
// header view is y-down; gradient angles are in its coordinates. Main thread.

#include "Gradient.h"

#include <QHeaderView>

class ShadedTableHeader : public QHeaderView {
    Q_OBJECT
public:
    explicit ShadedTableHeader(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

    // Grey 0.75 to 0.90, and (125, 147, 178) to (194, 207, 221) for the sorted column.
    static const Gradient& normalGradient();
    static const Gradient& highlightGradient();

    // The section's title; an empty one reads as a single space.
    QString title(int logicalIndex) const;
    // Whether the section is the one the table sorts on, and in which direction.
    bool isThisSorted(int logicalIndex, bool* ascending = nullptr) const;
    // Right-aligned: width - text width; centred: half that; otherwise 5.
    static int xPositionForText(const QRectF& frame, const QSizeF& textSize, Qt::Alignment alignment);
    void drawWithFrame(QPainter& painter, const QRect& frame, int logicalIndex) const;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
};
