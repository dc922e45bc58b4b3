#pragma once
// A frameless window whose whole frame is drawn by a PolishedFrame: rounded light grey body,
// gradient title bar with the window title etched in, gradient bottom bar, optional mid bar.
// Content goes into contentView(), which covers the frame below the 25-unit title strip. The
// bar settings are forwarded to the frame. Main thread.

#include "PolishedFrame.h"

#include <QWidget>

class PolishedWindow : public QWidget {
    Q_OBJECT
public:
    explicit PolishedWindow(QWidget* parent = nullptr);

    PolishedFrame* frameView() const { return frame_; }
    QWidget* contentView() const { return content_; }

    float titleBarHeight() const { return frame_->titleBarHeight(); }
    void setTitleBarHeight(float h) { frame_->setTitleBarHeight(h); }
    float bottomBarHeight() const { return frame_->bottomBarHeight(); }
    void setBottomBarHeight(float h) { frame_->setBottomBarHeight(h); }
    float midBarHeight() const { return frame_->midBarHeight(); }
    float midBarOriginY() const { return frame_->midBarOriginY(); }
    void setMidBarHeight(float h, float originY) { frame_->setMidBarHeight(h, originY); }
    bool hasTitleBar() const { return frame_->hasTitleBar(); }
    void setHasTitleBar(bool flag) { frame_->setHasTitleBar(flag); }
    bool hasBottomBar() const { return frame_->hasBottomBar(); }
    void setHasBottomBar(bool flag) { frame_->setHasBottomBar(flag); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    PolishedFrame* frame_;
    QWidget* content_;
};
