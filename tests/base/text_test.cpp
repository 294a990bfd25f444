#include "base/text.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace dizazuzaviru::text {
namespace {

TEST(Shortest, WritesPlainDecimalsThatReadBack) {
    struct Case {
        double value;
        std::string_view text;
    };
    const Case cases[] = {{0.0, "0"},
                          {-0.0, "-0"},
                          {7.0, "7"},
                          {7.5, "7.5"},
                          {0.0000045, "0.0000045"},
                          {1e21, "1000000000000000000000"},
                          {0.1 + 0.2, "0.30000000000000004"},
                          {-250.25, "-250.25"},
                          {1e-7, "0.0000001"},
                          {123456789.0, "123456789"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shortest(c.value), c.text);
    }
    EXPECT_EQ(shortest(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(shortest(std::nan("")), "NaN");
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(quoted("gcp"), "\"gcp\"");
    EXPECT_EQ(quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
    EXPECT_EQ(quoted("\xc3\xa9"), "\"\xc3\xa9\"");
}

TEST(Utf8, RefusesMalformedBytes) {
    EXPECT_TRUE(is_utf8("plain \xc3\xa9 \xe2\x80\x94"));
    EXPECT_FALSE(is_utf8("\xff"));
    EXPECT_FALSE(is_utf8("\xc3"));
    EXPECT_FALSE(is_utf8("\xc0\xaf"));     // overlong
    EXPECT_FALSE(is_utf8("\xed\xa0\x80")); // surrogate
}

} // namespace
} // namespace dizazuzaviru::text
