/*
 * Looks the guide's colour up anew on each call of current() and keeps no copy, so a repaint after
 * a change already draws the new one.
 */
#include "CaptureGuideColour.h"

#include "ArchivedValues.h"
#include "UserDefaults.h"

namespace CaptureGuideColour {

QColor defaultColour() { return QColor::fromRgbF(0, 0, 0, 0.6f); }

QByteArray archivedColour(const QColor& colour) { return ArchivedColor::archive(colour); }

QColor colourFromArchive(const QByteArray& data) { return ArchivedColor::unarchive(data).value_or(QColor()); }

QColor current()
{
    const QVariant v = UserDefaults::standard().objectForKey(kCaptureGuideColorKey);
    if (v.typeId() == QMetaType::QByteArray) {
        const QColor c = colourFromArchive(v.toByteArray());
        // Data that does not decode arrives here as an invalid QColor.
        if (c.isValid())
            return c;
    }
    return defaultColour();
}

} // namespace CaptureGuideColour
