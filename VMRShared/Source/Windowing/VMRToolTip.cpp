/*
 * Keeps one shared tip behind static functions: setString creates it when needed and hands the
 * text to setStringForEvent, which measures it and fits window and label around it. release
 * destroys the tip, and a later setString starts again with a new window.
 */
#include "VMRToolTip.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

namespace {
// Returns a reference to the pointer itself, so that setString can fill it and release can empty
// it.
std::unique_ptr<VMRToolTip>& shared()
{
    static std::unique_ptr<VMRToolTip> instance;
    return instance;
}
} // namespace

ToolTipTextField::ToolTipTextField(QWidget* parent) : QLabel(parent)
{
    setAlignment(Qt::AlignCenter);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setFont(QToolTip::font());
}

void ToolTipTextField::paintEvent(QPaintEvent* event)
{
    QLabel::paintEvent(event);
    QPainter p(this);
    p.setPen(QColor::fromRgbF(0.925f, 0.925f, 0.925f));
    // The half-unit inset puts the one-unit pen on the centres of the outermost pixels; on the
    // bare rectangle it would straddle the edge.
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

VMRToolTip::VMRToolTip()
{
    window_ = std::make_unique<QWidget>(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // Showing the tip must not take the focus from the window the user is working in.
    window_->setAttribute(Qt::WA_ShowWithoutActivating);
    window_->setWindowOpacity(0.8);
    QPalette pal = window_->palette();
    pal.setColor(QPalette::Window, QColor::fromRgbF(1.0f, 0.96f, 0.76f));
    window_->setPalette(pal);
    window_->setAutoFillBackground(true);
    window_->setGeometry(100, 100, 100, 20);
    // Owned by window_ as its child, so textField_ is a plain pointer that is valid as long as the
    // window lives.
    textField_ = new ToolTipTextField(window_.get());
    textField_->setGeometry(0, 0, 100, 20);
    textField_->setText(QStringLiteral(" "));
    window_->show();
}

VMRToolTip::~VMRToolTip() = default;

void VMRToolTip::setStringForEvent(const QString& text, const QPointF& p)
{
    const QSizeF size = QFontMetricsF(textField_->font()).size(Qt::TextSingleLine, text);
    textField_->setText(text);
    // Beside and above the pointer, as the tip sits in y-up coordinates at (x + 10, y + 28).
    const QSize content(int(std::ceil(size.width() + 20)), int(std::ceil(size.height() + 1)));
    // Screen y grows downwards, so 28 is subtracted: with the pointer at (300, 400) the window's
    // corner is at (310, 372).
    window_->setGeometry(int(p.x() + 10), int(p.y() - 28), content.width(), content.height());
    // No layout manages the label, so it has to be resized along with the window.
    textField_->setGeometry(0, 0, content.width(), content.height());
    if (!window_->isVisible())
        window_->show();
}

void VMRToolTip::setString(const QString& text, const QMouseEvent& event)
{
    setString(text, event.globalPosition());
}

void VMRToolTip::setString(const QString& text, const QPointF& globalPosition)
{
    if (!shared())
        shared() = std::make_unique<VMRToolTip>();
    shared()->setStringForEvent(text, globalPosition);
}

void VMRToolTip::release() { shared().reset(); }

QWidget* VMRToolTip::sharedWindow() { return shared() ? shared()->window() : nullptr; }
