#pragma once
// A panel that announces, through kWindowAboutToShow with itself as object, that it is about
// to show; the settings panels lay themselves out then. Main thread.

#include <QString>
#include <QWidget>

inline const QString kWindowAboutToShow = QStringLiteral("kWindowAboutToShow");

class VMRNoAnimationPanel : public QWidget {
    Q_OBJECT
public:
    explicit VMRNoAnimationPanel(QWidget* parent = nullptr);
    // Posts kWindowAboutToShow (sender and object: the panel), then shows the panel in front.
    void orderFront();
};
