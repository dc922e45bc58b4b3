#pragma once
// A button's image (or pressed image) from a named vector image, scaled to the button and
// optionally shadowed. A name without an image leaves the button without one. Main thread.

#include <QImage>
#include <QString>

class QAbstractButton;

namespace NSButtonVMRAdditions {

QImage getSourceImage(const QString& name);
// With a white shadow 6 below; null when there is no such image.
QImage getShadowedImageFromPDF(const QString& name, bool flipped);
// Scaled into the button's size times scale (the shorter side governs).
QImage getImageFromPDF(const QAbstractButton& button, const QString& name, float scale, bool shadow,
                       bool flipped = false);
void setupUsingPDF(QAbstractButton& button, const QString& name, float scale, bool shadow, bool flipped);
void setupUsingPDF(QAbstractButton& button, const QString& name, float scale = 1.0f, bool shadow = false);
// The image shown while the button is pressed (or checked).
void setupAlternateUsingPDF(QAbstractButton& button, const QString& name, float scale);

// What was set (for the button's users and tests); null when none.
QImage buttonImage(const QAbstractButton& button);
QImage buttonAlternateImage(const QAbstractButton& button);

} // namespace NSButtonVMRAdditions
