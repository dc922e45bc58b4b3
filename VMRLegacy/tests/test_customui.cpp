// The media library's interface classes: vector artwork for buttons, shaded table headers, the
// split view with minimum gaps, and the table on which Return does not edit the next row.

#include "NSButton+VMRAdditions.h"
#include "NSImage+Additions.h"
#include "NSTableView+ApplyShadedHeaders.h"
#include "NoEditNextTableView.h"
#include "SaneSplitView.h"
#include "ShadedCornerView.h"
#include "ShadedTableHeader.h"
#include "TestSupport.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Paints just the widget into an image of its own size. The empty RenderFlags leave out the window
// background and the child widgets, so a pixel the widget does not paint keeps the given fill
// colour instead of the palette's.
QImage render(QWidget& w, QColor background = Qt::white)
{
    QImage img(w.size(), QImage::Format_ARGB32);
    img.fill(background);
    w.render(&img, QPoint(), QRegion(), QWidget::RenderFlags());
    return img;
}

// --- Images

TEST(VectorImages, ScalingKeepsProportionsAndRedrawsTheVector)
{
    using NSImageAdditions::sizeKeepingAspectRatio;
    // The target's shorter side sets the scale here. For 40x30 the height 30 governs and a 2:1
    // picture becomes 60x30, wider than the target; for 30x40 the width 30 governs and gives
    // 30x15.
    EXPECT_EQ(sizeKeepingAspectRatio(QSizeF(100, 50), QSizeF(40, 30), 1.0f), QSizeF(60, 30));
    EXPECT_EQ(sizeKeepingAspectRatio(QSizeF(100, 50), QSizeF(30, 40), 1.0f), QSizeF(30, 15));

    QImage badge = NSImageAdditions::imageForPDFInBundleFromClass(QStringLiteral("PreferencesBadge"));
    ASSERT_EQ(badge.size(), QSize(100, 50));
    // The image is changed in place. The shorter side, 300, becomes the height and the 2:1
    // proportion gives 600, six times the first size in each direction.
    NSImageAdditions::scaleKeepingAspectRatioTo(badge, QSizeF(400, 300), 1.0f);
    EXPECT_EQ(badge.size(), QSize(600, 300));
    // Drawn again at the new size: the stripe's edge is as sharp as at the original size.
    EXPECT_EQ(badge.pixelColor(300, 150), QColor(Qt::white));
    // Row 128 is about row 21.3 of the 50-row original. An enlarged bitmap would mix the two
    // colours around the edge, so an exact match here calls for a fresh drawing.
    EXPECT_EQ(badge.pixelColor(300, 128), QColor(0x20, 0x50, 0xc0));

    // An unknown name gives a null image and no exception, so callers have to test for it.
    EXPECT_TRUE(NSImageAdditions::imageForPDFInBundleFromClass(QStringLiteral("NoSuchImage")).isNull());
}

TEST(VectorImages, TranslucentAndShadowedCopies)
{
    // Rows 0 to 9 are opaque black and rows 10 to 19 empty, which leaves room inside the image for
    // a shadow to show.
    QImage topHalf(20, 20, QImage::Format_ARGB32_Premultiplied);
    topHalf.fill(Qt::transparent);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x)
            topHalf.setPixelColor(x, y, Qt::black);

    // Half of 255 is 127.5, so the tolerance of 1 accepts rounding either way.
    const QImage half = NSImageAdditions::imageWithAlpha(topHalf, 0.5f, QPainter::CompositionMode_SourceOver);
    EXPECT_NEAR(qAlpha(half.pixel(5, 5)), 128, 1);

    // Even with no shadow the copy is not opaque: 0.85 * 255 = 216.75, stored as 217.
    const QImage plain = NSImageAdditions::shadowedVariant(topHalf, 0, false);
    EXPECT_NEAR(qAlpha(plain.pixel(5, 5)), 217, 1); // 0.85
    EXPECT_EQ(qAlpha(plain.pixel(5, 14)), 0);         // no shadow

    const QImage shadowed = NSImageAdditions::shadowedVariant(topHalf, 6, false);
    // On a premultiplied image pixel() returns the colour as stored, already multiplied by alpha.
    // The grey value is therefore scaled back by 255 / alpha before it is compared: white at alpha
    // 100 is stored as 100, and 100 * 255 / 100 = 255. The max() keeps a fully transparent pixel
    // from dividing by zero.
    const QColor below = QColor::fromRgba(shadowed.pixel(10, 13)).toRgb();
    EXPECT_GT(below.alpha(), 30);                      // a white shadow below the image
    EXPECT_GT(qGray(QColor(below.red(), below.green(), below.blue()).rgb()) * 255 / std::max(1, below.alpha()), 200);
    // Turned over, row y lands on row 19 - y, so the black half fills rows 10 to 19 and row 7 lies
    // just above it, where only the shadow can give it alpha.
    const QImage flipped = NSImageAdditions::shadowedVariant(topHalf, 6, true);
    EXPECT_EQ(qGray(flipped.pixel(10, 15)), 0);        // drawn upside down...
    EXPECT_GT(qAlpha(flipped.pixel(10, 7)), 30);       // ...with the shadow above in its pixels
}

TEST(VectorImages, ButtonsTakeTheirImageScaledToThemselves)
{
    // A square button shows which side counts: 24 * 0.5 = 12 wide, and the 2:1 badge is then 6
    // high. The icon size has to follow the image, or Qt would fit the picture to its own default
    // icon size.
    QPushButton button;
    button.resize(24, 24);
    NSButtonVMRAdditions::setupUsingPDF(button, QStringLiteral("PreferencesBadge"), 0.5f);
    EXPECT_EQ(NSButtonVMRAdditions::buttonImage(button).size(), QSize(12, 6)); // the width governs
    EXPECT_EQ(button.iconSize(), QSize(12, 6));

    NSButtonVMRAdditions::setupAlternateUsingPDF(button, QStringLiteral("RecordButton"), 1.0f);
    EXPECT_EQ(NSButtonVMRAdditions::buttonAlternateImage(button).size(), QSize(24, 24));

    // A failed lookup also clears the badge set above; the old picture does not stay on the
    // button.
    NSButtonVMRAdditions::setupUsingPDF(button, QStringLiteral("Missing"));
    EXPECT_TRUE(NSButtonVMRAdditions::buttonImage(button).isNull());
    EXPECT_TRUE(NSButtonVMRAdditions::getShadowedImageFromPDF(QStringLiteral("Missing"), false).isNull());
}

// --- Shaded headers

std::unique_ptr<QStandardItemModel> threeColumns()
{
    // The middle title is empty on purpose, for the check on blank titles. A view does not own its
    // model, so callers keep this pointer and declare it before the table, which is then destroyed
    // first.
    auto model = std::make_unique<QStandardItemModel>(2, 3);
    model->setHorizontalHeaderLabels({QStringLiteral("Name"), QString(), QStringLiteral("Size")});
    return model;
}

TEST(ShadedHeaders, TitlesPositionsAndTheSortedColumn)
{
    auto model = threeColumns();
    QTableView table;
    table.setModel(model.get());
    table.setSortingEnabled(true);
    table.resize(400, 200);
    NSTableViewApplyShadedHeaders::applyShadedHeaders(table);
    // A plain QTableView has an ordinary QHeaderView, so the cast succeeds only if the header was
    // really exchanged.
    auto* header = qobject_cast<ShadedTableHeader*>(table.horizontalHeader());
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->title(1), QStringLiteral(" "));
    // Right-aligned text ends flush with the edge, 100 - 30 = 70; centred text starts at (100 -
    // 30) / 2 = 35; left-aligned text is set in by 5.
    EXPECT_EQ(ShadedTableHeader::xPositionForText(QRectF(0, 0, 100, 20), QSizeF(30, 10), Qt::AlignRight), 70);
    EXPECT_EQ(ShadedTableHeader::xPositionForText(QRectF(0, 0, 100, 20), QSizeF(30, 10), Qt::AlignHCenter), 35);
    EXPECT_EQ(ShadedTableHeader::xPositionForText(QRectF(0, 0, 100, 20), QSizeF(30, 10), Qt::AlignLeft), 5);

    // Equal widths of 100 put the sections at 0, 100 and 200. The pixel positions sampled below
    // depend on this.
    for (int c = 0; c < 3; ++c)
        header->resizeSection(c, 100);
    table.sortByColumn(2, Qt::AscendingOrder);
    table.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
    EXPECT_TRUE(header->isThisSorted(2));
    EXPECT_FALSE(header->isThisSorted(0));

    // The coordinates that follow are pixels of the grabbed image, which agree with widget
    // coordinates at a device pixel ratio of 1.
    const QImage img = header->grab().toImage();
    const int mid = header->height() / 2;

    const QColor plain = img.pixelColor(12, mid), sorted = img.pixelColor(212, mid); // clear of the titles
    EXPECT_EQ(plain.red(), plain.blue());             // grey
    EXPECT_GT(sorted.blue(), sorted.red() + 30);      // blue-grey on the sorted column
    EXPECT_GT(qGray(img.pixel(12, 2)), qGray(img.pixel(12, header->height() - 3))); // lighter at the top
    // Column 99 is the last pixel of the first section and 299 the last of the third.
    EXPECT_EQ(qGray(img.pixel(99, mid)), 170);        // light separator at a column's right edge
    EXPECT_NE(qGray(img.pixel(299, mid)), 170);       // none after the last column
    EXPECT_EQ(qGray(img.pixel(12, 0)), 85);           // dark line at the top
}

TEST(ShadedHeaders, CornerViewMatchesTheHeaderHeight)
{
    auto model = threeColumns();
    QTableView table;
    table.setModel(model.get());
    // The table is never shown here, so the corner's height is compared with the header's size
    // hint and not with a laid-out height.
    NSTableViewApplyShadedHeaders::applyShadedHeaders(table);
    const auto corners = table.findChildren<ShadedCornerView*>();
    ASSERT_EQ(corners.size(), 1);
    EXPECT_EQ(corners.first()->height(), table.horizontalHeader()->sizeHint().height());
    EXPECT_GT(corners.first()->width(), 0);
    const QImage img = render(*corners.first());
    EXPECT_GT(qGray(img.pixel(2, 2)), qGray(img.pixel(2, img.height() - 3))); // lighter at the top

    // With no columns the corner view is still created, but it takes no height.
    QStandardItemModel empty;
    QTableView bare;
    bare.setModel(&empty);
    NSTableViewApplyShadedHeaders::applyShadedHeaders(bare);
    EXPECT_EQ(bare.findChildren<ShadedCornerView*>().first()->height(), 0);
}

// --- Split view

TEST(SaneSplit, GapsHoldForLayoutAndDrags)
{
    SaneSplitView split(Qt::Horizontal);
    split.addWidget(new QLabel(QStringLiteral("left")));
    split.addWidget(new QLabel(QStringLiteral("right")));
    split.resize(400, 100);
    split.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&split));
    EXPECT_EQ(split.dividerThickness(), 8); // the upright divider image's width
    // The first gap is the least size of the left pane and the second, despite its name, the least
    // size of the right one. A request for 20 on the left is raised to 100, and one for 10 on the
    // right to 50.
    split.setMinGap(100);
    split.setMaxGap(50);
    // The sum leaves the divider out, so it is what the two panes can share and must stay the same
    // after each layout.
    const int total = split.sizes()[0] + split.sizes()[1];
    split.setSizes({20, total - 20});
    EXPECT_EQ(split.sizes()[0], 100);
    split.setSizes({total - 10, 10});
    EXPECT_EQ(split.sizes()[1], 50);
    // Thicknesses that overrun the room the divider leaves still keep the gaps.
    split.setSizes({10, 390});
    EXPECT_EQ(split.sizes()[0], 100);
    EXPECT_EQ(split.sizes()[0] + split.sizes()[1], total);
    split.setSizes({390, 10});
    EXPECT_EQ(split.sizes()[1], 50);

    // Dragging the divider towards the start stops at minGap.
    QSplitterHandle* handle = split.handle(1);
    // Mouse positions are relative to the handle. Subtracting its centre's place in the split
    // view, less 10, puts the pointer at x = 10 of the split view, well inside the 100 that must
    // stay free.
    const QPoint centre = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, {}, centre);
    QTest::mouseMove(handle, centre - QPoint(handle->mapTo(&split, centre).x() - 10, 0));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, centre);
    EXPECT_EQ(split.sizes()[0], 100);

    // The override takes the place of the divider image: the handle becomes one pixel wide and is
    // filled with a flat grey.
    split.setOverriddenDividerThickness(1.0f);
    EXPECT_EQ(split.handleWidth(), 1);
    const QImage divider = split.handle(1)->grab().toImage();
    EXPECT_EQ(qGray(divider.pixel(0, 50)), 170); // plain light grey
}

// --- Return ends editing

class ProbedTable : public NoEditNextTableView {
public:
    // state() is protected in QAbstractItemView, so a subclass has to pass the answer on.
    bool editing() const { return state() == QAbstractItemView::EditingState; }
};

TEST(NoEditNext, ReturnCommitsAndKeepsTheTableFocused)
{
    QStandardItemModel model(3, 2);
    ProbedTable table;
    table.setModel(&model);
    table.resize(300, 200);
    table.show();
    // Keyboard focus exists only in an active window; without this focusWidget() would not find
    // the editor below.
    QApplication::setActiveWindow(&table);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&table));

    table.setCurrentIndex(model.index(0, 0));
    table.edit(model.index(0, 0));
    // edit() gives the focus to the line edit the delegate creates, and that is how the test gets
    // hold of it.
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(editor, QStringLiteral("hello"));
    QTest::keyClick(editor, Qt::Key_Return);
    testsupport::waitUntil([&] { return !table.editing(); }, 1000); // the delegate closes it queued
    EXPECT_EQ(model.index(0, 0).data().toString(), QStringLiteral("hello"));
    EXPECT_FALSE(table.editing());
    // Return must neither open the cell below nor lose the focus, so that the arrow keys go on
    // working in the table.
    EXPECT_EQ(QApplication::focusWidget(), &table);

    table.setCurrentIndex(model.index(1, 0));
    table.edit(model.index(1, 0));
    // The first editor is gone once its edit has closed, so the pointer has to be fetched again
    // for the new cell.
    editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr);
    QTest::keyClick(editor, Qt::Key_Tab); // Tab still moves on to edit the next cell
    testsupport::waitUntil([&] { return table.currentIndex() == model.index(1, 1); }, 1000);
    EXPECT_TRUE(table.editing());
    EXPECT_EQ(table.currentIndex(), model.index(1, 1));
}

} // namespace
