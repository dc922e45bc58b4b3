// Placing the camera and watermarks on the live preview: dropped images, moving, deleting with
// undo and redo, and the camera area while the camera is off.
#include "PreviewView.h"

#include "LayerProperties.h"
#include "Watermark.h"
#include "support/PresetFixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QFocusEvent>
#include <QMouseEvent>

using namespace preset_test;

// Sets up an 800 x 450 picture without watermarks, so relative places turn into easy pixel
// numbers: 0.1 of the width is 80 px and 0.1 of the height is 45 px. Relative rectangles count y
// from the picture's bottom, view points count it from the top.
class PreviewPlacing : public PresetStoreTest {
protected:
    void SetUp() override
    {
        PresetStoreTest::SetUp();
        preset = newPreset();
        for (Watermark* w : preset->watermarks()) // start without any
            context_->deleteObject(w);
        view.resize(800, 470); // the preset's line below the picture
        view.setPreset(preset);
        // No picture buffer is needed, only a size: 800 x 450 fits one to one above the 20 px
        // line, which puts the video area's corner at (0, 0).
        view.previewFrame(nullptr, QSizeF(800, 450)); // the video area fills the view
    }
    // Writes a plain red picture into the test's directory; save() picks the format from the
    // name's ending. A failed save is only recorded with EXPECT, since ASSERT cannot be used in a
    // function that returns a value.
    QString image(const char* name, int w, int h)
    {
        const QString path = dir_.path() + QLatin1Char('/') + QLatin1String(name);
        QImage img(w, h, QImage::Format_ARGB32);
        img.fill(Qt::red);
        EXPECT_TRUE(img.save(path));
        return path;
    }
    Preset* preset = nullptr;
    PreviewView view;
};

TEST_F(PreviewPlacing, DroppedImagesBecomeWatermarksCentredOnTheDropPoint)
{
    const QString logo = image("logo.png", 400, 200);
    const QString text = dir_.path() + QStringLiteral("/notes.txt");
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not an image");
    f.close();
    // A drop without files is turned down. In the next one the image is enough for success, and
    // the text file beside it adds nothing.
    EXPECT_FALSE(view.performDrop({}, QPointF(400, 225)));
    EXPECT_TRUE(view.performDrop({text, logo}, QPointF(400, 225)));
    ASSERT_EQ(preset->watermarks().size(), 1);
    const QRectF r = preset->watermarks().first()->properties()->framePosition();
    EXPECT_NEAR(r.x(), 0.4, 1e-6);
    EXPECT_NEAR(r.width(), 0.2, 1e-6);
    // 0.2 of 800 is 160 px, so the 400 x 200 image becomes 80 px high, and 80 / 450 is 0.1778.
    // Half of that, 0.0889, lies below the centre, which gives y.
    EXPECT_NEAR(r.height(), 0.2 * 0.5 / 0.5625, 1e-4);
    EXPECT_NEAR(r.y(), 0.5 - 0.0889, 1e-4);
    // The same file again is refused by the preset.
    EXPECT_TRUE(view.performDrop({logo}, QPointF(100, 100)));
    // The repeated drop still returned true, so the count and not the result shows that nothing
    // was added.
    EXPECT_EQ(preset->watermarks().size(), 1);
}

TEST_F(PreviewPlacing, MovingDeletingUndoAndRedo)
{
    const QString logo = image("logo.png", 400, 200);
    ASSERT_TRUE(view.performDrop({logo}, QPointF(400, 225)));
    Watermark* w = preset->watermarks().first();
    // Kept by value because w is not to be used once its layer has been deleted; later checks go
    // through the preset's own list.
    const QString url = w->url();
    // The watermark's area in the view (y down) is hit; moving it writes the preset.
    const QRectF frame = view.positionToFrame(w->properties()->framePosition());
    EXPECT_NEAR(frame.x(), 320, 1e-6);
    EXPECT_EQ(view.layerAt(frame.center()), url);
    view.selectLayer(url);
    // 45 px up is -45 in the view and +0.1 in the preset's upward y, just as 80 px to the right is
    // +0.1 in x. The call returns the new relative place as well as storing it.
    const QRectF moved = view.updatePositionOfWatermarkOnPreset(frame.translated(80, -45));
    EXPECT_NEAR(moved.x(), 0.5, 1e-6);
    EXPECT_NEAR(moved.y(), 0.5 - 0.0889 + 0.1, 1e-4);
    const QRectF place = preset->watermarkWithURL(url)->properties()->framePosition();
    expectRect(place, moved);

    view.deleteSelected();
    EXPECT_TRUE(preset->watermarks().isEmpty());
    EXPECT_TRUE(view.selectedLayer().isEmpty());
    // One undo takes back the deletion alone: the watermark returns where it was moved to, not
    // where it was dropped, and under the same url.
    undo().undo();
    ASSERT_EQ(preset->watermarks().size(), 1);
    expectRect(preset->watermarks().first()->properties()->framePosition(), place);
    EXPECT_EQ(preset->watermarks().first()->url(), url);
    undo().redo();
    EXPECT_TRUE(preset->watermarks().isEmpty());
    undo().undo();
    EXPECT_EQ(preset->watermarks().size(), 1);
}

TEST_F(PreviewPlacing, TheCameraAreaIsHitOnlyWhileTheCameraIsOn)
{
    preset->setCameraPosition(QRectF(0.6, 0.6, 0.3, 0.3));
    const QPointF inside = view.positionToFrame(preset->cameraPosition()).center();
    // The centre of 0.6 to 0.9 is 0.75, which is 600 px across; counted from the top, y is 450 -
    // 337.5 = 112.5.
    EXPECT_NEAR(inside.x(), 0.75 * 800, 1e-6);
    EXPECT_NEAR(inside.y(), 450 - 0.75 * 450, 1e-6);
    // The switch is a toggle, so the present state is looked at first rather than taken for
    // granted.
    if (preset->captureCameraEnabled())
        preset->toggleCameraEnabled();
    EXPECT_TRUE(view.layerAt(inside).isEmpty());
    preset->toggleCameraEnabled();
    EXPECT_EQ(view.layerAt(inside), PreviewView::kCameraLayer);
    view.selectLayer(PreviewView::kCameraLayer);
    view.deleteSelected(); // deleting the camera switches it off
    EXPECT_FALSE(preset->captureCameraEnabled());
}

TEST(LayerPropertiesPanel, BorderWidthOnASquareLawScale)
{
    // With a top of 100 the shown value is 10 times the root of the stored one: 4 shows as 20, and
    // 20 is stored as 20 * 20 / 100 = 4. Both ends, 0 and 100, map to themselves.
    struct Case {
        double stored, shown;
    } cases[] = {{1, 10}, {4, 20}, {25, 50}, {100, 100}, {0, 0}};
    for (const Case& c : cases) {
        EXPECT_NEAR(LayerPropertiesController::unsquareLawValue(c.stored, 100), c.shown, 1e-9);
        EXPECT_NEAR(LayerPropertiesController::squareLawValue(c.shown, 100), c.stored, 1e-9);
    }
    EXPECT_TRUE(LayerPropertiesController::isSquareLawed(kBorderWidth));
    EXPECT_FALSE(LayerPropertiesController::isSquareLawed(kOpacity));
}

TEST_F(PreviewPlacing, ThePanelEditsTheSelectedLayersOptions)
{
    preset->setCameraPosition(QRectF(0.6, 0.6, 0.3, 0.3));
    if (!preset->captureCameraEnabled())
        preset->toggleCameraEnabled();
    const QString logo = image("logo.png", 400, 200);
    ASSERT_TRUE(view.performDrop({logo}, QPointF(200, 100)));
    const QString url = preset->watermarks().first()->url();

    view.selectLayer(PreviewView::kCameraLayer);
    view.showSelectedLayer();
    LayerPropertiesController* panel = view.layerProps();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->reference(), PreviewView::kCameraLayer);
    QVariantMap o = preset->cameraLayerProperties()->options();
    o[kBorderWidth] = 4;
    preset->cameraLayerProperties()->setOptions(o);
    // Showing the layer again with the panel already open loads its present options; the stored 4
    // appears as 20.
    view.showSelectedLayer();
    EXPECT_NEAR(panel->valueForKey(kBorderWidth).toDouble(), 20, 1e-9);
    panel->setValueForKey(30, kBorderWidth); // the control moved to 30
    // 30 on the control is stored as 30 * 30 / 100 = 9, while the opacity below is stored as
    // given.
    EXPECT_EQ(preset->cameraLayerProperties()->options().value(kBorderWidth).toInt(), 9);
    panel->setValueForKey(50, kOpacity);
    EXPECT_EQ(preset->cameraLayerProperties()->options().value(kOpacity).toInt(), 50);

    // A second layer while open: still open, with that layer's values; edits go to it.
    view.selectLayer(url);
    view.showSelectedLayer();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->reference(), url);
    panel->setValueForKey(25, kOpacity);
    EXPECT_EQ(preset->watermarkWithURL(url)->properties()->options().value(kOpacity).toInt(), 25);
    // The camera keeps its 50: an edit goes to the layer the panel refers to now, not to the one
    // shown before.
    EXPECT_EQ(preset->cameraLayerProperties()->options().value(kOpacity).toInt(), 50);
    view.hideSelectLayer();
    EXPECT_FALSE(panel->isVisible());
}

namespace {
// Delivers a mouse event straight to the widget, without a pointer or the event queue. sendEvent()
// is synchronous and leaves the event with its caller, so one on the stack will do.
void send(QWidget& w, QEvent::Type type, const QPointF& p, Qt::MouseButtons buttons)
{
    // By Qt's convention a move has no button of its own, and buttons is the state after the
    // event, so a release passes NoButton there.
    QMouseEvent e(type, p, w.mapToGlobal(p), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &e);
}
} // namespace

TEST_F(PreviewPlacing, HandlesResizeWithTheAspectLockedUnlessShiftIsHeld)
{
    preset->setCameraPosition(QRectF(0.25, 0.25, 0.25, 0.25)); // 200 x 112.5 at (200, 225)
    if (!preset->captureCameraEnabled())
        preset->toggleCameraEnabled();
    const QRectF start = view.positionToFrame(preset->cameraPosition());
    // Selecting by a click, then dragging the top-right handle 100 to the right and 10 up.
    send(view, QEvent::MouseButtonPress, start.center(), Qt::LeftButton);
    send(view, QEvent::MouseButtonRelease, start.center(), Qt::NoButton);
    ASSERT_EQ(view.selectedLayer(), PreviewView::kCameraLayer);
    EXPECT_TRUE(view.aspectRatioLocked());
    EXPECT_EQ(view.handleAt(start.topRight() + QPointF(3, 3)), PreviewView::TopRight);
    EXPECT_EQ(view.handleAt(start.center()), PreviewView::NoHandle);

    // The box is 200 x 112.5 px and its bottom-left corner stays put. Locked, 300 px of width is
    // 1.5 times as much, so the height becomes 168.75 px, or 0.375 of 450, and the 10 px upwards
    // do not count. Free, the height takes just those 10 px.
    struct Case {
        bool shift;
        QPointF drag;
        QRectF expected; // relative to the video area
    } cases[] = {
        {false, QPointF(100, -10), QRectF(0.25, 0.25, 0.375, 0.375)},        // wider: height follows
        {true, QPointF(100, -10), QRectF(0.25, 0.25, 0.375, 0.25 + 10 / 450.0)}, // free
    };
    for (const Case& c : cases) {
        // The first case leaves the box larger, while both drags begin at the starting corner.
        preset->setCameraPosition(QRectF(0.25, 0.25, 0.25, 0.25));
        view.setShiftIsBeingHeld(c.shift);
        const QPointF handle = start.topRight();
        send(view, QEvent::MouseButtonPress, handle, Qt::LeftButton);
        EXPECT_EQ(view.selectedLayer(), PreviewView::kCameraLayer) << "a handle keeps the selection";
        send(view, QEvent::MouseMove, handle + c.drag / 2, Qt::LeftButton); // written at every step
        EXPECT_GT(preset->cameraPosition().width(), 0.25);
        // No move event reaches the end point, so the release itself has to apply the second half
        // of the drag.
        send(view, QEvent::MouseButtonRelease, handle + c.drag, Qt::NoButton);
        expectRect(preset->cameraPosition(), c.expected);
        EXPECT_TRUE(preset->dirty());
    }
    view.setShiftIsBeingHeld(false);
    EXPECT_TRUE(view.aspectRatioLocked()) << "the lock comes back when Shift is let go";

    // Resizing the window keeps the box at the same relative place and size.
    const QRectF rel = preset->cameraPosition();
    // 245 less the line's 20 leaves 225, so the 800 x 450 picture is fitted at half its size.
    view.resize(400, 245);
    view.adjustFramePosition();
    const QRectF after = view.positionToFrame(rel);
    EXPECT_NEAR(after.x(), 400 * rel.x(), 1e-6);
    EXPECT_NEAR(after.width(), 400 * rel.width(), 1e-6);
    EXPECT_NEAR(after.bottom(), 225 - 225 * rel.y(), 1e-6);

    // Switching the camera off ends its selection.
    preset->toggleCameraEnabled();
    // The frame is empty as soon as the camera is off; the selected layer and the panel are
    // checked after updatePreviewLayer() has run.
    EXPECT_TRUE(view.selectedFrame().isEmpty());
    view.updatePreviewLayer();
    EXPECT_TRUE(view.selectedLayer().isEmpty());
    EXPECT_FALSE(view.layerProps()->isVisible());
}

TEST_F(PreviewPlacing, TheSelectionHidesWhileAnotherControlHasTheFocusAndComesBackWithIt)
{
    preset->setCameraPosition(QRectF(0.25, 0.25, 0.25, 0.25));
    if (!preset->captureCameraEnabled())
        preset->toggleCameraEnabled();
    const QRectF box = view.positionToFrame(preset->cameraPosition());
    send(view, QEvent::MouseButtonPress, box.center(), Qt::LeftButton);
    send(view, QEvent::MouseButtonRelease, box.center(), Qt::NoButton);
    ASSERT_TRUE(view.selectionShown());
    ASSERT_TRUE(view.layerProps()->isVisible());

    // The reason decides: losing the focus because another window became active must not hide the
    // box, or using the panel would end the selection it edits.
    QFocusEvent toPanel(QEvent::FocusOut, Qt::ActiveWindowFocusReason); // the panel's window
    QCoreApplication::sendEvent(&view, &toPanel);
    EXPECT_TRUE(view.selectionShown());

    QFocusEvent away(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(&view, &away);
    EXPECT_FALSE(view.selectionShown());
    EXPECT_FALSE(view.layerProps()->isVisible());
    EXPECT_EQ(view.selectedLayer(), PreviewView::kCameraLayer) << "kept to come back";
    // While hidden, the box has no handles, not even at a corner that would otherwise give one.
    EXPECT_EQ(view.handleAt(box.topRight()), PreviewView::NoHandle);
    const bool wasOn = preset->captureCameraEnabled();
    view.deleteSelected(); // nothing is selected in the box: nothing deleted
    EXPECT_EQ(preset->captureCameraEnabled(), wasOn);

    QFocusEvent back(QEvent::FocusIn, Qt::TabFocusReason);
    QCoreApplication::sendEvent(&view, &back);
    EXPECT_TRUE(view.selectionShown());
    EXPECT_TRUE(view.layerProps()->isVisible());
    EXPECT_EQ(view.layerProps()->reference(), PreviewView::kCameraLayer);
}
