#pragma once
// The piece of header above a table's vertical scroller, drawn like the shaded headers. It
// redraws whenever an outline item is expanded or collapsed. Main thread.

#include "NotificationCenter.h"

#include <QWidget>

inline const QString kOutlineViewItemDidExpandNotification = QStringLiteral("NSOutlineViewItemDidExpandNotification");
inline const QString kOutlineViewItemDidCollapseNotification = QStringLiteral("NSOutlineViewItemDidCollapseNotification");

class ShadedCornerView : public QWidget {
    Q_OBJECT
public:
    explicit ShadedCornerView(QWidget* parent = nullptr);
    ~ShadedCornerView() override;

    void refreshView() { update(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    NotificationCenter::Token expanded_ = 0;
    NotificationCenter::Token collapsed_ = 0;
};
