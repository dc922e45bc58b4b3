/*
 * Draws translucent dark controls by letting cells paint over standard Qt widgets. On each paint
 * event a button or pop-up copies its current state into its cell, flips the painter to y-up and
 * has the cell draw face and title. The text field instead lets Qt paint first and adds only an
 * outline, and the progress indicator draws itself without a cell. Colours come from small
 * functions, with alpha carrying the highlighted or disabled look.
 */
#include "HUDControls.h"

#include "PolishedMetalCells.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QPainterPath>

namespace {
void flip(QPainter& p, const QWidget* w)
{
    // The translation comes first, so that y 0 ends up at the widget's bottom edge.
    p.translate(0, w->height());
    p.scale(1, -1);
}
QPainterPath face(const QRectF& frame, double radius)
{
    QPainterPath path;
    // Half a unit inwards, a line of width 1 centred on the path covers 0 to 1 and stays within
    // the frame.
    path.addRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    return path;
}
} // namespace

float HUDButtonCell::alphaValue() const { return highlighted_ ? 0.9f : 0.6f; }
QColor HUDButtonCell::strokeColor() const { return QColor::fromRgbF(0.75f, 0.75f, 0.75f, 0.6f); }
Gradient HUDButtonCell::normalGradient() const
{
    const float a = alphaValue();
    return Gradient(QColor::fromRgbF(0.25f, 0.25f, 0.25f, a), QColor::fromRgbF(0.1f, 0.1f, 0.1f, a));
}
Gradient HUDButtonCell::highlightGradient() const
{
    const float a = alphaValue();
    return Gradient(QColor::fromRgbF(0.45f, 0.45f, 0.45f, a), QColor::fromRgbF(0.3f, 0.3f, 0.3f, a));
}

// The argument chooses the gradient, but the gradient's alpha comes from the cell's own
// highlighted state through alphaValue(), so the two can differ.
void HUDButtonCell::drawFace(QPainter& p, const QRectF& frame, bool highlighted)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath path = face(frame, 4);
    (highlighted ? highlightGradient() : normalGradient()).drawInBezierPath(p, path, 270);
    p.strokePath(path, QPen(strokeColor(), 1));
    p.restore();
}

// Expects a y-up painter and turns it back to y-down within the frame, since the text would
// otherwise stand on its head. Local y 0 is then the frame's upper edge.
void HUDButtonCell::drawTitle(QPainter& p, const QRectF& frame, const QString& title, const QFont& font, bool enabled,
                              Qt::Alignment alignment)
{
    p.save();
    p.translate(frame.x(), frame.y() + frame.height());
    p.scale(1, -1);
    p.setFont(font);
    p.setPen(QColor::fromRgbF(1, 1, 1, enabled ? 1.0f : 0.5f));
    p.drawText(QRectF(0, 0, frame.width(), frame.height()), int(alignment), title);
    p.restore();
}

void HUDButtonCell::drawWithFrame(QPainter& p, const QRectF& frame, const QString& title, const QFont& font)
{
    drawFace(p, frame, highlighted_);
    drawTitle(p, frame, title, font, enabled_, Qt::AlignCenter);
}

// The face keeps the normal gradient even while the cell is highlighted. In a frame 100 wide from
// x 0, the arrows span 86 to 92 and the title 8 to 82, which leaves a gap of 4 between them.
void HUDPopUpButtonCell::drawWithFrame(QPainter& p, const QRectF& frame, const QString& title, const QFont& font)
{
    drawFace(p, frame, false);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double x = frame.right() - 14;
    p.fillPath(PolishedMetalPopUpButtonCell::bezierPathWithDoubleArrowsInRect(QRectF(x, frame.center().y() - 4, 6, 8)),
               QColor::fromRgbF(1, 1, 1, isEnabled() ? 0.9f : 0.4f));
    p.restore();
    drawTitle(p, frame.adjusted(8, 0, -18, 0), title, font, isEnabled(), Qt::AlignVCenter | Qt::AlignLeft);
}

QColor HUDTextFieldCell::strokeColor() const { return QColor::fromRgbF(0.75f, 0.75f, 0.75f, enabled_ ? 0.8f : 0.4f); }

// The outline is symmetric, so it works in a y-down painter as well.
void HUDTextFieldCell::drawOutline(QPainter& p, const QRectF& frame)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(strokeColor(), 1));
    // Without a fill, the text already painted underneath stays visible.
    p.setBrush(Qt::NoBrush);
    p.drawRect(frame.adjusted(0.5, 0.5, -0.5, -0.5));
    p.restore();
}

HUDButton::HUDButton(const QString& title, QWidget* parent) : QPushButton(title, parent), HUDCellHolder(std::make_unique<HUDButtonCell>()) {}

void HUDButton::paintEvent(QPaintEvent*)
{
    // State is copied at every paint, so the cell needs no notice when the widget changes.
    cell_->setEnabled(isEnabled());
    cell_->setHighlighted(isDown());
    QPainter p(this);
    flip(p, this);
    cell_->drawWithFrame(p, QRectF(rect()), text(), font());
}

HUDPopUpButton::HUDPopUpButton(QWidget* parent) : QComboBox(parent), HUDCellHolder(std::make_unique<HUDPopUpButtonCell>()) {}

void HUDPopUpButton::paintEvent(QPaintEvent*)
{
    cell_->setEnabled(isEnabled());
    // The pop-up counts as highlighted while its list is showing.
    cell_->setHighlighted(view() && view()->isVisible());
    QPainter p(this);
    flip(p, this);
    cell_->drawWithFrame(p, QRectF(rect()), currentText(), font());
}

HUDTextField::HUDTextField(QWidget* parent) : QLineEdit(parent), HUDCellHolder(std::make_unique<HUDTextFieldCell>())
{
    // Qt's own frame is switched off because drawOutline() supplies one.
    setFrame(false);
    QPalette pal = palette();
    // Black at alpha 60 of 255, about 24%, lets the background show through.
    pal.setColor(QPalette::Base, QColor(0, 0, 0, 60));
    pal.setColor(QPalette::Text, Qt::white);
    setPalette(pal);
}

void HUDTextField::paintEvent(QPaintEvent* event)
{
    // The base class paints first; its background would otherwise cover the outline.
    QLineEdit::paintEvent(event);
    cell_->setEnabled(isEnabled());
    QPainter p(this);
    cell_->drawOutline(p, QRectF(rect()));
}

void HUDProgressIndicator::setDoubleValue(double fraction)
{
    // Values outside the range are pulled in, so 1.5 shows as full and -1 as empty.
    value_ = std::clamp(fraction, 0.0, 1.0);
    update();
}

float HUDProgressIndicator::alphaValue() const { return 0.6f; }
QColor HUDProgressIndicator::strokeColor() const { return QColor::fromRgbF(0.75f, 0.75f, 0.75f, 0.6f); }
Gradient HUDProgressIndicator::normalGradient() const
{
    const float a = alphaValue();
    return Gradient(QColor::fromRgbF(0.2f, 0.2f, 0.2f, a), QColor::fromRgbF(0.1f, 0.1f, 0.1f, a));
}
Gradient HUDProgressIndicator::highlightGradient() const
{
    const float a = alphaValue();
    return Gradient(QColor::fromRgbF(0.8f, 0.8f, 0.8f, a), QColor::fromRgbF(0.6f, 0.6f, 0.6f, a));
}

void HUDProgressIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    flip(p, this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-unit inset keeps the outline, stroked last, inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath track;
    track.addRoundedRect(r, r.height() / 2, r.height() / 2);
    normalGradient().drawInBezierPath(p, track, 270);
    // At zero no bar is drawn at all.
    if (value_ > 0) {
        // Inset by 1 so that the bar stays clear of the track's outline. In a widget 102 wide the
        // track is 101 and the full bar 99, so a value of 0.5 gives 49.5.
        QRectF done = r.adjusted(1, 1, -1, -1);
        done.setWidth(done.width() * value_);
        QPainterPath fill;
        fill.addRoundedRect(done, done.height() / 2, done.height() / 2);
        highlightGradient().drawInBezierPath(p, fill, 270);
    }
    // Stroked after both fills, so that the line lies over their edges.
    p.strokePath(track, QPen(strokeColor(), 1));
}
