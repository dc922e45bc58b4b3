/*
 * Builds the instruction panel as a small layer tree and keeps its two texts as large as their
 * boxes allow. The constructor places everything by constraints, so no text has a usable size
 * until a layout has run. Setting a title or instructions stores the string and goes through
 * setupText(), which hands both strings to the text layers; each then searches for its own font
 * size. layoutSublayers() repeats that when a layout has changed a text layer's size.
 */
#include "DrawSelectionLayer.h"

#include "CALayer+CALayer_ConstraintsHelper.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace C = CALayerCALayer_ConstraintsHelper;
using A = LayerConstraint::Attribute;

namespace {

// The mode pictures: an arrow pointer over a window for window-pick mode, a dashed rectangle
// with corner handles for draw mode. Drawn y-down, as images are.
QImage modeImage(bool pointMode)
{
    QImage image(128, 128, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (pointMode) {
        p.setPen(QPen(Qt::white, 4));
        p.setBrush(QColor(255, 255, 255, 60));
        p.drawRoundedRect(QRectF(14, 20, 100, 76), 6, 6);
        QPainterPath arrow;
        arrow.moveTo(60, 50);
        arrow.lineTo(60, 112);
        arrow.lineTo(74, 98);
        arrow.lineTo(84, 120);
        arrow.lineTo(94, 115);
        arrow.lineTo(84, 94);
        arrow.lineTo(104, 94);
        arrow.closeSubpath();
        p.setPen(QPen(Qt::black, 3));
        p.setBrush(Qt::white);
        p.drawPath(arrow);
    } else {
        p.setPen(QPen(Qt::white, 4, Qt::DashLine));
        p.setBrush(Qt::NoBrush);
        const QRectF r(20, 28, 88, 72);
        p.drawRect(r);
        p.setPen(QPen(Qt::black, 3));
        p.setBrush(Qt::white);
        for (const QPointF& c : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight()})
            p.drawEllipse(c, 7, 7);
    }
    return image;
}

} // namespace

// The tree is the panel with two halves, iconography_ and instructions_; iconography_ in turn
// holds the framed icon and the mode text. iconImage_ has to exist before setIconIsInPointMode()
// is called, since that call writes the picture into it.
DrawSelectionLayer::DrawSelectionLayer()
{
    setName(QStringLiteral("instructionPanel"));
    // The top edge at a quarter of the screen's height, a sixth of it high, 80 % of its width.
    C::setYPosition(*this, A::MaxY, 0.25f, 1.0f / 6.0f);
    C::setXPosition(*this, A::MidX, 0.5f, 0.8f);

    iconography_ = Layer::layer();
    iconography_->setName(QStringLiteral("iconography"));
    // With a scale of 0.5 this half is 0.45 of the panel wide and runs from 0.028 to 0.478. The
    // instructions get the same width on the right, from 0.522 to 0.972, which leaves a gap of
    // 0.044 between them.
    takeHalfOfSuperlayer(*iconography_, true, 0.5, 1.0);

    icon_ = Layer::layer();
    icon_->setName(QStringLiteral("iconAndText"));
    icon_->setCornerRadius(5);
    icon_->setBorderWidth(2);
    icon_->setBackgroundColor(QColor::fromRgbF(0.8f, 0.8f, 0.8f, 0.4f));
    takeHalfOfSuperlayer(*icon_, true, 0.3, 0.8);

    iconImage_ = Layer::layer();
    iconImage_->setName(QStringLiteral("iconImage"));
    C::constrainToSuperlayerWithInset(*iconImage_, 20);
    iconImage_->setCornerRadius(4);
    iconImage_->setBorderWidth(2);
    iconImage_->setBorderColor(QColor::fromRgbF(0.7f, 0.7f, 0.7f));
    icon_->addSublayer(iconImage_);
    setIconIsInPointMode(true);

    majorModeText_ = std::make_shared<PanelTextLayer>();
    majorModeText_->setName(QStringLiteral("majorModeText"));
    // Inside iconography_ the split is uneven: at 0.3 the icon takes 0.25 of the width and this
    // text 0.65.
    takeHalfOfSuperlayer(*majorModeText_, false, 0.3, 0.8);
    iconography_->addSublayer(icon_);
    iconography_->addSublayer(majorModeText_);

    instructions_ = std::make_shared<PanelTextLayer>();
    instructions_->setName(QStringLiteral("instructions"));
    takeHalfOfSuperlayer(*instructions_, false, 0.5, 0.7);
    addSublayer(iconography_);
    addSublayer(instructions_);
}

// Adds four constraints, one for each of vertical centre, height, width and one side edge. They
// are added to what the layer already has, so call it once for a layer.
void DrawSelectionLayer::takeHalfOfSuperlayer(Layer& layer, bool onLeft, double scale, double yScale)
{
    const QString super = QStringLiteral("superlayer");
    layer.addConstraint(LayerConstraint::make(A::MidY, super, A::MidY));
    layer.addConstraint(LayerConstraint::make(A::Height, super, A::Height, yScale));
    if (onLeft) {
        layer.addConstraint(LayerConstraint::make(A::Width, super, A::Width, scale - 0.05));
        // The edge is tied to the superlayer's width, not to its own edge, so the inset is a
        // fraction that grows with the panel: 28 units in a panel 1000 wide.
        layer.addConstraint(LayerConstraint::make(A::MinX, super, A::Width, 0.028));
    } else {
        layer.addConstraint(LayerConstraint::make(A::Width, super, A::Width, 1 - scale - 0.05));
        layer.addConstraint(LayerConstraint::make(A::MaxX, super, A::Width, 0.972));
    }
}

void DrawSelectionLayer::setMajorModeTitle(const QString& title)
{
    majorModeTitle_ = title;
    setupText();
}

void DrawSelectionLayer::setDetailedInstructions(const QString& text)
{
    detailedInstructions_ = text;
    setupText();
}

void DrawSelectionLayer::setIconIsInPointMode(bool pointMode)
{
    iconIsInPointMode_ = pointMode;
    iconImage_->setContents(modeImage(pointMode));
}

void DrawSelectionLayer::layoutSublayers()
{
    // The base class must lay out first, because the comparison below needs the new bounds of the
    // text layers.
    GradientLayer::layoutSublayers();
    // A text layer that changed size gets its text fitted again.
    if (majorModeText_->bounds().size() != fittedModeSize_ || instructions_->bounds().size() != fittedInstructionsSize_)
        setupText();
}

void DrawSelectionLayer::setupText()
{
    // The sizes are noted before the texts are set, so the next layout with unchanged boxes skips
    // the font search.
    fittedModeSize_ = majorModeText_->bounds().size();
    fittedInstructionsSize_ = instructions_->bounds().size();
    // Until a title has been set the string is null and the mode text stays as it is, so the key
    // hint does not appear without a title.
    if (!majorModeTitle_.isNull())
        majorModeText_->setString(majorModeTitle_ + QLatin1Char('\n') +
                                  QCoreApplication::translate("text", "press space to change modes"));
    instructions_->setString(detailedInstructions_.isEmpty() ? QString() : detailedInstructions_);
}

namespace {
constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap;
}

void PanelTextLayer::setString(const QString& text)
{
    string_ = text;
    fitText();
}

// Tries whole pixel sizes downwards and stops at the first whose wrapped text fits both ways,
// which is the largest that fits. An empty text or a box under one unit leaves the size at 0, and
// drawInContext() then draws nothing.
void PanelTextLayer::fitText()
{
    const QRectF box(QPointF(0, 0), bounds().size());
    pixelSize_ = 0;
    if (string_.isEmpty() || box.width() < 1 || box.height() < 1) {
        update();
        return;
    }
    QFont font;
    // One line cannot be taller than the box, so the search need not start above its height: a box
    // 30.6 high starts at 30, one 200 high at 48.
    for (int size = std::min(48, int(box.height())); size >= 4; --size) {
        font.setPixelSize(size);
        const QSizeF need = QFontMetricsF(font).boundingRect(box, kTextFlags, string_).size();
        if (need.width() <= box.width() && need.height() <= box.height()) {
            pixelSize_ = size;
            break;
        }
    }
    // Nothing fitted, or the box is under 4 high and the loop did not run. The text is still drawn
    // at 4 pixels and may be cut off.
    if (pixelSize_ == 0)
        pixelSize_ = 4;
    update();
}

void PanelTextLayer::drawInContext(QPainter& painter)
{
    if (string_.isEmpty() || pixelSize_ <= 0)
        return;
    const QRectF b = bounds();
    painter.save();
    // The painter is y-up: flip so that the lines run downwards.
    painter.translate(0, b.height());
    // Together with the translation this maps y to height - y: in a box 40 high, text at y = 0
    // lands at 40, the top edge.
    painter.scale(1, -1);
    QFont font;
    font.setPixelSize(pixelSize_);
    painter.setFont(font);
    painter.setPen(Qt::white);
    // Uses the same flags as the measuring in fitText(); with others the lines could wrap
    // differently and no longer fit.
    painter.drawText(QRectF(0, 0, b.width(), b.height()), kTextFlags, string_);
    painter.restore();
}
