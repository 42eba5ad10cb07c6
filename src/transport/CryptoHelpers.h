#pragma once
// Digests and ciphers on OpenSSL's EVP interfaces.
//
// The fixed AES keys of the stored-secret ciphers are preferences whose
// defaults are the keys every earlier build used, so secrets stored before
// stay readable ("StringCipherKey" for the cloud password cipher,
// "OSPasswordCipherKey" for the operating-system password cipher).

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace transport {

// SHA-1 (20 bytes) of len bytes; the flag is accepted and has no effect.
void SHA1_Hash(const uint8_t* data, size_t len, int unusedFlag, uint8_t out[20]);
// SHA-1 of a zero-terminated text.
void SHA1Digest(const char* text, uint8_t out[20]);

// The 40 lower-case hexadecimal digits of the SHA-1 of the UTF-8 text.
QString hashPassword(const QString& text);

// Preference keys of the two stored-secret keys. A value that is not exactly
// 16 bytes is refused with a log line (never showing the value) and the
// built-in key is used.
inline constexpr const char* kStringCipherKeyPreference = "StringCipherKey";
inline constexpr const char* kOSPasswordCipherKeyPreference = "OSPasswordCipherKey";

// Key of the string cipher (16 bytes) and of the OS-password cipher (16 bytes,
// zero-padded to 32 by the cipher), read from the preferences.
QByteArray stringCipherKey();
QByteArray osPasswordCipherKey();

// AES-128-CBC, zero IV, PKCS#7, over the text's UTF-8 bytes plus one zero byte.
// Absent text -> empty bytes; cipher failure -> nullopt.
std::optional<QByteArray> AES128Encrypt(const std::optional<QString>& text);
// The reverse; the result is read up to the first zero byte. Failure -> nullopt.
std::optional<QString> AES128Decrypt(const QByteArray& data);

// AES-256-ECB with PKCS#7; the key is zero-padded (or cut) to 32 bytes.
std::optional<QByteArray> AES256EncryptedDataWithKey(const QByteArray& data, const QByteArray& key);
std::optional<QByteArray> AES256DecryptedDataWithKey(const QByteArray& data, const QByteArray& key);

// AES-128-CBC with PKCS#7 and the caller's IV; key and IV zero-padded (or cut) to 16 bytes.
std::optional<QByteArray> AES128EncryptedDataWithKey(const QByteArray& data, const QByteArray& key,
                                                     const QByteArray& withIV);
std::optional<QByteArray> AES128DecryptedDataWithKey(const QByteArray& data, const QByteArray& key,
                                                     const QByteArray& withIV);

} // namespace transport
