#pragma once
// The remembered parts of a layer's 3-D transform (rotations in degrees), kept with the layer
// under "layer.3dtransform-data" so that each part can be changed alone and the transform rebuilt.
// Single precision throughout. Main thread.

#include <cmath>

class TransformProps {
public:
    float tx() const { return tx_; }
    void setTx(float v) { tx_ = v; }
    float ty() const { return ty_; }
    void setTy(float v) { ty_ = v; }
    float sx() const { return sx_; }
    void setSx(float v) { sx_ = v; }
    float sy() const { return sy_; }
    void setSy(float v) { sy_ = v; }
    float sz() const { return sz_; }
    void setSz(float v) { sz_ = v; }
    float rx() const { return rx_; }
    void setRx(float v) { rx_ = v; }
    float ry() const { return ry_; }
    void setRy(float v) { ry_ = v; }
    float rz() const { return rz_; }
    void setRz(float v) { rz_ = v; }
    float depth() const { return depth_; }
    void setDepth(float v) { depth_ = v; }

private:
    float tx_ = 0, ty_ = 0;
    // Just above 1.0 (bit pattern 0x3F800001), as callers have always found it.
    float sx_ = std::nextafter(1.0f, 2.0f);
    float sy_ = 1.0f, sz_ = 1.0f;
    float rx_ = 0, ry_ = 0, rz_ = 0;
    float depth_ = 0;
};
