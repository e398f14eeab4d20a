/*
 * Checks both Util::Cryptography::sha256 overloads, the 32-byte array and the lowercase hex
 * string, against published SHA-256 digests. It also pins the first 16 digest bytes of one fixed
 * input.
 */
#include "sha256.h"

#include <gtest/gtest.h>

#include "cipher_test_vectors.h"

namespace {

TEST(Sha256, PublishedDigests) {
    struct Case {
        std::string text;
        std::string hex;
    };
    // The inputs are the empty string and inputs shorter and longer than one 64-byte block, so the
    // padding is exercised.
    for (const Case& c : {Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                          Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                          Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"}}) {
        SCOPED_TRACE(c.text);
        std::array<unsigned char, 32> digest{};
        Util::Cryptography::sha256(c.text, digest);
        EXPECT_EQ(digest, (zmtest::arrayFromHex<32>(c.hex)));
        std::string hex = "old";
        // The hex overload must replace "old" and give lowercase hex to match.
        sha256(c.text, hex);
        EXPECT_EQ(hex, c.hex);
    }
}

TEST(Sha256, TemplateKeyIsTheFirst16BytesOfTheDigest) {
    std::array<unsigned char, 32> digest{};
    // Only the first 16 of the 32 digest bytes are compared, against a fixed expected value.
    Util::Cryptography::sha256("secret", digest);
    EXPECT_EQ(std::vector<unsigned char>(digest.begin(), digest.begin() + 16),
              zmtest::fromHex("2bb80d537b1da3e38bd30361aa855686"));
}

}  // namespace
