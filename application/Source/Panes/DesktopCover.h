#pragma once
// What the capture settings pane asks of the desktop cover (the windows that replace the desktop
// picture, and optionally its icons, with a plain picture while recording). Main thread.

#include <QString>

class DesktopCover {
public:
    virtual ~DesktopCover() = default;
    // Full path of the picture; takes effect at the next redraw.
    virtual void setImageName(const QString& path) = 0;
    // Whether the desktop icons stay visible above the cover; takes effect at the next redraw.
    virtual void setShowIcons(bool show) = 0;
    // Stored, then redrawn.
    virtual void setReplaceDesktop(bool replace) = 0;
    virtual void redraw() = 0;
};
