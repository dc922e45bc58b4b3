/*
 * Builds the two-tone grey faces from fixed four-row colour tables at the alpha the caller passes,
 * and derives a button's or text field's opacity from its current state on each query.
 */
#include "HUDGradientVariants.h"

namespace HUDGradient {

QColor strokeGrey() { return QColor::fromRgbF(0.749f, 0.761f, 0.788f, 0.7f); }

namespace {
Gradient stepped(const float (&c)[4][3], float alpha)
{
    QList<QColor> colours;
    for (const auto& rgb : c)
        colours.append(QColor::fromRgbF(rgb[0], rgb[1], rgb[2], alpha));
    // Two stops share 0.5, so the second and third colours meet in a hard edge instead of
    // blending.
    return Gradient(colours, {0.0, 0.5, 0.5, 1.0});
}
} // namespace

Gradient normal(float alpha)
{
    static const float c[4][3] = {{0.324f, 0.331f, 0.347f}, {0.245f, 0.253f, 0.269f}, {0.206f, 0.214f, 0.233f}, {0.139f, 0.147f, 0.167f}};
    return stepped(c, alpha);
}

Gradient highlight(float alpha)
{
    // Each channel is the normal() value plus 0.2; 0.324, for example, becomes 0.524.
    static const float c[4][3] = {{0.524f, 0.531f, 0.547f}, {0.445f, 0.453f, 0.469f}, {0.406f, 0.414f, 0.433f}, {0.339f, 0.347f, 0.367f}};
    return stepped(c, alpha);
}

} // namespace HUDGradient

float HUDGradientButtonCell::alphaValue() const
{
    const float a = isHighlighted() ? 1.0f : 0.7f;
    return isEnabled() ? a : a - 0.2f;
}

QColor HUDGradientTextFieldCell::strokeColor() const
{
    QColor c = HUDGradient::strokeGrey();
    c.setAlphaF(isEnabled() ? 1.0f : 0.5f);
    return c;
}
