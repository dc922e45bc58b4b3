// Where the session's texture grabber points the session: the capture area relative to the
// captured screen, and the area the screen grabber paints from.
#include "TextureGrabber.h"
#include "VMRAVFoundationTextureGrabber.h"

#include <gtest/gtest.h>

TEST(SckitTextureGrabber, CaptureAreaRelativeToItsScreen)
{
    const QRectF main(0, 0, 1920, 1080), secondary(1920, 0, 1920, 1080);
    const struct {
        QRectF area, screen;
        bool isMain;
        QRectF relative;
    } cases[] = {
        {secondary, secondary, false, QRectF(0, 0.5, 1920, 1079)}, // the whole of a secondary display
        {main, main, true, QRectF(0, 0, 1920, 1080)},
        {QRectF(2000, 100, 640, 480), secondary, false, QRectF(80, 100, 640, 480)},
        {QRectF(3800, 900, 640, 480), secondary, false, QRectF(1280, 600, 640, 480)}, // kept on the screen
    };
    for (const auto& c : cases)
        EXPECT_EQ(VMRAVFoundationTextureGrabber::relativeCaptureArea(c.area, c.screen, c.isMain), c.relative)
            << c.area.x() << "," << c.area.y();
}

TEST(SckitTextureGrabber, TheSessionIsAskedForTheAreaThatIsPaintedFrom)
{
    TextureGrabberParameters p;
    p.screenCaptureArea = MakeIntRect(1998, 98, 644, 484); // the capture area grown by 2
    p.screenDisplayRect = MakeIntRect(1920, 0, 1920, 1080);
    EXPECT_EQ(VMRAVFoundationTextureGrabber::sessionAreaForGrab(p), QRectF(78, 98, 644, 484));
}
