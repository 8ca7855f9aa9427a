/*
 * Builds shader programs and vertex array objects, stopping at the first step that fails. The
 * cause goes to *reason, which must not be null and which success leaves untouched.
 */
#include "opengl_objects.h"

#include <QFile>

bool OpenGLShaderProgramChecked::compileFile(QOpenGLShader::ShaderType type, const QString& path,
                                             QString* reason) {
    // Reading the file here, apart from compiling it, gives an unreadable file and a compile error
    // different reasons.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("the shader %1 cannot be read (%2)").arg(path, file.errorString());
        return false;
    }
    if (!addShaderFromSourceCode(type, file.readAll())) {
        *reason = QStringLiteral("the shader %1 does not compile: %2").arg(path, log().trimmed());
        return false;
    }
    return true;
}

bool OpenGLShaderProgramChecked::buildFromFiles(const QString& vertexPath, const QString& fragmentPath,
                                                QString* reason) {
    // The vertex shader goes first and a failure skips the rest, so when both files are bad
    // *reason tells of the vertex one.
    if (!compileFile(QOpenGLShader::Vertex, vertexPath, reason) ||
        !compileFile(QOpenGLShader::Fragment, fragmentPath, reason))
        return false;
    if (!link()) {
        *reason = QStringLiteral("the shaders %1 and %2 do not link: %3")
                      .arg(vertexPath, fragmentPath, log().trimmed());
        return false;
    }
    return true;
}

// Defined outside the class, so that the vtable has one home under the usual Linux C++ ABI.
OpenGLShaderProgram::~OpenGLShaderProgram() = default;

bool OpenGLVertexArrayObjectChecked::createChecked(QString* reason) {
    if (create()) return true;
    *reason = QStringLiteral("the context offers no vertex array objects");
    return false;
}

OpenGLVertexArrayObject::~OpenGLVertexArrayObject() = default;
