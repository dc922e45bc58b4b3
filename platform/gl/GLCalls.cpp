/*
 * Forwards to OpenGL on the calling thread's current context, fixing the arguments that callers
 * here do not vary, such as mipmap level 0 and colour attachment 0. No function reads the GL
 * error, so a failure stays pending until the caller asks for it. Most of the state set here stays
 * set for later calls; the quad functions are the exception and put the array buffer binding back.
 */
#include "GLCalls.h"

namespace GLCalls {

GLuint genTexture()
{
    // Starts at 0, which is never a valid texture name, so a call that writes nothing returns "no
    // texture".
    GLuint name = 0;
    glGenTextures(1, &name);
    return name;
}

void deleteTexture(GLuint name)
{
    if (name)
        glDeleteTextures(1, &name);
}

void bindTexture(GLenum target, GLuint name) { glBindTexture(target, name); }
// Units count from 0: unit 1 becomes GL_TEXTURE1.
void activeTexture(int unit) { glActiveTexture(GLenum(GL_TEXTURE0 + unit)); }
void enable(GLenum capability) { glEnable(capability); }

void texImage2D(GLenum target, GLint internalFormat, int width, int height, GLenum format, GLenum type,
                const void* data)
{
    // Allocates level 0 with no border. Null data leaves the texels undefined, unless an unpack
    // buffer is bound; otherwise rows are read according to the current unpack settings.
    glTexImage2D(target, 0, internalFormat, width, height, 0, format, type, data);
}

void texSubImage2D(GLenum target, int x, int y, int width, int height, GLenum format, GLenum type,
                   const void* data)
{
    glTexSubImage2D(target, 0, x, y, width, height, format, type, data);
}

void copyTexSubImage2D(GLenum target, int destX, int destY, int sourceX, int sourceY, int width, int height)
{
    // The pixels come from the bound read framebuffer, so that binding must be right before the
    // call.
    glCopyTexSubImage2D(target, 0, destX, destY, sourceX, sourceY, width, height);
}

void copyImage(GLenum target, GLuint source, int sourceX, int sourceY, GLuint destination, int destX, int destY,
               int width, int height)
{
    // Both textures must have the same target here. The depth of 1 copies a single layer, and the
    // call needs OpenGL 4.3 or ARB_copy_image.
    glCopyImageSubData(source, target, 0, sourceX, sourceY, 0, destination, target, 0, destX, destY, 0, width, height, 1);
}

// Reads the whole of level 0, so the buffer must hold every row as the pack settings lay them out.
void getTexImage(GLenum target, GLenum format, GLenum type, void* data) { glGetTexImage(target, 0, format, type, data); }
void readPixels(int x, int y, int width, int height, GLenum format, GLenum type, void* data)
{
    glReadPixels(x, y, width, height, format, type, data);
}
void texParameter(GLenum target, GLenum name, int value) { glTexParameteri(target, name, value); }

void setFilter(GLenum target, GLenum minifying, GLenum magnifying)
{
    // A GL_TEXTURE_2D starts with a minifying filter that wants mipmaps. With only level 0 filled
    // it would count as incomplete, so the filter has to be set before sampling.
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GLint(minifying));
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GLint(magnifying));
}

void pixelStore(GLenum name, int value) { glPixelStorei(name, value); }

int pixelStoreValue(GLenum name)
{
    GLint v = 0;
    glGetIntegerv(name, &v);
    return v;
}

GLuint genFramebuffer()
{
    GLuint name = 0;
    glGenFramebuffers(1, &name);
    return name;
}

void deleteFramebuffer(GLuint name)
{
    if (name)
        glDeleteFramebuffers(1, &name);
}

void bindFramebuffer(GLuint name) { glBindFramebuffer(GL_FRAMEBUFFER, name); }
void attachTexture(GLenum target, GLuint texture)
{
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, texture, 0);
}
void drawBuffer(GLenum buffer) { glDrawBuffer(buffer); }
void readBuffer(GLenum buffer) { glReadBuffer(buffer); }

void clear(float red, float green, float blue, float alpha)
{
    // The clear colour remains in the context after the call.
    glClearColor(red, green, blue, alpha);
    glClear(GL_COLOR_BUFFER_BIT);
}

void clearRect(int x, int y, int width, int height, float red, float green, float blue, float alpha)
{
    // glClear ignores the viewport but obeys the scissor box, which is what limits it to the
    // rectangle. The test is off when this returns, whatever it was before.
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, width, height);
    clear(red, green, blue, alpha);
    glDisable(GL_SCISSOR_TEST);
}

void flush() { glFlush(); }
void useProgram(GLuint program) { glUseProgram(program); }
void deleteProgram(GLuint program)
{
    if (program)
        glDeleteProgram(program);
}
int uniformLocation(GLuint program, const char* name) { return glGetUniformLocation(program, name); }
void uniform1i(int location, int value) { glUniform1i(location, value); }
void uniform1f(int location, float value) { glUniform1f(location, value); }
// One matrix is sent. Without transposing, GL takes the nine values column by column.
void uniformMatrix3(int location, bool transpose, const float* values)
{
    glUniformMatrix3fv(location, 1, transpose ? GL_TRUE : GL_FALSE, values);
}

void viewport(int x, int y, int width, int height) { glViewport(x, y, width, height); }

void orthographic(double left, double right, double bottom, double top)
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // The depth range of -1 to 1 keeps flat quads at z = 0 inside the view. Both matrices are
    // replaced, not pushed, and model-view is left as the active mode.
    glOrtho(left, right, bottom, top, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void color(float red, float green, float blue, float alpha) { glColor4f(red, green, blue, alpha); }

void drawQuad(const float texCoords[8], const float vertices[8])
{
    // Client-side arrays of four corners: nothing to allocate, nothing kept per context.
    GLint arrayBuffer = 0;
    // While an array buffer is bound, GL reads the pointers below as offsets into it. It is
    // unbound for the draw and restored at the end.
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glVertexPointer(2, GL_FLOAT, 0, vertices);
    glTexCoordPointer(2, GL_FLOAT, 0, texCoords);
    // The fan makes triangles from corners 0, 1, 2 and 0, 2, 3, so the corners must go round the
    // edge, not zigzag.
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
    glBindBuffer(GL_ARRAY_BUFFER, GLuint(arrayBuffer));
}

void drawQuad(const float texCoords0[8], const float texCoords1[8], const float vertices[8])
{
    GLint arrayBuffer = 0;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(2, GL_FLOAT, 0, vertices);
    // Texture coordinate arrays are enabled and set per client unit, so each unit is selected
    // before its array. Both arrays are switched off again, and unit 0 is left selected for later
    // callers.
    glClientActiveTexture(GL_TEXTURE1);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glTexCoordPointer(2, GL_FLOAT, 0, texCoords1);
    glClientActiveTexture(GL_TEXTURE0);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glTexCoordPointer(2, GL_FLOAT, 0, texCoords0);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    glClientActiveTexture(GL_TEXTURE1);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    glClientActiveTexture(GL_TEXTURE0);
    glDisableClientState(GL_VERTEX_ARRAY);
    glBindBuffer(GL_ARRAY_BUFFER, GLuint(arrayBuffer));
}

void blend(bool enabled, GLenum source, GLenum destination)
{
    if (enabled) {
        // The factors are set only when enabling; switching off leaves the old ones in place.
        glBlendFunc(source, destination);
        glEnable(GL_BLEND);
    } else {
        glDisable(GL_BLEND);
    }
}

void disable(GLenum capability) { glDisable(capability); }

} // namespace GLCalls
