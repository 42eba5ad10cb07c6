/*
 * Builds the renderer's shader program in the current OpenGL context from two source files read
 * through QFile, by default from the Qt resource folder. getProgramShader() checks for a context,
 * binds the fixed attribute locations, compiles both shaders and links, and stops at the first
 * failure. compileShader() and linkProgram() log the details and fill in the short error text. The
 * shared loader holds only the source folder, under a mutex, and an atomic count that each build
 * call raises and each destroyProgram() lowers.
 */
#include "media/render/shaderLoader.h"

#include "platform/PlatformLog.h"

#include <QFile>
#include <QFileInfo>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>

namespace media {

namespace {

void setError(QString* error, const QString& text) {
    // Callers may pass no error string; the text is then dropped.
    if (error) *error = text;
}

// The GL errors pending after a failed link, with the place that noticed them.
void logGlErrors(const char* file, int line) {
    QOpenGLContext* ctx = QOpenGLContext::currentContext();
    if (!ctx) return;
    QOpenGLFunctions* gl = ctx->functions();
    // Only the file name is logged, not the whole path that __FILE__ carries.
    const QByteArray base = QFileInfo(QString::fromUtf8(file)).fileName().toUtf8();
    // A lost context reports the same error for ever; a handful is enough.
    for (int i = 0; i < 16; ++i) {
        // Each glGetError call takes one pending error off the queue, so the loop logs them one by
        // one until GL_NO_ERROR.
        const GLenum err = gl->glGetError();
        if (err == GL_NO_ERROR) break;
        platform::log(QString::asprintf("GLError %x set in File:%s Line:%d\n", err, base.constData(), line));
    }
}

} // namespace

shaderLoader& shaderLoader::sharedShaderLoader() {
    // A function-local static is built once, on first use, and C++ makes that initialisation
    // thread-safe.
    static shaderLoader loader;
    return loader;
}

QString shaderLoader::defaultSourceFolder() { return QStringLiteral(":/media/shaders"); }

void shaderLoader::setSourceFolder(const QString& folder) {
    std::lock_guard lock(mutex_);
    folder_ = folder;
}

QString shaderLoader::sourceFolder() const {
    std::lock_guard lock(mutex_);
    // The built-in resources are used until a folder is set.
    return folder_.isEmpty() ? defaultSourceFolder() : folder_;
}

std::unique_ptr<QOpenGLShaderProgram> shaderLoader::getProgramShader(QString* error) {
    // The count is raised before any check, so a failed build counts too and must be given back
    // through destroyProgram() to keep the count level.
    ++count_;
    if (!QOpenGLContext::currentContext()) {
        setError(error, QStringLiteral("no OpenGL context"));
        return nullptr;
    }
    auto program = std::make_unique<QOpenGLShaderProgram>();
    if (!program->create()) {
        setError(error, QStringLiteral("the shader program could not be created"));
        return nullptr;
    }
    // Attribute locations take effect when the program links, so they are bound before the shaders
    // are added and linked.
    program->bindAttributeLocation("a_position", kPosition);
    program->bindAttributeLocation("a_texCoord", kTexCoord);
    program->bindAttributeLocation("a_viewWidth", kViewWidth);
    program->bindAttributeLocation("a_viewHeight", kViewHeight);
    program->bindAttributeLocation("x", kX);
    program->bindAttributeLocation("y", kY);
    program->bindAttributeLocation("a", kAngle);
    program->bindAttributeLocation("s", kScale);

    const QString folder = sourceFolder();
    if (!compileShader(*program, QOpenGLShader::Vertex, folder + '/' + kVertexShaderFile, error) ||
        !compileShader(*program, QOpenGLShader::Fragment, folder + '/' + kFragmentShaderFile, error) ||
        !linkProgram(*program, error))
        return nullptr;  // the program and its shaders go with it
    return program;
}

void shaderLoader::destroyProgram(std::unique_ptr<QOpenGLShaderProgram> program) {
    program.reset();
    --count_;
}

bool shaderLoader::compileShader(QOpenGLShaderProgram& program, QOpenGLShader::ShaderType type,
                                 const QString& file, QString* error) {
    const bool vertex = type == QOpenGLShader::Vertex;
    QFile f(file);
    // A missing or unreadable file is logged with its full path at level 3, while the user's text
    // names only the file.
    if (!f.open(QIODevice::ReadOnly)) {
        platform::log(QStringLiteral("Failed to load source shader"));
        platform::log(QStringLiteral("Shader source %1: %2").arg(file, f.errorString()), 3);
        setError(error, QStringLiteral("the shader source %1 cannot be read").arg(QFileInfo(file).fileName()));
        return false;
    }
    const QByteArray source = f.readAll();
    if (!program.addShaderFromSourceCode(type, source)) {
        platform::log(vertex ? QStringLiteral("Failed to compile vertex shader")
                             : QStringLiteral("Failed to compile fragment shader"));
        const QString log = program.log().trimmed();
        if (!log.isEmpty()) platform::log(QStringLiteral("Shader compile log:\n%1").arg(log), 3);
        setError(error, vertex ? QStringLiteral("the vertex shader did not compile")
                               : QStringLiteral("the fragment shader did not compile"));
        return false;
    }
    return true;
}

bool shaderLoader::linkProgram(QOpenGLShaderProgram& program, QString* error) {
    const bool linked = program.link();
    const QString log = program.log().trimmed();
    // A successful link's log goes out at level 3 and a failed link's log at level 2.
    if (!log.isEmpty()) platform::log(QStringLiteral("Program link log:\n%1\n").arg(log), linked ? 3 : 2);
    if (linked) return true;
    platform::log(QStringLiteral("Failed to link program status %1").arg(0));
    // This file and line are passed so that the GL error lines name where the failed link was
    // noticed.
    logGlErrors(__FILE__, __LINE__);
    platform::log(QStringLiteral("Failed to link program: %1").arg(program.programId()));
    setError(error, QStringLiteral("the shader program did not link"));
    return false;
}

} // namespace media
