/*
 * Loads, scales and decorates images, treating vector files specially so that they stay sharp. An
 * image drawn from an SVG carries its file path as embedded text; scaling reads that path and
 * draws the file again instead of stretching pixels. Lookups go through a process-wide folder
 * list. Failures to find or read a file come back as null images, not exceptions.
 */
#include "NSImage+Additions.h"

#include "ImageEffects.h"

#include <QFile>
#include <QImageReader>
#include <QSvgRenderer>

#include <cmath>

namespace NSImageAdditions {

namespace {

// The key under which an image keeps the vector file it was drawn from.
const QString kSourceKey = QStringLiteral("vectorSource");

QStringList& folders()
{
    static QStringList list{QStringLiteral(":/CustomUI"), QStringLiteral(":/images")};
    return list;
}

QImage renderSvg(const QString& path, QSize size)
{
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return {};
    // An empty size asks for the file's own size; if the file has none either, the result is null.
    if (size.isEmpty())
        size = renderer.defaultSize();
    if (size.isEmpty())
        return {};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p);
    p.end();
    // Stored on the redrawn image too, so it can be scaled repeatedly without building up blur.
    image.setText(kSourceKey, path);
    return image;
}

} // namespace

QStringList resourceFolders() { return folders(); }

void setResourceFolders(const QStringList& list) { folders() = list; }

QImage imageFromFile(const QString& path)
{
    if (path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive))
        return renderSvg(path, QSize());
    return QImageReader(path).read();
}

QImage imageInOurBundle(const QString& name, const QString& type)
{
    if (name.isEmpty())
        return {};
    for (const QString& folder : folders()) {
        const QString path = folder + QLatin1Char('/') + name + QLatin1Char('.') + type;
        // The first folder that has the file decides, even if the file then cannot be read; later
        // folders are not tried.
        if (QFile::exists(path))
            return imageFromFile(path);
    }
    return {};
}

QImage imageForPDFInBundleFromClass(const QString& name) { return imageInOurBundle(name, QStringLiteral("svg")); }

QImage imageWithAlpha(const QImage& image, float alpha, QPainter::CompositionMode mode)
{
    QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setCompositionMode(mode);
    p.setOpacity(alpha);
    p.drawImage(0, 0, image);
    return out;
}

QImage shadowedVariant(const QImage& image, int offset, bool flipped)
{
    // For a flipped image the pixels are mirrored top to bottom and the shadow offset changes
    // sign: with offset 6 the shadow is drawn at -6, and lands below once the view flips it.
    const QImage source = flipped ? image.mirrored(false, true) : image;
    QImage composed(image.size(), QImage::Format_ARGB32_Premultiplied);
    composed.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the composed image is read below. Parts of the
        // shadow beyond the image's own size are cut off.
        QPainter p(&composed);
        p.setRenderHint(QPainter::Antialiasing);
        if (offset != 0) {
            const QImage shadow = ImageEffects::shadowOf(source, Qt::white, 3.0);
            p.drawImage(0, flipped ? -offset : offset, shadow);
        }
        p.drawImage(0, 0, source);
    }
    QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    // Opacity is applied to the finished composition in a second pass; applied to the two layers
    // separately, the shadow would show through the image.
    p.setOpacity(0.85);
    p.drawImage(0, 0, composed);
    return out;
}

QSizeF sizeKeepingAspectRatio(const QSizeF& image, const QSizeF& box, float scale)
{
    // Also keeps the divisions below from dividing by zero.
    if (image.isEmpty())
        return {};
    QSizeF s;
    // An image of 100 by 50 in a box of 80 by 40 takes height 40 and width 40 * 100 / 50 = 80;
    // scale 0.5 then gives 40 by 20. The longer side is not a limit: 200 by 50 in a box of 60 by
    // 40 gives 160 by 40 before scaling.
    if (box.width() > box.height())
        s = QSizeF(box.height() * image.width() / image.height(), box.height());
    else
        s = QSizeF(box.width(), box.width() * image.height() / image.width());
    return s * double(scale);
}

void scaleKeepingAspectRatioTo(QImage& image, const QSizeF& box, float scale)
{
    if (image.isNull())
        return;
    const QSize target = sizeKeepingAspectRatio(image.size(), box, scale).toSize();
    // A box or scale that rounds to nothing leaves the image unchanged.
    if (target.isEmpty())
        return;
    const QString source = image.text(kSourceKey);
    const QImage redrawn = source.isEmpty() ? QImage() : renderSvg(source, target);
    // Pixel scaling is the fallback for images without a vector source or whose file can no longer
    // be drawn. The target already has the right proportions, so the aspect ratio needs no further
    // care.
    image = redrawn.isNull() ? image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation) : redrawn;
}

} // namespace NSImageAdditions
