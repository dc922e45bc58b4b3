#pragma once
// Artwork for buttons and views from the application's vector images (SVG resources; the
// "PDF" in some names is historical): loading by resource name, scaling into a box while
// keeping proportions (vector images are drawn again at the new size), and translucent and
// shadowed copies. Images are values, so the caller owns each one. Any thread for images;
// buttons on the main thread.

#include <QImage>
#include <QPainter>
#include <QSizeF>
#include <QString>
#include <QStringList>

namespace NSImageAdditions {

// Folders searched for resources, in order; by default the Qt resources ":/CustomUI" and
// ":/images".
QStringList resourceFolders();
void setResourceFolders(const QStringList& folders);

// "<name>.svg" from the resource folders, at its own size; null when there is none or it cannot
// be read.
QImage imageForPDFInBundleFromClass(const QString& name);
QImage imageInOurBundle(const QString& name, const QString& type);
// A file as an image: SVG drawn at its own size (its source kept for later scaling), other
// formats as read.
QImage imageFromFile(const QString& path);

// The image drawn at the origin with the given operation and opacity, antialiased.
QImage imageWithAlpha(const QImage& image, float alpha, QPainter::CompositionMode mode);
// The image at 0.85 opacity over a white shadow of blur 3, `offset` below it (for a flipped
// image, drawn upside down, the shadow lies above in the pixels, below once shown flipped).
QImage shadowedVariant(const QImage& image, int offset, bool flipped);
// The box's shorter side governs: wider than tall, height = H and width follows; otherwise
// width = W and height follows. Both times scale. Vector images are drawn again at that size.
void scaleKeepingAspectRatioTo(QImage& image, const QSizeF& box, float scale);
QSizeF sizeKeepingAspectRatio(const QSizeF& image, const QSizeF& box, float scale);

} // namespace NSImageAdditions
