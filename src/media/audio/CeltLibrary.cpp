/*
 * Loads CELT at run time and wraps its mode, decoder and encoder objects. load() opens the file
 * and binds the entry points into a CeltLibrary that closes the handle when the last shared_ptr to
 * it goes. shared() caches one such library per folder for the whole process. The decoder and
 * encoder each hold that shared_ptr, so the function pointers they call stay valid for their
 * lifetime, and each destroys its codec before the mode it came from.
 */
#include "media/audio/CeltLibrary.h"

#include "platform/PlatformLog.h"

#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>

#include <mutex>

#ifndef FIELDDESK_CELT_DEFAULT_DIR
// With an empty default, load() reports the library as not found unless the environment names a
// folder.
#define FIELDDESK_CELT_DEFAULT_DIR ""
#endif

namespace media {

namespace {
// Every symbol is looked up even after one fails, but only the first missing name is kept for the
// reason.
template <typename F>
bool bind(void* handle, const char* name, F* out, QString* missing) {
    *out = reinterpret_cast<F>(dlsym(handle, name));
    if (!*out && missing->isEmpty()) *missing = QString::fromLatin1(name);
    return *out != nullptr;
}
} // namespace

// A variable that is set but empty counts as unset.
QString CeltLibrary::folder() {
    const QByteArray env = qgetenv("FIELDDESK_CELT_DIR");
    if (!env.isEmpty()) return QString::fromLocal8Bit(env);
    return QString::fromUtf8(FIELDDESK_CELT_DEFAULT_DIR);
}

std::shared_ptr<const CeltLibrary> CeltLibrary::load(const QString& folder, QString* why) {
    const QString path = QDir(folder).filePath(QString::fromLatin1(kFileName));
    if (folder.isEmpty() || !QFileInfo::exists(path)) {
        if (why) *why = QStringLiteral("%1 not found").arg(path);
        return nullptr;
    }
    // RTLD_NOW resolves the library's symbols here, so a broken library fails at load rather than
    // on a later call. RTLD_LOCAL keeps its symbols out of the global namespace.
    void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (why) *why = QStringLiteral("%1 cannot be loaded: %2").arg(path, QString::fromLocal8Bit(dlerror()));
        return nullptr;
    }
    // The constructor is private, which rules out make_shared; hence the explicit new.
    std::shared_ptr<CeltLibrary> celt(new CeltLibrary);
    celt->handle_ = handle;
    QString missing;
    bind(handle, "celt_mode_create", &celt->mode_create, &missing);
    bind(handle, "celt_mode_destroy", &celt->mode_destroy, &missing);
    bind(handle, "celt_decoder_create", &celt->decoder_create, &missing);
    bind(handle, "celt_decoder_destroy", &celt->decoder_destroy, &missing);
    bind(handle, "celt_decode", &celt->decode, &missing);
    bind(handle, "celt_decode_float", &celt->decode_float, &missing);
    bind(handle, "celt_encoder_create", &celt->encoder_create, &missing);
    bind(handle, "celt_encoder_destroy", &celt->encoder_destroy, &missing);
    bind(handle, "celt_encode", &celt->encode, &missing);
    if (!missing.isEmpty()) {
        if (why) *why = QStringLiteral("%1 lacks %2").arg(path, missing);
        return nullptr;  // the destructor closes the handle
    }
    return celt;
}

// The result is cached under the mutex, failure included. Later calls with the same folder return
// the same library or the same null without retrying, and log nothing more.
std::shared_ptr<const CeltLibrary> CeltLibrary::shared() {
    static std::mutex lock;
    static std::shared_ptr<const CeltLibrary> loaded;
    static QString loadedFrom;
    static bool tried = false;
    std::lock_guard guard(lock);
    // The folder can change between sessions only in tests; a new folder is
    // tried again.
    const QString dir = folder();
    if (!tried || dir != loadedFrom) {
        tried = true;
        loadedFrom = dir;
        QString why;
        loaded = load(dir, &why);
        if (!loaded) platform::log(QStringLiteral("Audio: CELT library unavailable (%1), sessions play no sound").arg(why));
    }
    return loaded;
}

CeltLibrary::~CeltLibrary() {
    if (handle_) dlclose(handle_);
}

namespace {

// A mode for one sample rate and frame size, or null when CELT refuses them.
CeltMode* createMode(const CeltLibrary& celt, int sampleRate, int frameSize) {
    int error = 0;
    CeltMode* mode = celt.mode_create(sampleRate, frameSize, &error);
    // A mode that comes back with a nonzero error is released, so callers see either a usable mode
    // or null.
    if (mode && error != 0) {
        celt.mode_destroy(mode);
        return nullptr;
    }
    return mode;
}

} // namespace

// A null library, a refused mode or a decoder error each leave decoder_ null; isValid() reports
// this and decode() checks it.
CeltStereoDecoder::CeltStereoDecoder(std::shared_ptr<const CeltLibrary> celt, int sampleRate, int frameSize)
    : celt_(std::move(celt)) {
    if (!celt_) return;
    mode_ = createMode(*celt_, sampleRate, frameSize);
    if (!mode_) return;
    int error = 0;
    decoder_ = celt_->decoder_create(mode_, 2, &error);
    if (decoder_ && error != 0) {
        celt_->decoder_destroy(decoder_);
        decoder_ = nullptr;
    }
}

CeltStereoDecoder::~CeltStereoDecoder() {
    if (decoder_) celt_->decoder_destroy(decoder_);
    if (mode_) celt_->mode_destroy(mode_);
}

// CELT signals an error with a negative return; zero or more counts as success.
bool CeltStereoDecoder::decode(const uint8_t* data, int length, int16_t* pcm) const {
    return decoder_ && celt_->decode(decoder_, data, length, pcm) >= 0;
}

bool CeltStereoDecoder::decodeFloat(const uint8_t* data, int length, float* pcm) const {
    return decoder_ && celt_->decode_float(decoder_, data, length, pcm) >= 0;
}

CeltStereoEncoder::CeltStereoEncoder(std::shared_ptr<const CeltLibrary> celt, int sampleRate, int frameSize)
    : celt_(std::move(celt)) {
    if (!celt_) return;
    mode_ = createMode(*celt_, sampleRate, frameSize);
    if (!mode_) return;
    int error = 0;
    encoder_ = celt_->encoder_create(mode_, 2, &error);
    if (encoder_ && error != 0) {
        celt_->encoder_destroy(encoder_);
        encoder_ = nullptr;
    }
}

CeltStereoEncoder::~CeltStereoEncoder() {
    if (encoder_) celt_->encoder_destroy(encoder_);
    if (mode_) celt_->mode_destroy(mode_);
}

// No synthesis output is requested. CELT's return value, a byte count or a negative error, is
// passed through unchanged.
int CeltStereoEncoder::encode(const int16_t* pcm, uint8_t* out, int bytes) const {
    if (!encoder_) return -1;
    return celt_->encode(encoder_, pcm, nullptr, out, bytes);
}

} // namespace media
