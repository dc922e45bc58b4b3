#pragma once
// The OpenGL names (GLuint, GLenum, GL_TEXTURE_RECTANGLE, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
// ...) for the users of this library. Only the constants and types are for callers: every GL
// call goes through the classes of platform/gl.

#include <GL/gl.h>
#include <GL/glext.h>
