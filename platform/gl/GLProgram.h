#pragma once
// GLSL programs: compile, link and validate with the driver's info log in every failure, which
// raises VMRException named "OpenGL" whose reason holds the log ("Shader compile error: ...",
// "Shader link error: ...", "Shader validation error: ..."; userInfo "infoLog" and "stage").
// On the calling thread's current context; programs are shared within a share group.

#include "GLTypes.h"

#include <QByteArray>
#include <QString>

class GLProgram {
public:
    // A program of a fragment shader alone (the vertex stage is the fixed-function one).
    static GLProgram fromFragmentSource(const QByteArray& fragmentSource);
    GLProgram(const QByteArray& vertexSource, const QByteArray& fragmentSource);
    ~GLProgram();
    GLProgram(GLProgram&& other) noexcept;
    GLProgram& operator=(GLProgram&& other) noexcept;
    GLProgram(const GLProgram&) = delete;
    GLProgram& operator=(const GLProgram&) = delete;

    GLuint id() const { return program_; }
    // Validates against the current state (bound textures, samplers); raises on failure.
    void validate();
    QString infoLog() const;

    void use() const;
    static void useNone();

    // -1 when the program has no such active uniform.
    int uniformLocation(const char* name) const;
    // Each raises "OpenGL" when the uniform is missing or of another type; the program must be in use.
    void setUniform(const char* name, int value);
    void setUniform(const char* name, float value);
    void setUniform(const char* name, float x, float y);
    void setUniform(const char* name, float x, float y, float z);
    void setUniform(const char* name, float x, float y, float z, float w);
    // Nine or sixteen values in row order (the order the callers' matrices keep).
    void setUniformMatrix3(const char* name, const float* rowMajor9);
    void setUniformMatrix4(const char* name, const float* rowMajor16);

    // Gives up the program (its shaders go with it) without deleting it.
    GLuint release();

private:
    GLProgram() = default;
    void build(const QByteArray* vertexSource, const QByteArray& fragmentSource);
    void destroy();
    int requireUniform(const char* name) const;
    GLuint program_ = 0;
    GLuint vertex_ = 0;   // only while building
    GLuint fragment_ = 0;
};
