/*
 * Handles clicks on links inside a text editor. A press on a link stores its address and character
 * range and starts tracking; moves recolour that range as the pointer crosses its edge; the
 * release opens the address if still inside and ends tracking. While tracking, events are kept
 * from QTextEdit, so no text selection starts. The transparent subclass swaps in a copy of its
 * document in which addresses have been turned into links.
 */
#include "URLTextView.h"

#include "NSMutableAttributedString+URLTextViewAdditions.h"
#include "SafeLinks.h"

#include <QMouseEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

// Without tracking, moves arrive only while a button is held, and the hand cursor would not appear
// on hovering.
URLTextView::URLTextView(QWidget* parent) : QTextEdit(parent) { viewport()->setMouseTracking(true); }

QColor URLTextView::linkColor() { return QColor::fromRgbF(0.1f, 0.3f, 0.8f); }
QColor URLTextView::pressedLinkColor() { return QColor(255, 165, 0); }

bool URLTextView::insideLink(const QPointF& p) const
{
    const QTextCursor c = cursorForPosition(p.toPoint());
    // Each test covers a gap in the others: cursorForPosition answers the nearest position even
    // for a point beside the text, which anchorAt rules out, and the range tells apart two links
    // with the same address.
    return !href_.isEmpty() && anchorAt(p.toPoint()) == href_ && c.position() >= linkStart_ && c.position() <= linkEnd_;
}

void URLTextView::colourLink(const QColor& colour)
{
    QTextCursor cursor(document());
    cursor.setPosition(linkStart_);
    cursor.setPosition(linkEnd_, QTextCursor::KeepAnchor);
    QTextCharFormat format;
    format.setForeground(colour);
    // Merging changes the foreground and leaves the rest of the format, including the link
    // address, in place. The local cursor leaves the user's selection alone.
    cursor.mergeCharFormat(format);
}

void URLTextView::mousePressEvent(QMouseEvent* event)
{
    const QString href = anchorAt(event->position().toPoint());
    if (document()->isEmpty() || href.isEmpty())
        return QTextEdit::mousePressEvent(event);
    // The link's whole run of characters around the press.
    const int at = cursorForPosition(event->position().toPoint()).position();
    const QTextBlock block = document()->findBlock(at);
    linkStart_ = linkEnd_ = at;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        if (f.charFormat().anchorHref() != href)
            continue;
        // Positions lie between characters, so both ends count: a link at 10 of length 5 covers
        // positions 10 to 15, and a press on the right half of its last character gives 15.
        if (f.position() <= at && at <= f.position() + f.length()) {
            linkStart_ = f.position();
            linkEnd_ = f.position() + f.length();
        }
    }
    href_ = href;
    tracking_ = true;
    highlighted_ = false; // though already orange, as it always was
    colourLink(pressedLinkColor());
}

void URLTextView::mouseMoveEvent(QMouseEvent* event)
{
    if (!tracking_) {
        viewport()->setCursor(anchorAt(event->position().toPoint()).isEmpty()
                                  ? (isReadOnly() ? Qt::ArrowCursor : Qt::IBeamCursor)
                                  : Qt::PointingHandCursor);
        return QTextEdit::mouseMoveEvent(event);
    }
    const bool inside = insideLink(event->position());
    // Recolours on crossing the edge, not on every move.
    if (inside && !highlighted_) {
        colourLink(pressedLinkColor());
        highlighted_ = true;
    } else if (!inside && highlighted_) {
        colourLink(linkColor());
        highlighted_ = false;
    }
}

void URLTextView::mouseReleaseEvent(QMouseEvent* event)
{
    if (!tracking_)
        return QTextEdit::mouseReleaseEvent(event);
    tracking_ = false;
    // insideLink compares with href_, so the address is cleared after this test.
    if (insideLink(event->position()))
        SafeLinks::open(QUrl(href_));
    colourLink(linkColor());
    href_.clear();
}

TransparentURLTextView::TransparentURLTextView(QWidget* parent) : URLTextView(parent) { setReadOnly(true); }

void TransparentURLTextView::awakeFromNib() { fixTextView(); }

void TransparentURLTextView::fixTextView()
{
    // The links are detected in a copy, which replaces the shown document once it is complete.
    std::unique_ptr<QTextDocument> copy(document()->clone());
    NSMutableAttributedStringURLTextViewAdditions::detectURLs(*copy, QColor(Qt::blue));
    setFrameShape(QFrame::NoFrame);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("background: transparent;"));
    setDocument(copy.release());
    // setDocument does not take ownership, so the view is made the parent and deletes the document
    // with itself.
    document()->setParent(this);
}

void TransparentURLTextView::setLinkedText(const QString& text)
{
    // The text must be in place first, because fixTextView searches the current document.
    setPlainText(text);
    fixTextView();
}

bool NSMouseInRects(const QPointF& p, const QList<QRectF>& rects)
{
    for (const QRectF& r : rects)
        if (p.x() >= r.left() && p.x() < r.right() && p.y() > r.top() && p.y() <= r.bottom())
            return true;
    return false;
}
