#pragma once
// The frame the capture pipeline pools while the screen-capture session is in use. It adds
// nothing to its base: the session's texture grabber tells the two paths' frames apart by
// this class alone.

#include "GLCapturedRawFrame.h"

class VMRAVFoundationCapturedFrame : public GLCapturedRawFrame {
public:
    using GLCapturedRawFrame::GLCapturedRawFrame;
};
