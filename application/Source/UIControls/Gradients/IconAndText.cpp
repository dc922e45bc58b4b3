/*
 * Builds a small layer tree, a bordered icon and a text, and arranges it from the layer's height.
 * The constructor names the sublayers, and later calls look them up by those names, so the strings
 * must stay in step. Layout determines the font size as well as the frames, while the icon's
 * content is drawn through a callback into this object.
 */
#include "IconAndText.h"

#include "CALayer+Additions.h"
#include "CALayer+CALayer_ConstraintsHelper.h"
#include "TextLayer.h"
#include "Utils.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>

IconAndText::IconAndText()
{
    const QIcon info = QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation);
    image_ = info.pixmap(64, 64).toImage();
    auto border = Layer::layer();
    border->setName(QStringLiteral("iconWithBorder"));
    auto icon = std::make_shared<DelegatedLayer>();
    icon->setName(QStringLiteral("icon"));
    CALayerCALayer_ConstraintsHelper::constrainToSuperlayerWithInset(*icon, 3);
    // The callback holds a plain pointer to this object, so the icon layer must not draw after it
    // is gone. It reads the image when drawing, which is why setImage() need not touch the
    // sublayer.
    icon->setDrawer([this](QPainter& p, Layer& l) { drawIcon(p, l); });
    border->addSublayer(icon);
    addSublayer(border);
    auto text = std::make_shared<TextLayer>();
    text->setName(QStringLiteral("text"));
    addSublayer(text);
}

void IconAndText::setTextValue(const QString& text)
{
    // If the sublayer is missing or of another type, the text is dropped silently.
    if (auto t = std::dynamic_pointer_cast<TextLayer>(CALayerAdditions::sublayerWithName(*this, QStringLiteral("text"))))
        t->setString(text);
}

void IconAndText::layoutSublayers()
{
    const QRectF b = bounds();
    const double x = b.x(), y = b.y(), w = b.width(), h = b.height();
    auto border = CALayerAdditions::sublayerWithName(*this, QStringLiteral("iconWithBorder"));
    auto text = std::dynamic_pointer_cast<TextLayer>(CALayerAdditions::sublayerWithName(*this, QStringLiteral("text")));
    // For a layer of 400 by 100 at the origin, the icon is 80 square at (10, 10), and the text
    // starts at x 100 in a box 290 wide.
    const double ix = x + 0.1 * h, iy = y + 0.1 * h, s = 0.8 * h;
    if (border)
        border->setFrame(QRectF(ix, iy, s, s));
    if (text) {
        const double tx = 2 * ix + s;
        // This box decides the font size.
        text->setFrame(QRectF(tx, iy, w - tx - ix, s));
        const auto sizing = CALayerAdditions::fontSizingInfoFor(*text, text->string());
        // Kept at 1 or more, so that a tiny layer still gets a usable font size.
        const int size = std::max(1, sizing.fontHeight);
        text->setAlignment(Qt::AlignHCenter);
        text->setFontSize(size);
        // Measured after setFontSize(), because effectiveFont() depends on the size just set.
        const QFontMetricsF metrics(text->effectiveFont());
        // Centres the text by its measured height: 40 in a layer 100 high puts the frame at y 30.
        const double textHeight = sizing.textSize.height();
        // The descent is positive here (below the baseline), so the height grows by it.
        text->setFrame(QRectF(tx, h * 0.5 - textHeight * 0.5, w - tx, size + metrics.descent()));
    }
    Layer::layoutSublayers();
}

void IconAndText::drawIcon(QPainter& painter, const Layer& icon) const
{
    if (image_.isNull())
        return;
    const QRectF target = Utils::centerSizeWithinRect(QSizeF(image_.size()), icon.bounds());
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    drawImageUpright(painter, target, image_);
    painter.restore();
}
