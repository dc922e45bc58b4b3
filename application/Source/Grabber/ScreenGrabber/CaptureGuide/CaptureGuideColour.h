#pragma once
// The capture guide's colour: the user default "captureGuideColor", a keyed archive of a
// colour ("NSColor" with its "NSRGB" components as text, alpha last), black at alpha 0.6 when
// the default is missing or unreadable. Any thread.

#include <QByteArray>
#include <QColor>
#include <QString>

inline const QString kCaptureGuideColorKey = QStringLiteral("captureGuideColor");

namespace CaptureGuideColour {
QColor defaultColour();
// The archive of a colour as the default stores it.
QByteArray archivedColour(const QColor& colour);
// Null (invalid) for data that is no colour archive.
QColor colourFromArchive(const QByteArray& data);
// The current value of the default.
QColor current();
} // namespace CaptureGuideColour
