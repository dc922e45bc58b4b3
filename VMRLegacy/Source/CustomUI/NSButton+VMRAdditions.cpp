/*
 * Gives a button its normal and alternate artwork from named vector images. The setup functions
 * fetch, scale and optionally shadow an image, store it on the button as a dynamic property and
 * then rebuild the icon from both stored images. Because the properties hold the state, the two
 * images can be set in either order without losing the other. Scaling uses the button's size at
 * the time of the call, so the button should have its final size first.
 */
#include "NSButton+VMRAdditions.h"

#include "NSImage+Additions.h"

#include <QAbstractButton>
#include <QIcon>
#include <QPixmap>

namespace NSButtonVMRAdditions {

namespace {
const char* const kImageProperty = "vmrImage";
const char* const kAlternateProperty = "vmrAlternateImage";

// Builds a fresh icon from the stored images, so an image that was removed also disappears from
// the button.
void apply(QAbstractButton& button)
{
    const QImage normal = buttonImage(button);
    const QImage alternate = buttonAlternateImage(button);
    QIcon icon;
    if (!normal.isNull()) {
        icon.addPixmap(QPixmap::fromImage(normal), QIcon::Normal, QIcon::Off);
        // The icon size follows the normal image only; without it Qt would fit the picture into
        // the style's default icon size.
        button.setIconSize(normal.size());
    }
    if (!alternate.isNull()) {
        // The alternate image is registered for the On state, in both Active and Normal mode, so
        // focus or hovering does not bring back the normal one.
        icon.addPixmap(QPixmap::fromImage(alternate), QIcon::Active, QIcon::On);
        icon.addPixmap(QPixmap::fromImage(alternate), QIcon::Normal, QIcon::On);
    }
    button.setIcon(icon);
}
} // namespace

QImage getSourceImage(const QString& name) { return NSImageAdditions::imageForPDFInBundleFromClass(name); }

QImage getShadowedImageFromPDF(const QString& name, bool flipped)
{
    const QImage image = getSourceImage(name);
    return image.isNull() ? QImage() : NSImageAdditions::shadowedVariant(image, 6, flipped);
}

QImage getImageFromPDF(const QAbstractButton& button, const QString& name, float scale, bool shadow, bool flipped)
{
    QImage image = getSourceImage(name);
    if (image.isNull())
        return {};
    // The vector image is drawn at its final size first and shadowed afterwards, so that the
    // shadow stays as sharp as the image.
    NSImageAdditions::scaleKeepingAspectRatioTo(image, button.size(), scale);
    return shadow ? NSImageAdditions::shadowedVariant(image, 6, flipped) : image;
}

void setupUsingPDF(QAbstractButton& button, const QString& name, float scale, bool shadow, bool flipped)
{
    const QImage image = getImageFromPDF(button, name, scale, shadow, flipped);
    // An invalid QVariant removes the dynamic property, so an unknown name clears an image set
    // earlier.
    button.setProperty(kImageProperty, image.isNull() ? QVariant() : QVariant(image));
    apply(button);
}

void setupUsingPDF(QAbstractButton& button, const QString& name, float scale, bool shadow)
{
    setupUsingPDF(button, name, scale, shadow, false);
}

void setupAlternateUsingPDF(QAbstractButton& button, const QString& name, float scale)
{
    const QImage image = getImageFromPDF(button, name, scale, false);
    button.setProperty(kAlternateProperty, image.isNull() ? QVariant() : QVariant(image));
    apply(button);
}

QImage buttonImage(const QAbstractButton& button) { return button.property(kImageProperty).value<QImage>(); }

QImage buttonAlternateImage(const QAbstractButton& button)
{
    return button.property(kAlternateProperty).value<QImage>();
}

} // namespace NSButtonVMRAdditions
