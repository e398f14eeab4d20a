/*
 * Tests two string helpers. removeLeadingSpaces strips only leading space characters. isValidUtf8
 * accepts only well-formed UTF-8, judging the whole length of the string, embedded NULs included.
 */
#include "string_utils.h"

#include <gtest/gtest.h>

namespace {

TEST(RemoveLeadingSpaces, OnlyBlanksAreRemoved) {
    struct Case {
        std::string in, out;
    };
    // Only the space character is removed: a tab stops the scan, so " \t mixed" keeps "\t mixed".
    // Trailing spaces stay, and all-space input becomes empty.
    for (const Case& c : {Case{"  two words", "two words"}, Case{"none", "none"}, Case{"\tTab", "\tTab"},
                          Case{" \t mixed", "\t mixed"}, Case{"", ""}, Case{"   ", ""}, Case{"trailing  ", "trailing  "}}) {
        SCOPED_TRACE("\"" + c.in + "\"");
        EXPECT_EQ(Util::removeLeadingSpaces(c.in), c.out);
    }
}

TEST(IsValidUtf8, WellFormedSequencesOnly) {
    struct Case {
        const char* label;
        std::string text;
        bool valid;
    };
    // The refusals are overlong encodings, UTF-16 surrogates (ED A0 80), code points above
    // U+10FFFF, lead bytes F5 and FF, and sequences cut short. The accepted edges are U+10FFFF
    // itself and ED 9F BF, the last sequence before the surrogates.
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "alice", true},
        {"nul inside", std::string("a\0b", 3), true},
        {"two bytes", "Jos\xC3\xA9", true},
        {"three bytes", "\xE6\x9D\x8E", true},
        {"four bytes", "\xF0\x9F\x98\x80", true},
        {"largest code point", "\xF4\x8F\xBF\xBF", true},
        {"last before surrogates", "\xED\x9F\xBF", true},
        {"lone continuation", "\x80", false},
        {"latin-1 byte", "Jos\xE9", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"overlong four bytes", "\xF0\x80\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"byte FF", "\xFF", false},
        {"truncated at end", "ab\xE6\x9D", false},
        {"continuation missing", "\xC3" "A", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Util::isValidUtf8(c.text), c.valid);
    }
}

}  // namespace
