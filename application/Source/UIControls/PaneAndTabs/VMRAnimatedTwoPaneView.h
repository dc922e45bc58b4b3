#pragma once
// A view with a left pane and a right-hand pane that slides open or closed in a quarter of a
// second (ease in, ease out); the main window's preview and advanced settings. The right pane
// keeps its full width and slides in from the right edge; the left pane fills the rest. Closed,
// the right pane is hidden (it is not on the screen).
// Main thread.

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

class VMRAnimatedTwoPaneView;

// The slide: passes its progress to the view.
class NSAnimationNonSucky : public QVariantAnimation {
    Q_OBJECT
public:
    explicit NSAnimationNonSucky(VMRAnimatedTwoPaneView* view);
    void setCurrentProgress(float progress);

protected:
    void updateCurrentValue(const QVariant& value) override;

private:
    QPointer<VMRAnimatedTwoPaneView> vmrView_;
};

class VMRAnimatedTwoPaneView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSlideMilliseconds = 250;

    explicit VMRAnimatedTwoPaneView(QWidget* parent = nullptr);
    ~VMRAnimatedTwoPaneView() override;

    // The panes; both become subviews.
    void setPanes(QWidget* left, QWidget* right);
    QWidget* left() const { return left_; }
    QWidget* right() const { return right_; }

    int rhsWidth() const { return rhsWidth_; }
    // Takes effect at once, without a slide.
    void setRhsWidth(int width);
    bool rhsIsOpen() const { return rhsIsOpen_; }
    // Starts a slide towards that state; a running slide is replaced. Without animation the
    // pane is there at once (a window that opens as it was left).
    void setRhsIsOpen(bool open, bool animated = true);
    float progress() const { return progress_; }
    void calculateAndReposition(float progress);
    // The right pane's visible width now.
    int visibleRightWidth() const;
    NSAnimationNonSucky* animation() const { return animation_; }
    void setAnimation(NSAnimationNonSucky* animation);
    void reposition();
    // Room for the left pane's minimum and, open or opening, the right pane's width: the window
    // grows rather than squeezing either.
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    // A pane's new minimum reaches the window (the view lays its panes out itself).
    bool event(QEvent* event) override;

private:
    QPointer<QWidget> left_;
    QPointer<QWidget> right_;
    NSAnimationNonSucky* animation_ = nullptr;
    bool rhsIsOpen_ = false;
    int rhsWidth_ = 200;
    float progress_ = 1.0f;
};
