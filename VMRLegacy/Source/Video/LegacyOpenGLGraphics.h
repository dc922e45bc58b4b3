#pragma once
// The graphics answers of the media library: the chips that need special treatment (Intel GMA
// 950 and X3100, NVIDIA GeForce 8000-series "GT" parts, by the card's renderer string), the
// pixel type of texture uploads and whether the application corrects colours itself, and the
// OpenGL tests and utilities that the capture engine and the start-up graphics check call.
//
// The chip answers are cached (OpenGLGraphics' cache; reset() forgets them). The OpenGL
// utilities act on the calling thread's current context unless said; the ones that make a
// context of their own leave the caller's current context current afterwards.

#include "GLProgram.h"
#include "GLTexture.h"
#include "OpenGLGraphics.h"
#include "PixelBuffer.h"

#include <QPainterPath>
#include <QRectF>
#include <QString>

inline const QString kGIsGMAVariant = QStringLiteral("kGIsGMAVariant");
inline const QString kGShouldUseRevFormat = QStringLiteral("kGShouldUseRevFormat");
inline const QString kGPixelFormatForThisSystem = QStringLiteral("kGPixelFormatForThisSystem");
inline const QString kGRequiresColorCorrection = QStringLiteral("kGRequiresColorCorrection");

class LegacyOpenGLGraphics : public OpenGLGraphics {
public:
    // --- chips (each may raise "NoAcceleratedRenderer" when no card can be named) ---
    static bool isIntelX3100();
    static bool isIntelGMA950();
    static bool isNvidia8000Series();
    static bool isIntelGMA();
    static bool isGma();
    static bool useRevFormatShaders();
    // GL_UNSIGNED_INT_8_8_8_8_REV on the chips that need the reversed format, else
    // GL_UNSIGNED_INT_8_8_8_8.
    static uint32_t pixelFormatType();
    static bool requiresColorCorrection();
    static bool isBigEndian() { return false; }
    // '2vuy' for YUV, 32 (ARGB) otherwise.
    static uint32_t pixelTypeForColorspaceIsYuv(bool yuv);
    static uint32_t textureStorageHint();

    // --- OpenGL utilities ---
    // Sets the pack and unpack row length; answers the pack row length before.
    static int setRowLength(int pixels);
    // Raises "OpenGLPop" with the format filled with the pending GL error, if there is one.
    static void raiseForGlError(const char* format);
    static void raiseForGlError(const char* format, uint32_t glError);
    // Raises "OpenGL" with the format filled with the program's info log.
    [[noreturn]] static void raiseForGlObject(const GLProgram& program, const char* format);
    // A rectangle texture of that size (RGBA, BGRA source, pixelFormatType()), no pixels.
    static GLTexture createVramRgbTextureWithWidth(int width, int height);
    // Compiles, links and validates a fragment program; raises "OpenGL" with the compiler's or
    // linker's log ("Shader compile error: ...").
    static GLProgram makeShaderProgram(const char* fragmentSource);
    // Five lines (CR LF each) of used counts and limits of the current fragment program.
    static QString getFragmentShaderLimitsAfterCompilingProgram();
    static int maximumNumberOfUniforms();
    // With no current context, asks one made for the default renderer's display.
    static int maximumNumberOfALUInstructions();

    // Whether the card can texture straight from the buffer's memory: a texture made from it
    // and drawn into through a framebuffer gives no GL error.
    static bool canDMAForBuffer(PixelBuffer& buffer, uint32_t displayID);
    static bool canDMAForBuffer(void* baseAddress, int width, int height, bool yuv, uint32_t displayID);

    // A multiple of 32 stays; other widths go up to the next multiple of 32 on the chips with
    // the reversed format.
    static long roundXResolution(long width);
    // Adds a closed rounded rectangle (radius at most half the smaller side) to the path, in
    // the y-up convention of the overlays: arcs from the bottom-left corner counter-clockwise.
    static void cgPathWithRoundedRect(QPainterPath& path, const QRectF& rect, float radius);
};
