#include "base/unicode_case.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::unicode_case::unicode_case_test {
namespace {

TEST(UnicodeCase, MapsWholeTextsByTheFullMappings) {
    struct Case {
        std::string_view text;
        std::string_view lower;
        std::string_view upper;
    };
    const Case cases[] = {
        {"AWS 1", "aws 1", "AWS 1"},
        {"Gr\u00f6\u00dfe", "gr\u00f6\u00dfe", "GR\u00d6SSE"},
        // The Kelvin sign lowers to the ASCII letter, so it can name an ASCII command.
        {"\u212a", "k", "\u212a"},
        {"\u0130", "i\u0307", "\u0130"},
        {"\u03a3\u03b1", "\u03c3\u03b1", "\u03a3\u0391"},
        // Alternating pairs (Latin Extended-A) and a four-byte letter (Deseret).
        {"\u0100\u0101\u0102", "\u0101\u0101\u0103", "\u0100\u0100\u0102"},
        {"\U00010400", "\U00010428", "\U00010400"},
        {"\u00c0\u00d7\u00de", "\u00e0\u00d7\u00fe", "\u00c0\u00d7\u00de"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lower(c.text), c.lower);
        EXPECT_EQ(upper(c.text), c.upper);
    }
}

TEST(UnicodeCase, PassesBytesThatAreNotUtf8Through) {
    const std::string stray = "A\xff"
                              "B\xc3";
    EXPECT_EQ(lower(stray), "a\xff"
                            "b\xc3");
    EXPECT_EQ(upper("\xed\xa0\x80x"), "\xed\xa0\x80X"); // an encoded surrogate
}

} // namespace
} // namespace dizazuzaviru::unicode_case::unicode_case_test
