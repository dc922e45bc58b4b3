// The picture views' bookkeeping: a picture shown again is not redrawn, and the letterbox.
// Drawing through OpenGL is checked on a real display (integration).

#include "SampleCIView.h"

#include <gtest/gtest.h>

namespace {

TEST(SampleCIView, TheSamePictureAgainIsNotRedrawn)
{
    SampleCIView view;
    QImage picture(64, 48, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    view.setImage(picture);
    EXPECT_EQ(view.displayRequests(), 1);
    view.setImage(picture);
    const QImage copy = picture; // shares the picture
    view.setImage(copy, QRectF(0, 0, 10, 10));
    EXPECT_EQ(view.displayRequests(), 1);
    QImage other(64, 48, QImage::Format_ARGB32);
    other.fill(Qt::red);
    view.setImage(other, QRectF(0, 0, 10, 10));
    EXPECT_EQ(view.displayRequests(), 2);
    EXPECT_EQ(view.image().cacheKey(), other.cacheKey());
    view.setCleanRect(QRectF(0, 0, 32, 48));
    view.setDisplaySize(QSizeF(32, 48));
    EXPECT_EQ(view.displayRequests(), 2); // storing them does not redraw
}

TEST(SampleCIView, LetterboxKeepsTheDisplayAspectCentred)
{
    const QRectF bounds(0, 0, 400, 300);
    EXPECT_EQ(SampleCIView::letterboxRect(QSizeF(1600, 900), bounds), QRectF(0, 37.5, 400, 225));  // wider
    EXPECT_EQ(SampleCIView::letterboxRect(QSizeF(300, 600), bounds), QRectF(125, 0, 150, 300));   // narrower
    EXPECT_EQ(SampleCIView::letterboxRect(QSizeF(), bounds), bounds);
}

} // namespace
