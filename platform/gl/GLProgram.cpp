/*
 * Turns GLSL source into a linked program and sets its uniforms. build() compiles the shaders,
 * links them and then drops the shader names, keeping the names in members meanwhile so that
 * destroy() can clean up after a failure. Compile, link and validation failures raise with the
 * driver's log. The object owns the program until it is moved from or release() is called, and
 * use() must come before the uniform setters.
 */
#include "GLProgram.h"

#include "Format.h"
#include "GLContext.h"
#include "VMRException.h"

#include <utility>

namespace {

QString shaderLog(GLuint shader)
{
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // GL counts the closing null in length but not in written: the log "abc" gives 4 and 3. At
    // least one byte is allocated so that an empty log works too.
    QByteArray log(qMax(length, 1), '\0');
    GLsizei written = 0;
    glGetShaderInfoLog(shader, length, &written, log.data());
    return QString::fromUtf8(log.constData(), written).trimmed();
}

QString programLog(GLuint program)
{
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    QByteArray log(qMax(length, 1), '\0');
    GLsizei written = 0;
    glGetProgramInfoLog(program, length, &written, log.data());
    return QString::fromUtf8(log.constData(), written).trimmed();
}

[[noreturn]] void raiseWithLog(const char* format, const QString& stage, const QString& log)
{
    throw VMRException(QStringLiteral("OpenGL"), stringWithFormat(format, log),
                       {{QStringLiteral("infoLog"), log}, {QStringLiteral("stage"), stage}});
}

GLuint compile(GLenum type, const QByteArray& source, const QString& stage)
{
    const GLuint shader = glCreateShader(type);
    GLContext::checkError("glCreateShader");
    if (!shader)
        throw VMRException(QStringLiteral("OpenGL"), QStringLiteral("glCreateShader answered no shader"));
    const char* text = source.constData();
    const GLint length = GLint(source.size());
    glShaderSource(shader, 1, &text, &length);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    const GLenum error = GLContext::takeError();
    // Either a false status or a GL error counts as failure. The log has to be read before the
    // shader is deleted.
    if (!ok || error) {
        const QString log = shaderLog(shader);
        glDeleteShader(shader);
        // Drops errors left by reading the log and deleting, which would otherwise be blamed on
        // the next GL call that is checked.
        GLContext::takeError();
        raiseWithLog("Shader compile error: %@", stage,
                     log.isEmpty() ? stringWithFormat("GL error 0x%04x", error) : log);
    }
    return shader;
}

} // namespace

GLProgram GLProgram::fromFragmentSource(const QByteArray& fragmentSource)
{
    GLProgram p;
    p.build(nullptr, fragmentSource);
    return p;
}

GLProgram::GLProgram(const QByteArray& vertexSource, const QByteArray& fragmentSource)
{
    // When this throws, the destructor does not run, as the constructor has not finished. That is
    // why build() frees its own objects before passing the exception on.
    build(&vertexSource, fragmentSource);
}

void GLProgram::build(const QByteArray* vertexSource, const QByteArray& fragmentSource)
{
    if (!GLContext::current())
        throw VMRException(QStringLiteral("OpenGL"), QStringLiteral("Building a program: no OpenGL context is current"));
    try {
        if (vertexSource)
            vertex_ = compile(GL_VERTEX_SHADER, *vertexSource, QStringLiteral("vertex"));
        fragment_ = compile(GL_FRAGMENT_SHADER, fragmentSource, QStringLiteral("fragment"));
        program_ = glCreateProgram();
        GLContext::checkError("glCreateProgram");
        if (vertex_)
            glAttachShader(program_, vertex_);
        glAttachShader(program_, fragment_);
        GLContext::checkError("glAttachShader");
        glLinkProgram(program_);
        GLint ok = GL_FALSE;
        glGetProgramiv(program_, GL_LINK_STATUS, &ok);
        GLContext::checkError("glLinkProgram");
        if (!ok)
            raiseWithLog("Shader link error: %@", QStringLiteral("link"), programLog(program_));
        // Attached shaders marked for deletion go with the program.
        if (vertex_)
            glDeleteShader(std::exchange(vertex_, 0));
        glDeleteShader(std::exchange(fragment_, 0));
        GLContext::checkError("glDeleteShader");
    } catch (...) {
        destroy();
        throw;
    }
}

// Runs from the destructor and the noexcept move assignment, so it clears GL errors instead of
// raising them. Without a current context nothing is deleted, but the names are still forgotten.
void GLProgram::destroy()
{
    if (GLContext::current()) {
        if (program_)
            glDeleteProgram(program_);
        if (vertex_)
            glDeleteShader(vertex_);
        if (fragment_)
            glDeleteShader(fragment_);
        GLContext::takeError();
    }
    program_ = vertex_ = fragment_ = 0;
}

GLProgram::~GLProgram() { destroy(); }

GLProgram::GLProgram(GLProgram&& o) noexcept
    : program_(std::exchange(o.program_, 0)), vertex_(std::exchange(o.vertex_, 0)), fragment_(std::exchange(o.fragment_, 0))
{
}

// The old program is deleted first, which needs a current context. Without the self check, that
// would delete the program being assigned.
GLProgram& GLProgram::operator=(GLProgram&& o) noexcept
{
    if (this != &o) {
        destroy();
        program_ = std::exchange(o.program_, 0);
        vertex_ = std::exchange(o.vertex_, 0);
        fragment_ = std::exchange(o.fragment_, 0);
    }
    return *this;
}

void GLProgram::validate()
{
    glValidateProgram(program_);
    GLint ok = GL_FALSE;
    glGetProgramiv(program_, GL_VALIDATE_STATUS, &ok);
    GLContext::checkError("glValidateProgram");
    if (!ok)
        raiseWithLog("Shader validation error: %@", QStringLiteral("validate"), programLog(program_));
}

QString GLProgram::infoLog() const { return program_ ? programLog(program_) : QString(); }

void GLProgram::use() const
{
    glUseProgram(program_);
    GLContext::checkError("glUseProgram");
}

void GLProgram::useNone()
{
    glUseProgram(0);
    GLContext::checkError("glUseProgram(0)");
}

int GLProgram::uniformLocation(const char* name) const { return glGetUniformLocation(program_, name); }

// GL silently ignores a glUniform call with location -1, so a wrong name would go unnoticed. A
// uniform that is declared but unused can be missing too, as the compiler may remove it.
int GLProgram::requireUniform(const char* name) const
{
    const int location = uniformLocation(name);
    if (location < 0)
        throw VMRException(QStringLiteral("OpenGL"), stringWithFormat("The program has no uniform \"%s\"", name));
    return location;
}

// Also sets samplers, where v is the texture unit. A plain 1 selects this overload, and GL refuses
// it for a float uniform, so pass 1.0f there.
void GLProgram::setUniform(const char* name, int v)
{
    glUniform1i(requireUniform(name), v);
    GLContext::checkError("glUniform1i");
}

void GLProgram::setUniform(const char* name, float v)
{
    glUniform1f(requireUniform(name), v);
    GLContext::checkError("glUniform1f");
}

void GLProgram::setUniform(const char* name, float x, float y)
{
    glUniform2f(requireUniform(name), x, y);
    GLContext::checkError("glUniform2f");
}

void GLProgram::setUniform(const char* name, float x, float y, float z)
{
    glUniform3f(requireUniform(name), x, y, z);
    GLContext::checkError("glUniform3f");
}

void GLProgram::setUniform(const char* name, float x, float y, float z, float w)
{
    glUniform4f(requireUniform(name), x, y, z, w);
    GLContext::checkError("glUniform4f");
}

void GLProgram::setUniformMatrix3(const char* name, const float* m)
{
    // GL_TRUE makes GL transpose the rows into its own column order: m[1], row 0 and column 1,
    // lands at index 3 of the column-ordered matrix.
    glUniformMatrix3fv(requireUniform(name), 1, GL_TRUE, m);
    GLContext::checkError("glUniformMatrix3fv");
}

void GLProgram::setUniformMatrix4(const char* name, const float* m)
{
    glUniformMatrix4fv(requireUniform(name), 1, GL_TRUE, m);
    GLContext::checkError("glUniformMatrix4fv");
}

// The caller now has to delete the program. Afterwards id() is 0 and use() binds no program.
GLuint GLProgram::release() { return std::exchange(program_, 0); }
