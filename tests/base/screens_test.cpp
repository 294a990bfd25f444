#include "base/screens.hpp"
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::screens::base_screens_test {
namespace {

TEST(QuestionLine, PutsTheBracketInOneColumnCountingCharacters) {
    struct Case {
        std::string text;
        std::optional<std::string_view> bracket;
        std::size_t width;
        std::string line;
    };
    const std::string seventy(70, 'x');
    const std::vector<Case> cases = {
        {"Backups you can restore from?", "yes", 64,
         "Backups you can restore from?" + std::string(35, ' ') + "[yes]"},
        {"How many tenants (companies) will have their own space?", std::nullopt, 66,
         "How many tenants (companies) will have their own space?" + std::string(11, ' ') + "[__]"},
        // Characters, not bytes: six two-byte letters take six columns.
        {"\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", std::nullopt, 10,
         "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4    [__]"},
        {seventy, std::nullopt, 66, seventy + " [__]"},
        {std::string(66, 'y'), "24", 66, std::string(66, 'y') + " [24]"},
        {"", std::nullopt, 3, "   [__]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(boxed(c.text, c.bracket, c.width), c.line);
    }
    EXPECT_EQ(how_big_line("Q", std::nullopt), boxed("Q", std::nullopt, 66));
    EXPECT_EQ(text::characters(how_big_line("How many?", "7")), 66 + 3);
}

TEST(RegionScreen, ShowsThreeExamplesOfTheCloudUnderTheSearchHint) {
    const std::string head = "Which region? Pick the one closest to the people who will use it.\n"
                             "(type to search)  ";
    EXPECT_EQ(head.size(), 84u);
    const std::string pad(18, ' ');
    const std::string aws = head + "us-east-1  N. Virginia\n" + pad + "us-west-2  Oregon\n" + pad
                            + "eu-west-1  Ireland \u2026\n";
    EXPECT_EQ(where_("aws"), aws);
    // Only exactly "azure" is Azure.
    EXPECT_EQ(where_("AZURE"), aws);
    EXPECT_EQ(where_(""), aws);
    EXPECT_EQ(where_("azure"), head + "eastus  East US\n" + pad + "westus2  West US 2\n" + pad
                                   + "westeurope  West Europe\n");
}

} // namespace
} // namespace dizazuzaviru::screens::base_screens_test
