// Documents and caches an operator did not write, through the built binary: files that are not
// regular ones, text after a document, documents over the limit, and texts that would drive the
// terminal if printed raw. Everything is offline.
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace dizazuzaviru::testkit::outside_input_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The source tree's root, a macro given at build time. The price cache is copied from under it, so
// that a test edits its own copy and never the examples.
const std::string source = DIZAZUZAVIRU_SOURCE_DIR;

// Runs the binary's advise with the caller's arguments after the verb. The day is pinned to
// 2026-12-15, one day after the price file the cache test edits. HOME and the store point into the
// test's directory, and the metadata setting stops an AWS client from asking the instance metadata
// service for credentials.
Outcome advise(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "advise");
    return run_tool({.args = std::move(args),
                     .env = {{"DIZAZUZAVIRU_TODAY", "2026-12-15"},
                             {"HOME", (dir / "home").string()},
                             {"DIZAZUZAVIRU_HOME", (dir / "store").string()},
                             {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                             {"AWS_SECRET_ACCESS_KEY", "not-a-secret"},
                             {"AWS_EC2_METADATA_DISABLED", "true"}}});
}

// No byte that a terminal takes as the start of a control: C0 but line feed and tab, DEL, the
// C1 controls in UTF-8 and as raw bytes.
void expect_terminal_safe(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed; without the cast a byte such as 0xe2 would be negative,
        // compare below 0x20 and count as a control.
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c0 = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f;
        // UTF-8 writes U+0080 to U+009F as 0xc2 and a byte from 0x80 to 0x9f. U+009B is c2 9b and
        // is caught; a no-break space, c2 a0, passes. The ellipsis e2 80 a6 passes too, since its
        // 0x80 does not follow 0xc2.
        const bool c1 =
            c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        EXPECT_FALSE(c0 || c1) << "control byte " << static_cast<int>(c) << " at " << i;
    }
}

// Opening a FIFO for reading normally blocks until a writer comes, and none does here; /dev/zero
// never ends. A tool that opened or read before looking at the kind of file would hang instead of
// failing an expectation.
TEST(OutsideDocuments, FilesThatAreNotRegularAreRefusedByNameWithoutWaiting) {
    const TempDir dir;
    const auto fifo = dir / "needs.json";
    // Mode 0600 lets the owner read the pipe, so a refusal cannot come from its permissions. The
    // assertion stops the test if there is no pipe, since two rows depend on it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The last row gives a regular needs file and puts the pipe behind --overlay, which shows that
    // the check covers the second document as well as the first.
    const Case cases[] = {
        {{"advise", fifo.string(), "--offline"},
         fifo.string() + ": a named pipe (FIFO) is not read: only regular files are"},
        {{"validate", "/dev/zero"},
         "/dev/zero: a character device is not read: only regular "
         "files are"},
        {{"advise", example("needs-aws.json"), "--offline", "--overlay", fifo.string()},
         fifo.string() + ": a named pipe (FIFO) is not read: only regular files are"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const auto r = run_tool({.args = c.args, .env = {{"HOME", (dir / "home").string()}}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "dizazuzaviru: " + c.err + "\n");
    }
}

TEST(OutsideDocuments, TextAfterTheDocumentAndOversizedFilesAreRefused) {
    const TempDir dir;
    const std::string needs = R"({"schema": "needs/v1", "cloud": "aws", "region": "eu-west-1"})";
    // The length 5 is needed: built from the pointer alone, the string would end at the leading
    // NUL and append nothing.
    const auto nul = dir.write("nul.json", needs + std::string("\0junk", 5));
    const auto trailing = dir.write("trailing.json", needs + " {}");
    // The padding is white space, which may follow a document, so size is the one thing wrong with
    // this file. The limit is 8 << 20 = 8388608 bytes; the spaces alone are one more than that.
    const auto big = dir / "big.json";
    {
        // The inner block closes the stream, so the whole file is on disk before the binary reads
        // it.
        std::ofstream out(big, std::ios::binary);
        out << needs << std::string((8u << 20) + 1, ' ');
    }
    for (const auto* verb : {"validate", "advise"}) {
        SCOPED_TRACE(verb);
        std::vector<std::string> extra;
        // Comparing through string_view compares the characters; two const char pointers would
        // compare addresses.
        if (std::string_view(verb) == "advise") {
            extra = {"--offline"};
        }
        auto with = [&](const fs::path& path) {
            std::vector<std::string> args = {verb, path.string()};
            args.insert(args.end(), extra.begin(), extra.end());
            return run_tool({.args = args, .env = {{"HOME", (dir / "home").string()}}});
        };
        const auto r_nul = with(nul);
        EXPECT_EQ(r_nul.status, 2);
        // Byte positions count from zero, so the NUL right after the document stands at
        // needs.size().
        EXPECT_EQ(r_nul.err, "dizazuzaviru: " + nul.string() + ": not JSON: a NUL byte at byte "
                                 + std::to_string(needs.size())
                                 + "; nothing but white space may follow the document, and no "
                                   "NUL stands inside one\n");
        const auto r_trailing = with(trailing);
        EXPECT_EQ(r_trailing.status, 2);
        // rfind with position 0 is a prefix test: the file and "not JSON" are fixed, while the
        // parser's own wording after them is left open.
        EXPECT_EQ(r_trailing.err.rfind("dizazuzaviru: " + trailing.string() + ": not JSON: ", 0),
                  0u)
            << r_trailing.err;
        const auto r_big = with(big);
        EXPECT_EQ(r_big.status, 2);
        EXPECT_EQ(r_big.err, "dizazuzaviru: " + big.string()
                                 + ": the file is larger than 8 MiB, the most this tool reads of "
                                   "one document; nothing of it was used\n");
    }
}

TEST(TerminalSafety, TextsFromACacheOrTheNeedsAreShownEscaped) {
    const TempDir dir;
    const auto cache = dir / "prices";
    fs::copy(fs::path(source) / "examples" / "prices", cache, fs::copy_options::recursive);
    // A cache another user could write: an OSC title sequence in a substitute's name and a
    // colour in a description.
    const auto file = cache / "aws" / "eu-west-1" / "2026-12-14.json";
    auto doc = json::parse(slurp(file));
    // The loop variable is a reference, so the edits land in doc. If no price had this sku,
    // nothing would be planted and the search for the escaped name below would fail, so the test
    // cannot pass by accident.
    for (auto& price : doc["prices"]) {
        if (price["sku"] == "ec2:m7i.large") {
            price["substituted_with"] = "ec2:\x1b]0;owned\x07m6i.large\xc2\x9b";
            price["description"] = "\x1b[31mred\x7f";
        }
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(file) << doc.dump(2);
    const auto r =
        advise(dir, {example("needs-aws.json"), "--offline", "--price-cache", cache.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_terminal_safe(r.out);
    EXPECT_NE(r.out.find("\\u{1b}]0;owned\\u{7}m6i.large\\u{9b}"), std::string::npos) << r.out;
    // The JSON form carries the same texts, escaped as JSON escapes them.
    const auto j = advise(
        dir, {example("needs-aws.json"), "--offline", "--json", "--price-cache", cache.string()});
    ASSERT_EQ(j.status, 0) << j.err;
    expect_terminal_safe(j.out);
    EXPECT_NE(j.out.find("\\u001b]0;owned\\u0007"), std::string::npos);

    // A region that clears the screen, shown in every header of the advice.
    const auto needs = dir.write(
        "needs.json",
        json{{"schema", "needs/v1"}, {"cloud", "azure"}, {"region", "eastus\x1b[2J"}}.dump());
    // The cache directory named here does not exist, yet the run must exit 0: advice without
    // prices still prints its headers, and those carry the region.
    const auto region =
        advise(dir, {needs.string(), "--offline", "--price-cache", (dir / "none").string()});
    ASSERT_EQ(region.status, 0) << region.err;
    expect_terminal_safe(region.out);
    EXPECT_NE(region.out.find("eastus\\u{1b}[2J"), std::string::npos);
}

TEST(TerminalSafety, AnErrorLineShowsControlsEscaped) {
    const TempDir dir;
    const std::string name = "needs\x1b[31m\x9b\r.json";
    const auto missing = run_tool({.args = {"validate", (dir / name).string()}});
    EXPECT_EQ(missing.status, 2);
    expect_terminal_safe(missing.err);
    EXPECT_EQ(missing.err, "dizazuzaviru: " + (dir / "needs").string()
                               + "\\u{1b}[31m\\x{9b}\\u{d}.json: No such file or directory\n");
    const auto cloud = dir.write(
        "cloud.json",
        json{{"schema", "needs/v1"}, {"cloud", "aws"}, {"region", std::string(300, 'r') + "\x07"}}
            .dump());
    // The region is 301 bytes long with BEL last. The message quotes the first 200 and an
    // ellipsis, so a long value cannot flood the line, and the BEL falls in the part that is cut.
    const auto r = advise(dir, {cloud.string(), "--offline"});
    EXPECT_EQ(r.status, 2);
    expect_terminal_safe(r.err);
    EXPECT_EQ(r.err, "dizazuzaviru: needs/v1 is not valid: region \"" + std::string(200, 'r')
                         + "\u2026\" is longer than 64 characters, the most a region name may "
                           "hold\n");
}

} // namespace
} // namespace dizazuzaviru::testkit::outside_input_test
