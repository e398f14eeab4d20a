/*
 * Checks the letter encoding of bytes: each byte becomes two letters counted from a, high nibble
 * first, and decoding reverses it across all 256 byte values.
 */
#include "ap_encoding.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(ApEncoding, EncodesTwoLettersPerByteHighNibbleFirst) {
    const Bytes bytes = {0x00, 0xFF, 0x1F};
    EXPECT_EQ(Util::apEncodeToString(bytes.data(), bytes.size()), "aappbp");
    EXPECT_EQ(Util::apEncodeToString(nullptr, 0), "");
    const float one = 1.0f;  // 0x3F800000, little-endian in memory
    EXPECT_EQ(Util::apEncodeToString(&one, sizeof one), "aaaaiadp");
    char raw[7] = "xxxxxx";
    // apEncode writes into the caller's buffer and adds no terminator, so the trailing x letters
    // must survive.
    Util::Encoding::apEncode(raw, bytes.data(), 2);
    EXPECT_STREQ(raw, "aappxx") << "writes exactly 2 x length letters";
}

TEST(ApEncoding, Decodes) {
    struct Case {
        std::string text;
        Bytes bytes;
    };
    // Decoding drops an odd trailing letter and does not reject letters outside a to p; "zz" gives
    // 0x99.
    for (const Case& c : {Case{"aappbp", {0x00, 0xFF, 0x1F}}, Case{"aap", {0x00}}, Case{"", {}}, Case{"a", {}},
                          Case{"zz", {0x99}}, Case{"AA", {0xE0}}, Case{"\xff\x80", {0xFF}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Util::apDecodeToVector(c.text), c.bytes);
    }
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(Util::apDecodeToVector(Util::apEncodeToString(all.data(), all.size())), all);
}

}  // namespace
