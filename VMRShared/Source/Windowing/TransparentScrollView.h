#pragma once
// A scroll area that draws neither background nor border, so that what lies behind shows
// through. Main thread.

#include <QScrollArea>

class TransparentScrollView : public QScrollArea {
    Q_OBJECT
public:
    explicit TransparentScrollView(QWidget* parent = nullptr);
    bool isOpaque() const { return false; }
};
