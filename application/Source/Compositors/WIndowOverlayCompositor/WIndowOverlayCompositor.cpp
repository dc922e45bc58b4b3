#include "WIndowOverlayCompositor.h"

#include "CompositedImage.h"

#include <QPainter>

QImage WIndowOverlayCompositor::previewOverlayImage()
{
    // A quiet dark panel with a lighter frame: stretched over the preview, it reads as "the
    // preview is here" without repeating the picture.
    QImage img(160, 100, QImage::Format_ARGB32_Premultiplied);
    img.fill(QColor(38, 38, 38));
    QPainter p(&img);
    p.setPen(QColor(90, 90, 90));
    p.drawRect(QRect(0, 0, img.width() - 1, img.height() - 1));
    return img;
}

WIndowOverlayCompositor::WIndowOverlayCompositor(WindowOverlayDelegate* delegate)
    : BaseCompositor(QStringLiteral("WindowOverlay"))
    , delegate_(delegate)
    , img_(previewOverlayImage())
{
    setSize(QSizeF(img_.size()));
    setOrder(0);
    setOnOutput(false);
    setEnabled(true);
    setChanged(true);
}

void WIndowOverlayCompositor::preRenderCallbackFrom(CompositedImage& image)
{
    const QRectF where = delegate_ ? delegate_->getPreviewLocationInScreenCoords() : QRectF();
    if (where.isEmpty())
        return; // the previous placement stays
    if (where != lastRenderedLocation_)
        setChanged(true);
    if (changed()) {
        QImage& context = image.getBitmapContext();
        {
            QPainter p(&context);
            p.drawImage(QPoint(0, 0), img_);
        }
        image.freeBitmapContext();
        setChanged(false);
        lastRenderedLocation_ = where;
    }
    image.setAbsolutePlacement(where, 1.0f);
}
