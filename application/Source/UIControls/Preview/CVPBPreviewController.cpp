#include "CVPBPreviewController.h"

#include "CompressionPreviewTap.h"
#include "OpenGLPreviewLayer.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "SampleCIView.h"

#include <QHideEvent>
#include <QLabel>
#include <QStackedLayout>

CVPBPreviewController::CVPBPreviewController(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("CompressionPreview"));
    setWindowTitle(tr("Compression Preview"));
    pages_ = new QStackedLayout(this);
    pages_->setContentsMargins(0, 0, 0, 0);
    // An empty picture view is a black box that looks broken.
    placeholder_ = new QLabel(tr("No compressed frame to show"), this);
    placeholder_->setObjectName(QStringLiteral("placeholder"));
    placeholder_->setAlignment(Qt::AlignCenter);
    pages_->addWidget(placeholder_);
    previewView_ = new SampleCIView(this);
    pages_->addWidget(previewView_);
    pages_->setCurrentWidget(placeholder_);
    resize(640, 400);
}

CVPBPreviewController::~CVPBPreviewController()
{
    if (watching_)
        CompressionPreviewTap::shared().stopWatching();
}

void CVPBPreviewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (watching_)
        return;
    watching_ = true;
    CompressionPreviewTap::shared().watch(this, [this](const std::shared_ptr<PixelBuffer>& buffer) { previewBuffer(buffer); });
}

void CVPBPreviewController::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Hidden by the window manager (minimised, or with the main window that the take hides) it
    // keeps watching: a new watch shows nothing until the encoder's next key frame. Only the
    // window put away from the menu stops.
    if (!watching_ || event->spontaneous())
        return;
    watching_ = false;
    CompressionPreviewTap::shared().stopWatching();
}

void CVPBPreviewController::previewBuffer(const std::shared_ptr<PixelBuffer>& buffer)
{
    if (!buffer)
        return;
    QImage picture;
    {
        PixelBufferLock lock(*buffer, kPixelBufferLockReadOnly);
        if (!OpenGLPreviewLayer::convertBuffer(*buffer, buffer->pixelFormat() == kPixelFormat422YpCbCr8, picture))
            return;
    }
    // No clean aperture is kept on our buffers: the clean rectangle is the whole picture.
    const QRectF clean(0, 0, buffer->width(), buffer->height());
    previewView_->setCleanRect(clean);
    previewView_->setDisplaySize(clean.size());
    previewView_->setImage(picture);
    pages_->setCurrentWidget(previewView_);
}
