/*
 * Turns the stored cover settings into hidden or shown windows, all of it in redraw(). Switching
 * the cover on or off redraws at once, whereas a new picture path or icon choice waits for the
 * next redraw. The windows are made once, even when the cover is off, and later redraws reuse
 * them.
 */
#include "DesktopBackground.h"

#include "Log.h"
#include "ScreenDisplays.h"
#include "VMRDesktopWindow.h"
#include "WindowList.h"

#include <QFileInfo>
#include <QImageReader>

DesktopBackground::DesktopBackground() = default;

DesktopBackground::~DesktopBackground() = default;

int DesktopBackground::levelWhereIconsAreVisible() { return kWindowLevelDesktop; }

int DesktopBackground::levelWhereIconsAreHidden() { return kWindowLevelDesktop + 20; }

void DesktopBackground::setReplaceDesktop(bool replace)
{
    replaceDesktop_ = replace;
    redraw();
}

QList<VMRDesktopWindow*> DesktopBackground::windows() const
{
    QList<VMRDesktopWindow*> list;
    for (const auto& w : windows_)
        list.append(w.get());
    return list;
}

void DesktopBackground::redraw()
{
    if (!made_) {
        made_ = true;
        for (const DisplayDescription& d : ScreenDisplays::activeDisplays())
            windows_.append(std::make_shared<VMRDesktopWindow>(d.bounds));
    }
    if (!replaceDesktop_) {
        for (auto& w : windows_)
            w->orderOut();
        return;
    }
    // Without a picture file the windows are left as they are, so a cover already shown keeps its
    // old picture.
    if (imageName_.isEmpty() || !QFileInfo(imageName_).isFile())
        return;
    QImageReader reader(imageName_);
    const QImage picture = reader.read(); // a file that cannot be decoded gives empty contents
    if (picture.isNull())
        VMR_LOG_AREA_ERROR(Application, kLoggingDebug, "Cannot read the desktop picture %@, %@", imageName_,
                           reader.errorString());
    const int level = showIcons_ ? levelWhereIconsAreVisible() : levelWhereIconsAreHidden();
    for (auto& w : windows_) {
        // Set before the window is shown, because it decides who gets the clicks.
        w->setLevel(level);
        w->setLayerContent(picture);
        w->orderFront();
    }
}
