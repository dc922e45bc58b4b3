#include "VMRDesktopWindow.h"

#include "DesktopBackground.h"
#include "OverlayWindows.h"

#include <QPainter>

VMRDesktopWindow::VMRDesktopWindow(const QRect& contentRect)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setGeometry(contentRect);
    setWindowTitle(QStringLiteral("Desktop cover"));
    // The type has to be on the window before its first map for a window manager to honour it.
    OverlayWindows::setDesktopWindowType(uint32_t(winId()));
}

void VMRDesktopWindow::setLevel(int level)
{
    level_ = level;
    ignoresMouseEvents_ = level == DesktopBackground::levelWhereIconsAreVisible();
    OverlayWindows::setInputPassThrough(uint32_t(winId()), ignoresMouseEvents_);
}

void VMRDesktopWindow::setLayerContent(const QImage& image)
{
    content_ = image;
    update();
}

void VMRDesktopWindow::orderFront()
{
    show();
    OverlayWindows::lowerToBottom(uint32_t(winId()));
}

void VMRDesktopWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (content_.isNull() || content_.width() <= 0 || content_.height() <= 0)
        return;
    // Fill the window, keeping the picture's proportions: the overflowing side is cropped evenly.
    const QSizeF scaled = QSizeF(content_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
    const QRectF target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(),
                        scaled.height());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, content_);
}
