#pragma once
// Builds the YUV-to-RGB shader program from the shader sources ("vesk.vsh" and
// "yuv420p.fsh", built into the program as Qt resources) in the OpenGL context
// current on the calling thread. One loader per process; it only counts the
// programs handed out, each renderer owns the program built in its context.

#include <QOpenGLShader>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class QOpenGLShaderProgram;

namespace media {

class shaderLoader {
public:
    static constexpr const char* kVertexShaderFile = "vesk.vsh";
    static constexpr const char* kFragmentShaderFile = "yuv420p.fsh";

    // Attribute locations bound before linking; the renderer feeds them.
    enum Attribute {
        kPosition = 0,   // "a_position"
        kTexCoord = 1,   // "a_texCoord"
        kViewWidth = 2,  // "a_viewWidth"
        kViewHeight = 3, // "a_viewHeight"
        kX = 4,          // "x"
        kY = 5,          // "y"
        kAngle = 6,      // "a", degrees
        kScale = 7,      // "s"
    };

    static shaderLoader& sharedShaderLoader();

    // Compiles and links the program in the current context. On failure:
    // nullptr, the reason in *error (a short text for the user) and the
    // details in the log.
    std::unique_ptr<QOpenGLShaderProgram> getProgramShader(QString* error = nullptr);
    // Gives a program back (nullptr too, for a build that failed).
    void destroyProgram(std::unique_ptr<QOpenGLShaderProgram> program);
    bool needReleaseLoader() const { return count_.load() <= 0; }
    int count() const { return count_.load(); }

    // Where the sources are read from; the built-in resources by default. A
    // test points it at a folder of its own.
    void setSourceFolder(const QString& folder);
    QString sourceFolder() const;
    static QString defaultSourceFolder();

private:
    shaderLoader() = default;
    bool compileShader(QOpenGLShaderProgram& program, QOpenGLShader::ShaderType type,
                       const QString& file, QString* error);
    bool linkProgram(QOpenGLShaderProgram& program, QString* error);

    std::atomic<int> count_{0};
    mutable std::mutex mutex_;
    QString folder_;
};

} // namespace media
