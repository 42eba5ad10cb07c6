/*
 * Generates a stereo sine tone and compresses it frame by frame with a CELT library loaded at run
 * time. create resolves the library directory, looks up the five encoder functions and builds a
 * mode and a two-channel encoder, all held in Api; nextFrame then synthesises one frame of samples
 * and returns its encoded bytes.
 */
#include "ToneSource.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>

#ifndef FIELDDESK_CELT_DEFAULT_DIR
#define FIELDDESK_CELT_DEFAULT_DIR ""
#endif

namespace streamer {

struct ToneSource::Api {
    void* handle = nullptr;
    void* mode = nullptr;
    void* encoder = nullptr;
    void* (*modeCreate)(int32_t, int, int*) = nullptr;
    void (*modeDestroy)(void*) = nullptr;
    void* (*encoderCreate)(const void*, int, int*) = nullptr;
    void (*encoderDestroy)(void*) = nullptr;
    int (*encode)(void*, const int16_t*, int16_t*, unsigned char*, int) = nullptr;
    // Destroys in reverse order of creation: the encoder before the mode it was built from, and
    // both before the library holding their code is unloaded.
    ~Api() {
        if (encoder) encoderDestroy(encoder);
        if (mode) modeDestroy(mode);
        if (handle) dlclose(handle);
    }
};

std::unique_ptr<ToneSource> ToneSource::create(double hz, const std::string& celtDir, std::string* why) {
    std::string dir = celtDir;
    if (dir.empty()) {
        const char* env = getenv("FIELDDESK_CELT_DIR");
        // An empty environment variable counts as unset; with the empty built-in default the path
        // becomes "/libcelt0.so.0.7.0".
        dir = env && *env ? env : FIELDDESK_CELT_DEFAULT_DIR;
    }
    const std::string path = dir + "/libcelt0.so.0.7.0";
    auto api = std::make_unique<Api>();
    // RTLD_NOW resolves every symbol at load, so an incomplete library fails here instead of at a
    // later call.
    api->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!api->handle) {
        *why = "cannot load " + path;
        // Returning drops api, whose destructor undoes whatever was set up so far.
        return nullptr;
    }
    auto sym = [&](const char* name) { return dlsym(api->handle, name); };
    api->modeCreate = reinterpret_cast<decltype(api->modeCreate)>(sym("celt_mode_create"));
    api->modeDestroy = reinterpret_cast<decltype(api->modeDestroy)>(sym("celt_mode_destroy"));
    api->encoderCreate = reinterpret_cast<decltype(api->encoderCreate)>(sym("celt_encoder_create"));
    api->encoderDestroy = reinterpret_cast<decltype(api->encoderDestroy)>(sym("celt_encoder_destroy"));
    api->encode = reinterpret_cast<decltype(api->encode)>(sym("celt_encode"));
    if (!api->modeCreate || !api->modeDestroy || !api->encoderCreate || !api->encoderDestroy || !api->encode) {
        *why = path + " lacks a CELT encoder entry point";
        return nullptr;
    }
    int error = 0;
    api->mode = api->modeCreate(kSampleRate, kFrameSize, &error);
    if (api->mode && error == 0) api->encoder = api->encoderCreate(api->mode, 2, &error);
    if (!api->encoder || error != 0) {
        *why = "CELT refused 48000 Hz, 480 samples per frame";
        return nullptr;
    }
    std::unique_ptr<ToneSource> tone(new ToneSource);
    tone->api_ = std::move(api);
    tone->hz_ = hz;
    return tone;
}

ToneSource::~ToneSource() = default;

std::vector<uint8_t> ToneSource::nextFrame() {
    int16_t pcm[kFrameSize * 2];
    // sample_ keeps counting across calls, so the sine continues without a phase jump between
    // frames.
    for (int i = 0; i < kFrameSize; ++i, ++sample_) {
        const double t = double(sample_) / kSampleRate;
        // Half of full scale: a peak of sin = 1 gives lround(16383.5) = 16384; the same value goes
        // to both interleaved channels.
        const auto v = int16_t(std::lround(0.5 * 32767 * std::sin(2 * M_PI * hz_ * t)));
        pcm[2 * i] = v;
        pcm[2 * i + 1] = v;
    }
    std::vector<uint8_t> out(kBytesPerFrame);
    const int n = api_->encode(api_->encoder, pcm, nullptr, out.data(), kBytesPerFrame);
    // encode returns the compressed length, at most kBytesPerFrame; a negative error code yields
    // an empty frame.
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

} // namespace streamer
