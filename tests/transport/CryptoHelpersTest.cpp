// Expected ciphertexts and digests below were produced once with the openssl
// command-line tool (openssl dgst -sha1, openssl enc -aes-128-cbc / -aes-256-ecb
// with -K/-iv), so they check our use of the library against an independent
// caller rather than against itself.
#include "transport/CryptoHelpers.h"

#include "platform/PlatformLog.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <mutex>
#include <vector>

using namespace transport;

namespace {

// Turns a hex literal into raw bytes for comparison with cipher output.
QByteArray hex(const char* h) { return QByteArray::fromHex(h); }

// "Qn1o-FieldDesk#7" and "Qn1o-OSPwd-Key!9": the built-in keys. Secrets stored
// by earlier builds depend on them, so these values must never change.
constexpr char kBuiltInStringKey[] = "Qn1o-FieldDesk#7";
// The OS password key's default; the key functions are checked against both literals, so any
// change to a default shows up here.
constexpr char kBuiltInOSKey[] = "Qn1o-OSPwd-Key!9";

// Points the preferences at a file in a fresh folder so no key setting from elsewhere applies, and
// collects every log line so tests can check what was or was not logged.
class CryptoFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Preferences::setFileForTesting(testsupport::freshDir("prefs") + "/preferences.conf");
        // The mutex guards lines_ between the sink and the accessors below.
        platform::setLogSink([this](int, const QString& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    // Resets the sink and the preference file so later tests see neither this fixture's log
    // capture nor its preferences.
    void TearDown() override {
        platform::setLogSink(nullptr);
        platform::Preferences::setFileForTesting(QString());
    }
    std::vector<QString> lines() {
        std::lock_guard lock(mutex_);
        // Returns a copy, so callers can iterate it without holding the lock.
        return lines_;
    }
    void clearLines() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<QString> lines_;
};

// ---- SHA-1 and the password hash -------------------------------------------------

TEST(CryptoSha1, FipsVectorsThroughHashPassword) {
    // hashPassword must give the lowercase hexadecimal SHA-1 of the UTF-8 bytes: the FIPS inputs,
    // a million repeated characters, and one non-ASCII text.
    const struct {
        QString text;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {QString(1000000, u'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {QString::fromUtf8("p\xc3\xa4ss"), "b5af3570e138c0cfedc29ed84a6adae941dfd2ea"},  // UTF-8 bytes
    };
    for (const auto& c : cases) {
        const QString h = hashPassword(c.text);
        EXPECT_EQ(h, QString(c.digest)) << c.text.left(20).toStdString();
        // Twenty digest bytes make 40 hex characters.
        EXPECT_EQ(h.size(), 40);
        EXPECT_EQ(h, h.toLower());
    }
}

TEST(CryptoSha1, RawFormsAgreeAndTextEndsAtNul) {
    uint8_t a[20], b[20];
    // Both the raw buffer form and the text form of "abc" must produce the same 20 bytes.
    SHA1_Hash(reinterpret_cast<const uint8_t*>("abc"), 3, 1, a);
    SHA1Digest("abc", b);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(a), 20), hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(b), 20), QByteArray(reinterpret_cast<char*>(a), 20));
    // No data counts as no bytes.
    SHA1_Hash(nullptr, 5, 0, a);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(a), 20), hex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
    SHA1Digest(nullptr, b);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(b), 20), hex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
    // The code is a zero-terminated text: everything after a NUL is ignored.
    EXPECT_EQ(hashPassword(QString::fromUtf8("abc\0def", 7)), hashPassword("abc"));
}

// ---- The string cipher (built-in key) --------------------------------------------------

TEST_F(CryptoFixture, StringCipherKnownAnswersAndLengths) {
    // The zero byte is enciphered too, so a 15-character text is 16 bytes of
    // plaintext and, with PKCS#7, 32 bytes of ciphertext.
    const struct {
        const char* text;
        const char* cipher;
    } cases[] = {
        {"", "47f7af184d1c9c0f25bec319e802df81"},
        {"hello", "d3bc72b82b645875828807cfa7579ea6"},
        {"12345678901234", "1420dc587829a627b930c3aebea08ca9"},
        {"123456789012345", "cc0ceb0336c0ec71f62e04afa3589a565c254f03828fc32cc2e4ecb6870fe9ce"},
        {"1234567890123456", "dab5f0caebea18870ee7225556342ad8cbcb757a00c982a973efbbe3bd30d584"},
        {"p\xc3\xa4sswörd", "075862adc5d2a2e308299c5173f9c168"},
    };
    // Expected size: the UTF-8 bytes plus the zero, rounded up to a whole block with at least one
    // padding byte; "hello" gives (5 + 1 + 16) / 16 * 16 = 16, a 15-character text (15 + 1 + 16) /
    // 16 * 16 = 32, and a 16-character text also 32.
    for (const auto& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        const std::optional<QByteArray> enc = AES128Encrypt(text);
        ASSERT_TRUE(enc.has_value()) << c.text;
        EXPECT_EQ(enc->toHex(), QByteArray(c.cipher)) << c.text;
        EXPECT_EQ(enc->size(), (text.toUtf8().size() + 1 + 16) / 16 * 16) << c.text;
        EXPECT_EQ(AES128Decrypt(*enc), text) << c.text;
    }
    // Successful encryption and decryption log nothing.
    EXPECT_TRUE(lines().empty());
}

TEST_F(CryptoFixture, StringCipherAbsentTextAndLongRoundTrip) {
    // An absent text is no failure: it enciphers to an empty array.
    const std::optional<QByteArray> none = AES128Encrypt(std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->isEmpty());

    QString longText;
    // A thousand printable ASCII characters (0x20 to 0x7e) followed by multibyte UTF-8 characters
    // must survive the round trip unchanged.
    for (int i = 0; i < 1000; ++i) longText += QChar(0x20 + (i * 7) % 0x5f);
    longText += QString::fromUtf8("\xe2\x82\xac\xf0\x9f\x98\x80");
    const auto enc = AES128Encrypt(longText);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(AES128Decrypt(*enc), longText);
}

TEST_F(CryptoFixture, StringCipherDecryptFailuresAreSilent) {
    const struct {
        const char* what;
        QByteArray data;
    } cases[] = {
        {"empty", QByteArray()},
        {"not a whole block", hex("47f7af184d1c9c0f25bec319e802df")},
        {"enciphered under another key", hex("4e517aedd4120ede900830ceaf0b7b19")},
        {"plaintext ff fe 00 is not UTF-8", hex("4e2de5ba8aa3ff62346745aa711a05bf")},
    };
    // Each of the four kinds of bad input gives nullopt.
    for (const auto& c : cases) EXPECT_EQ(AES128Decrypt(c.data), std::nullopt) << c.what;
    // The string cipher fails silently, unlike the buffer ciphers further down, which log each
    // failure.
    EXPECT_TRUE(lines().empty()) << lines().front().toStdString();
}

TEST_F(CryptoFixture, StringCipherReadsUpToTheZeroAndNoFurther) {
    // "ab\0cd": the text ends at the enciphered zero.
    EXPECT_EQ(AES128Decrypt(hex("91cb4500ceab74c868a89b858ab29d86")), QString("ab"));
    // "abc" with no zero at all (written by something else): the whole plaintext.
    EXPECT_EQ(AES128Decrypt(hex("5c6bd5116f8d99b2152c81d32e994d00")), QString("abc"));
}

// ---- Cipher keys from the preferences -----------------------------------------------

TEST_F(CryptoFixture, KeysDefaultToTheBuiltInValues) {
    // With a fresh preferences file no key is set, so both functions return their defaults.
    EXPECT_EQ(stringCipherKey(), QByteArray(kBuiltInStringKey));
    EXPECT_EQ(osPasswordCipherKey(), QByteArray(kBuiltInOSKey));
    EXPECT_TRUE(lines().empty());
}

TEST_F(CryptoFixture, StoredValueSurvivesSettingThePreferenceToTheSameKey) {
    // Enciphered under the default key before any preference is set.
    const auto stored = AES128Encrypt(QString("cloud password"));
    ASSERT_TRUE(stored.has_value());
    // Setting the preference to the default key changes nothing, so earlier values still decrypt.
    platform::Preferences::shared().setValue(kStringCipherKeyPreference, QString(kBuiltInStringKey));
    EXPECT_EQ(AES128Decrypt(*stored), QString("cloud password"));

    // A site's own key takes over: old values no longer read, new ones match
    // the independent encipherment under that key.
    platform::Preferences::shared().setValue(kStringCipherKeyPreference, QString("Site-Own-Key-123"));
    EXPECT_EQ(stringCipherKey(), QByteArray("Site-Own-Key-123"));
    // An old value under a different key no longer decrypts and gives nullopt, not wrong text.
    EXPECT_EQ(AES128Decrypt(*stored), std::nullopt);
    // This is the same ciphertext the silent-failure test uses as its enciphered under another key
    // case.
    EXPECT_EQ(AES128Encrypt(QString("hello"))->toHex(), QByteArray("4e517aedd4120ede900830ceaf0b7b19"));

    // Sixteen characters are accepted for the OS key; the cases below show 11 and 33 bytes
    // rejected.
    platform::Preferences::shared().setValue(kOSPasswordCipherKeyPreference, QString("Site-OS-Key-4567"));
    EXPECT_EQ(AES256EncryptedDataWithKey("secret", osPasswordCipherKey())->toHex(),
              QByteArray("770805cf15759cb259c3f787463395d4"));
    EXPECT_TRUE(lines().empty());
}

TEST_F(CryptoFixture, KeyPreferenceOfTheWrongLengthFallsBackAndIsNotLogged) {
    // The string key must be 16 bytes: 15, 17 and 0 characters all fall back. A byte array is
    // accepted as the preference's value just like a string.
    const struct {
        const char* preference;
        QVariant value;
        const char* builtIn;
    } cases[] = {
        {kStringCipherKeyPreference, QString("SecretSiteKey15"), kBuiltInStringKey},
        {kStringCipherKeyPreference, QString("SecretSiteKey-17b"), kBuiltInStringKey},
        {kStringCipherKeyPreference, QString(""), kBuiltInStringKey},
        {kOSPasswordCipherKeyPreference, QString("SecretSiteKey-0123456789abcdef012"), kBuiltInOSKey},
        {kOSPasswordCipherKeyPreference, QByteArray("SecretShort"), kBuiltInOSKey},
    };
    for (const auto& c : cases) {
        clearLines();
        platform::Preferences::shared().setValue(c.preference, c.value);
        // Which function is checked depends on the preference the case sets.
        const QByteArray key = QString(c.preference) == kStringCipherKeyPreference ? stringCipherKey()
                                                                                   : osPasswordCipherKey();
        EXPECT_EQ(key, QByteArray(c.builtIn)) << c.value.toString().toStdString();
        const std::vector<QString> logged = lines();
        // Each fallback logs exactly one line, and that line must name the preference.
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_TRUE(logged[0].contains(c.preference)) << logged[0].toStdString();
        // Every rejected value starts with "Secret", so its absence from the line shows the key
        // itself was not logged.
        EXPECT_FALSE(logged[0].contains("Secret")) << "the key leaked: " << logged[0].toStdString();
        // Removed so that the next case starts again from no preference.
        platform::Preferences::shared().remove(c.preference);
    }
    // And the cipher really uses the built-in key then.
    platform::Preferences::shared().setValue(kStringCipherKeyPreference, QString("short"));
    // Same ciphertext as the "hello" case under the default key in the known-answer test, so the
    // rejected value was not used.
    EXPECT_EQ(AES128Encrypt(QString("hello"))->toHex(), QByteArray("d3bc72b82b645875828807cfa7579ea6"));
}

// ---- Buffer ciphers ---------------------------------------------------------------

struct BufferVector {
    // One buffer-cipher case: plaintext, key, IV and expected hex ciphertext.
    const char* what;
    QByteArray plain;
    QByteArray key;
    QByteArray iv;  // unused for ECB
    const char* cipher;
};

TEST_F(CryptoFixture, Aes256EcbKnownAnswers) {
    const QByteArray osKey(kBuiltInOSKey);  // zero-padded to 32 bytes by the cipher
    // With ECB and full-block padding, the 16-byte input enciphers to 32 bytes whose second half
    // equals the empty case's ciphertext, since both blocks are the same padding block under the
    // same key.
    const BufferVector cases[] = {
        {"empty", QByteArray(), osKey, {}, "561b848f36647721db0926a17d3138c0"},
        {"short", "secret", osKey, {}, "8c6f8981b31c570c66e2d6cb15b7a111"},
        {"one whole block", "0123456789abcdef", osKey, {},
         "0622271b6bd71247c2d10bd8452623f6561b848f36647721db0926a17d3138c0"},
        {"UTF-8", QString::fromUtf8("P\xc3\xa4sswort").toUtf8(), osKey, {}, "7f3f5176cac4f0428e16dc96863782be"},
        // Only the first 32 key bytes count.
        {"40-byte key", "cut key", "0123456789abcdef0123456789abcdefEXTRA!!!", {},
         "f4a8cac0e7eb5c983b4abe2f226ab16e"},
        {"32-byte key", "cut key", "0123456789abcdef0123456789abcdef", {}, "f4a8cac0e7eb5c983b4abe2f226ab16e"},
    };
    for (const BufferVector& c : cases) {
        const auto enc = AES256EncryptedDataWithKey(c.plain, c.key);
        ASSERT_TRUE(enc.has_value()) << c.what;
        EXPECT_EQ(enc->toHex(), QByteArray(c.cipher)) << c.what;
        const auto dec = AES256DecryptedDataWithKey(*enc, c.key);
        ASSERT_TRUE(dec.has_value()) << c.what;
        EXPECT_EQ(*dec, c.plain) << c.what;
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(CryptoFixture, Aes128CbcKnownAnswers) {
    // The CBC form takes a separate IV, which ECB does not.
    const BufferVector cases[] = {
        // NIST SP 800-38A F.2.1, first two blocks, then a block of padding.
        {"SP 800-38A", hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"),
         hex("2b7e151628aed2a6abf7158809cf4f3c"), hex("000102030405060708090a0b0c0d0e0f"),
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b255e21d7100b988ffec32feeafaf23538"},
        // Short key and IV are zero-padded to 16 bytes.
        {"short key and iv", "short key and iv", "key", "iv",
         "4bcb9320ebe8310c0af6dbf2df275898b9916d83405d62ef88ae95a05b0adcf6"},
        {"padded key and iv", "short key and iv", QByteArray("key\0\0\0\0\0\0\0\0\0\0\0\0\0", 16),
         QByteArray("iv\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16),
         "4bcb9320ebe8310c0af6dbf2df275898b9916d83405d62ef88ae95a05b0adcf6"},
        // The built-in string key with an all-zero IV is the string cipher.
        {"string cipher", QByteArray("hello\0", 6), kBuiltInStringKey, QByteArray(16, '\0'),
         "d3bc72b82b645875828807cfa7579ea6"},
        {"no IV means zeros", QByteArray("hello\0", 6), kBuiltInStringKey, QByteArray(),
         "d3bc72b82b645875828807cfa7579ea6"},
    };
    for (const BufferVector& c : cases) {
        const auto enc = AES128EncryptedDataWithKey(c.plain, c.key, c.iv);
        ASSERT_TRUE(enc.has_value()) << c.what;
        EXPECT_EQ(enc->toHex(), QByteArray(c.cipher)) << c.what;
        const auto dec = AES128DecryptedDataWithKey(*enc, c.key, c.iv);
        ASSERT_TRUE(dec.has_value()) << c.what;
        EXPECT_EQ(*dec, c.plain) << c.what;
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(CryptoFixture, BufferRoundTripLengths) {
    // Padding always adds 1 to 16 bytes: expected is (n / 16 + 1) * 16, so 0 and 15 give 16, 16
    // and 31 give 32, 32 gives 48 and 1000 gives 1008.
    for (int n : {0, 1, 15, 16, 17, 31, 32, 33, 1000}) {
        QByteArray plain(n, '\0');
        // Unlike the string cipher, the buffer ciphers keep zero bytes: for n = 1000, i = 231
        // gives 231 * 31 + 7 = 7168, a zero byte.
        for (int i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 31 + 7);
        const int expected = (n / 16 + 1) * 16;
        const auto ecb = AES256EncryptedDataWithKey(plain, "k");
        const auto cbc = AES128EncryptedDataWithKey(plain, "k", "v");
        ASSERT_TRUE(ecb && cbc) << n;
        EXPECT_EQ(ecb->size(), expected) << n;
        EXPECT_EQ(cbc->size(), expected) << n;
        EXPECT_EQ(AES256DecryptedDataWithKey(*ecb, "k"), plain) << n;
        EXPECT_EQ(AES128DecryptedDataWithKey(*cbc, "k", "v"), plain) << n;
    }
}

TEST_F(CryptoFixture, BufferDecryptFailuresLogTheReason) {
    // Ciphertexts made with known keys, for decryption to fail on below.
    const QByteArray secret = *AES256EncryptedDataWithKey("secret", kBuiltInOSKey);
    const QByteArray cbc = *AES128EncryptedDataWithKey("secret", "key", "iv");
    // The results are computed while the array is built, in order, so the log lines come out in
    // the order of the cases.
    const struct {
        const char* what;
        std::optional<QByteArray> result;
        const char* line;
    } cases[] = {
        {"another key", AES256DecryptedDataWithKey(secret, "wrong"),
         "Error: NSDataAes256: Could not decrypt data: Decode error"},
        {"not whole blocks", AES256DecryptedDataWithKey(secret.left(15), kBuiltInOSKey),
         "Error: NSDataAes256: Could not decrypt data: Alignment error"},
        {"empty", AES256DecryptedDataWithKey(QByteArray(), kBuiltInOSKey),
         "Error: NSDataAes256: Could not decrypt data: Decode error"},
        {"cbc, another key", AES128DecryptedDataWithKey(cbc, "wrong", "iv"),
         "Error: NSDataAes256: Could not decrypt data: Decode error"},
        {"cbc, cut", AES128DecryptedDataWithKey(cbc.left(10), "key", "iv"),
         "Error: NSDataAes256: Could not decrypt data: Alignment error"},
    };
    // Each failure logs exactly one line: a wrong key or empty input gives the decode reason, a
    // length that is not a whole number of blocks gives the alignment reason, with the same prefix
    // for both ciphers.
    const std::vector<QString> logged = lines();
    ASSERT_EQ(logged.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].result, std::nullopt) << cases[i].what;
        EXPECT_EQ(logged[i], QString(cases[i].line)) << cases[i].what;
    }
}

TEST_F(CryptoFixture, FailureLeavesNoErrorBehindForLaterOpenSslCalls) {
    EXPECT_EQ(AES256DecryptedDataWithKey(hex("8c6f8981b31c570c66e2d6cb15b7a111"), "wrong"), std::nullopt);
    // OpenSSL's error queue is kept per thread, so the failed decrypt must leave it empty or a
    // later unrelated call on this thread could pick up the stale error.
    EXPECT_EQ(ERR_peek_error(), 0ul);
}

} // namespace
