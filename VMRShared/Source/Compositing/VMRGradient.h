#pragma once
// A list of colour stops that becomes a Gradient, and the named grey looks that bars, panels,
// headings and table rows are painted with. Value type; any thread.

#include "Gradient.h"

#include <QColor>
#include <QList>

class VMRGradient {
public:
    enum class Preset {
        TableView,
        Panel,
        WhiteButtonBar,
        DarkGradient,
        HUDHeading,
        Unified,
        BlackButtonBar,
        PreferencesShadow,
        Toolbar,
        Uploader,
    };

    QList<QColor> colors() const { return colors_; }
    QList<float> stops() const { return stops_; }

    void addColor(const QColor& colour, float position);
    void resetColorsAndStops();
    Gradient gradient() const;

    // Each replaces the stops by the preset's.
    void colorise(Preset preset);
    void coloriseForTableView() { colorise(Preset::TableView); }
    void coloriseForPanel() { colorise(Preset::Panel); }
    void coloriseAsWhiteButtonBar() { colorise(Preset::WhiteButtonBar); }
    void coloriseForDarkGradient() { colorise(Preset::DarkGradient); }
    void coloriseForHUDHeading() { colorise(Preset::HUDHeading); }
    void coloriseUnified() { colorise(Preset::Unified); }
    void coloriseAsBlackButtonBar() { colorise(Preset::BlackButtonBar); }
    void coloriseAsPreferencesShadow() { colorise(Preset::PreferencesShadow); }
    void coloriseAsToolbar() { colorise(Preset::Toolbar); }
    void coloriseForUploader() { colorise(Preset::Uploader); }

    // The class forms: a gradient of the preset, not a VMRGradient.
    static Gradient presetGradient(Preset preset);

private:
    QList<QColor> colors_;
    QList<float> stops_;
};
