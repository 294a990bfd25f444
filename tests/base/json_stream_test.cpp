/*
 * Drives the streaming JSON reader over texts handed out in pieces of chosen size and checks that
 * the result does not depend on where the pieces break. Skipping is compared with nlohmann::json,
 * first on a table and then on randomly damaged documents. Reading is checked call by call: a
 * container is opened, member() or element() steps through it, and a value is read or skipped
 * before the next step. Other tests cover error messages, limits against input without end,
 * repeated members in nested records and very deep nesting.
 */
#include "base/json_stream.hpp"
#include "support/price_fakes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

namespace dizazuzaviru::json_stream::json_stream_test {
namespace {

using testkit::PieceStream;

// Whether the reader takes the text as one JSON document, skipping it whole.
bool skips(const std::string& text, std::size_t piece = 8192) {
    PieceStream stream(text, piece);
    Reader reader(stream);
    // skip() takes one value; finish() is needed as well, or text after it, as in {"a": 1}{},
    // would pass.
    return reader.skip() && reader.finish();
}

TEST(JsonStreamSkip, AcceptsExactlyWhatJsonAccepts) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The later rows hold bad text inside strings: surrogates without their partner, a raw tab,
    // and broken UTF-8. Of the byte sequences, c0 af is an overlong form, ed a0 80 encodes a
    // surrogate and f4 90 80 80 lies above U+10FFFF.
    const Case cases[] = {
        {R"({"a": [1, -2.5e+3, true, false, null, "x"], "b": {}})", true},
        {R"([[], {}, [{}], ""])", true},
        {"  \n\t 0 \r\n", true},
        {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", true},
        {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", true},
        {"", false},
        {"   ", false},
        {R"({"a": 1,})", false},
        {R"([1, 2,])", false},
        {R"({"a" 1})", false},
        {R"({a: 1})", false},
        {R"({"a": 1} x)", false},
        {R"({"a": 1}{})", false},
        {"[01]", false},
        {"[1.]", false},
        {"[.5]", false},
        {"[-]", false},
        {"[1e]", false},
        {"[+1]", false},
        {"[tru]", false},
        {"[nul]", false},
        {"[True]", false},
        {R"(["\x"])", false},
        {R"(["\u12"])", false},
        {R"(["\ud800"])", false},
        {R"(["\udc00"])", false},
        {R"(["\ud800\u0041"])", false},
        {"[\"a\tb\"]", false},
        {"[\"\xc3\"]", false},
        {"[\"\xc0\xaf\"]", false},
        {"[\"\xed\xa0\x80\"]", false},
        {"[\"\xf4\x90\x80\x80\"]", false},
        {"[\"\xff\"]", false},
        {R"({"a": [1, 2)", false},
        {R"({"a": "unterminated)", false},
        {R"([1 2])", false},
        {R"({"a":1 "b":2})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(skips(c.text), c.ok);
        // Pieces of one byte put a break inside every escape, number, literal and UTF-8 sequence.
        EXPECT_EQ(skips(c.text, 1), c.ok) << "read one byte at a time";
        EXPECT_EQ(nlohmann::json::accept(c.text), c.ok) << "the case itself is mistaken";
    }
}

// Random edits of valid documents must be judged as the reference parser judges them, whatever
// the piece size the stream hands over.
TEST(JsonStreamSkip, AgreesWithTheReferenceParserOnMutatedDocuments) {
    const std::string seeds[] = {
        R"({"products": {"ABC": {"sku": "ABC", "attributes": {"k": "v\u00e9"}}}, "n": [1.5e-3, -0, 7]})",
        R"([{"a": [true, false, null]}, "caf\u00e9", {"": {}}, [[]], 12345678901234567890])",
        "{\"x\": \"\xe2\x82\xac\\n\", \"y\": [\"\\ud83d\\ude00\"]}",
        // Strings longer than one 16-byte step, with escapes, quotes and UTF-8 inside them.
        "{\"a long member name here\": \"Intel Xeon Scalable \\\"Sapphire\\\" \xc3\xa9 Rapids "
        "\\u00e9 and more text\",    \"b\":      [\"0123456789abcdefghij\", 1.25e+10]}",
    };
    // Besides JSON's own characters it has bytes that break a string: parts of a UTF-8 sequence,
    // ff, which UTF-8 does not use, and the control byte 01.
    const std::string alphabet = "{}[]:,\"\\ -.0123456789eEtrufalsn\xc3\xa9\xff\x01u";
    // The seed is fixed and the engine's sequence is set by the C++ standard, so a failure comes
    // back on the next run.
    std::mt19937 random(20250601);
    int checked = 0;
    for (const auto& seed : seeds) {
        for (int round = 0; round < 1500; ++round) {
            std::string text = seed;
            const int edits = 1 + static_cast<int>(random() % 3);
            // Erasing can empty the text, and the remainder by its size would then divide by zero.
            for (int e = 0; e < edits && !text.empty(); ++e) {
                const std::size_t at = random() % text.size();
                switch (random() % 3) {
                case 0:
                    text.erase(at, 1);
                    break;
                case 1:
                    text.insert(at, 1, alphabet[random() % alphabet.size()]);
                    break;
                default:
                    text[at] = alphabet[random() % alphabet.size()];
                }
            }
            SCOPED_TRACE(text);
            // An edit can leave the document valid, for example by changing a digit, so the
            // verdict is asked for and not assumed to be false.
            const bool expected = nlohmann::json::accept(text);
            ASSERT_EQ(skips(text), expected);
            // Pieces of 1 to 7 bytes stay below a 16-byte step, while the call before hands over
            // the whole text at once.
            ASSERT_EQ(skips(text, 1 + random() % 7), expected);
            ++checked;
        }
    }
    // Four seeds of 1500 rounds each; the count shows that no round was left out.
    EXPECT_EQ(checked, 6000);
}

TEST(JsonStreamRead, DecodesStringsAndKeepsNumberTextAcrossPieces) {
    const std::string text =
        R"({"name": "a\"b\\c\u00e9\ud83d\ude00", "price": 0.0960000000, "big": -1.5E+300, "list": [1, "two"]})";
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{8192}}) {
        SCOPED_TRACE(piece);
        PieceStream stream(text, piece);
        Reader reader(stream);
        ASSERT_TRUE(reader.begin_object("a record"));
        // The flag belongs to the caller, one for each open container, so the list further down
        // has its own and the object's is still right after it.
        bool first = true;
        std::string key;
        std::string value;
        ASSERT_TRUE(reader.member(first, key));
        EXPECT_EQ(key, "name");
        ASSERT_TRUE(reader.string(value, "a string"));
        EXPECT_EQ(value, "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80");
        ASSERT_TRUE(reader.member(first, key));
        ASSERT_TRUE(reader.number(value, "a number"));
        // The number comes back as it was written; a conversion to double would lose the trailing
        // zeros.
        EXPECT_EQ(value, "0.0960000000");
        ASSERT_TRUE(reader.member(first, key));
        ASSERT_TRUE(reader.number(value, "a number"));
        EXPECT_EQ(value, "-1.5E+300");
        ASSERT_TRUE(reader.member(first, key));
        EXPECT_EQ(key, "list");
        ASSERT_TRUE(reader.begin_array("a list"));
        bool first_element = true;
        ASSERT_TRUE(reader.element(first_element));
        // peek() consumes nothing: the skip after it takes the same number.
        EXPECT_EQ(reader.peek(), Kind::number);
        ASSERT_TRUE(reader.skip());
        ASSERT_TRUE(reader.element(first_element));
        ASSERT_TRUE(reader.skip_string("a string"));
        EXPECT_FALSE(reader.element(first_element));
        // False from element() or member() can mean the closing bracket or an error, so failed()
        // is asked before the end is accepted.
        EXPECT_FALSE(reader.member(first, key));
        EXPECT_FALSE(reader.failed());
        EXPECT_TRUE(reader.finish());
    }
}

TEST(JsonStreamRead, FailuresNameWhatWasExpectedAndWhere) {
    {
        TextStream stream(R"({"products": 5})");
        Reader reader(stream);
        bool first = true;
        std::string key;
        ASSERT_TRUE(reader.begin_object("an index"));
        ASSERT_TRUE(reader.member(first, key));
        EXPECT_FALSE(reader.begin_object("the products map"));
        // Positions in this message count from 1: {"products": and the blank after it take 13
        // bytes, so the 5 is byte 14.
        EXPECT_EQ(reader.error(), "invalid type: number, expected the products map at byte 14");
        EXPECT_FALSE(reader.skip()) << "a failed reader stays failed";
    }
    {
        TextStream stream(R"({"a": )");
        Reader reader(stream);
        EXPECT_FALSE(reader.skip());
        EXPECT_NE(reader.error().find("the input ends"), std::string::npos) << reader.error();
    }
    {
        testkit::PieceStream stream(R"({"a": [1, 2, 3)", 4, "connection reset by peer");
        Reader reader(stream);
        EXPECT_FALSE(reader.skip());
        // An error of the stream is passed on in its own words and is not reported as input that
        // ended early.
        EXPECT_EQ(reader.error(), "connection reset by peer");
    }
}

// A body that never ends: a prefix, then the same text again and again; it counts what it gave.
class Endless final : public stream::ByteStream {
public:
    Endless(std::string prefix, std::string repeated)
        : prefix_(std::move(prefix)), repeated_(std::move(repeated)) {}
    // Fills the whole buffer on each call and never reports an end, so it is up to the reader to
    // stop.
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
        for (std::size_t i = 0; i < size; ++i, ++given) {
            // Past the prefix the position wraps round the repeated text. With a prefix of 7 bytes
            // and a repeat of 2, byte 8 is (8 - 7) % 2 = 1, the second repeated character.
            buffer[i] = given < prefix_.size()
                            ? prefix_[given]
                            : repeated_[(given - prefix_.size()) % repeated_.size()];
        }
        return size;
    }
    // Serves as the position in the endless text and, being public, as the count the test compares
    // with the limit.
    std::uint64_t given = 0;

private:
    std::string prefix_;
    std::string repeated_;
};

TEST(JsonStreamLimits, AnEndlessTextIsRefusedAtTheLimitWithoutBeingHeld) {
    struct Case {
        std::string prefix;
        std::string repeated;
        bool keep; // read into a string (a kept field) or skipped
        std::string message;
    };
    // The text limit covers what is kept, member names included. A skipped string is not held, so
    // it runs on to the document limit, as blanks do, but a number is limited even when skipped.
    const Case cases[] = {
        {R"({"a": ")", "x", true, "a text longer than 4 KiB, the most kept of one field"},
        {R"({"a": ")", R"(\n)", true, "a text longer than 4 KiB, the most kept of one field"},
        {R"({")", "k", true, "a text longer than 4 KiB, the most kept of one field"},
        {R"({"a": ")", "x", false,
         "the input is longer than 64 KiB, the most read of one test reply; it was not read on"},
        {R"({"a": )", "7", false, "a number of more than 4096 characters"},
        {"", " ", false,
         "the input is longer than 64 KiB, the most read of one test reply; it was not read on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix + c.repeated);
        Endless stream(c.prefix, c.repeated);
        Reader reader(stream,
                      Limits{.text = 4096, .document = 64 * 1024, .what = "one test reply"});
        bool ok = false;
        // Here the member's name itself has no end, so member() has to refuse it and no value is
        // ever reached.
        if (c.prefix == "{\"") {
            bool first = true;
            std::string name;
            ok = reader.begin_object("a record") && reader.member(first, name);
        } else if (c.keep) {
            bool first = true;
            std::string name;
            std::string value;
            ok = reader.begin_object("a record") && reader.member(first, name)
                 && reader.string(value, "a string");
        } else {
            ok = reader.skip();
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(reader.error().rfind(c.message, 0), 0u) << reader.error();
        // Read no further than the limit and the buffer it was found in.
        EXPECT_LE(stream.given, 64u * 1024 + 8192);
    }
}

TEST(JsonStreamLimits, TextsAtTheLimitAndDocumentsWithinItRead) {
    const std::string text = "{\"a\": \"" + std::string(4096, 'x') + "\"}";
    TextStream stream(text);
    // Both limits are inclusive: the string is exactly 4096 bytes, and the document limit is the
    // exact length of the text.
    Reader reader(stream, Limits{.text = 4096, .document = text.size()});
    bool first = true;
    std::string name;
    std::string value;
    ASSERT_TRUE(reader.begin_object("a record") && reader.member(first, name)
                && reader.string(value, "a string"))
        << reader.error();
    EXPECT_EQ(value.size(), 4096u);
    EXPECT_FALSE(reader.member(first, name));
    EXPECT_TRUE(reader.finish());
}

// A record that knows "a" and "inner", the inner record knowing "a" too: each record judges
// repeats among its own members only, however its records nest or follow one another.
TEST(JsonStreamRecord, RefusesAMemberTwiceWithinOneRecordOnly) {
    struct Case {
        std::string text;
        std::string_view error; // empty when the list is read
    };
    // The last row is accepted: x is unknown to the record, and repeats are refused among known
    // members alone. In the third row another member stands between the two inner ones, so the
    // check is not limited to neighbours.
    const Case cases[] = {
        {R"([{"a": "1", "inner": {"a": "2", "x": 1}}, {"a": "3"}, {"inner": {"a": "4"}}])", ""},
        {R"([{"a": "1"}, {"a": "2", "a": "3"}])", "duplicate field `a` in outer"},
        {R"([{"inner": {"a": "1"}, "a": "2", "inner": {}}])", "duplicate field `inner` in outer"},
        {R"([{"inner": {"a": "1", "a": "2"}}])", "duplicate field `a` in inner"},
        {R"([{"x": 1, "x": 2}])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TextStream stream(c.text);
        Reader reader(stream);
        std::vector<std::string> values;
        std::string value;
        // Answering unknown leaves the value unread, and read_record then has to pass over it;
        // otherwise the 1 after "x" would be in the way of the next member.
        auto read_a = [&](const std::string& key) {
            if (key != "a") {
                return Member::unknown;
            }
            const bool ok = reader.string(value, "a string");
            values.push_back(value);
            return read_if(ok);
        };
        bool first = true;
        bool ok = reader.begin_array("a list");
        while (ok && reader.element(first)) {
            ok = read_record(reader, "outer", [&](const std::string& key) {
                if (key == "inner") {
                    // The inner record is read from the same reader while the outer one is still
                    // open, so each needs its own note of the members seen.
                    return read_if(read_record(reader, "inner", read_a));
                }
                return read_a(key);
            });
        }
        if (c.error.empty()) {
            // The loop also ends when element() fails, with ok still true, so failed() and
            // finish() are checked too.
            EXPECT_TRUE(ok && !reader.failed() && reader.finish()) << reader.error();
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(reader.error().find(c.error), std::string::npos) << reader.error();
        }
        if (c.text.starts_with(R"([{"a": "1", "inner")")) {
            // The values arrive in document order, the inner record's between those of the outer
            // ones.
            EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "3", "4"}));
        }
    }
}

TEST(JsonStreamSkip, RefusesNestingDeeperThanAnyDocumentNeedsWithoutRecursing) {
    EXPECT_TRUE(skips(std::string(500, '[') + std::string(500, ']')));
    // With one call per level, 100000 brackets could exhaust the stack, so a refusal must come
    // from a depth limit.
    EXPECT_FALSE(skips(std::string(100000, '[') + std::string(100000, ']')));
}

} // namespace
} // namespace dizazuzaviru::json_stream::json_stream_test
