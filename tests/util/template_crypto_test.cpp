/*
 * Tests TemplateCrypto, whose ciphertext is a 16-byte IV followed by the AES-CTR encrypted data.
 * The float form adds four leading floats for that IV, and the byte form adds 16 bytes. Round
 * trips must keep every float bit pattern, and each encryption must draw a new IV. Encryption and
 * decryption may use the same vector or string as input and output. Decryption refuses lengths
 * that cannot hold the IV, or that leave a float form with a partial float, before it changes the
 * output.
 */
#include "template_crypto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "cipher_test_vectors.h"
#include "error_text.h"

namespace {

using Util::Cryptography::TemplateCrypto;
using Bytes = std::vector<unsigned char>;

const auto kKey = zmtest::arrayFromHex<16>(zmtest::kNistKey);

// memcpy reinterprets the bits, so NaN payloads and denormals are built exactly.
float fromBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    // Compares bytes, not float values, because NaN != NaN and -0.0f == 0.0f would hide changes.
    // The empty check keeps memcmp away from two possibly null data pointers.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

const unsigned char* bytesOf(const std::vector<float>& v) { return reinterpret_cast<const unsigned char*>(v.data()); }

using zmtest::errorOf;

TEST(TemplateCrypto, NistVectorThroughTheByteForm) {
    const Bytes ciphertext = [] {
        // The input is the NIST counter block used as the IV, then the NIST ciphertext, matching
        // the IV-then-body layout.
        Bytes out = zmtest::fromHex(zmtest::kNistCounter);
        const Bytes body = zmtest::fromHex(zmtest::kNistCipher);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }();
    const TemplateCrypto cipher(kKey);
    std::string plain = "old";
    cipher.decryptBuffer(ciphertext.data(), ciphertext.size(), plain);
    const Bytes expected = zmtest::fromHex(zmtest::kNistPlain);
    EXPECT_EQ(plain, std::string(expected.begin(), expected.end()));
    // The same bytes as floats: 64 bytes are 16 floats.
    std::vector<float> floats;
    cipher.decryptBuffer(ciphertext.data(), ciphertext.size(), floats);
    ASSERT_EQ(floats.size(), 16u);
    // The float output must be exactly the plaintext bytes, in memory order.
    EXPECT_EQ(std::memcmp(floats.data(), expected.data(), expected.size()), 0);
}

TEST(TemplateCrypto, FloatRoundTripsKeepEveryBitPattern) {
    struct Case {
        const char* label;
        std::vector<float> values;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"ordinary", {0.5f, -1.25f, 3.0e8f, 1.0f / 3.0f}},
        {"NaN payloads", {fromBits(0x7FC00001u), fromBits(0xFFBADBADu), fromBits(0x7F800001u)}},
        {"signed zeros and infinities", {-0.0f, 0.0f, std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity()}},
        {"denormals", {fromBits(0x00000001u), fromBits(0x807FFFFFu), std::numeric_limits<float>::denorm_min()}},
        {"a faceprint", std::vector<float>(512, 0.044194173f)},
    };
    TemplateCrypto cipher(kKey);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<float> encrypted;
        cipher.encryptBuffer(c.values, encrypted);
        // Four extra floats are the 16-byte IV.
        ASSERT_EQ(encrypted.size(), c.values.size() + 4);
        // The prefilled 42.0f must be replaced, not appended to.
        std::vector<float> back = {42.0f};
        cipher.decryptBuffer(bytesOf(encrypted), encrypted.size() * sizeof(float), back);
        EXPECT_TRUE(sameBits(back, c.values));
    }
}

TEST(TemplateCrypto, TextRoundTripsAndEmptyInputs) {
    TemplateCrypto cipher(kKey);
    for (const std::string& text : {std::string(), std::string("Ada Lovelace"), std::string("a\0b\xff", 4)}) {
        SCOPED_TRACE(text.size());
        Bytes encrypted;
        cipher.encryptBuffer(text, encrypted);
        // The byte form adds the 16-byte IV, including for empty text.
        ASSERT_EQ(encrypted.size(), text.size() + 16);
        std::string back = "old";
        cipher.decryptBuffer(encrypted.data(), encrypted.size(), back);
        EXPECT_EQ(back, text);
    }
    // An IV with no body is well formed and decrypts to empty output in both forms.
    const Bytes ivOnly(16, 7);
    std::vector<float> floats = {1.0f};
    std::string text = "old";
    cipher.decryptBuffer(ivOnly.data(), ivOnly.size(), floats);
    cipher.decryptBuffer(ivOnly.data(), ivOnly.size(), text);
    EXPECT_TRUE(floats.empty());
    EXPECT_TRUE(text.empty());
}

TEST(TemplateCrypto, EveryEncryptionDrawsItsOwnIV) {
    TemplateCrypto cipher(kKey);
    const std::vector<float> values(8, 1.0f);
    std::vector<float> a, b;
    cipher.encryptBuffer(values, a);
    cipher.encryptBuffer(values, b);
    // A new IV changes the key stream, so every 4-byte slot, IV and body alike, is expected to
    // differ between the two encryptions.
    for (size_t slot = 0; slot < a.size(); ++slot) {
        EXPECT_NE(std::memcmp(&a[slot], &b[slot], sizeof(float)), 0) << "slot " << slot;
    }
    Bytes x, y;
    cipher.encryptBuffer(std::string(32, 'x'), x);
    cipher.encryptBuffer(std::string(32, 'x'), y);
    EXPECT_FALSE(std::equal(x.begin(), x.begin() + 16, y.begin()));
}

TEST(TemplateCrypto, InPlaceUse) {
    TemplateCrypto cipher(kKey);
    const std::vector<float> original = {1.0f, -2.0f, fromBits(0x7FC00042u), 4.0f, 5.0f};
    std::vector<float> v = original;
    // The input and output vectors are the same object, so the input must be consumed before the
    // output grows by four floats.
    cipher.encryptBuffer(v, v);
    ASSERT_EQ(v.size(), original.size() + 4);
    cipher.decryptBuffer(bytesOf(v), v.size() * sizeof(float), v);
    EXPECT_TRUE(sameBits(v, original));

    Bytes encrypted;
    cipher.encryptBuffer(std::string("identity text"), encrypted);
    std::string s(encrypted.begin(), encrypted.end());
    cipher.decryptBuffer(reinterpret_cast<const unsigned char*>(s.data()), s.size(), s);
    EXPECT_EQ(s, "identity text");
}

TEST(TemplateCrypto, MalformedCiphertextsAreRefusedBeforeAnyByteIsTouched) {
    const TemplateCrypto cipher(kKey);
    std::vector<uint64_t> floatLengths, textLengths;
    for (uint64_t length = 0; length < 16; ++length) {
        floatLengths.push_back(length);
        textLengths.push_back(length);
    }
    // For the float form, lengths of 16 + 4k + 1, + 2 and + 3 leave a partial float after the IV
    // and must be refused. The byte form has no such rule, so only lengths below 16 are used for
    // it.
    for (uint64_t k : {0, 1, 2, 31}) {
        for (uint64_t extra : {1, 2, 3}) floatLengths.push_back(16 + 4 * k + extra);
    }
    for (uint64_t length : floatLengths) {
        SCOPED_TRACE("float form, length " + std::to_string(length));
        const Bytes data(length, 0x5A);  // exactly `length` bytes on the heap
        std::vector<float> out = {9.0f};
        // The expected error text is the same for every length, and the prior output must survive.
        EXPECT_EQ(errorOf([&] { cipher.decryptBuffer(data.data(), length, out); }), "Malformed template ciphertext");
        EXPECT_EQ(out, std::vector<float>{9.0f});
    }
    for (uint64_t length : textLengths) {
        SCOPED_TRACE("byte form, length " + std::to_string(length));
        const Bytes data(length, 0x5A);
        std::string out = "unchanged";
        EXPECT_EQ(errorOf([&] { cipher.decryptBuffer(data.data(), length, out); }), "Malformed template ciphertext");
        EXPECT_EQ(out, "unchanged");
    }
}

}  // namespace
