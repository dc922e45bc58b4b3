/*
 * Finds or builds, inside a button, a child widget that hosts a layer tree, then gives the tree
 * its lit or unlit look. The host is found again by its object name and the overlay by its layer
 * name, so a repeated call only restyles what exists. An event filter keeps the host as large as
 * the button. The filter list sits on the root layer under a key, where filtersOf() reads it back.
 */
#include "NSButton+VMRLayerGoodness.h"

#include "BundleResources.h"
#include "CALayer+Additions.h"
#include "CALayer+CALayer_ConstraintsHelper.h"
#include "Layer.h"
#include "LayerGeometry.h"
#include "LayerHostView.h"

#include <QAbstractButton>
#include <QEvent>

namespace NSButtonVMRLayerGoodness {

namespace {

const char* const kHostName = "vmrLayerGoodnessHost";
const QString kFiltersKey = QStringLiteral("filters");

// Keeps the layer view over the whole button as the button resizes.
class FollowSize : public QObject {
public:
    FollowSize(QWidget* host, QObject* parent) : QObject(parent), host_(host) {}
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::Resize)
            host_->setGeometry(static_cast<QWidget*>(watched)->rect());
        return false;
    }

private:
    QWidget* host_;
};

LayerHostView* hostOf(const QAbstractButton* button)
{
    return button->findChild<LayerHostView*>(QLatin1String(kHostName), Qt::FindDirectChildrenOnly);
}

QImage resourceImage(const QString& name)
{
    return CreateCGImageFromFile(BundleResources::mainBundleResourcePath() + QLatin1Char('/') + name + QStringLiteral(".png"));
}

} // namespace

const QImage& onImage()
{
    // The static keeps the result of the first load, so a failed load is not retried.
    static const QImage img = resourceImage(QStringLiteral("on"));
    return img;
}

const QImage& offImage()
{
    static const QImage img = resourceImage(QStringLiteral("off"));
    return img;
}

std::shared_ptr<Layer> layerOf(const QAbstractButton* button)
{
    LayerHostView* host = hostOf(button);
    return host ? host->rootLayer() : nullptr;
}

QList<CIFilter> filtersOf(const Layer& layer)
{
    return layer.valueForKey(kFiltersKey).value<QList<CIFilter>>();
}

CIFilter edgeFilter() { return CIFilter::filterWithName(QStringLiteral("CIEdges")); }

CIFilter greenTint()
{
    // Each vector weighs the input channels for one output channel: red and blue drop to 0.7 while
    // green and alpha stay, so white (1, 1, 1) becomes (0.7, 1, 0.7).
    CIFilter f = CIFilter::filterWithName(QStringLiteral("CIColorMatrix"));
    f.setValue(QStringLiteral("inputRVector"), QVariantList{0.7, 0, 0, 0});
    f.setValue(QStringLiteral("inputGVector"), QVariantList{0, 1, 0, 0});
    f.setValue(QStringLiteral("inputBVector"), QVariantList{0, 0, 0.7, 0});
    f.setValue(QStringLiteral("inputAVector"), QVariantList{0, 0, 0, 1});
    return f;
}

CIFilter bloomFilter()
{
    CIFilter f = CIFilter::filterWithName(QStringLiteral("CIBloom"));
    f.setValue(QStringLiteral("inputRadius"), 2.0);
    f.setValue(QStringLiteral("inputIntensity"), 0.5);
    return f;
}

void setupIsEnabledImaging(QAbstractButton* button, bool lit)
{
    if (!button)
        return;
    LayerHostView* host = hostOf(button);
    if (!host) {
        host = new LayerHostView(button);
        host->setObjectName(QLatin1String(kHostName));
        // Clicks pass through to the button beneath; without this the host would take them.
        host->setAttribute(Qt::WA_TransparentForMouseEvents);
        host->setGeometry(button->rect());
        host->setRootLayer(Layer::layer());
        // The host owns its filter, so the two are destroyed together. Only later resizes reach
        // it, hence the setGeometry() above.
        button->installEventFilter(new FollowSize(host, host));
        // A child made after its parent is already visible stays hidden until it is shown.
        host->show();
    }
    std::shared_ptr<Layer> layer = host->rootLayer();
    auto overlay = CALayerAdditions::sublayerWithName(*layer, QStringLiteral("overlay"));
    if (!overlay) {
        overlay = Layer::layer();
        overlay->setName(QStringLiteral("overlay"));
        CALayerCALayer_ConstraintsHelper::constrainToSuperlayer(*overlay);
        layer->addSublayer(overlay);
    }
    // Read once per call: a later setEnabled() on the button changes the look only after another
    // call.
    const bool enabled = button->isEnabled();
    LayerTransaction::begin();
    if (lit) {
        overlay->setOpacity(enabled ? 1.0f : 0.5f);
        overlay->setContents(onImage());
        layer->setValueForKey(kFiltersKey, QVariant::fromValue(QList<CIFilter>{bloomFilter()}));
    } else {
        overlay->setOpacity(enabled ? 0.6f : 0.3f);
        overlay->setContents(offImage());
        overlay->setBackgroundColor(Qt::transparent);
        // Replaces the whole list, so a filter put there by other code goes too.
        layer->setValueForKey(kFiltersKey, QVariant::fromValue(QList<CIFilter>{}));
    }
    LayerTransaction::commit();
    layer->layoutSublayers();
    host->update();
}

} // namespace NSButtonVMRLayerGoodness
