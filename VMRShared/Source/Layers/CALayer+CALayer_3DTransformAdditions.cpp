/*
 * Builds a layer's matrix from scales and rotations held in a TransformProps attached to the
 * layer. The scale, rotation and depth setters store their value there and then call
 * resetTransform, which recomputes the whole matrix from the stored values, so the order in which
 * they are called does not affect the result. The short names, such as setRotation and setScale,
 * run the same changes inside a transaction without animation. Content shadow and anchor point go
 * straight to the layer instead.
 */
#include "CALayer+CALayer_3DTransformAdditions.h"

#include "CALayer+CALayer_NoAnimation.h"

#include <QMatrix4x4>

namespace CALayerCALayer_3DTransformAdditions {

namespace {
// Runs change between the paired begin and end calls, so both the stored value and the rebuilt
// matrix are set inside one transaction.
template <typename F>
void withoutAnimation(Layer& layer, F&& change)
{
    CALayerCALayer_NoAnimation::beginNoAnimation(layer);
    change();
    CALayerCALayer_NoAnimation::endNoAnimation(layer);
}
} // namespace

// The getters come through here too, so merely reading a scale can attach a new TransformProps;
// that is why they take a non-const Layer. The reference is valid only while the layer keeps the
// attachment.
TransformProps& transformProps(Layer& layer)
{
    // The cast is not checked at run time, so nothing but a TransformProps may be stored under
    // this key.
    auto stored = std::static_pointer_cast<TransformProps>(layer.attachment(kTransformPropsKey));
    if (!stored) {
        stored = std::make_shared<TransformProps>();
        layer.setAttachment(kTransformPropsKey, stored);
    }
    return *stored;
}

// Starts from the identity matrix, so a transform set on the layer by other means is overwritten.
// Code that changes TransformProps directly must call this for the change to show.
void resetTransform(Layer& layer)
{
    const TransformProps& p = transformProps(layer);
    // Each step concatenates the rotation before what is there, so a point is rotated about x,
    // then y, then z, and scaled last.
    QMatrix4x4 t;
    // With scales (2, 1, 1) and a z rotation of 90 degrees, the point (1, 0, 0) turns to (0, 1, 0)
    // and keeps length 1, because the x scale no longer touches it; scaling first would have given
    // (0, 2, 0).
    t.scale(p.sx(), p.sy(), p.sz());
    t.rotate(p.rz(), 0, 0, 1);
    t.rotate(p.ry(), 0, 1, 0);
    t.rotate(p.rx(), 1, 0, 0);
    layer.setTransform(t);
}

void setContentShadow(Layer& layer, bool on)
{
    if (on) {
        layer.setShadowOffset(QSizeF(0, 0));
        layer.setShadowOpacity(0.7f);
        layer.setShadowRadius(10);
    } else {
        // A later switch to on sets all three values again, so nothing has to be remembered here.
        layer.setShadowRadius(0);
    }
}

// Stores all three scales before a single rebuild, so the layer never gets a matrix with only some
// of them changed.
void setTransformScale(Layer& layer, float x, float y, float z)
{
    auto& p = transformProps(layer);
    p.setSx(x);
    p.setSy(y);
    p.setSz(z);
    resetTransform(layer);
}

void setTransformScaleX(Layer& layer, float v)
{
    transformProps(layer).setSx(v);
    resetTransform(layer);
}
void setTransformScaleY(Layer& layer, float v)
{
    transformProps(layer).setSy(v);
    resetTransform(layer);
}
void setTransformScaleZ(Layer& layer, float v)
{
    transformProps(layer).setSz(v);
    resetTransform(layer);
}
float transformScaleX(Layer& layer) { return transformProps(layer).sx(); }
float transformScaleY(Layer& layer) { return transformProps(layer).sy(); }
float transformScaleZ(Layer& layer) { return transformProps(layer).sz(); }

void setTransformDegXRotation(Layer& layer, float d)
{
    transformProps(layer).setRx(d);
    resetTransform(layer);
}
void setTransformDegYRotation(Layer& layer, float d)
{
    transformProps(layer).setRy(d);
    resetTransform(layer);
}
void setTransformDegZRotation(Layer& layer, float d)
{
    transformProps(layer).setRz(d);
    resetTransform(layer);
}
float transformDegXRotation(Layer& layer) { return transformProps(layer).rx(); }
float transformDegYRotation(Layer& layer) { return transformProps(layer).ry(); }
float transformDegZRotation(Layer& layer) { return transformProps(layer).rz(); }

void setTransformDepth(Layer& layer, float x)
{
    // x = 0 stores -1 / 200 = -0.005, and x = 1 stores -1 / 1200.
    transformProps(layer).setDepth(-1.0f / (x * 1000.0f + 200.0f));
    resetTransform(layer);
}

// For a stored -1 / 1200 this gives (1200 - 200) / 1000 = 1, the x that was set.
float transformDepth(Layer& layer) { return (-1.0f / transformProps(layer).depth() - 200.0f) / 1000.0f; }

float rotation(Layer& layer) { return transformDegZRotation(layer); }
void setRotation(Layer& layer, float v)
{
    withoutAnimation(layer, [&] { setTransformDegZRotation(layer, v); });
}
float rotationx(Layer& layer) { return transformDegXRotation(layer); }
void setRotationx(Layer& layer, float v)
{
    withoutAnimation(layer, [&] { setTransformDegXRotation(layer, v); });
}
float rotationy(Layer& layer) { return transformDegYRotation(layer); }
void setRotationy(Layer& layer, float v)
{
    withoutAnimation(layer, [&] { setTransformDegYRotation(layer, v); });
}
float rotationz(Layer& layer) { return transformDegZRotation(layer); }
void setRotationz(Layer& layer, float v)
{
    withoutAnimation(layer, [&] { setTransformDegZRotation(layer, v); });
}
float scale(Layer& layer) { return transformScaleX(layer); }
void setScale(Layer& layer, float v)
{
    // Sets x and y together with one rebuild; the z scale keeps its value.
    withoutAnimation(layer, [&] {
        auto& p = transformProps(layer);
        p.setSx(v);
        p.setSy(v);
        resetTransform(layer);
    });
}
float scalex(Layer& layer) { return transformScaleX(layer); }
void setScalex(Layer& layer, float v)
{
    withoutAnimation(layer, [&] { setTransformScaleX(layer, v); });
}
float scaley(Layer& layer) { return transformScaleY(layer); }
void setScaley(Layer& layer, float v)
{
    withoutAnimation(layer, [&] { setTransformScaleY(layer, v); });
}
float scalez(Layer& layer) { return transformScaleZ(layer); }
void setScalez(Layer& layer, float v)
{
    withoutAnimation(layer, [&] { setTransformScaleZ(layer, v); });
}
float depth(Layer& layer) { return transformDepth(layer); }
void setDepth(Layer& layer, float v)
{
    withoutAnimation(layer, [&] { setTransformDepth(layer, v); });
}
float anchorPointx(const Layer& layer) { return float(layer.anchorPoint().x()); }
float anchorPointy(const Layer& layer) { return float(layer.anchorPoint().y()); }
// Reads the other coordinate back, since the layer takes the anchor point only as a whole.
void setAnchorPointx(Layer& layer, float v) { layer.setAnchorPoint(QPointF(v, layer.anchorPoint().y())); }
void setAnchorPointy(Layer& layer, float v) { layer.setAnchorPoint(QPointF(layer.anchorPoint().x(), v)); }

} // namespace CALayerCALayer_3DTransformAdditions
