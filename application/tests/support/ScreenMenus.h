#pragma once
// Reaching what no assistive tool is shown, by its pixels on the X screen: the main window's
// size menus (drawn by the segmented control) and the status item's icon in a tray panel.
// For the program tests only (they link XTest).

#include "TestSupport.h"
#include "support/XTestClient.h"

#include "ScreenShmGrabber.h"

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>

#include <X11/keysym.h>

namespace testsupport {

inline QImage grabbedScreen(const QRect& rect)
{
    ScreenShmGrabber grabber;
    const GrabbedPixels px = grabber.grab(rect & QRect(QPoint(0, 0), grabber.screenSize()));
    return QImage(px.data, px.rect.width(), px.rect.height(), px.bytesPerRow, QImage::Format_RGB32).copy();
}

// Whether a menu's light face comes to cover most of the rectangle (keys typed before it is up
// would go elsewhere).
inline bool lightMenuShowsAt(const QRect& rect, int timeoutMs = 10000)
{
    return waitUntil([&] {
        const QImage shot = grabbedScreen(rect);
        int light = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                light += qGray(shot.pixel(x, y)) > 230 ? 1 : 0;
        return light * 10 > shot.width() * shot.height() * 6;
    }, timeoutMs);
}

// Chooses the item so many steps below the first of "Change size" in the main window whose
// frame is given: the output's pop-up (at its place in the window's first row), "Change size",
// then that item, by keys once each menu is up (1: "Set size...", 4: "30% capture size").
// Empty when the choice was made, else what did not open.
inline QString chooseFromChangeSize(const QRect& mainFrame, int steps)
{
    const QPoint arrow = mainFrame.topLeft() + QPoint(238, 88);
    XFakeInput input;
    input.moveTo(arrow.x(), arrow.y());
    input.click(1);
    if (!lightMenuShowsAt(QRect(arrow + QPoint(-5, 20), QSize(100, 50))))
        return QStringLiteral("the output pop-up did not open");
    input.tap(XK_Down);
    input.tap(XK_Right);
    if (!lightMenuShowsAt(QRect(arrow + QPoint(170, 20), QSize(100, 50))))
        return QStringLiteral("no size menu");
    for (int i = 0; i < steps; ++i)
        input.tap(XK_Down);
    input.tap(XK_Return);
    return {};
}

inline QString chooseSetSize(const QRect& mainFrame) { return chooseFromChangeSize(mainFrame, 1); }

// The status item's icon in a tray panel, in the panel's coordinates: what differs from the
// panel's own face. shot is the panel's picture then. Invalid when it never shows.
inline QRect trayIcon(const QRect& panelContent, QImage& shot, int timeoutMs = 20000)
{
    QRect icon;
    waitUntil([&] {
        shot = grabbedScreen(panelContent);
        const QRgb face = shot.pixel(2, shot.height() / 2);
        icon = QRect();
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (qAbs(qGray(shot.pixel(x, y)) - qGray(face)) > 24)
                    icon |= QRect(x, y, 1, 1);
        return icon.isValid();
    }, timeoutMs);
    return icon;
}

} // namespace testsupport
