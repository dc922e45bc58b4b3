/*
 * Holds a text sublayer in a black translucent box and shows or hides the box by animating its
 * opacity, so a hidden caption stays in the layer tree. New text normally goes through
 * setTextAndWidth(), which measures, resizes, sets the string and fades in; setString() changes
 * the text alone. Placement comes from constraints against the superlayer.
 */
#include "VMRTextLayer.h"

#include "CALayer+CALayer_ConstraintsHelper.h"
#include "TextLayer.h"

#include <QFontMetricsF>

VMRTextLayer::VMRTextLayer()
{
    setBackgroundAlpha(0.5f);
    setCornerRadius(5.0);
    constrainRelativeToSuperY(-20, LayerConstraint::MaxY);
    textLayer_ = std::make_shared<TextLayer>();
    textLayer_->setForegroundColor(Qt::white);
    textLayer_->setFontSize(18.0);
    CALayerCALayer_ConstraintsHelper::constrainToSuperlayerWithInset(*textLayer_, 15);
    addSublayer(textLayer_);
    hide();
}

QString VMRTextLayer::string() const { return textLayer_->string(); }
void VMRTextLayer::setString(const QString& s) { textLayer_->setString(s); }

void VMRTextLayer::setBackgroundAlpha(float alpha) { setBackgroundColor(QColor::fromRgbF(0, 0, 0, alpha)); }

void VMRTextLayer::setTextAndWidth(const QString& text)
{
    // Compares with the last string, not with the opacity, so repeating a text after hide() does
    // not bring the caption back.
    if (text == textLayer_->string())
        return;
    // Measures with the current font, so set the font size first; setFontSize() does not adjust
    // the width.
    const QSizeF measured = QFontMetricsF(textLayer_->effectiveFont()).size(Qt::TextSingleLine, text);
    const QRectF f = frame();
    setFrame(QRectF(f.x(), f.y(), measured.width(), f.height()));
    LayerTransaction::begin();
    textLayer_->setString(text);
    show();
    LayerTransaction::commit();
}

void VMRTextLayer::hideInTime(float seconds)
{
    LayerTransaction::begin();
    LayerTransaction::setAnimationDuration(seconds);
    setOpacity(0.0f);
    LayerTransaction::commit();
}

void VMRTextLayer::showInTime(float seconds)
{
    LayerTransaction::begin();
    LayerTransaction::setAnimationDuration(seconds);
    setOpacity(1.0f);
    LayerTransaction::commit();
}

void VMRTextLayer::setTextBorderWidth(int inset) { CALayerCALayer_ConstraintsHelper::constrainToSuperlayerWithInset(*textLayer_, inset); }

int VMRTextLayer::fontSize() const { return int(textLayer_->fontSize()); }
void VMRTextLayer::setFontSize(int size) { textLayer_->setFontSize(size); }

void VMRTextLayer::constrainRelativeToSuperY(float offset, LayerConstraint::Attribute attribute)
{
    // With MaxY and offset -20, a superlayer 200 high puts the caption's top edge at 180.
    setConstraints({LayerConstraint::make(LayerConstraint::MidX, QStringLiteral("superlayer"), LayerConstraint::MidX),
                    LayerConstraint::make(attribute, QStringLiteral("superlayer"), attribute, 1.0, offset)});
}
