#include "CVPBPreviewController.h"

#include "OpenGLPreviewLayer.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "SampleCIView.h"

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
