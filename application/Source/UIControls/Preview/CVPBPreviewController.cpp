#include "CVPBPreviewController.h"

#include "OpenGLPreviewLayer.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "SampleCIView.h"

#include <QVBoxLayout>

CVPBPreviewController::CVPBPreviewController(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("CompressionPreview"));
    setWindowTitle(tr("Compression Preview"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    previewView_ = new SampleCIView(this);
    layout->addWidget(previewView_);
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
}
