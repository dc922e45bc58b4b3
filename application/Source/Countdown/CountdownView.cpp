/*
 * Paints the inside of one countdown window, as a dial or as a panel. Each paint passes the whole
 * widget to doCircleDrawing, which asks the timer which of the two it is; drawnRegion asks the
 * same, so a window cut to that region matches the drawing. The dial takes its digit and hand from
 * the clock and the timer's start, not from the timer's step count. The timer is borrowed: after
 * releaseController() nothing is drawn and the region is empty.
 */
#include "CountdownView.h"

#include "CountdownTimer.h"
#include "FontSizingInfo.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

QColor white(qreal w, qreal alpha = 1) { return QColor::fromRgbF(float(w), float(w), float(w), float(alpha)); }
const qreal kGray = 0.5;
const qreal kDarkGray = 1.0 / 3.0;
const qreal kPanelRadius = 7;

// A text filled in one colour and outlined in another, its ink centred on a point.
void drawCentredText(QPainter& p, const QString& text, const QFont& font, const QPointF& centre, const QColor& fill,
                     const QColor& stroke)
{
    QPainterPath path;
    path.addText(0, 0, font, text);
    // addText starts at the baseline, so the shift goes by the outline's own box: a digit without
    // a descender still sits in the middle.
    path.translate(centre - path.boundingRect().center());
    p.setPen(QPen(stroke, 1));
    p.setBrush(fill);
    p.drawPath(path);
}

void fillGradientRoundedRect(QPainter& p, const QRectF& r, qreal radius, qreal topWhite, qreal bottomWhite)
{
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, white(topWhite));
    g.setColorAt(1, white(bottomWhite));
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    p.fillPath(path, g);
}

} // namespace

CountdownView::CountdownView(const QRect& frame, CountdownTimer* timer, QWidget* parent)
    : QWidget(parent), timer_(timer)
{
    setGeometry(frame);
    setAttribute(Qt::WA_TranslucentBackground);
    // Measured once, for the size given here; a later resize leaves the panel's font as it is.
    fontSize_ = FontSizingInfo::sizingForSizeAndString(frame.width(), frame.height(), startingTitle())->fontHeight();
}

QString CountdownView::startingTitle()
{
    static const char* const key = "Countdown title";
    const QString text = QCoreApplication::translate("Countdown", key);
    // translate() hands the key back when it finds no translation.
    return text == QLatin1String(key) ? QStringLiteral("Starting...") : text;
}

void CountdownView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    doCircleDrawing(painter, QRectF(QPointF(0, 0), QSizeF(size())));
}

QRegion CountdownView::drawnRegion() const
{
    if (!timer_)
        return {};
    const QRectF f(QPointF(0, 0), QSizeF(size()));
    QPainterPath path;
    if (timer_->countDownBySeconds())
        path.addEllipse(f);
    else
        path.addRoundedRect(f, kPanelRadius, kPanelRadius);
    return QRegion(path.toFillPolygon().toPolygon()).translated(pos());
}

void CountdownView::doCircleDrawing(QPainter& painter, const QRectF& frame)
{
    if (!timer_)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (timer_->countDownBySeconds())
        drawDial(painter, frame);
    else
        drawPanel(painter, frame);
    painter.restore();
}

void CountdownView::drawDial(QPainter& p, const QRectF& f)
{
    const QDateTime started = timer_->startedAt();
    const double since = started.isValid() ? started.msecsTo(QDateTime::currentDateTimeUtc()) / 1000.0 : 0.0;
    // Capped at the full time, so the dial stands still at the end: with a time of 5, 7.2 seconds
    // count as 5.
    const double e = std::fabs(std::min<double>(timer_->time(), since));
    const QPointF centre(f.width() / 2, f.height() / 2);

    auto clipToEllipse = [&p](const QRectF& r) {
        QPainterPath path;
        path.addEllipse(r);
        p.setClipPath(path);
    };
    // Each clip replaces the one before, so the discs go from the outside in, each painted over
    // the last. The clip to r then stays in force and trims the ticks, the digit and the hand to
    // the inner disc.
    clipToEllipse(f);
    p.fillRect(f, white(kGray));
    const QRectF ring = f.adjusted(1.2, 1.2, -1.2, -1.2);
    clipToEllipse(ring);
    p.fillRect(ring, white(1));
    const qreal lineWidth = 15;
    const QRectF r = ring.adjusted(lineWidth, lineWidth, -lineWidth, -lineWidth);
    clipToEllipse(r);
    p.fillRect(r, white(kDarkGray, 0.7));

    const qreal tick = 40;
    p.setPen(QPen(white(kDarkGray, 0.4), lineWidth));
    const qreal midX = r.center().x(), midY = r.center().y();
    p.drawLine(QPointF(r.left(), midY), QPointF(r.left() + tick, midY));
    p.drawLine(QPointF(r.right(), midY), QPointF(r.right() - tick, midY));
    p.drawLine(QPointF(midX, r.bottom()), QPointF(midX, r.bottom() - tick));
    p.drawLine(QPointF(midX, r.top()), QPointF(midX, r.top() + tick));

    // Rounding up holds a digit for a whole second: with a time of 5, 0.4 s gives 5 - 1 + 1 = 5
    // and 4.2 s gives 5 - 5 + 1 = 1.
    const int n = std::max(1, int(timer_->time() - std::ceil(e) + 1));
    QFont font = QGuiApplication::font();
    font.setPixelSize(std::max(1, int(1.2 * f.height() / 2)));
    drawCentredText(p, QString::number(n), font, centre, white(kDarkGray), Qt::black);

    // From the top, clockwise, once a second (y grows downwards here).
    const double angle = e * 2 * std::numbers::pi;
    QPen hand(white(1, 0.75), lineWidth);
    hand.setCapStyle(Qt::RoundCap);
    p.setPen(hand);
    // At 2.25 s the angle is 4.5 pi: sine 1 and cosine 0 put the tip at the right-hand edge.
    p.drawLine(centre, QPointF(centre.x() + r.width() / 2 * std::sin(angle), centre.y() - r.height() / 2 * std::cos(angle)));
}

void CountdownView::drawPanel(QPainter& p, const QRectF& f)
{
    fillGradientRoundedRect(p, f, kPanelRadius, 0.6, 0.4);
    fillGradientRoundedRect(p, f.adjusted(5, 5, -5, -5), 6, 0.4, 0.2);
    QFont font = QGuiApplication::font();
    font.setPixelSize(std::max(1, fontSize_));
    drawCentredText(p, startingTitle(), font, f.center(), white(1), white(kGray));
}
