#pragma once
// A layer's transform from separately settable scales and rotations (degrees), remembered in a
// TransformProps kept with the layer, and the key-value names that animations and bindings use
// for them. The matrix is scale, then the z, y and x rotations; tx, ty and depth are kept but not
// applied. Main thread.

#include "Layer.h"
#include "TransformProps.h"

namespace CALayerCALayer_3DTransformAdditions {

inline const QString kTransformPropsKey = QStringLiteral("layer.3dtransform-data");

// Made and stored on first use; owned by the layer.
TransformProps& transformProps(Layer& layer);
void resetTransform(Layer& layer);
// On: offset (0, 0), opacity 0.7, radius 10. Off: radius 0, the rest kept.
void setContentShadow(Layer& layer, bool on);

void setTransformScale(Layer& layer, float x, float y, float z);
void setTransformScaleX(Layer& layer, float v);
void setTransformScaleY(Layer& layer, float v);
void setTransformScaleZ(Layer& layer, float v);
float transformScaleX(Layer& layer);
float transformScaleY(Layer& layer);
float transformScaleZ(Layer& layer);
void setTransformDegXRotation(Layer& layer, float degrees);
void setTransformDegYRotation(Layer& layer, float degrees);
void setTransformDegZRotation(Layer& layer, float degrees);
float transformDegXRotation(Layer& layer);
float transformDegYRotation(Layer& layer);
float transformDegZRotation(Layer& layer);
// Stored as -1 / (x * 1000 + 200); read back through the inverse.
void setTransformDepth(Layer& layer, float x);
float transformDepth(Layer& layer);

// Key-value names; each setter runs without animation.
float rotation(Layer& layer); // z
void setRotation(Layer& layer, float v);
float rotationx(Layer& layer);
void setRotationx(Layer& layer, float v);
float rotationy(Layer& layer);
void setRotationy(Layer& layer, float v);
float rotationz(Layer& layer);
void setRotationz(Layer& layer, float v);
float scale(Layer& layer); // x
void setScale(Layer& layer, float v); // x and y
float scalex(Layer& layer);
void setScalex(Layer& layer, float v);
float scaley(Layer& layer);
void setScaley(Layer& layer, float v);
float scalez(Layer& layer);
void setScalez(Layer& layer, float v);
float depth(Layer& layer);
void setDepth(Layer& layer, float v);
float anchorPointx(const Layer& layer);
float anchorPointy(const Layer& layer);
void setAnchorPointx(Layer& layer, float v); // keeps y
void setAnchorPointy(Layer& layer, float v); // keeps x

} // namespace CALayerCALayer_3DTransformAdditions
