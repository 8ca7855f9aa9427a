// The shader program and vertex array object of the 3-D view, with the checks
// that tell why one cannot be made on the context at hand.
#pragma once

#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>
#include <QString>

class OpenGLShaderProgramChecked : public QOpenGLShaderProgram {
public:
    using QOpenGLShaderProgram::QOpenGLShaderProgram;

    // Compiles the vertex and fragment shader files (resource paths work) and
    // links them, with the current context. False when a file is missing or a
    // step fails; *reason then names the file or step and the compiler's log.
    bool buildFromFiles(const QString& vertexPath, const QString& fragmentPath, QString* reason);

private:
    bool compileFile(QOpenGLShader::ShaderType type, const QString& path, QString* reason);
};

class OpenGLShaderProgram : public OpenGLShaderProgramChecked {
public:
    using OpenGLShaderProgramChecked::OpenGLShaderProgramChecked;
    ~OpenGLShaderProgram() override;
};

class OpenGLVertexArrayObjectChecked : public QOpenGLVertexArrayObject {
public:
    using QOpenGLVertexArrayObject::QOpenGLVertexArrayObject;

    // create() with the current context; false and *reason when it cannot.
    bool createChecked(QString* reason);
};

class OpenGLVertexArrayObject : public OpenGLVertexArrayObjectChecked {
public:
    using OpenGLVertexArrayObjectChecked::OpenGLVertexArrayObjectChecked;
    ~OpenGLVertexArrayObject() override;
};
