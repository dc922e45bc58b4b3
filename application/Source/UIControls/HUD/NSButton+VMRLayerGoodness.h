#pragma once
// Turns a toggle button into a lit or unlit light: a layer tree over the button (its "layer")
// with one "overlay" sublayer that shows the resource image "on.png" or "off.png", and a bloom
// filter on the button's layer while lit. The toolbar's microphone, system-audio, keyboard and
// camera buttons use it. Main thread.

#include "CIFilter.h"

#include <memory>

class Layer;
class QAbstractButton;

namespace NSButtonVMRLayerGoodness {

// Lit: overlay at 1.0 (0.5 when disabled) with the "on" image, the bloom filter on the layer.
// Unlit: 0.6 (0.3) with the "off" image, a clear background, no filters. The overlay and the
// layer are made once per button.
void setupIsEnabledImaging(QAbstractButton* button, bool lit);
// The button's layer, or null before the first call.
std::shared_ptr<Layer> layerOf(const QAbstractButton* button);
// The filters on the button's layer.
QList<CIFilter> filtersOf(const Layer& layer);

CIFilter edgeFilter();
CIFilter greenTint();
CIFilter bloomFilter();

// The shared "on" and "off" images (empty when the resource is missing); read once.
const QImage& onImage();
const QImage& offImage();

} // namespace NSButtonVMRLayerGoodness
