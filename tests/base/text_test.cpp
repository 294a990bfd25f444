#include "base/text.hpp"
#include "support/process.hpp"
#include "support/tools.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::text::text_test {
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

TEST(Quoted, ShowsEveryControlAndStrayByteAsAnEscape) {
    // ESC starting a colour, an OSC title sequence ended by BEL, a C1 CSI (U+009B), DEL and a
    // byte that is not UTF-8.
    EXPECT_EQ(text::quoted("\x1b[31mred"), "\"\\u{1b}[31mred\"");
    EXPECT_EQ(text::quoted("\x1b]0;owned\x07"), "\"\\u{1b}]0;owned\\u{7}\"");
    EXPECT_EQ(text::quoted("\xc2\x9b"
                           "2J"),
              "\"\\u{9b}2J\"");
    EXPECT_EQ(text::quoted("a\x7f"), "\"a\\u{7f}\"");
    EXPECT_EQ(text::quoted("a\xff"
                           "b"),
              "\"a\\x{ff}b\"");
    // U+00A0 and above are text, not controls.
    EXPECT_EQ(text::quoted("\xc2\xa0\xe2\x80\x94"), "\"\xc2\xa0\xe2\x80\x94\"");
}

TEST(Quoted, CutsALongValueAfterTwoHundredCharacters) {
    EXPECT_EQ(text::quoted(std::string(200, 'a')), "\"" + std::string(200, 'a') + "\"");
    EXPECT_EQ(text::quoted(std::string(201, 'a')), "\"" + std::string(200, 'a') + "\u2026\"");
    // Characters, not bytes: a multi-byte character is never split.
    std::string accents;
    for (int i = 0; i < 300; ++i) {
        accents += "\xc3\xa9";
    }
    const auto shown = text::quoted(accents);
    EXPECT_EQ(shown, "\"" + accents.substr(0, 400) + "\u2026\"");
    // A value of any size costs a message the same.
    EXPECT_LT(text::quoted(std::string(50u << 20, 'x')).size(), 300u);
}

TEST(ShellWord, LeavesAPlainWordAndSingleQuotesEveryOther) {
    struct Case {
        std::string_view value;
        std::string_view word;
    };
    constexpr Case cases[] = {
        {"/home/op/.dizazuzaviru/installs/zizizoz-1a/state.json",
         "/home/op/.dizazuzaviru/installs/zizizoz-1a/state.json"},
        {"a+b,c_d", "a+b,c_d"},
        {"/tmp/my store/state.json", "'/tmp/my store/state.json'"},
        {"it's", "'it'\\''s'"},
        {"$HOME `id` *", "'$HOME `id` *'"},
        {"-x", "'-x'"},
        {"", "''"},
        // A control character is written back by printf, never shown inside quotes.
        {"/tmp/a\x01"
         "b",
         "\"$(printf '/tmp/a\\001b')\""},
        {"-it's 5%\\!\t", "\"$(printf '\\055it\\047s 5\\045\\134\\041\\011')\""},
        {"/tmp/a\n", "\"$(printf '/tmp/a')\"'\n'"},
        {"\n\n", "'\n\n'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(text::shell_word(c.value), c.word);
    }
}

// Whatever a value holds, its word shows on a terminal as it stands (no escape of
// `terminal_safe` stands in for a byte of it), and the word pasted into a POSIX shell, or bash,
// gives back its very bytes.
TEST(ShellWord, AnyValueReadsBackThroughAShellAndShowsAsItStands) {
    const std::string values[] = {
        "/tmp/answers\x01.json",
        "/tmp/my tape\x1b[31m red\x1b[0m.json",
        "/tmp/tab\there/line\nbreak",
        "/tmp/ends in line feeds\n\n",
        "\n",
        "-x\x07",
        "it's 100% \\ ! $HOME `id` \"q\" (p) \x7f",
        "/tmp/c1 \xc2\x9b bidi \xe2\x80\xae caf\xc3\xa9",
        "/tmp/not utf-8 \xff\xfe\xc3 nor whole \xe2\x80",
        "\x01-leading control",
    };
    std::vector<std::string> shells = {"/bin/sh"};
    if (const auto bash = testkit::on_path("bash")) {
        shells.push_back(*bash);
    }
    for (const auto& value : values) {
        SCOPED_TRACE(testing::PrintToString(value));
        const std::string word = text::shell_word(value);
        // The line feeds a word may hold reach the terminal as they are.
        EXPECT_EQ(text::terminal_safe(word), word);
        for (const auto& shell : shells) {
            SCOPED_TRACE(shell);
            const auto ran =
                testkit::run_program(shell, testkit::Run{.args = {"-c", "printf %s " + word}});
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_EQ(ran.out, value) << word;
        }
    }
}

TEST(Cut, KeepsShortTextsAndCutsLongOnes) {
    EXPECT_EQ(cut("eastus"), "eastus");
    EXPECT_EQ(cut(std::string(201, 'r')), std::string(200, 'r') + "\u2026");
    EXPECT_EQ(cut("abcdef", 3), "abc\u2026");
}

TEST(TerminalSafe, EscapesControlsButKeepsLinesAndTabs) {
    struct Case {
        std::string_view text;
        std::string_view shown;
    };
    const Case cases[] = {
        {"plain text\n\tindented\n", "plain text\n\tindented\n"},
        {"caf\xc3\xa9 \xe2\x80\x94 \xc2\xa0", "caf\xc3\xa9 \xe2\x80\x94 \xc2\xa0"},
        {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
        {"over\rwrite", "over\\u{d}write"},
        {std::string_view("\x7f\x01\x00", 3), "\\u{7f}\\u{1}\\u{0}"},
        {"\xc2\x9b\xc2\x80\xc2\x9f", "\\u{9b}\\u{80}\\u{9f}"},
        {"\x9b"
         "2J \xff \xc3",
         "\\x{9b}2J \\x{ff} \\x{c3}"},
        // The bidirectional embeddings, overrides and isolates reorder what follows them; the
        // marks beside them (U+2029, U+202F, U+2065, U+206A) are left as they are.
        {"a\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9z",
         "a\\u{202a}\\u{202e}\\u{2066}\\u{2069}z"},
        {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(terminal_safe(std::string(c.text)), c.shown);
    }
    EXPECT_EQ(quoted("txt.exe\xe2\x80\xae"
                     "gpj"),
              "\"txt.exe\\u{202e}gpj\"");
}

TEST(TerminalSafeJson, EscapesDelAndC1InsideStringsAndReadsBackTheSame) {
    const std::string text = "{\"a\": \"x\x7f\xc2\x9b\xc2\xa0\\u001b\"}";
    EXPECT_EQ(terminal_safe_json(text), "{\"a\": \"x\\u007f\\u009b\xc2\xa0\\u001b\"}");
    EXPECT_EQ(nlohmann::json::parse(terminal_safe_json(text)), nlohmann::json::parse(text));
    const std::string bidi = "{\"a\": \"x\xe2\x80\xaey\xe2\x81\xa9\"}";
    EXPECT_EQ(terminal_safe_json(bidi), "{\"a\": \"x\\u202ey\\u2069\"}");
    EXPECT_EQ(nlohmann::json::parse(terminal_safe_json(bidi)), nlohmann::json::parse(bidi));
}

TEST(SizeText, NamesLimitsInTheirUnit) {
    EXPECT_EQ(size_text(16u << 20), "16 MiB");
    EXPECT_EQ(size_text(4096), "4 KiB");
    EXPECT_EQ(size_text(1000), "1000 bytes");
}

TEST(Utf8, RefusesMalformedBytes) {
    EXPECT_TRUE(is_utf8("plain \xc3\xa9 \xe2\x80\x94"));
    EXPECT_FALSE(is_utf8("\xff"));
    EXPECT_FALSE(is_utf8("\xc3"));
    EXPECT_FALSE(is_utf8("\xc0\xaf"));     // overlong
    EXPECT_FALSE(is_utf8("\xed\xa0\x80")); // surrogate
}

TEST(LossyUtf8, KeepsWellFormedTextAndReplacesEachBadSequenceOnce) {
    const std::string bad = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain \xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
         "plain \xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
        {"a\xff"
         "b",
         "a" + bad + "b"},
        {"\xc3", bad},                               // unfinished at the end
        {"\xe2\x80x", bad + "x"},                    // unfinished: its good prefix is one mark
        {"\xc0\xaf", bad + bad},                     // overlong: two stray bytes
        {"\xe0\x80\x80", bad + bad + bad},           // overlong three-byte form
        {"\xed\xa0\x80", bad + bad + bad},           // a surrogate
        {"\xf4\x90\x80\x80", bad + bad + bad + bad}, // past U+10FFFF
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},    // U+10FFFF itself
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        const auto text = lossy_utf8(c.bytes);
        EXPECT_EQ(text, c.text) << c.bytes;
        EXPECT_TRUE(is_utf8(text)) << c.bytes;
    }
}

TEST(UnsignedDecimal, ReadsDigitsAfterOneOptionalPlusWithinSixtyFourBits) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"+7", 7},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"+-1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1x", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa3", std::nullopt}, // a digit of another script
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unsigned_decimal(c.text), c.value) << c.text;
    }
}

TEST(Characters, CountsScalarValuesAndStrayBytesAsOne) {
    struct Case {
        std::string_view text;
        std::size_t count;
    };
    constexpr Case cases[] = {{"", 0},
                              {"volume", 6},
                              {"Gr\xc3\xbc\xc3\x9f"
                               "e",
                               5},                                 // two-byte characters
                              {"\xe2\x80\x94\xf0\x9f\x90\x98", 2}, // three and four bytes
                              {"a\xff"
                               "b",
                               3},          // a stray byte
                              {"\xc3", 1}}; // a cut sequence
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(characters(c.text), c.count);
    }
}

} // namespace
} // namespace dizazuzaviru::text::text_test
