/*
 * A small arrow button that tells a click from a drag on the same left press. The press clears
 * dragged_ and highlights; the first move with the button down sets dragged_ and starts a drag; a
 * release opens the address only if no drag began and the pointer is still over the button. The
 * right button opens a menu that copies the address. Drag and clipboard both carry the fully
 * encoded address, and the drag picture is painted by a static function that needs no widget.
 */
#include "VMRDraggableLink.h"

#include "Log.h"
#include "RoundButtonLook.h"
#include "SafeLinks.h"

#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QDrag>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <cmath>

using RoundButtonLook::grey;

VMRDraggableLink::VMRDraggableLink(QWidget* parent) : QWidget(parent)
{
    title_ = QStringLiteral("Link");
    // The placeholder is a valid address, so a new link already reacts to clicks and drags.
    url_ = kPlaceholderURL;
    menu_ = new QMenu(QStringLiteral("foo"), this);
    QAction* copy = menu_->addAction(QCoreApplication::translate("Localizable", "Copy Link"));
    connect(copy, &QAction::triggered, this, &VMRDraggableLink::copyToPasteboard);
    QFont small = menu_->font();
    // A point size must be above zero, so the reduced size stops at 1.
    small.setPointSizeF(std::max(1.0, small.pointSizeF() - 2)); // the system's small size
    menu_->setFont(small);
}

VMRDraggableLink::~VMRDraggableLink() = default;

void VMRDraggableLink::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange)
        update();
    QWidget::changeEvent(event);
}

void VMRDraggableLink::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    RoundButtonLook::beginUpright(p, *this);
    RoundButtonLook::drawBackground(p, QRectF(rect()), highlighted_, isEnabled());
    const QColor glyph = grey(isEnabled() ? 0.18 : 0.5);
    // Fixed coordinates, not scaled to the widget: a shaft from x = 5 to 8 and a head with its tip
    // at (12, 8), symmetrical about y = 8, the middle of a 16-unit button.
    const QPolygonF arrow({{5, 9}, {8, 9}, {8, 11}, {12, 8}, {8, 5}, {8, 7}, {5, 7}});
    QPainterPath path;
    path.addPolygon(arrow);
    path.closeSubpath();
    // Drawn before the glyph, which covers all but the offset edge. In y-up drawing, -1 is
    // downwards.
    p.fillPath(path.translated(0, -1), grey(0.85)); // the shadow: (0, -1), its 0.3 blur is sub-pixel
    p.fillPath(path, glyph);
}

void VMRDraggableLink::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        // The menu opens just below the view's bottom-left corner.
        menu_->popup(mapToGlobal(QPoint(0, height() + 4)));
        return;
    }
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    dragged_ = false;
    // Without a valid address the button does not light up; the release logs the warning.
    if (url_.isValid()) {
        highlighted_ = true;
        update();
    }
}

void VMRDraggableLink::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    highlighted_ = false;
    // Letting go outside the button cancels the click.
    if (!dragged_ && rect().contains(event->position().toPoint())) {
        if (url_.isValid())
            SafeLinks::open(url_);
        else
            VMR_LOG_WARN(Shared, "url cannot be nil: check your bindings");
    }
    dragged_ = false;
    update();
}

void VMRDraggableLink::mouseMoveEvent(QMouseEvent* event)
{
    // Once a drag has begun, further moves of the same press must not start another.
    if (!(event->buttons() & Qt::LeftButton) || dragged_)
        return;
    if (!url_.isValid()) {
        VMR_LOG_WARN(Shared, "url cannot be nil: check your bindings. ignoring drag operation.");
        return;
    }
    // Set before startDrag, because running the drag blocks until the drop; a release handled
    // meanwhile must not open the address.
    dragged_ = true;
    highlighted_ = false;
    update();
    auto* data = new QMimeData;
    // The same bytes are offered with an explicit charset as well as through setText, for drop
    // targets that ask for either type.
    data->setData(QStringLiteral("text/plain;charset=utf-8"), url_.toString(QUrl::FullyEncoded).toUtf8());
    data->setText(url_.toString(QUrl::FullyEncoded));
    const QImage image = createDragImage();
    startDrag(data, image, QPoint(image.width() / 2, image.height()));
}

void VMRDraggableLink::startDrag(QMimeData* data, const QImage& image, const QPoint& hotSpot)
{
    // The drag takes ownership of the data and is itself disposed of by Qt, so it lives on the
    // heap and is not deleted here. Copy is the default among the allowed actions.
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    drag->setPixmap(QPixmap::fromImage(image));
    drag->setHotSpot(hotSpot);
    drag->exec(draggingSourceOperationMask(), Qt::CopyAction);
}

QImage VMRDraggableLink::createDragImage() const { return createDragImage(title_, url_); }

QImage VMRDraggableLink::createDragImage(const QString& titleText, const QUrl& url)
{
    // A null title becomes "Link"; an empty one stays empty.
    const QString t = titleText.isNull() ? QStringLiteral("Link") : titleText;
    const QString u = url.toString(QUrl::FullyEncoded);
    QFont titleFont(QStringLiteral("Lucida Grande"));
    titleFont.setBold(true);
    titleFont.setPixelSize(11);
    QFont urlFont(QStringLiteral("Lucida Grande"));
    urlFont.setPixelSize(10);
    const QFontMetricsF tm(titleFont), um(urlFont);
    const QSizeF st = tm.size(Qt::TextSingleLine, t);
    const QSizeF su = um.size(Qt::TextSingleLine, u);
    const double limit = kMaxDragTextWidth;
    const double W = std::min(std::max(su.width(), st.width()), limit);
    // With a title of 120 by 14 and an address of 400 by 12, W is 316 and the image is 330 by 28:
    // 4 units left of the text and 10 right of it.
    const QSize size(int(std::ceil(W + 14)), int(std::ceil(st.height() + su.height() + 2)));
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath label;
    label.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 4, 4);
    p.fillPath(label, grey(0.7, 0.85));
    // The layout is y-up from the label's bottom; the image is y-down.
    const double H = size.height();
    // In the same example the address takes rows 13 to 25 and the title rows 1 to 15. The two
    // boxes overlap by 2 units, so moving one means checking the other.
    const QRectF urlRect(4, H - 3 - su.height(), std::min(su.width(), limit), su.height());
    const QRectF titleRect(4, H - (su.height() + 1) - st.height(), std::min(st.width(), limit), st.height());
    // Text that fits its box is returned unchanged; a 400-wide address is shortened to fit 316.
    const QString uText = um.elidedText(u, Qt::ElideMiddle, urlRect.width());
    const QString tText = tm.elidedText(t, Qt::ElideMiddle, titleRect.width());
    auto draw = [&](const QFont& f, const QRectF& r, const QString& s) {
        p.setFont(f);
        p.setPen(Qt::white); // the shadow, one unit down
        // The image is y-down, so the shadow's offset is +1 here, the reverse of paintEvent. It
        // goes first so that the dark text lies on top.
        p.drawText(r.translated(0, 1), Qt::AlignLeft | Qt::AlignVCenter, s);
        p.setPen(grey(0.15));
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, s);
    };
    draw(urlFont, urlRect, uText);
    draw(titleFont, titleRect, tText);
    return image;
}

void VMRDraggableLink::copyToPasteboard()
{
    // Leaves the clipboard's present content alone when there is no address to copy.
    if (!url_.isValid())
        return;
    auto* data = new QMimeData;
    data->setText(url_.toString(QUrl::FullyEncoded));
    // The clipboard takes ownership of the data.
    QGuiApplication::clipboard()->setMimeData(data);
}
