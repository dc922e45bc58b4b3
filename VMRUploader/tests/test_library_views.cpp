// What the library window's views show of an item: the encoding menu's check, the info panel's
// texts, the progress bar's shape and the tiles.

#include "VMRCollectionView.h"
#include "VMRInfoController.h"
#include "VMRMedia.h"
#include "VMRMediaListModel.h"
#include "VMROperationBase.h"
#include "VMRProgressBar.h"
#include "VMREncodingMenu.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>

// One item is reused, so each row sets the three flags again before the tag is asked for. The tag
// works as a sum: iPhone adds 1, iPad 2 and H264 4, so iPhone with iPad gives 3. A mix that no
// menu entry offers gives 0: iPad with H264 would be 6, yet nothing is checked.
TEST(LibraryViews, EncodingMenuChecksTheEntryOfTheItemsVariants)
{
    auto m = VMRMedia::create();
    struct Case {
        bool iPhone, iPad, h264;
        int checked;
        const char* title;
    } cases[] = {{true, true, false, 3, "All iDevices"}, {true, true, true, 7, "Everything"}, {false, false, false, 0, ""},
                 {false, true, false, 2, "iPad / AppleTV"}, {false, true, true, 0, ""}};
    for (const auto& c : cases) {
        m->setEncodeOriginalToiPhone(c.iPhone);
        m->setEncodeOriginalToiPad(c.iPad);
        m->setEncodeOriginalToH264(c.h264);
        const int tag = VMREncodingMenu::checkedTagFor(*m);
        EXPECT_EQ(tag, c.checked) << c.title;
        QString title;
        // A tag of 0 means nothing is checked, so it must not pick up the title of an entry that
        // carries 0. The title then stays empty, as the rows with 0 expect.
        for (const auto& e : VMREncodingMenu::entries())
            if (e.tag == tag && tag > 0)
                title = e.title;
        EXPECT_EQ(title, QString::fromUtf8(c.title));
    }
    // The last row left iPad and H264 on, so a mask of 0 has to leave the flags alone rather than
    // clear them.
    VMREncodingMenu::setEncodingUsingMask(*m, 0); // the separator
    EXPECT_TRUE(m->encodeOriginalToiPad());
    EXPECT_TRUE(m->encodeOriginalToH264());
    // 3 is 1 + 2: iPhone goes on, iPad stays on and H264, set until now, goes off.
    VMREncodingMenu::setEncodingUsingMask(*m, 3);
    EXPECT_EQ(m->encodingVariants(), (QList<int>{1, 2}));
}

TEST(LibraryViews, InfoPanelTextsAndSizes)
{
    // The floating-point factor matters: 3 * 1024 * 1024 * 1024 is 3221225472, too large for a
    // 32-bit int.
    EXPECT_EQ(VMRInfoController::describeValueInBytes(3.0 * 1024 * 1024 * 1024), "3.00 Gb");
    EXPECT_EQ(VMRInfoController::describeValueInBytes(5.0 * 1024 * 1024), "5.00 Mb");
    EXPECT_EQ(VMRInfoController::describeValueInBytes(500), "500.00 b");
    EXPECT_EQ(VMRInfoController::describeValueInBytes(2048), "2.00 Kb");

    auto m = VMRMedia::create();
    // The panel takes its texts from this map. The size goes through the same byte formatting as
    // above, and the duration loses its zero parts, leaving "2s".
    m->setMovieMetadata({{kMediaMetadataCodec, "H.264"}, {kMediaMetadataDimensions, "640 x 480"}, {kMediaMetadataFrameRate, 29.97},
                         {kMediaMetadataSize, qlonglong(5) * 1024 * 1024}, {kMediaMetadataDuration, "0:00:00:02.00/600"}});
    VMRInfoController info;
    info.updateSelection({m});
    EXPECT_EQ(info.page(), VMRInfoController::OneItem);
    EXPECT_EQ(info.codecs(), "H.264");
    EXPECT_EQ(info.dimensions(), "640 x 480");
    EXPECT_EQ(info.frameRate(), "29.97");
    EXPECT_EQ(info.size(), "5.00 Mb");
    EXPECT_EQ(info.duration(), "2s");
    // With two items there is no single one to describe, so media() is empty.
    info.updateSelection({m, VMRMedia::create()});
    EXPECT_EQ(info.page(), VMRInfoController::SeveralItems);
    EXPECT_FALSE(info.media());
    info.updateSelection({});
    EXPECT_EQ(info.page(), VMRInfoController::NoItem);
}

TEST(LibraryViews, ASmallProgressStillShowsARoundCap)
{
    const QRectF bounds(0, 0, 204, 16);
    // At 0.5 the bar is 99 wide, half of 198, which is six less than the 204 of the bounds; the
    // height of 10 is likewise six less than 16. One percent of 198 is only 1.98, so the width is
    // raised to the height.
    const QRectF bar = VMRProgressBar::barRect(bounds, 0.01);
    EXPECT_DOUBLE_EQ(bar.height(), 10.0);
    EXPECT_DOUBLE_EQ(bar.width(), 10.0); // as wide as it is high
    EXPECT_DOUBLE_EQ(VMRProgressBar::barRect(bounds, 0.5).width(), 99.0);
    // The least width does not apply to zero, which draws no bar.
    EXPECT_TRUE(VMRProgressBar::barRect(bounds, 0).isEmpty());

    // Drawn: the bar is light, the track beyond it dark.
    QImage img(204, 16, QImage::Format_ARGB32_Premultiplied);
    // The image starts empty, and the painter is ended before pixels are read.
    img.fill(Qt::transparent);
    QPainter p(&img);
    VMRProgressBar::draw(p, bounds, 0.01);
    p.end();
    EXPECT_GT(qGray(img.pixel(8, 8)), 120);
    EXPECT_LT(qGray(img.pixel(100, 8)), 100);
}

TEST(LibraryViews, TilesRingTheSelectionAndShowProgressWhileWorking)
{
    QStandardItemModel model;
    auto* item = new QStandardItem("Beach");
    model.appendRow(item);
    // The delegate is painted without a view: the title, state and progress come from the model's
    // roles, the selection from option.state.
    VMRMediaTileDelegate tiles;
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, VMRMediaTileDelegate::kTileWidth, VMRMediaTileDelegate::kTileHeight);
    const QRect progress = VMRMediaTileDelegate::progressRect(option.rect);
    struct Case {
        bool selected;
        int state;
        bool ring, bar;
    } cases[] = {{false, VMRMedia::Idle, false, false}, {true, VMRMedia::Idle, true, false}, {false, VMRMedia::Uploading, false, true}};
    for (const auto& c : cases) {
        item->setData(c.state, VMRMediaListModel::StateRole);
        // The progress is 0.5 in the idle rows too, so only the state can decide whether a bar
        // appears.
        item->setData(0.5, VMRMediaListModel::ProgressRole);
        option.state = c.selected ? QStyle::State_Selected : QStyle::State_None;
        QImage img(option.rect.size(), QImage::Format_ARGB32_Premultiplied);
        // White counts as neither ring (its blue is 255) nor track (its grey is 255), so what is
        // found was painted.
        img.fill(Qt::white);
        QPainter p(&img);
        tiles.paint(&p, option, model.index(0, 0));
        p.end();
        // The ring is yellow on the tile's left edge; the bar is light on a dark track.
        const QColor edge = img.pixelColor(4, option.rect.height() / 2);
        EXPECT_EQ(edge.red() > 200 && edge.blue() < 120, c.ring) << c.selected << " " << c.state;
        // Near the right end a half-full bar has not arrived yet, so this pixel shows the track.
        const QColor track = img.pixelColor(progress.right() - 6, progress.center().y());
        EXPECT_EQ(qGray(track.rgb()) < 100, c.bar) << c.selected << " " << c.state;
    }
}
