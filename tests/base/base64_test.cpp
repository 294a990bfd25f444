/*
 * Encodes and decodes the same fixed pairs in both directions, then checks the wording of three
 * decoding errors and that padding in mid-input is refused.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::base64::base64_test {
namespace {

TEST(Base64, RoundTripsTheStandardVectorsAndNamesABadByte) {
    struct Case {
        std::string_view plain;
        std::string_view coded;
    };
    constexpr Case cases[] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"},
                              {"\xff\xfe\x00", "//4A"}};
    for (const auto& c : cases) {
        // A string_view made from a literal stops at its first NUL, so the last row views 2 bytes;
        // taking 3 from its data brings the zero byte back.
        const std::string plain(c.plain.data(), c.plain == "\xff\xfe\x00" ? 3 : c.plain.size());
        SCOPED_TRACE(c.coded);
        EXPECT_EQ(encode(plain), c.coded);
        EXPECT_EQ(decode(c.coded).value(), plain);
    }
    EXPECT_EQ(decode("Zm9").error(), "invalid length 3 (not a multiple of 4)");
    EXPECT_EQ(decode("Zm*v").error(), "invalid byte at offset 2");
    // Padding may fill the last two places of a group, so the first = is already the bad byte.
    EXPECT_EQ(decode("Z===").error(), "invalid byte at offset 1");
    EXPECT_FALSE(decode("Zg==Zm9v").has_value());
}

} // namespace
} // namespace dizazuzaviru::base64::base64_test
