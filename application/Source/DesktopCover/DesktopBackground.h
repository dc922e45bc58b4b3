#pragma once
// The desktop cover: one window per screen over the desktop showing a plain picture, so that a
// recording shows neither the desktop picture nor, if wanted, the desktop icons. The capture
// settings pane feeds it the preset's cover settings and asks it to redraw. The windows are
// made at the first redraw, one per display as it is then, and stay until the cover is gone.
// Main thread.

#include "DesktopCover.h"

#include <QList>
#include <memory>

class VMRDesktopWindow;

class DesktopBackground : public DesktopCover {
public:
    DesktopBackground();
    ~DesktopBackground() override;

    // The level of the desktop picture: the icons stay usable above the cover, which lets the
    // clicks through. The icon level is above it: the cover takes the clicks there.
    static int levelWhereIconsAreVisible();
    static int levelWhereIconsAreHidden();

    bool showIcons() const { return showIcons_; }
    void setShowIcons(bool show) override { showIcons_ = show; }
    bool replaceDesktop() const { return replaceDesktop_; }
    void setReplaceDesktop(bool replace) override;
    QString imageName() const { return imageName_; }
    void setImageName(const QString& path) override { imageName_ = path; }
    void redraw() override;

    QList<VMRDesktopWindow*> windows() const;

private:
    bool showIcons_ = false;
    bool replaceDesktop_ = false;
    QString imageName_;
    QList<std::shared_ptr<VMRDesktopWindow>> windows_;
    bool made_ = false;
};
