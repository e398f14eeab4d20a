#include "string_utils.h"

#include <gtest/gtest.h>

namespace {

TEST(RemoveLeadingSpaces, OnlyBlanksAreRemoved) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : {Case{"  two words", "two words"}, Case{"none", "none"}, Case{"\tTab", "\tTab"},
                          Case{" \t mixed", "\t mixed"}, Case{"", ""}, Case{"   ", ""}, Case{"trailing  ", "trailing  "}}) {
        SCOPED_TRACE("\"" + c.in + "\"");
        EXPECT_EQ(Util::removeLeadingSpaces(c.in), c.out);
    }
}

}  // namespace
