#pragma once
// A file system model's items as a picture browser shows them: each picture by a thumbnail that
// is read and scaled in the background (the item shows a plain picture icon until it arrives),
// each folder by the folder icon. Thumbnails are kept while the model lives. Main thread.

#include <QHash>
#include <QIdentityProxyModel>
#include <QPixmap>
#include <QSet>

#include <memory>

class QFileSystemModel;

class ThumbnailModel : public QIdentityProxyModel {
    Q_OBJECT
public:
    explicit ThumbnailModel(QFileSystemModel* files, int side, QObject* parent = nullptr);
    ~ThumbnailModel() override;

    QVariant data(const QModelIndex& index, int role) const override;
    // The thumbnail of the picture at path, once read (null until then, or when it cannot be read).
    QPixmap thumbnail(const QString& path) const { return thumbnails_.value(path); }
    QString filePath(const QModelIndex& index) const;
    bool isFolder(const QModelIndex& index) const;

private:
    void read(const QString& path) const;
    void arrived(const QString& path, const QImage& image);

    QFileSystemModel* files_;
    int side_;
    QHash<QString, QPixmap> thumbnails_;
    mutable QSet<QString> reading_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
