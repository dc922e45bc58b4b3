#pragma once
// Colour spaces for drawing into pixel buffers: the main display's (from the ICC profile that
// colour management put on it) or the generic RGB space (sRGB). Immutable values; any thread.

#include <QByteArray>
#include <QColorSpace>
#include <QString>

class VMRColorSpaces {
public:
    // The main display's ICC profile; empty (after an info line) when there is none.
    static QByteArray systemProfile();
    // The main display's colour space, else the generic one.
    static QColorSpace currentColorSpace();
    static QColorSpace genericColorSpace();
    // Colour spaces are values; kept for the callers that pair it with currentColorSpace().
    static void releaseColorSpace(QColorSpace& colorSpace) { colorSpace = QColorSpace(); }
    // The profile's description: its 'desc' tag, else its 'dscm' tag, else the description the
    // colour space reads from it; empty for an empty profile.
    static QString cmProfileDescription(const QByteArray& profile);
};
