// The instruction panel of the capture-area selection: its place in proportion to the screen,
// the texts fitted after the layout, and an empty instruction text.
#include "DrawSelectionController.h"
#include "DrawSelectionLayer.h"

#include <gtest/gtest.h>

// Lays the panel out inside a bare root layer at a 16:10 and a 16:9 size and compares the
// resulting frame with fractions of that size. The frame and the fitted text size are read after
// layoutSublayers() on the root, since they are results of that pass.
TEST(AreaSelectionPanel, KeepsItsProportionsAndLeavesTheRightHalfBlankWithoutInstructions)
{
    for (const QSizeF size : {QSizeF(1280, 800), QSizeF(1920, 1080)}) {
        auto root = Layer::layer();
        root->setFrame(QRectF(QPointF(0, 0), size));
        auto panel = DrawSelectionLayer::layer();
        root->addSublayer(panel);
        panel->setMajorModeTitle(QStringLiteral("draw the area"));
        panel->setDetailedInstructions(DrawSelectionController::instructionText(DrawSelectionController::Draw));
        root->layoutSublayers();
        const QRectF f = panel->frame();
        // QRectF::top() is the lower edge here, so the height is added to get the visible upper
        // one. For 1280 x 800 that edge lies near 200 and the height is about 133.
        EXPECT_NEAR(f.top() + f.height(), 0.25 * size.height(), 0.5) << "top edge at a quarter (y up)";
        EXPECT_NEAR(f.height(), size.height() / 6, 0.5);
        EXPECT_NEAR(f.width(), 0.8 * size.width(), 0.5);
        EXPECT_NEAR(f.center().x(), size.width() / 2, 0.5);
        EXPECT_GT(panel->instructions()->pixelSize(), 0) << "the instructions were fitted after the layout";
        EXPECT_GE(panel->instructions()->frame().left(), f.width() / 2) << "in the right half";
        panel->setDetailedInstructions(QString());
        EXPECT_TRUE(panel->instructions()->string().isEmpty());
        EXPECT_TRUE(panel->majorModeText()->string().startsWith(QStringLiteral("draw the area\n")));
        EXPECT_TRUE(panel->majorModeText()->string().endsWith(QStringLiteral("press space to change modes")));
    }
}
