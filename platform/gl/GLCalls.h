#pragma once
// Plain OpenGL calls on object names, for callers that keep the names themselves and check the
// error state after each call in their own words (the capture engine's "raise for GL error"
// discipline). Nothing here raises or checks: read the error with GLContext::takeError().
// On the calling thread's current context; names follow the context's share group.

#include "GLTypes.h"

namespace GLCalls {

GLuint genTexture();
void deleteTexture(GLuint name);
void bindTexture(GLenum target, GLuint name);
void activeTexture(int unit);
void enable(GLenum capability);
void texImage2D(GLenum target, GLint internalFormat, int width, int height, GLenum format, GLenum type,
                const void* data);
void texSubImage2D(GLenum target, int x, int y, int width, int height, GLenum format, GLenum type,
                   const void* data);
void copyTexSubImage2D(GLenum target, int destX, int destY, int sourceX, int sourceY, int width, int height);
// Texel copy between two textures of compatible formats (no filtering, no conversion): a
// memory copy on software renderers, far cheaper than drawing.
void copyImage(GLenum target, GLuint source, int sourceX, int sourceY, GLuint destination, int destX, int destY,
               int width, int height);
void getTexImage(GLenum target, GLenum format, GLenum type, void* data);
// Rows y to y + height of the bound read framebuffer's read buffer.
void readPixels(int x, int y, int width, int height, GLenum format, GLenum type, void* data);
void texParameter(GLenum target, GLenum name, int value);
void setFilter(GLenum target, GLenum minifying, GLenum magnifying);
void pixelStore(GLenum name, int value);
int pixelStoreValue(GLenum name);

GLuint genFramebuffer();
void deleteFramebuffer(GLuint name);
void bindFramebuffer(GLuint name);
// Colour attachment 0 of the bound framebuffer.
void attachTexture(GLenum target, GLuint texture);
void drawBuffer(GLenum buffer);
void readBuffer(GLenum buffer);
void clear(float red, float green, float blue, float alpha);
// The same, inside the rectangle x, y, width, height of the bound framebuffer alone (rows from
// its first).
void clearRect(int x, int y, int width, int height, float red, float green, float blue, float alpha);
void flush();

void useProgram(GLuint program);
void deleteProgram(GLuint program);
// -1 when the program has no active uniform of that name.
int uniformLocation(GLuint program, const char* name);
void uniform1i(int location, int value);
void uniform1f(int location, float value);
// Nine values; transpose as glUniformMatrix3fv takes it.
void uniformMatrix3(int location, bool transpose, const float* values);

// Fixed-function state for drawing quads in pixel coordinates: the viewport, and an
// orthographic projection (identity model-view) with the given edges.
void viewport(int x, int y, int width, int height);
void orthographic(double left, double right, double bottom, double top);
void color(float red, float green, float blue, float alpha);
// One quad: four corners of texture coordinates (s, t pairs) and vertices (x, y pairs), in the
// order given, drawn as a triangle fan.
void drawQuad(const float texCoords[8], const float vertices[8]);
// The same quad with a second set of texture coordinates for unit 1 (blending in a program that
// reads two textures).
void drawQuad(const float texCoords0[8], const float texCoords1[8], const float vertices[8]);
// Blending on with these factors, or off.
void blend(bool enabled, GLenum source = GL_ONE, GLenum destination = GL_ONE_MINUS_SRC_ALPHA);
void disable(GLenum capability);

} // namespace GLCalls
