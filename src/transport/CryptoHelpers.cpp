#include "transport/CryptoHelpers.h"

#include "platform/PlatformLog.h"
#include "platform/Preferences.h"
#include "platform/SharedExtensions.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace transport {

namespace {

// The keys every build has used for secrets kept in the preferences and the
// saved computers. They stay the defaults so values stored earlier remain
// readable; a site that wants its own sets the preferences.
constexpr char kDefaultStringCipherKey[] = "Qn1o-FieldDesk#7";
constexpr char kDefaultOSPasswordCipherKey[] = "Qn1o-OSPwd-Key!9";
constexpr int kBlock = 16;

QByteArray keyFromPreferences(const char* preference, const char* builtIn) {
    const QByteArray fallback(builtIn);
    platform::Preferences& prefs = platform::Preferences::shared();
    if (!prefs.contains(preference)) return fallback;
    QByteArray key = prefs.bytesValue(preference, fallback);
    if (key.size() != kBlock) {
        // Only the length is worth saying; the value is a secret.
        platform::log(QString("preference \"%1\" is not a 16-byte key (%2 bytes); using the built-in key")
                          .arg(preference)
                          .arg(key.size()));
        OPENSSL_cleanse(key.data(), key.size());
        return fallback;
    }
    return key;
}

// The statuses a block-cipher call can end in; the log texts follow them.
enum class CipherStatus {
    Success,
    ParamError,
    BufferTooSmall,
    MemoryFailure,
    AlignmentError,
    DecodeError,
    Unimplemented,
    Unknown,
};

const char* reasonText(CipherStatus s) {
    switch (s) {
    case CipherStatus::ParamError: return "Param error";
    case CipherStatus::BufferTooSmall: return "Buffer too small";
    case CipherStatus::MemoryFailure: return "Memory failure";
    case CipherStatus::AlignmentError: return "Alignment error";
    case CipherStatus::DecodeError: return "Decode error";
    case CipherStatus::Unimplemented: return "Unimplemented";
    case CipherStatus::Success:
    case CipherStatus::Unknown: break;
    }
    return "Unknown error";
}

// Turns the error OpenSSL left on this thread into a status and clears the
// queue: a stale entry would otherwise be taken for a TLS error later on the
// same thread.
CipherStatus takeOpenSslError(CipherStatus otherwise) {
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e != 0 && ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) return CipherStatus::MemoryFailure;
    return otherwise;
}

void cleanse(QByteArray& b) {
    if (!b.isEmpty()) OPENSSL_cleanse(b.data(), static_cast<size_t>(b.size()));
}

// One whole PKCS#7-padded pass of a block cipher. key and iv must be the
// cipher's full lengths (iv may be null for ECB). On failure out is wiped.
CipherStatus runCipher(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key, const uint8_t* iv,
                       const QByteArray& in, QByteArray& out) {
    out.clear();
    if (!cipher || !key) return CipherStatus::ParamError;
    if (in.size() > INT_MAX - 2 * kBlock) return CipherStatus::ParamError;
    if (!encrypt && in.size() % kBlock != 0) return CipherStatus::AlignmentError;

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return takeOpenSslError(CipherStatus::MemoryFailure);

    CipherStatus status = CipherStatus::Success;
    out.resize(in.size() + kBlock);
    int written = 0;
    int last = 0;
    const auto* src = reinterpret_cast<const unsigned char*>(in.constData());
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 1) != 1) {
        status = takeOpenSslError(CipherStatus::ParamError);
    } else if (EVP_CipherUpdate(ctx, dst, &written, src, static_cast<int>(in.size())) != 1) {
        status = takeOpenSslError(CipherStatus::Unknown);
    } else if (EVP_CipherFinal_ex(ctx, dst + written, &last) != 1) {
        // Deciphering, the final block is where a wrong key or damaged data
        // shows up: its padding does not check out.
        status = takeOpenSslError(encrypt ? CipherStatus::Unknown : CipherStatus::DecodeError);
    }
    EVP_CIPHER_CTX_free(ctx);

    if (status != CipherStatus::Success) {
        cleanse(out);
        out.clear();
        return status;
    }
    out.resize(written + last);
    return status;
}

// The key (or IV) bytes copied into a zeroed buffer of N bytes, at most N taken.
template <size_t N>
struct PaddedBytes {
    explicit PaddedBytes(const QByteArray& src) {
        bytes.fill(0);
        std::memcpy(bytes.data(), src.constData(), std::min(static_cast<size_t>(src.size()), N));
    }
    ~PaddedBytes() { OPENSSL_cleanse(bytes.data(), N); }
    PaddedBytes(const PaddedBytes&) = delete;
    PaddedBytes& operator=(const PaddedBytes&) = delete;
    const uint8_t* data() const { return bytes.data(); }
    mutable std::array<uint8_t, N> bytes;
};

std::optional<QByteArray> bufferCipher(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key,
                                       const uint8_t* iv, const QByteArray& data) {
    QByteArray out;
    const CipherStatus s = runCipher(cipher, encrypt, key, iv, data, out);
    if (s != CipherStatus::Success) {
        platform::log(QString("Error: NSDataAes256: Could not %1 data: %2")
                          .arg(encrypt ? "encrypt" : "decrypt", reasonText(s)));
        return std::nullopt;
    }
    return out;
}

} // namespace

void SHA1_Hash(const uint8_t* data, size_t len, int /*unusedFlag*/, uint8_t out[20]) {
    if (!out) return;
    static const uint8_t nothing = 0;
    if (!data) {
        data = &nothing;
        len = 0;
    }
    unsigned int mdLen = 0;
    if (EVP_Digest(data, len, out, &mdLen, EVP_sha1(), nullptr) != 1 || mdLen != 20) {
        ERR_clear_error();
        std::memset(out, 0, 20);
        platform::log("SHA-1 is not available from the crypto library");
    }
}

void SHA1Digest(const char* text, uint8_t out[20]) {
    SHA1_Hash(reinterpret_cast<const uint8_t*>(text), text ? std::strlen(text) : 0, 0, out);
}

QString hashPassword(const QString& text) {
    // The code is a zero-terminated text on every side that hashes it, so a
    // NUL ends it here too.
    QByteArray utf8 = text.toUtf8();
    const qsizetype nul = utf8.indexOf('\0');
    if (nul >= 0) utf8.truncate(nul);
    uint8_t digest[20];
    SHA1_Hash(reinterpret_cast<const uint8_t*>(utf8.constData()), static_cast<size_t>(utf8.size()), 0,
              digest);
    cleanse(utf8);
    const QString hex = platform::convertDataToHexString(
        QByteArray(reinterpret_cast<const char*>(digest), sizeof digest));
    OPENSSL_cleanse(digest, sizeof digest);
    return hex;
}

QByteArray stringCipherKey() {
    return keyFromPreferences(kStringCipherKeyPreference, kDefaultStringCipherKey);
}

QByteArray osPasswordCipherKey() {
    return keyFromPreferences(kOSPasswordCipherKeyPreference, kDefaultOSPasswordCipherKey);
}

std::optional<QByteArray> AES128Encrypt(const std::optional<QString>& text) {
    if (!text) return QByteArray();
    // The terminating zero is enciphered too: the reader stops at it.
    QByteArray plain = text->toUtf8();
    plain.append('\0');
    QByteArray keyBytes = stringCipherKey();
    const PaddedBytes<16> key(keyBytes);
    cleanse(keyBytes);
    const std::array<uint8_t, 16> iv{};
    QByteArray out;
    const CipherStatus s = runCipher(EVP_aes_128_cbc(), true, key.data(), iv.data(), plain, out);
    cleanse(plain);
    if (s != CipherStatus::Success) return std::nullopt;
    return out;
}

std::optional<QString> AES128Decrypt(const QByteArray& data) {
    QByteArray keyBytes = stringCipherKey();
    const PaddedBytes<16> key(keyBytes);
    cleanse(keyBytes);
    const std::array<uint8_t, 16> iv{};
    QByteArray plain;
    if (runCipher(EVP_aes_128_cbc(), false, key.data(), iv.data(), data, plain) != CipherStatus::Success)
        return std::nullopt;
    // Read up to the enciphered zero; without one (bytes from elsewhere) the
    // whole plaintext is the text rather than reading past it.
    const qsizetype nul = plain.indexOf('\0');
    QByteArray textBytes = nul >= 0 ? plain.left(nul) : plain;
    std::optional<QString> text = platform::stringWithUTF8StringData(textBytes);
    cleanse(textBytes);
    cleanse(plain);
    return text;
}

std::optional<QByteArray> AES256EncryptedDataWithKey(const QByteArray& data, const QByteArray& key) {
    const PaddedBytes<32> k(key);
    return bufferCipher(EVP_aes_256_ecb(), true, k.data(), nullptr, data);
}

std::optional<QByteArray> AES256DecryptedDataWithKey(const QByteArray& data, const QByteArray& key) {
    const PaddedBytes<32> k(key);
    return bufferCipher(EVP_aes_256_ecb(), false, k.data(), nullptr, data);
}

std::optional<QByteArray> AES128EncryptedDataWithKey(const QByteArray& data, const QByteArray& key,
                                                     const QByteArray& withIV) {
    const PaddedBytes<16> k(key);
    const PaddedBytes<16> iv(withIV);
    return bufferCipher(EVP_aes_128_cbc(), true, k.data(), iv.data(), data);
}

std::optional<QByteArray> AES128DecryptedDataWithKey(const QByteArray& data, const QByteArray& key,
                                                     const QByteArray& withIV) {
    const PaddedBytes<16> k(key);
    const PaddedBytes<16> iv(withIV);
    return bufferCipher(EVP_aes_128_cbc(), false, k.data(), iv.data(), data);
}

} // namespace transport
