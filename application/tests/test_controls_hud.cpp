// Heads-up colour variants, the lit-button imaging and the progress window.

#include "HUDGradientVariants.h"
#include "Layer.h"
#include "CALayer+Additions.h"
#include "NSButton+VMRLayerGoodness.h"
#include "NSWindowController+VMR_Additions.h"
#include "ProgressController.h"
#include "test_controls_support.h"

#include <QDialog>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

using namespace controlstest;

namespace {

TEST(HUDGradientButtonCell, AlphaFollowsPressedAndEnabled)
{
    // Pressing adds 0.3 and disabling takes off 0.2, so a button both disabled and pressed lands
    // at 0.7 - 0.2 + 0.3 = 0.8.
    struct Case {
        bool enabled, pressed;
        float alpha;
    } cases[] = {{true, false, 0.7f}, {true, true, 1.0f}, {false, false, 0.5f}, {false, true, 0.8f}};
    for (const auto& c : cases) {
        HUDGradientButtonCell cell;
        cell.setEnabled(c.enabled);
        cell.setHighlighted(c.pressed);
        EXPECT_FLOAT_EQ(cell.alphaValue(), c.alpha);
        // Every stop of both faces carries it; the middle has a hard step.
        for (const Gradient& g : {cell.normalGradient(), cell.highlightGradient()}) {
            ASSERT_EQ(g.numberOfColorStops(), 4);
            for (int i = 0; i < 4; ++i)
                EXPECT_NEAR(g.colorAt(i).alphaF(), c.alpha, 1e-3);
            // Two stops at the same location make the colour jump there instead of blending, so
            // moving just one of them would turn the step into a ramp.
            EXPECT_EQ(g.locationAt(1), g.locationAt(2));
        }
    }
    // The pop-up variant does not react to being disabled: it stays at 0.7, and pressed while
    // disabled it reaches 1.0 where the button cell gives 0.8.
    HUDGradientPopUpButtonCell popUp;
    EXPECT_FLOAT_EQ(popUp.alphaValue(), 0.7f);
    popUp.setEnabled(false);
    EXPECT_FLOAT_EQ(popUp.alphaValue(), 0.7f);
    popUp.setHighlighted(true);
    EXPECT_FLOAT_EQ(popUp.alphaValue(), 1.0f);
    HUDGradientProgressIndicator progress;
    EXPECT_FLOAT_EQ(progress.alphaValue(), 0.7f);
}

TEST(HUDGradientTextFieldCell, DisabledOutlineIsAtHalfAlpha)
{
    HUDGradientTextFieldCell cell;
    EXPECT_FLOAT_EQ(cell.strokeColor().alphaF(), 1.0f);
    cell.setEnabled(false);
    EXPECT_NEAR(cell.strokeColor().alphaF(), 0.5, 0.01);
    EXPECT_NEAR(cell.strokeColor().redF(), 0.749, 1e-3);

    HUDTextField field;
    field.setCell(std::make_unique<HUDGradientTextFieldCell>());
    field.resize(80, 22);
    // The field is disabled here, not its cell, so the half-transparent edge below also shows that
    // the field passes its state on to the cell it draws with.
    field.setEnabled(false);
    const QColor edge = render(field, Qt::black).pixelColor(40, 0);
    // Grey 0.749 at half alpha over black gives 0.749 * 255 * 0.5, about 95; the margin of 3
    // absorbs rounding in the blend.
    EXPECT_NEAR(edge.red(), int(0.749 * 255 * 0.5), 3); // the grey at half over black
}

TEST(HUDGradientButton, PressedFaceIsLighterThanTheNormalFace)
{
    HUDButton button(QStringLiteral("OK"));
    button.setCell(std::make_unique<HUDGradientButtonCell>());
    button.resize(80, 24);
    // Sampled near the left side and above the middle, to keep clear of the centred caption, whose
    // own colour would spoil the comparison of the faces.
    const int normal = qGray(render(button, Qt::black).pixel(10, 6));
    button.setDown(true);
    const int pressed = qGray(render(button, Qt::black).pixel(10, 6));
    EXPECT_GT(pressed, normal + 30);
}

// The shared images are the application's resources ("on.png", "off.png"), read once per process.
class LayerGoodness : public ::testing::Test {
protected:
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so a missing resource is
    // reported as such and not as a string of wrong overlays.
    void SetUp() override
    {
        ASSERT_FALSE(NSButtonVMRLayerGoodness::onImage().isNull()) << "no on.png in the resources";
        ASSERT_FALSE(NSButtonVMRLayerGoodness::offImage().isNull()) << "no off.png in the resources";
    }
};

TEST_F(LayerGoodness, LitAndUnlitOverlayOpacityImageAndFilters)
{
    using namespace NSButtonVMRLayerGoodness;
    // Disabling halves the opacity of either picture: 1.0 becomes 0.5 when lit, 0.6 becomes 0.3
    // when unlit.
    struct Case {
        bool enabled, lit;
        float opacity;
    } cases[] = {{true, true, 1.0f}, {false, true, 0.5f}, {true, false, 0.6f}, {false, false, 0.3f}};
    for (const auto& c : cases) {
        QPushButton button;
        button.resize(30, 20);
        // The state is set before the imaging call, so the test covers the opacity worked out from
        // the state found at that moment, not a later change of it.
        button.setEnabled(c.enabled);
        setupIsEnabledImaging(&button, c.lit);
        const auto layer = layerOf(&button);
        ASSERT_TRUE(layer);
        const auto overlay = CALayerAdditions::sublayerWithName(*layer, QStringLiteral("overlay"));
        ASSERT_TRUE(overlay);
        EXPECT_FLOAT_EQ(overlay->opacity(), c.opacity);
        EXPECT_EQ(overlay->contents(), c.lit ? onImage() : offImage());
        EXPECT_EQ(overlay->frame(), QRectF(0, 0, 30, 20));
        const auto filters = filtersOf(*layer);
        // The bloom belongs to the lit look alone; an unlit button must carry no filter at all.
        EXPECT_EQ(filters.size(), c.lit ? 1 : 0);
        if (c.lit) {
            EXPECT_EQ(filters.first(), bloomFilter());
        }
    }
}

TEST_F(LayerGoodness, SwitchingReusesTheOneOverlay)
{
    using namespace NSButtonVMRLayerGoodness;
    QPushButton button;
    setupIsEnabledImaging(&button, true);
    setupIsEnabledImaging(&button, false);
    setupIsEnabledImaging(&button, true);
    // Three calls must still leave one sublayer. If each call added its own overlay, the
    // translucent pictures would pile up and the opacities would no longer hold.
    EXPECT_EQ(layerOf(&button)->sublayers().size(), 1);
    // A missing key would read as 0 through QVariant, so comparing with a value other than zero
    // also proves that the input is set under this name.
    EXPECT_EQ(bloomFilter().inputs.value(QStringLiteral("inputRadius")).toDouble(), 2.0);
    EXPECT_EQ(greenTint().inputs.value(QStringLiteral("inputRVector")).toList().first().toDouble(), 0.7);
    EXPECT_EQ(edgeFilter().name, QStringLiteral("CIEdges"));
}

TEST(ProgressController, HideBeforeShowingDoesNothingAndTheWindowFollowsItsProperties)
{
    ProgressController progress;
    EXPECT_EQ(progress.title(), QStringLiteral("Progress"));
    // With no window made yet, hiding must neither fail nor create one; isWindowLoaded() below
    // tells the two apart from visible().
    progress.hide();
    EXPECT_FALSE(progress.visible());
    EXPECT_FALSE(progress.isWindowLoaded());
    EXPECT_FALSE(NSWindowControllerVMR_Additions::isWindowVisible(progress));
    EXPECT_FALSE(progress.isWindowLoaded()); // asking did not make the window

    // Both titles are set while there is no window, so the controller has to keep them and apply
    // the window title when the window is made.
    progress.setTitle(QStringLiteral("Recording recovery"));
    progress.setTaskTitle(QStringLiteral("Preparing..."));
    // This owner is never shown, which selects the fallback of centring on the screen.
    QWidget hiddenOwner;
    progress.showCenteredOver(&hiddenOwner);
    ASSERT_TRUE(progress.visible());
    EXPECT_TRUE(NSWindowControllerVMR_Additions::isWindowVisible(progress));
    EXPECT_EQ(progress.window()->windowTitle(), QStringLiteral("Recording recovery"));
    // Centred on the screen, as the owner is not visible.
    const QPoint centre = progress.window()->frameGeometry().center();
    const QPoint screenCentre = progress.window()->screen()->availableGeometry().center();
    // Integer centres and odd sizes can each shift the result by a pixel, hence the margin of 2.
    EXPECT_LE(std::abs(centre.x() - screenCentre.x()), 2);
    EXPECT_LE(std::abs(centre.y() - screenCentre.y()), 2);
    progress.hide();
    EXPECT_FALSE(progress.visible());
}

TEST(ProgressController, AttachedAsASheetIsWindowModalUntilHidden)
{
    QWidget owner;
    owner.resize(400, 300);
    owner.show();
    ProgressController progress;
    // Attaching makes the owner the window's parent and blocks only that window, unlike the
    // free-standing display tested above.
    progress.showAttachedTo(&owner);
    ASSERT_TRUE(progress.visible());
    EXPECT_EQ(progress.window()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(progress.window()->parentWidget(), &owner);
    progress.setProgress(0.5f);
    progress.hide();
    EXPECT_FALSE(progress.visible());
    // The window outlives hide(), so its modality must be put back, or a later free-standing
    // display would still be modal.
    EXPECT_EQ(progress.window()->windowModality(), Qt::NonModal);
}

} // namespace
