#pragma once
// CELT 0.7, loaded at run time. The library is not linked: dlopen() finds
// libcelt0.so.0.7.0 in the set-up folder (FIELDDESK_CELT_DIR in the
// environment, else the folder the build was configured with), so that a
// machine without it runs sessions without sound instead of failing to start.
//
// Only the few entry points the audio path uses are declared, with the
// 0.7 signatures; the library's types stay opaque.

#include <QString>

#include <cstdint>
#include <memory>

namespace media {

struct CeltMode;
struct CeltDecoder;
struct CeltEncoder;

class CeltLibrary {
public:
    using ModeCreate = CeltMode* (*)(int32_t sampleRate, int frameSize, int* error);
    using ModeDestroy = void (*)(CeltMode*);
    using DecoderCreate = CeltDecoder* (*)(const CeltMode*, int channels, int* error);
    using DecoderDestroy = void (*)(CeltDecoder*);
    using Decode = int (*)(CeltDecoder*, const unsigned char* data, int length, int16_t* pcm);
    using DecodeFloat = int (*)(CeltDecoder*, const unsigned char* data, int length, float* pcm);
    using EncoderCreate = CeltEncoder* (*)(const CeltMode*, int channels, int* error);
    using EncoderDestroy = void (*)(CeltEncoder*);
    using Encode = int (*)(CeltEncoder*, const int16_t* pcm, int16_t* synthesis, unsigned char* compressed,
                           int bytes);

    static constexpr const char* kFileName = "libcelt0.so.0.7.0";

    // The library of the process, loaded on first use; nullptr (after one
    // log line saying why) when it is missing or lacks an entry point.
    static std::shared_ptr<const CeltLibrary> shared();
    // Loads the library from a folder; nullptr and a reason otherwise.
    static std::shared_ptr<const CeltLibrary> load(const QString& folder, QString* why);
    // The folder shared() looks in.
    static QString folder();

    ~CeltLibrary();
    CeltLibrary(const CeltLibrary&) = delete;
    CeltLibrary& operator=(const CeltLibrary&) = delete;

    ModeCreate mode_create = nullptr;
    ModeDestroy mode_destroy = nullptr;
    DecoderCreate decoder_create = nullptr;
    DecoderDestroy decoder_destroy = nullptr;
    Decode decode = nullptr;
    DecodeFloat decode_float = nullptr;
    EncoderCreate encoder_create = nullptr;
    EncoderDestroy encoder_destroy = nullptr;
    Encode encode = nullptr;

private:
    CeltLibrary() = default;
    void* handle_ = nullptr;
};

// A mode and a stereo decoder for one stream; empty when CELT refuses the
// format. Used by one thread at a time.
class CeltStereoDecoder {
public:
    CeltStereoDecoder(std::shared_ptr<const CeltLibrary> celt, int sampleRate, int frameSize);
    ~CeltStereoDecoder();
    CeltStereoDecoder(const CeltStereoDecoder&) = delete;
    CeltStereoDecoder& operator=(const CeltStereoDecoder&) = delete;
    bool isValid() const { return decoder_ != nullptr; }
    // Decodes one frame into frameSize x 2 samples; false on a CELT error.
    bool decode(const uint8_t* data, int length, int16_t* pcm) const;
    bool decodeFloat(const uint8_t* data, int length, float* pcm) const;

private:
    std::shared_ptr<const CeltLibrary> celt_;
    CeltMode* mode_ = nullptr;
    CeltDecoder* decoder_ = nullptr;
};

// A stereo encoder at a fixed number of bytes per frame (the test tone and
// the benchmarks).
class CeltStereoEncoder {
public:
    CeltStereoEncoder(std::shared_ptr<const CeltLibrary> celt, int sampleRate, int frameSize);
    ~CeltStereoEncoder();
    CeltStereoEncoder(const CeltStereoEncoder&) = delete;
    CeltStereoEncoder& operator=(const CeltStereoEncoder&) = delete;
    bool isValid() const { return encoder_ != nullptr; }
    // Encodes frameSize x 2 interleaved samples into `bytes` bytes; the count
    // written, or -1.
    int encode(const int16_t* pcm, uint8_t* out, int bytes) const;

private:
    std::shared_ptr<const CeltLibrary> celt_;
    CeltMode* mode_ = nullptr;
    CeltEncoder* encoder_ = nullptr;
};

} // namespace media
