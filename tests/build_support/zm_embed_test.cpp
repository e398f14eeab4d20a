// The build's file embedding: exact bytes, exact length, and a zero byte after
// text data that the length does not count.
#include <gtest/gtest.h>

#include <cstring>

#include "embedded/embed_test_bin.h"
#include "embedded/embed_test_param.h"
#include "test_paths.h"

TEST(EmbedFile, TextGetsATerminatorOutsideItsLength) {
    const std::string file = zmtest::readFile(EMBED_PARAM_FILE);
    ASSERT_EQ(embed_test_param_len, file.size());
    EXPECT_EQ(std::memcmp(embed_test_param, file.data(), file.size()), 0);
    EXPECT_EQ(embed_test_param[embed_test_param_len], 0);
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(embed_test_param)), file.size());
}

TEST(EmbedFile, BinaryIsByteExact) {
    const std::string file = zmtest::readFile(EMBED_BIN_FILE);
    ASSERT_EQ(embed_test_bin_len, file.size());
    EXPECT_EQ(std::memcmp(embed_test_bin, file.data(), file.size()), 0);
}
