// What a newcomer is told when a first run goes wrong in a small way: a price cache that is not
// there, two price flags that contradict each other, a walk's own inputs that no answer mends, a
// box no instance holds. Offline from a copy of the example price cache, on a fixed day.
#include "cli/example_home.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::testkit::newcomer_texts_test {
namespace {

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(NewcomerTexts, EachSmallMistakeIsNamedOnce) {
    const ExampleHome home;
    // The example needs with 20,000 GB of data, kept beside ~/needs.json.
    const std::string too_large = (home.h.home.path() / "too-large.json").string();
    std::filesystem::rename(home.needs("aws", {{"data_gb", 20000}}), too_large);
    const std::string needs = home.needs("aws", nlohmann::json::object());
    const std::string missing_cache = (home.h.home.path() / "no-such-prices").string();
    const std::string missing_overlay = (home.h.home.path() / "no-such-overlay.json").string();
    // To the advice, one edit (a second advice), then the input ends.
    const std::string to_an_edit = "1\neu-west-1\n" + std::string(11, '\n') + "e\ntenants\n3\n";
    const std::string excludes =
        "--offline excludes --refresh-prices\nRun with --help for more information.\n";

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        int status;
        // Found exactly `times` times on standard error.
        std::string err_part;
        std::size_t times;
        // Standard output is empty: nothing was asked or printed before the refusal.
        bool nothing_out;
    };
    const std::vector<Case> cases = {
        {"advice from a price cache that is not there",
         {"advise", needs, "--offline", "--price-cache", missing_cache},
         "",
         0,
         "note: the price cache ~/no-such-prices does not exist, so --offline has no price to "
         "read\n",
         1,
         false},
        {"a walk advised twice from a price cache that is not there",
         {"tui", "--offline", "--price-cache", missing_cache},
         to_an_edit,
         2,
         "note: the price cache ~/no-such-prices does not exist",
         1,
         false},
        {"advise offline and refreshed",
         {"advise", needs, "--offline", "--refresh-prices"},
         "",
         2,
         excludes,
         1,
         true},
        {"plan offline and refreshed",
         {"plan", needs, "--shape", "b", "--refresh-prices", "--offline"},
         "",
         2,
         excludes,
         1,
         true},
        {"a walk offline and refreshed",
         {"tui", "--offline", "--refresh-prices"},
         "1\n",
         2,
         excludes,
         1,
         true},
        {"a walk over an overlay file that is not there",
         {"tui", "--offline", "--price-cache", home.cache.string(), "--overlay", missing_overlay},
         "1\neu-west-1\n",
         2,
         "dizazuzaviru: " + missing_overlay + ": ",
         1,
         true},
        {"a walk under a name no plan takes",
         {"tui", "--offline", "--price-cache", home.cache.string(), "--name", "My_Shop"},
         "1\neu-west-1\n",
         2,
         "dizazuzaviru: choice/v1 is not valid: install_name \"My_Shop\" must be 1-40 characters",
         1,
         true},
        {"a box too large for every instance",
         {"plan", too_large, "--shape", "a", "--offline", "--price-cache", home.cache.string()},
         "",
         2,
         "no instance of the catalogue is large enough for the box of alternative (a)",
         1,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_tool({.args = c.args, .env = home.h.env({}), .input = c.input});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(count(r.err, c.err_part), c.times) << r.err;
        if (c.nothing_out) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(r.err.find("unreachable"), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace dizazuzaviru::testkit::newcomer_texts_test
