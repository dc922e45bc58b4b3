// The main window's frame around the preview (pointer movements, the quick-look panel, the
// recordings controller's items, the small-icons item) and the compression preview window.
#include "CVPBPreviewController.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "PreviewPanel.h"
#include "PreviewView.h"
#include "PreviewWindow.h"
#include "SampleCIView.h"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QToolBar>

#include <gtest/gtest.h>

namespace {
// Plays the bar: counts the moves handed to it and keeps the last point in its own coordinates.
class MoveCounter : public QWidget {
public:
    int moves = 0;
    QPointF last;

protected:
    void mouseMoveEvent(QMouseEvent* e) override
    {
        ++moves;
        last = e->position();
        e->ignore(); // handed back up: the window must not send it round again
    }
};

class Recordings : public PreviewWindowRecordings {
public:
    int copies = 0;
    // Without a value the answer is left to the window; a value overrides it.
    std::optional<bool> answer;
    void copyLinkToClipboard() override { ++copies; }
    std::optional<bool> validateUserInterfaceItem(QAction*) override { return answer; }
};

class Items : public PreviewPanelDataSource {
public:
    int numberOfPreviewItemsInPreviewPanel(PreviewPanel*) override { return 0; }
    QUrl previewItemAtIndex(PreviewPanel*, int) override { return {}; }
};
} // namespace

TEST(PreviewWindow, PointerMovesReachThePreviewAndTheBarAndItemsGoToTheRecordingsController)
{
    PreviewWindow window;
    // setDoneBarView() makes the window the bar's parent, as checked below, so the window deletes
    // it; the bar must therefore come from new.
    auto* bar = new MoveCounter;
    bar->setFixedHeight(60);
    window.setDoneBarView(bar);
    window.resize(800, 600);
    window.show();
    ASSERT_EQ(bar->parentWidget(), &window);
    ASSERT_TRUE(window.previewView());

    // 30 px above the window's bottom is the middle of the 60 px bar.
    const QPointF overBar(100, 600 - 30);
    window.mouseMoved(overBar);
    EXPECT_EQ(bar->moves, 1);
    EXPECT_EQ(bar->last, bar->mapFrom(&window, overBar));

    Items items;
    window.setDoneBarQuickLookSource(&items);
    PreviewPanel* panel = PreviewPanel::sharedPreviewPanel();
    EXPECT_TRUE(window.acceptsPreviewPanelControl(panel));
    window.beginPreviewPanelControl(panel);
    EXPECT_EQ(panel->dataSource(), &items);
    // Ending control must clear the source, since the shared panel would otherwise keep a pointer
    // to the local items.
    window.endPreviewPanelControl(panel);
    EXPECT_EQ(panel->dataSource(), nullptr);

    Recordings recordings;
    window.setRecordingsController(&recordings);
    window.copyLinkToClipboard();
    EXPECT_EQ(recordings.copies, 1);

    QToolBar toolbar;
    window.setToolbar(&toolbar);
    QAction small;
    small.setObjectName(QStringLiteral("toggleUsingSmallToolbarIcons"));
    // Icons of 24 count as small, 32 do not. Without an answer from the controller the item is
    // enabled; false disables it, but the check mark still follows the icon size.
    struct Case {
        int iconSize;
        std::optional<bool> controller;
        bool checked, enabled;
    } cases[] = {{24, std::nullopt, true, true}, {32, std::nullopt, false, true}, {24, false, true, false}};
    for (const Case& c : cases) {
        toolbar.setIconSize(QSize(c.iconSize, c.iconSize));
        recordings.answer = c.controller;
        EXPECT_EQ(window.validateUserInterfaceItem(&small), c.enabled) << c.iconSize;
        EXPECT_EQ(small.isChecked(), c.checked) << c.iconSize;
    }
    // The panel is shared by the process, so it is removed here and later tests begin without it.
    PreviewPanel::destroySharedPreviewPanel();
}

TEST(CVPBPreviewController, ShowsTheBufferAtItsCleanSize)
{
    CVPBPreviewController controller;
    // Until the first buffer: a note, not an empty picture.
    EXPECT_TRUE(controller.placeholder()->isVisibleTo(&controller));
    // isVisibleTo() asks whether the widget would show if the controller did, so nothing has to be
    // put on the screen.
    EXPECT_FALSE(controller.previewView()->isVisibleTo(&controller));
    EXPECT_FALSE(controller.placeholder()->text().isEmpty());
    auto buffer = PixelBuffer::create(6, 4, kPixelFormat422YpCbCr8);
    {
        PixelBufferLock l(*buffer);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; x += 2) {
                // Two pixels share 4 bytes, with chroma in bytes 0 and 2 and their brightness in 1
                // and 3, hence the step of 2 in x and the 2 bytes per pixel.
                uint8_t* p = l.data() + y * buffer->bytesPerRow() + x * 2;
                p[0] = p[2] = 128;
                p[1] = p[3] = 235; // white
            }
    }
    controller.previewBuffer(buffer);
    const QImage shown = controller.previewView()->image();
    ASSERT_EQ(shown.size(), QSize(6, 4));
    // The last pixel of the last row: the conversion must reach the far corner.
    EXPECT_EQ(shown.pixel(5, 3) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(controller.previewView()->cleanRect(), QRectF(0, 0, 6, 4));
    EXPECT_EQ(controller.previewView()->displaySize(), QSizeF(6, 4));
    // previewBuffer() must have released any lock it took; the test's own ended with its block.
    EXPECT_EQ(buffer->lockCount(), 0);
    EXPECT_TRUE(controller.previewView()->isVisibleTo(&controller));
    EXPECT_FALSE(controller.placeholder()->isVisibleTo(&controller));
}

TEST(PreviewWindow, ThePreviewsScreenPlaceFollowsTheWindowsMoves)
{
    PreviewWindow window;
    window.setGeometry(100, 100, 640, 480);
    window.show();
    QCoreApplication::processEvents();
    PreviewView* view = window.previewView();
    const QRectF before = view->previewLocationInScreenCoords();
    const QPoint widgetBefore = view->mapToGlobal(QPoint(0, 0));
    ASSERT_FALSE(before.isEmpty());
    EXPECT_EQ(before.size(), QSizeF(view->size()));
    window.move(300, 200);
    QCoreApplication::processEvents();
    const QRectF after = view->previewLocationInScreenCoords();
    // The window system may not put the window exactly where asked, so the view's real movement is
    // measured and the screen place is compared with that.
    const QPoint moved = view->mapToGlobal(QPoint(0, 0)) - widgetBefore;
    ASSERT_GE(moved.x(), 200);
    ASSERT_GE(moved.y(), 100);
    // The screen's coordinates run upwards: a window moved down the screen has a lower y.
    EXPECT_EQ(after.x() - before.x(), moved.x());
    // Moving 100 px down takes 100 off the upward y, so the subtraction runs the other way round
    // than for x.
    EXPECT_EQ(before.y() - after.y(), moved.y());
    EXPECT_EQ(after.size(), before.size());
}
