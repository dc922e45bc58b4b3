/*
 * Releases what a parameter block holds; a second call changes nothing.
 */
#include "TextureGrabber.h"

void TextureGrabberParameters::cleanUp()
{
    textureManager.reset();
    frame.reset();
    inputCaptureRects.clear();
    openGLContext = nullptr;
}
