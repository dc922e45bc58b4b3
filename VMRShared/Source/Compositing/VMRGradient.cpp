/*
 * Collects colours and positions in two parallel lists and pairs them into a Gradient on request.
 * The lists grow and are cleared together, so index i means the same stop in both. A preset clears
 * them first and then adds its stops in ascending position.
 */
#include "VMRGradient.h"

namespace {

QColor white(double w, double alpha = 1.0) { return QColor::fromRgbF(float(w), float(w), float(w), float(alpha)); }

} // namespace

void VMRGradient::addColor(const QColor& colour, float position)
{
    colors_.append(colour);
    stops_.append(position);
}

void VMRGradient::resetColorsAndStops()
{
    colors_.clear();
    stops_.clear();
}

Gradient VMRGradient::gradient() const
{
    // Colours are converted to RGB here, so a colour added in another model such as HSV reaches
    // the Gradient as RGB.
    QList<double> positions;
    for (float s : stops_)
        positions.append(double(s));
    QList<QColor> rgb;
    for (const QColor& c : colors_)
        rgb.append(c.toRgb());
    return Gradient(rgb, positions);
}

void VMRGradient::colorise(Preset preset)
{
    // Without this the preset's stops would be appended to those already present.
    resetColorsAndStops();
    switch (preset) {
    case Preset::TableView:
        addColor(white(0.9), 0.0f);
        addColor(white(0.85), 1.0f);
        break;
    case Preset::Panel:
        addColor(white(0.85), 0.0f);
        addColor(white(0.78), 1.0f);
        break;
    case Preset::WhiteButtonBar:
        addColor(white(253.0 / 255), 0.0f);
        // The change from 0.49 to 0.5 takes one hundredth of the length, 1 pixel in 100, and so
        // looks like a crease.
        addColor(white(244.0 / 255), 0.49f);
        addColor(white(236.0 / 255), 0.5f);
        addColor(white(247.0 / 255), 1.0f);
        break;
    case Preset::DarkGradient:
        addColor(white(0.4), 0.0f);
        addColor(white(0.2), 1.0f);
        break;
    case Preset::HUDHeading:
        addColor(white(0.2), 0.0f);
        addColor(white(0.4), 1.0f);
        break;
    case Preset::Unified:
        addColor(white(0.875), 0.0f);
        addColor(white(0.772), 0.05f);
        addColor(white(0.576), 0.99f);
        addColor(white(0.231), 1.0f);
        break;
    case Preset::BlackButtonBar:
        addColor(white(0.4), 0.0f);
        addColor(white(111.0 / 255), 0.49f);
        addColor(white(119.0 / 255), 0.5f);
        addColor(white(108.0 / 255), 1.0f);
        break;
    case Preset::PreferencesShadow:
        addColor(white(0.755), 0.0f);
        addColor(white(0.59), 0.5f);
        addColor(white(0.752), 1.0f);
        break;
    case Preset::Toolbar:
        addColor(white(0.825), 0.0f);
        addColor(white(0.68), 1.0f);
        break;
    case Preset::Uploader:
        addColor(white(0.9), 0.0f);
        // The same grey as at 0 keeps the first three quarters flat.
        addColor(white(0.9), 0.75f);
        // Half transparent, so whatever was painted beneath shows through around this stop.
        addColor(white(1.0, 0.5), 0.752f);
        addColor(white(1.0), 0.766f);
        addColor(white(0.75), 0.766f); // the same position: a hard edge from white to grey
        addColor(white(0.7), 1.0f);
        break;
    }
}

Gradient VMRGradient::presetGradient(Preset preset)
{
    VMRGradient g;
    g.colorise(preset);
    return g.gradient();
}
