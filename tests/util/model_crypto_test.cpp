/*
 * Tests ModelCrypto's model container: a 40-byte header holding a 16-byte tag, two little-endian
 * 32-bit counts n and p and a 16-byte IV, followed by a payload in which only the n bytes starting
 * at offset p are AES-CTR encrypted. The helpers container, aesBlock and plusOne rebuild the
 * layout and the counter stream on their own, and detail::aesCtr supplies reference key streams.
 * decryptBuffer, readMetadata, encryptChunk and encryptBuffer are checked against them. Malformed
 * headers and out-of-range spans must throw before the output or tag is written. The default
 * constructor takes its key from ZM_MODEL_KEY.
 */
#include "model_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "cipher_test_vectors.h"
#include "cryptography/aes_ctr.h"
#include "scoped_env.h"

namespace {

using Util::Cryptography::ModelCrypto;
using Bytes = std::vector<unsigned char>;
using Block = std::array<unsigned char, 16>;

const Block kKey = zmtest::arrayFromHex<16>(zmtest::kNistKey);
// The tests only check that this tag comes back unchanged from decryptBuffer and readMetadata.
const Block kTag = zmtest::arrayFromHex<16>("000102030405060708090a0b0c0d0e0f");

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A container written field by field, independently of the writer under test.
Bytes container(const Block& tag, uint32_t n, uint32_t p, const Block& iv, const Bytes& payload) {
    // The header order is tag, n, p, IV: 16 + 4 + 4 + 16 = 40 bytes before the payload.
    Bytes out(tag.begin(), tag.end());
    for (uint32_t v : {n, p}) {
        // Little-endian: byte i is bits 8i to 8i+7, so n = 64 is written as 40 00 00 00.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    out.insert(out.end(), iv.begin(), iv.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// AES-128 of one block, through ECB: the counter rule is checked against it.
Block aesBlock(const Block& key, const Block& in) {
    // The custom deleter frees the context on every return path, including after a failed EXPECT.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Block out{};
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
    // With padding off, one 16-byte update writes the whole block to out, so no final call is
    // needed.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), 16), 1);
    return out;
}

Block plusOne(Block counter) {
    // Big-endian increment: the carry runs from the last byte toward the first and stops at the
    // first byte that does not wrap to 0. For example ...05 FF FF becomes ...06 00 00, and sixteen
    // FF bytes become all zeros.
    for (int i = 15; i >= 0; --i) {
        if (++counter[i] != 0) break;
    }
    return counter;
}

TEST(ModelCrypto, NistVectorInsideAContainerWithPlainPrefixAndTail) {
    const Bytes prefix = bytesOf("plain prefix, 23 bytes.");
    const Bytes tail = bytesOf("and a plain tail");
    // The payload is the 23-byte prefix, the 64-byte NIST ciphertext and a 16-byte tail, so n = 64
    // and p = 23. The IV is the NIST counter block, so only the middle span turns into the NIST
    // plaintext.
    const Bytes data = container(kTag, 64, static_cast<uint32_t>(prefix.size()),
                                 zmtest::arrayFromHex<16>(zmtest::kNistCounter),
                                 concat({prefix, zmtest::fromHex(zmtest::kNistCipher), tail}));
    const ModelCrypto cipher(kKey);
    // Starting from "old" shows the output is replaced, not appended to.
    Bytes out = bytesOf("old");
    Block tag{};
    cipher.decryptBuffer(data.data(), static_cast<uint32_t>(data.size()), out, tag);
    EXPECT_EQ(out, concat({prefix, zmtest::fromHex(zmtest::kNistPlain), tail}));
    EXPECT_EQ(tag, kTag);

    uint32_t n = 0, p = 0;
    Block iv{}, tag2{};
    // readMetadata parses only the header fields from the same bytes.
    cipher.readMetadata(data.data(), n, p, iv, tag2);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(p, prefix.size());
    EXPECT_EQ(iv, zmtest::arrayFromHex<16>(zmtest::kNistCounter));
    EXPECT_EQ(tag2, kTag);
}

TEST(ModelCrypto, WellFormedEdgeContainers) {
    const Bytes payload = bytesOf("0123456789abcdefghijklmnopqrstuvwxyz!");
    // The payload is 37 bytes, so L = 77.
    const auto L = static_cast<uint32_t>(payload.size() + 40);
    const Block iv = zmtest::arrayFromHex<16>("00112233445566778899aabbccddeeff");
    struct Case {
        const char* label;
        uint32_t n, p;
    };
    // In the edge cases, n = 0 allows any p up to the payload end. The p + n = L - 40 case (10 +
    // 27 = 37) ends exactly on the last payload byte, and p = 0 with n = 37 covers the whole
    // payload.
    for (const Case& c : {Case{"n = 0 copies through", 0, 5}, Case{"n = 0, p = 0", 0, 0},
                          Case{"p = 0, n = L - 40", L - 40, 0}, Case{"p + n = L - 40", 10, L - 50},
                          Case{"span inside", 7, 11}}) {
        SCOPED_TRACE(c.label);
        const Bytes data = container(kTag, c.n, c.p, iv, payload);
        Bytes out;
        Block tag{};
        ModelCrypto(kKey).decryptBuffer(data.data(), L, out, tag);
        // Expected: the payload with the span combined with the key stream.
        Bytes stream(c.n, 0);
        // The stream starts as zeros and is encrypted in place, so it ends up holding the raw key
        // stream for n bytes.
        Util::Cryptography::detail::aesCtr(kKey.data(), iv.data(), stream.data(), stream.size(), stream.data());
        Bytes expected = payload;
        // Only bytes p to p + n - 1 are combined with the stream; the rest of the payload is
        // expected untouched.
        for (uint32_t i = 0; i < c.n; ++i) expected[c.p + i] ^= stream[i];
        EXPECT_EQ(out, expected);
        // A second check that does not depend on aesCtr: with n = 0 the output is the payload
        // itself.
        if (c.n == 0) {
            EXPECT_EQ(out, payload);
        }
    }
    // A bare header is an empty model.
    const Bytes header = container(kTag, 0, 0, iv, {});
    Bytes out = bytesOf("old");
    Block tag{};
    // With L = 40 the payload is empty, and the prefilled "old" must be cleared.
    ModelCrypto(kKey).decryptBuffer(header.data(), 40, out, tag);
    EXPECT_TRUE(out.empty());
}

TEST(ModelCrypto, MalformedContainersAreRefusedBeforeAnyByteIsTouched) {
    const Block iv{};
    struct Case {
        const char* label;
        uint32_t length, n, p;
    };
    // Each case breaks one rule. L below 40 cannot hold the header, and the span must fit in the L
    // - 40 payload bytes. With L = 100 (60 payload bytes), 31 + 30 = 61 and n = 61 each go one
    // byte past. 0xFFFFFFFF + 1 wraps to 0 in 32 bits, and 0xFFFFFFF0 + 0x20 wraps to 0x10 = 16,
    // which a plain 32-bit sum check would accept.
    for (const Case& c : {Case{"L = 0", 0, 0, 0}, Case{"L = 39", 39, 0, 0}, Case{"L = 40, n = 1", 40, 1, 0},
                          Case{"L = 40, p = 1", 40, 0, 1}, Case{"p + n = L - 39", 100, 30, 31},
                          Case{"n = L - 39", 100, 61, 0}, Case{"32-bit wrap of p + n", 100, 0xFFFFFFFFu, 1},
                          Case{"32-bit wrap, large p", 100, 0x20, 0xFFFFFFF0u}}) {
        SCOPED_TRACE(c.label);
        // The payload is L - 40 filler bytes when L exceeds 40. Otherwise the resize below cuts
        // the 40-byte header down to L bytes.
        Bytes data = container(kTag, c.n, c.p, iv, Bytes(c.length > 40 ? c.length - 40 : 0, 0xAB));
        // Exactly `length` bytes on the heap, so the sanitizer sees any overread.
        data.resize(c.length);
        data.shrink_to_fit();
        Bytes out = bytesOf("unchanged");
        Block tag{};
        try {
            ModelCrypto(kKey).decryptBuffer(data.data(), c.length, out, tag);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Malformed model container");
        }
        // On refusal, both the output and the tag must keep their prior contents.
        EXPECT_EQ(out, bytesOf("unchanged"));
        EXPECT_EQ(tag, Block{});
    }
}

TEST(ModelCrypto, CounterCarriesAcrossBytes) {
    // Counter blocks whose low bytes are 0xFF: the next block must be the
    // 128-bit big-endian successor, all the way to the wrap of 16 bytes.
    for (int ones : {1, 2, 4, 8, 15, 16}) {
        SCOPED_TRACE(std::to_string(ones) + " low bytes 0xFF");
        Block iv = zmtest::arrayFromHex<16>("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
        // Setting the last ones bytes to FF forces a carry across that many bytes. With 16, the
        // counter wraps to all zeros.
        for (int i = 16 - ones; i < 16; ++i) iv[i] = 0xFF;
        // Decrypting zeros yields the key stream itself.
        const Bytes data = container(kTag, 48, 0, iv, Bytes(48, 0));
        Bytes stream;
        Block tag{};
        ModelCrypto(kKey).decryptBuffer(data.data(), static_cast<uint32_t>(data.size()), stream, tag);
        Block counter = iv;
        // Block k must equal AES of the IV incremented k times, checked through single-block ECB.
        for (int block = 0; block < 3; ++block, counter = plusOne(counter)) {
            const Block expected = aesBlock(kKey, counter);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stream.begin() + 16 * block)) << "block " << block;
        }
    }
}

TEST(ModelCrypto, KeyStreamContinuesAcrossChunks) {
    Bytes plain(1000);
    // A non-constant byte pattern, so a key stream misaligned by any offset would change the
    // result.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 7 + 3);
    const Block iv = zmtest::arrayFromHex<16>(zmtest::kNistCounter);
    Bytes whole(plain.size());
    Util::Cryptography::detail::aesCtr(kKey.data(), iv.data(), plain.data(), plain.size(), whole.data());
    // The chunk argument splits the work. Sizes 1, 7 and 17 end chunks mid-block, so the unused
    // key-stream bytes of a block must carry into the next chunk to match the one-call result.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{16}, size_t{17}, size_t{999}}) {
        SCOPED_TRACE(chunk);
        Bytes pieces = plain;  // in place
        Util::Cryptography::detail::aesCtr(kKey.data(), iv.data(), pieces.data(), pieces.size(), pieces.data(), chunk);
        EXPECT_EQ(pieces, whole);
    }
}

TEST(ModelCrypto, WriterRoundTripsAndDrawsFreshIVs) {
    ModelCrypto cipher(kKey);
    const Bytes plain = bytesOf("prefix|the encrypted span of the model|tail");
    Bytes first, second;
    // Encrypts n = 32 bytes from p = 7, so plain bytes 7 to 38 are encrypted and bytes 0 to 6 and
    // 39 onward stay plain.
    cipher.encryptChunk(plain.data(), static_cast<uint32_t>(plain.size()), 32, 7, kTag, first);
    cipher.encryptChunk(plain.data(), static_cast<uint32_t>(plain.size()), 32, 7, kTag, second);
    ASSERT_EQ(first.size(), plain.size() + 40);
    // The IV sits at container bytes 24 to 39, after the tag and the two counts. Two writes of the
    // same input must differ there.
    EXPECT_FALSE(std::equal(first.begin() + 24, first.begin() + 40, second.begin() + 24)) << "IV reused";
    // The plain parts stand in the container as they are.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 7, first.begin() + 40));
    EXPECT_TRUE(std::equal(plain.begin() + 39, plain.end(), first.begin() + 40 + 39));
    // The span at offset 47 (40 + 7) must not equal the plaintext.
    EXPECT_FALSE(std::equal(plain.begin() + 7, plain.begin() + 39, first.begin() + 47));

    uint32_t n = 0, p = 0;
    Block iv{}, tag{};
    cipher.readMetadata(first.data(), n, p, iv, tag);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(p, 7u);
    EXPECT_EQ(tag, kTag);

    // Decrypting in place: the container is the output vector's own memory.
    cipher.decryptBuffer(first.data(), static_cast<uint32_t>(first.size()), first, tag);
    EXPECT_EQ(first, plain);

    Bytes whole;
    // encryptBuffer covers the whole input: n equals the input size and p is 0.
    cipher.encryptBuffer(plain.data(), static_cast<uint32_t>(plain.size()), kTag, whole);
    cipher.readMetadata(whole.data(), n, p, iv, tag);
    EXPECT_EQ(n, plain.size());
    EXPECT_EQ(p, 0u);
    Bytes back;
    cipher.decryptBuffer(whole.data(), static_cast<uint32_t>(whole.size()), back, tag);
    EXPECT_EQ(back, plain);

    Bytes empty;
    // A null pointer with length 0 yields a 40-byte header with an empty payload.
    cipher.encryptBuffer(nullptr, 0, kTag, empty);
    EXPECT_EQ(empty.size(), 40u);
}

TEST(ModelCrypto, WriterRefusesSpansPastTheData) {
    ModelCrypto cipher(kKey);
    const Bytes plain(10, 1);
    struct Case {
        uint32_t n, p;
    };
    // Against 10 bytes of data, 11 and 6 + 5 overrun. The last two cases wrap 32-bit sums to 0,
    // which must still be refused.
    for (const Case& c : {Case{11, 0}, Case{0, 11}, Case{6, 5}, Case{0xFFFFFFFFu, 1}, Case{1, 0xFFFFFFFFu}}) {
        SCOPED_TRACE(std::to_string(c.n) + "/" + std::to_string(c.p));
        Bytes out = bytesOf("unchanged");
        try {
            cipher.encryptChunk(plain.data(), 10, c.n, c.p, kTag, out);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Error, trying to encrypt out of range!");
        }
        EXPECT_EQ(out, bytesOf("unchanged"));
    }
}

TEST(ModelCrypto, KeySetting) {
    // A container under the NIST key, as a packer with that key writes it.
    Bytes data;
    const Bytes plain = bytesOf("model weights");
    // The container is written with kKey passed directly. Each block below expects the key from
    // ZM_MODEL_KEY to match it or not.
    ModelCrypto(kKey).encryptBuffer(plain.data(), static_cast<uint32_t>(plain.size()), kTag, data);
    Block tag{};
    {
        // ZM_MODEL_KEY is read as hex by the default constructor.
        zmtest::ScopedEnv env("ZM_MODEL_KEY", zmtest::kNistKey);
        Bytes out;
        ModelCrypto().decryptBuffer(data.data(), static_cast<uint32_t>(data.size()), out, tag);
        EXPECT_EQ(out, plain);
    }
    {
        // The test expects this uppercase spelling to decrypt the same container, so hex case does
        // not matter.
        zmtest::ScopedEnv env("ZM_MODEL_KEY", std::string("2B7E151628AED2A6ABF7158809CF4F3C"));
        Bytes out;
        ModelCrypto().decryptBuffer(data.data(), static_cast<uint32_t>(data.size()), out, tag);
        EXPECT_EQ(out, plain);
    }
    // Both an unset variable and an empty one fall back to a built-in key. Decryption then yields
    // something other than the plaintext.
    for (const std::optional<std::string>& unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        zmtest::ScopedEnv env("ZM_MODEL_KEY", unset);
        Bytes out;
        ModelCrypto().decryptBuffer(data.data(), static_cast<uint32_t>(data.size()), out, tag);
        EXPECT_NE(out, plain) << "the built-in default is not the NIST key";
    }
    // The refused forms are 31 hex digits, 33 hex digits, non-hex characters, a leading space
    // before 31 digits, and plain text. The same message is expected for all of them.
    for (const std::string bad : {"2b7e151628aed2a6abf7158809cf4f3", "2b7e151628aed2a6abf7158809cf4f3c0",
                                  "2b7e151628aed2a6abf7158809cf4fXY", " 2b7e151628aed2a6abf7158809cf4f3",
                                  "short secret"}) {
        SCOPED_TRACE(bad);
        zmtest::ScopedEnv env("ZM_MODEL_KEY", bad);
        try {
            // The constructor itself throws, before any decryption.
            ModelCrypto cipher;
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Encryption key must be 16 bytes");
        }
    }
}

TEST(Crypto, TextKeyMustHold16Bytes) {
    // Only the text key's length is tested: 0, 15 and 17 bytes are refused and 16 is accepted.
    for (const std::string& key : {std::string(), std::string(15, 'k'), std::string(17, 'k')}) {
        SCOPED_TRACE(key.size());
        try {
            Util::Cryptography::Crypto crypto(key);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Encryption key must be 16 bytes");
        }
    }
    EXPECT_NO_THROW(Util::Cryptography::Crypto(std::string(16, '\0')));
    Util::Cryptography::Crypto crypto(std::string(16, 'k'));
    Block a{}, b{};
    // Two calls on one instance must give different IVs.
    crypto.generateIV(a);
    crypto.generateIV(b);
    EXPECT_NE(a, b);
}

}  // namespace
