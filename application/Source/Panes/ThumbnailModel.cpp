#include "ThumbnailModel.h"

#include <QApplication>
#include <QFileSystemModel>
#include <QImageReader>
#include <QPointer>
#include <QStyle>
#include <QThreadPool>

ThumbnailModel::ThumbnailModel(QFileSystemModel* files, int side, QObject* parent)
    : QIdentityProxyModel(parent), files_(files), side_(side)
{
    setSourceModel(files);
}

ThumbnailModel::~ThumbnailModel() { *alive_ = false; }

QString ThumbnailModel::filePath(const QModelIndex& index) const { return files_->filePath(mapToSource(index)); }

bool ThumbnailModel::isFolder(const QModelIndex& index) const { return files_->isDir(mapToSource(index)); }

QVariant ThumbnailModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DecorationRole || index.column() != 0)
        return QIdentityProxyModel::data(index, role);
    if (isFolder(index))
        return QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    const QString path = filePath(index);
    const auto found = thumbnails_.constFind(path);
    if (found != thumbnails_.constEnd() && !found->isNull())
        return *found;
    if (found == thumbnails_.constEnd())
        read(path);
    return QApplication::style()->standardIcon(QStyle::SP_FileIcon);
}

void ThumbnailModel::read(const QString& path) const
{
    if (reading_.contains(path))
        return;
    reading_.insert(path);
    const int side = side_;
    QPointer<ThumbnailModel> self(const_cast<ThumbnailModel*>(this));
    std::weak_ptr<bool> alive = alive_;
    QThreadPool::globalInstance()->start([path, side, self, alive] {
        // Read at about the thumbnail's size: a photograph's decoder scales as it reads.
        QImageReader reader(path);
        reader.setAutoTransform(true);
        const QSize full = reader.size();
        // A decoder scales a picture of few colours in those colours: a 1-bit one comes out as
        // a black-and-white dither. Those are read whole and scaled in full colour.
        const QImage::Format stored = reader.imageFormat();
        const bool fewColours = stored == QImage::Format_Invalid || stored == QImage::Format_Mono
                                || stored == QImage::Format_MonoLSB || stored == QImage::Format_Indexed8;
        if (!fewColours && full.isValid() && (full.width() > side || full.height() > side))
            reader.setScaledSize(full.scaled(side, side, Qt::KeepAspectRatio));
        QImage image = reader.read();
        if (!image.isNull() && image.depth() < 32)
            image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
        if (!image.isNull() && (image.width() > side || image.height() > side))
            image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (alive.expired())
            return;
        // Handed to the main thread, where the model may have gone meanwhile.
        QMetaObject::invokeMethod(
            qApp,
            [path, image, self, alive] {
                if (!alive.expired() && self)
                    self->arrived(path, image);
            },
            Qt::QueuedConnection);
    });
}

void ThumbnailModel::arrived(const QString& path, const QImage& image)
{
    reading_.remove(path);
    // A picture that cannot be read keeps its icon (a null entry: not read again).
    thumbnails_.insert(path, image.isNull() ? QPixmap() : QPixmap::fromImage(image));
    const QModelIndex at = mapFromSource(files_->index(path));
    if (at.isValid())
        emit dataChanged(at, at, {Qt::DecorationRole});
}
