#pragma once
// Text views whose links can be clicked: a press on a link turns it orange and tracks the mouse
// (orange while inside, link blue outside); a release inside opens it (web and mail addresses
// only). A hand cursor shows over links. TransparentURLTextView draws no background and turns the
// addresses in its text into blue links. Main thread.

#include <QList>
#include <QRectF>
#include <QTextEdit>
#include <QUrl>

class URLTextView : public QTextEdit {
    Q_OBJECT
public:
    explicit URLTextView(QWidget* parent = nullptr);

    static QColor linkColor(); // calibrated (0.1, 0.3, 0.8)
    static QColor pressedLinkColor(); // orange

    bool isTrackingLink() const { return tracking_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void colourLink(const QColor& colour);
    bool insideLink(const QPointF& viewportPoint) const;

    bool tracking_ = false;
    bool highlighted_ = false;
    int linkStart_ = 0;
    int linkEnd_ = 0;
    QString href_;
};

class TransparentURLTextView : public URLTextView {
    Q_OBJECT
public:
    explicit TransparentURLTextView(QWidget* parent = nullptr);
    // Call once the text is in place: the addresses become blue links and the background goes.
    void awakeFromNib();
    void fixTextView();
    // The text, with its addresses as links.
    void setLinkedText(const QString& text);
};

// Whether the point lies in any of the rectangles (y-up: the bottom edge outside, the top edge
// inside; left edge inside, right edge outside).
bool NSMouseInRects(const QPointF& point, const QList<QRectF>& rects);
