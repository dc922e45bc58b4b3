/*
 * Lays out the library as a grid of equal tiles and draws, hit-tests and edits each one through
 * the delegate. The static rect functions are the shared geometry: paint draws into them,
 * editorEvent tests presses against the same button rect, and the title editor is placed over the
 * painted title. All tile content is read from the model through its roles, and a finished edit
 * goes back through setData if the title validates. With no rows, the view paints a hint instead.
 */
#include "VMRCollectionView.h"

#include "VMRMedia.h"
#include "VMRMediaListModel.h"
#include "VMRProgressBar.h"

#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

VMRCollectionView::VMRCollectionView(QWidget* parent) : QListView(parent)
{
    setViewMode(QListView::IconMode);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setSpacing(8);
    // Holds because the delegate's sizeHint is the same for every index; the view may then measure
    // one item for all.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    setMouseTracking(true);
}

QString VMRCollectionView::emptyHint()
{
    return tr("Drop movies here, or use Add to put movies into the library");
}

void VMRCollectionView::paintEvent(QPaintEvent* event)
{
    QListView::paintEvent(event);
    if (model() && model()->rowCount(rootIndex()) > 0)
        return;
    // A scroll area's content is painted on its viewport, so the painter opens there and not on
    // the view itself.
    QPainter p(viewport());
    p.setOpacity(0.7);
    QFont f = font();
    f.setPointSizeF(f.pointSizeF() * 1.4);
    p.setFont(f);
    p.setPen(palette().color(QPalette::PlaceholderText));
    p.drawText(viewport()->rect().adjusted(24, 24, -24, -24), Qt::AlignCenter | Qt::TextWordWrap, emptyHint());
}

// ---- tiles ----

QRect VMRMediaTileDelegate::posterRect(const QRect& tile)
{
    // The rects stack downwards from the tile's top: poster from 10 to 105, title from 110 to 129,
    // then the status line from 130, which paint derives from the title's bottom. Changing one
    // offset means checking its neighbours.
    return QRect(tile.x() + 14, tile.y() + 10, tile.width() - 28, 96);
}

QRect VMRMediaTileDelegate::titleRect(const QRect& tile)
{
    return QRect(tile.x() + 10, tile.y() + 110, tile.width() - 20, 20);
}

QRect VMRMediaTileDelegate::progressRect(const QRect& tile)
{
    // Stops short of the encoding button: in a tile 200 wide at x 0 the bar covers 10 to 165 and
    // the button 169 to 190.
    return QRect(tile.x() + 10, tile.y() + 148, tile.width() - 44, 14);
}

QRect VMRMediaTileDelegate::encodingButtonRect(const QRect& tile)
{
    return QRect(tile.right() - 30, tile.y() + 144, 22, 20);
}

QSize VMRMediaTileDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    return QSize(kTileWidth, kTileHeight);
}

void VMRMediaTileDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The view uses one painter for many tiles, so the pen, font and render hint set here must be
    // undone by the restore at the end.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRectF tile = QRectF(option.rect).adjusted(2, 2, -2, -2);
    constexpr double radius = 5;
    QPainterPath body;
    body.addRoundedRect(tile.adjusted(2, 2, -2, -2), radius, radius);
    QLinearGradient fill(tile.topLeft(), tile.bottomLeft());
    fill.setColorAt(0, QColor(252, 252, 252));
    fill.setColorAt(1, QColor(226, 226, 226));
    p->fillPath(body, fill);
    p->setPen(QColor(190, 190, 190));
    p->drawPath(body);
    if (option.state & QStyle::State_Selected) {
        // The ring between two rounded rectangles, yellow to gold from top to bottom.
        QPainterPath ring;
        // The ring is 4 pixels wide: its outer 2 lie outside the body and its inner 2 cover the
        // body's edge, which is why it is filled after the body.
        ring.addRoundedRect(tile, radius + 2, radius + 2);
        QPainterPath inner;
        inner.addRoundedRect(tile.adjusted(4, 4, -4, -4), radius, radius);
        ring = ring.subtracted(inner);
        QLinearGradient gold(tile.topLeft(), tile.bottomLeft());
        gold.setColorAt(0, QColor(253, 225, 62));
        gold.setColorAt(1, QColor(248, 200, 19));
        p->fillPath(ring, gold);
    }

    const QImage poster = index.data(Qt::DecorationRole).value<QImage>();
    const QRect posterArea = posterRect(option.rect);
    if (!poster.isNull()) {
        // Fits the poster inside the area with its proportions kept, enlarging small ones. In a
        // tile 200 wide the area is 172 by 96, so a 640 by 480 poster becomes 128 by 96 and starts
        // 22 pixels in.
        const QSize s = poster.size().scaled(posterArea.size(), Qt::KeepAspectRatio);
        const QRect at(posterArea.x() + (posterArea.width() - s.width()) / 2, posterArea.y() + (posterArea.height() - s.height()) / 2,
                       s.width(), s.height());
        p->drawImage(at, poster);
    }
    p->setPen(QColor(40, 40, 40));
    QFont bold = option.font;
    bold.setBold(true);
    p->setFont(bold);
    const QRect titleArea = titleRect(option.rect);
    // The text is shortened with the bold font's metrics because it is drawn bold; the regular
    // font's widths could let it run past the area.
    p->drawText(titleArea, Qt::AlignHCenter | Qt::AlignVCenter,
                QFontMetrics(bold).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, titleArea.width()));
    p->setFont(option.font);
    p->setPen(QColor(90, 90, 90));
    const int state = index.data(VMRMediaListModel::StateRole).toInt();
    const bool published = index.data(VMRMediaListModel::PublishedRole).toBool();
    QString status = index.data(VMRMediaListModel::CurrentActionRole).toString();
    // Only an idle item shows its published state; in other states the model's current action text
    // stands.
    if (state == VMRMedia::Idle)
        status = published ? tr("Published") : tr("Not published");
    p->drawText(QRect(titleArea.x(), titleArea.bottom() + 1, titleArea.width(), 16), Qt::AlignHCenter | Qt::AlignVCenter,
                QFontMetrics(option.font).elidedText(status, Qt::ElideRight, titleArea.width()));
    // Depends on the order of the state values: Removing and those after it get a bar, so a new
    // state's place in the enum decides whether it shows one.
    if (state >= VMRMedia::Removing)
        VMRProgressBar::draw(*p, progressRect(option.rect), index.data(VMRMediaListModel::ProgressRole).toDouble());
    // The encoding button: a small round button with a down arrow.
    const QRectF button = encodingButtonRect(option.rect);
    QPainterPath round;
    round.addRoundedRect(button, button.height() / 2, button.height() / 2);
    p->fillPath(round, QColor(153, 153, 153));
    QPainterPath arrow;
    const QPointF c = button.center();
    arrow.moveTo(c.x() - 4, c.y() - 2);
    arrow.lineTo(c.x() + 4, c.y() - 2);
    arrow.lineTo(c.x(), c.y() + 3);
    arrow.closeSubpath();
    p->fillPath(arrow, QColor(38, 38, 38));
    p->restore();
}

bool VMRMediaTileDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                       const QModelIndex& index)
{
    if (event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // The hit test uses the local position, in the same coordinates as option.rect, while the
        // signal carries the screen position. Any mouse button counts, and returning true marks
        // the press as handled.
        if (encodingButtonRect(option.rect).contains(mouse->position().toPoint())) {
            emit encodingMenuRequested(index, mouse->globalPosition().toPoint());
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

QWidget* VMRMediaTileDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const
{
    auto* editor = new QLineEdit(parent);
    // Caps the length while typing, so a longer title cannot be entered in the first place.
    editor->setMaxLength(VMRMedia::kObjectNameLength);
    editor->setAlignment(Qt::AlignCenter);
    return editor;
}

void VMRMediaTileDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const
{
    editor->setGeometry(titleRect(option.rect));
}

void VMRMediaTileDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    // The cast relies on createEditor making a QLineEdit. Outer spaces go before validation, so "
    // Trip " is stored as "Trip" and a title of spaces counts as empty.
    const QString title = static_cast<QLineEdit*>(editor)->text().trimmed();
    // A tile's title is never left empty: an empty edit keeps the old one.
    if (VMRMedia::validateTitle(title, nullptr))
        model->setData(index, title, Qt::EditRole);
}
