// The walk-through through the built binary with piped answers, offline from the example price
// cache: the exact texts of its questions and hints, every way it ends, what it saves and what
// --json prints.
#include "base/text.hpp"
#include "cli/tui_walker.hpp"
#include "support/tempdir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tuple>

namespace dizazuzaviru::testkit::tui_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string ended = "dizazuzaviru: the input ended before the last screen\n";

const std::string where_aws = "Which region? Pick the one closest to the people who will use it.\n"
                              "(type to search)  us-east-1  N. Virginia\n"
                              "                  us-west-2  Oregon\n"
                              "                  eu-west-1  Ireland \u2026\n";

// The six size questions as the walk lays them out: the bracket in column 67.
const std::vector<std::string> size_lines = {
    "How many tenants (companies) will have their own space?" + std::string(11, ' ') + "[__]\n",
    "How much data today, in GB? A rough number is fine." + std::string(15, ' ') + "[__]\n",
    "How many people use it at the same time, at the busiest hour?" + std::string(5, ' ')
        + "[__]\n",
    "How many hours a day is it in use? 24 means always on." + std::string(12, ' ') + "[24]\n",
    "How fast does the data grow, in GB per month? (Enter to skip)" + std::string(5, ' ')
        + "[__]\n",
    "How many requests per second at the busiest hour? (Enter to skip) [__]\n",
};

// The switches: the bracket in column 65.
const std::string switches_head = "Answer yes or no. Enter takes the default in brackets.\n";
const std::vector<std::string> switch_lines = {
    "Backups you can restore from?" + std::string(35, ' ') + "[yes]\n",
    "Keep running if one machine or one data center fails?" + std::string(11, ' ') + "[no]\n",
    "Reachable only from your own network, never from the internet?  [no]\n",
    "Do your people sign in with single sign-on?" + std::string(21, ' ') + "[no]\n",
    "Is this a trial you will throw away?" + std::string(28, ' ') + "[no]\n",
};

const std::string skipped_note =
    "You skipped everything on this screen. That is fine: I will size for one\n"
    "company with five busy people and 2 GB of data, and you can change any\n"
    "number on the next screen.\n";
const std::string advice_keys = "\n[Enter] continue   [e] edit a line\n";
const std::string menu = "\n[1] [2] [3] pick one   [d] show every line   [b] back to the numbers\n";
const std::string plan_prompt =
    "\nType \"apply\" to build it, or \"quit\" to keep the plan and do nothing.\n";
const std::string number_hint = "That is not a number. Type a number, or press Enter to skip.\n";
const std::string yes_no_hint = "Type yes or no, or press Enter for the default.\n";
const std::string least_hint = "Type a number of at least 1, or press Enter to skip.\n";
const std::string pick_hint = "Type 1, 2 or 3 to pick, d for every line, b to go back.\n";

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
    }
    return out;
}

// The answers of the example needs up to the advice screen.
const std::vector<std::string> to_advice = example_sizes + example_switches;

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The install id of the plan a walk kept, from its closing line.
std::string kept_install(const std::string& out) {
    const std::string mark = "The plan is kept at ~/.dizazuzaviru/installs/";
    const auto at = out.rfind(mark);
    if (at == std::string::npos) {
        return {};
    }
    const auto from = at + mark.size();
    return out.substr(from, out.find('/', from) - from);
}

TEST(TuiWalk, TheFixedTextsHaveTheirExactSizes) {
    EXPECT_EQ(welcome.size(), 359u);
    EXPECT_EQ(skipped_note.size(), 171u);
    for (const auto& line : size_lines) {
        // 66 columns, the bracket and the line feed.
        EXPECT_EQ(line.find('['), 66u) << line;
    }
    for (const auto& line : switch_lines) {
        EXPECT_EQ(line.find('['), 64u) << line;
    }
}

// A whole walk with the example's answers: every question in its order and form, the plan of
// shape b saved with its markdown, and the walk kept at "quit"; the plan screen is the one the
// plan command prints for the same needs and shape.
TEST(TuiWalk, AWholeWalkSavesThePlanAndKeepsItOnQuit) {
    const Walker w;
    const auto r = w.walk(to_advice + std::vector<std::string>{"", "2", "quit"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string opening = std::string(welcome) + where_aws + joined(size_lines)
                                + switches_head + joined(switch_lines);
    ASSERT_EQ(r.out.substr(0, opening.size()), opening);
    EXPECT_EQ(r.out.find(skipped_note), std::string::npos);
    const std::string rest = r.out.substr(opening.size());
    EXPECT_TRUE(rest.starts_with("Here is what I will size for.")) << rest;
    EXPECT_NE(rest.find(advice_keys + "                            A one VM, local disk"),
              std::string::npos);

    const std::string install = kept_install(r.out);
    ASSERT_TRUE(install.starts_with("zizizoz-")) << r.out;
    EXPECT_TRUE(r.out.ends_with(plan_prompt
                                + "Nothing was created. The plan is kept at "
                                  "~/.dizazuzaviru/installs/"
                                + install
                                + "/plan.md.\nBuild it later with `dizazuzaviru apply "
                                  "--resume "
                                + install + "`.\n"));
    const json plan = json::parse(slurp(w.install_dir(install) / "plan.json"));
    EXPECT_EQ(plan["install_id"], install);
    EXPECT_EQ(plan["alternative"]["shape"], "b");
    EXPECT_FALSE(slurp(w.install_dir(install) / "plan.md").empty());
    // Planned, not applied: no state, and the plan was made without a token seed.
    EXPECT_FALSE(fs::exists(w.install_dir(install) / "state.json"));
    EXPECT_FALSE(plan.contains("token_seed"));

    const auto planned = w.h.run(
        {"plan", (fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples" / "needs-aws.json").string(),
         "--shape", "b", "--offline", "--price-cache", w.cache.string()});
    ASSERT_EQ(planned.status, 0) << planned.err;
    EXPECT_NE(r.out.find(planned.out + plan_prompt), std::string::npos)
        << "the walk's plan screen is not the plan command's";
}

// --json: the screens are not shown, and what is printed is exactly the advice document of the
// same needs (checked as alternatives/v1 on the way out).
TEST(TuiWalk, JsonPrintsOnlyTheAlternativesTheWalkEndedOn) {
    const Walker w;
    const auto r = w.walk(to_advice + std::vector<std::string>{"", "1", "quit"}, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto advised = w.h.run(
        {"advise", (fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples" / "needs-aws.json").string(),
         "--offline", "--json", "--price-cache", w.cache.string()});
    ASSERT_EQ(advised.status, 0) << advised.err;
    EXPECT_EQ(r.out, advised.out);
    EXPECT_EQ(w.installs().size(), 1u);

    // Ended early under --json: nothing on standard output at all.
    const auto early = w.walk({"1", "eu-west-1"}, {"--json"});
    EXPECT_EQ(early.status, 2);
    EXPECT_EQ(early.out, "");
    EXPECT_EQ(early.err, ended);
    const auto empty = w.walk({}, {"--json"});
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, ended);
}

// The input may end at any prompt: the walk ends with status 2 and one line on standard error,
// right after the prompt it was waiting at, and nothing is saved before the plan is made.
TEST(TuiWalk, EndsAtEveryScreenWhenTheInputEnds) {
    struct Case {
        std::string name;
        std::vector<std::string> answers;
        std::string last;
        bool plan_saved;
        std::vector<std::string> flags = {};
    };
    const std::string overlay =
        (fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples" / "overlay-drovik-erp.json").string();
    const std::vector<Case> cases = {
        {"cloud", {}, std::string(welcome), false},
        {"region", {"1"}, where_aws, false},
        {"first size", {"1", "eu-west-1"}, size_lines[0], false},
        {"hours", {"1", "eu-west-1", "4", "60", ""}, size_lines[3], false},
        {"overlay question",
         example_sizes + std::vector<std::string>{"30"},
         "Which host name do your users open the ERP under?" + std::string(17, ' ') + "[__]\n",
         false,
         {"--overlay", overlay}},
        {"first switch", example_sizes, switches_head + switch_lines[0], false},
        {"last switch", example_sizes + std::vector<std::string>{"y", "n", "", "no"},
         switch_lines[4], false},
        {"advice", to_advice, advice_keys, false},
        {"which line", to_advice + std::vector<std::string>{"e"},
         advice_keys + "Which line? (its name, e.g. tenants) ", false},
        {"new number", to_advice + std::vector<std::string>{"e", "tenants"},
         "Which line? (its name, e.g. tenants) New number? ", false},
        {"yes or no", to_advice + std::vector<std::string>{"e", "backups"},
         "Which line? (its name, e.g. tenants) yes or no? ", false},
        {"alternatives", to_advice + std::vector<std::string>{""}, menu, false},
        {"plan", to_advice + std::vector<std::string>{"", "1"}, plan_prompt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Walker w;
        const auto r = w.walk(c.answers, c.flags);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, ended);
        EXPECT_TRUE(r.out.ends_with(c.last))
            << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 300));
        EXPECT_EQ(w.installs().size(), c.plan_saved ? 1u : 0u);
    }
}

const std::string where_azure =
    "Which region? Pick the one closest to the people who will use it.\n"
    "(type to search)  eastus  East US\n"
    "                  westus2  West US 2\n"
    "                  westeurope  West Europe\n";

// The hints for a region line the prices cannot be looked up for, with the example they offer.
std::string aws_region_hint(const std::string& typed, const std::string& example) {
    return "There is no AWS region called \"" + typed + "\" in the price list. Type its code, e.g. "
           + example + ".\n";
}
std::string azure_region_hint(const std::string& typed, const std::string& example) {
    return "There is no Azure region called \"" + typed
           + "\" in the price list: Azure writes its regions in small letters and digits. Type "
             "one, e.g. "
           + example + ".\n";
}

// A wrong answer gets its prompt's hint and the prompt's line is read again, not asked again.
// A region the prices cannot be looked up for is a wrong answer at the region question (its
// hint names the region's code when the line is one written another way), never a region
// priced as missing and refused only at the pick.
TEST(TuiWalk, AsksAgainAfterAWrongAnswerAtEveryPrompt) {
    struct Case {
        std::string name;
        std::vector<std::string> answers;
        std::string tail;
    };
    const std::string which = "Which line? (its name, e.g. tenants) ";
    const std::vector<Case> cases = {
        {"cloud, zero-padded", {"01"}, std::string(welcome) + "Type 1 for AWS or 2 for Azure.\n"},
        {"cloud, a letter and an empty line",
         {"a", ""},
         std::string(welcome) + "Type 1 for AWS or 2 for Azure.\nType 1 for AWS or 2 for Azure.\n"},
        {"region",
         {"1", "", " "},
         where_aws
             + "The region is never guessed. Type one, e.g. us-east-1.\n"
               "The region is never guessed. Type one, e.g. us-east-1.\n"},
        {"an AWS region the prices do not know",
         {"1", "us east 1", "EU-West-1", "mars-1", "us_west_2", "eu-west-1"},
         where_aws + aws_region_hint("us east 1", "us-east-1")
             + aws_region_hint("EU-West-1", "eu-west-1") + aws_region_hint("mars-1", "us-east-1")
             + aws_region_hint("us_west_2", "us-west-2") + size_lines[0]},
        {"an Azure region not written as Azure writes it",
         {"2", "East US", "west-europe", "Mars?", "westeurope"},
         where_azure + azure_region_hint("East US", "eastus")
             + azure_region_hint("west-europe", "westeurope") + azure_region_hint("Mars?", "eastus")
             + size_lines[0]},
        // Small letters and digits are not enough: the name must be one the price book knows,
        // and an AWS code is offered no made-up Azure name.
        {"an Azure region the prices do not know",
         {"2", "us-east-1", "northpole1", "East US 2", "eastus2"},
         where_azure + azure_region_hint("us-east-1", "eastus")
             + azure_region_hint("northpole1", "eastus") + azure_region_hint("East US 2", "eastus2")
             + size_lines[0]},
        {"size",
         {"1", "eu-west-1", "1,000", "-1", "inf", "nan"},
         size_lines[0] + number_hint + number_hint + number_hint + number_hint},
        // The needs schema's least: a plan refuses a needs document of 0 tenants or busy people.
        {"no tenants", {"1", "eu-west-1", "0", "0.5"}, size_lines[0] + least_hint + least_hint},
        {"no busy people", {"1", "eu-west-1", "4", "60", "0"}, size_lines[2] + least_hint},
        {"no tenants by an edit", to_advice + std::vector<std::string>{"e", "t", "0"},
         which + "New number? " + least_hint},
        {"switch", example_sizes + std::vector<std::string>{"true", "yeah"},
         switch_lines[0] + yes_no_hint + yes_no_hint},
        {"new number", to_advice + std::vector<std::string>{"e", "t", "x"},
         which + "New number? " + number_hint},
        {"yes or no", to_advice + std::vector<std::string>{"e", "ha", "maybe"},
         which + "yes or no? " + yes_no_hint},
        {"alternatives", to_advice + std::vector<std::string>{"", "4", "12", "", "dd"},
         menu + pick_hint + pick_hint + pick_hint + pick_hint},
        {"plan", to_advice + std::vector<std::string>{"", "1", "yes", "apply it"},
         plan_prompt + "Type \"apply\" or \"quit\".\nType \"apply\" or \"quit\".\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Walker w;
        const auto r = w.walk(c.answers);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, ended);
        EXPECT_TRUE(r.out.ends_with(c.tail))
            << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 400));
    }
}

// A line that names no line of the advice screen is answered, and the advice is shown again.
TEST(TuiWalk, AnEditOfNoLineSaysSoAndShowsTheAdviceAgain) {
    const Walker w;
    const auto r = w.walk(to_advice + std::vector<std::string>{"e", "Private_Networking", "e", ""});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("Which line? (its name, e.g. tenants) There is no line called "
                         "\"private_networking\".\nHere is what I will size for."),
              std::string::npos);
    // The advice was shown three times: first, after the miss, after the empty answer.
    EXPECT_EQ(count(r.out, "Here is what I will size for."), 3u);
    EXPECT_TRUE(r.out.ends_with(advice_keys));
}

// What the operator may type for each choice: trimmed, compared in lower case.
TEST(TuiWalk, ChoicesAreTrimmedAndComparedInLowerCase) {
    struct Case {
        std::string answer;
        std::string region_screen_starts;
    };
    const std::vector<Case> cases = {
        {" AWS ", "(type to search)  us-east-1"}, {"Aws", "(type to search)  us-east-1"},
        {"1", "(type to search)  us-east-1"},     {"2", "(type to search)  eastus"},
        {"AZURE", "(type to search)  eastus"},    {"\tazure", "(type to search)  eastus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const Walker w;
        const auto r = w.walk({c.answer});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out.substr(welcome.size()).find("Which region?"), 0u);
        EXPECT_NE(r.out.find(c.region_screen_starts), std::string::npos);
        EXPECT_EQ(r.out.find("Type 1 for AWS"), std::string::npos);
    }
}

// Standard input that cannot be read is the system's error, never the end of the input; a line
// past the answer bound is refused as soon as the bound is passed, so an input that never ends
// its line costs no memory to speak of.
TEST(TuiWalk, AnUnreadableInputOrAnOverlongLineEndsTheWalkWithItsReason) {
    const Walker w;
    const std::string binary = DIZAZUZAVIRU_BINARY;
    const std::string too_long = "dizazuzaviru: standard input holds a line longer than 4096 "
                                 "bytes; nothing more was read (an answer is one short line)\n";
    struct Case {
        std::string name;
        // The shell's redirection of the walk's standard input, after a limit on its memory.
        std::string redirect;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"a directory", "<.", "dizazuzaviru: standard input could not be read: Is a directory\n"},
        {"a closed descriptor", "<&-",
         "dizazuzaviru: standard input could not be read: Bad file descriptor\n"},
        // 200 MB of address space: a reader that kept the whole line would run out long before
        // an answer came, and take seconds to get there.
        {"zeros without end", "</dev/zero", too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r =
            run_program("/bin/sh", {.args = {"-c", "ulimit -v 200000; exec \"$@\" " + c.redirect,
                                             "sh", binary, "tui", "--offline"},
                                    .env = w.h.env()});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, std::string(welcome));
    }
    // A piped answer past the bound, at the region: nothing after it is read.
    const auto piped = w.walk({"1", std::string(5000, 'x'), "eu-west-1"});
    EXPECT_EQ(piped.status, 2);
    EXPECT_EQ(piped.err, too_long);
    EXPECT_TRUE(piped.out.ends_with(where_aws)) << piped.out;
}

// The skipped-everything note depends only on tenants and busy people.
TEST(TuiWalk, TheSkippedNoteFollowsTenantsAndBusyPeopleOnly) {
    struct Case {
        std::string name;
        std::vector<std::string> sizes;
        bool note;
    };
    const std::vector<Case> cases = {
        {"all skipped", {"", "", "", "", "", ""}, true},
        {"data only", {"", "60", "", "", "", ""}, true},
        {"a refused tenants then Enter", {"x", "", "", "", "", "", ""}, true},
        {"tenants only", {"4", "", "", "", "", ""}, false},
        {"busy people only", {"", "", "12", "", "", ""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Walker w;
        const auto r = w.walk(std::vector<std::string>{"1", "eu-west-1"} + c.sizes);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.out.ends_with(size_lines[5] + (c.note ? skipped_note : "") + switches_head
                                    + switch_lines[0]))
            << r.out;
    }
}

// The answers as the advice sees them, through the document --json prints: sizes, switches and
// edits by name, Enter unsetting a figure, "b" asking everything again.
TEST(TuiWalk, AnswersAndEditsReachTheAdvice) {
    struct Case {
        std::string name;
        std::vector<std::string> answers;
        // Members of needs_resolved: key, value, source.
        std::vector<std::tuple<std::string, json, std::string>> resolved;
    };
    const std::vector<std::string> pick = {"", "1", "quit"};
    const std::vector<Case> cases = {
        {"the region is trimmed",
         {"1", "  eu-west-1  ", "", "", "", "", "", "", "", "", "", "", ""},
         {{"region", "eu-west-1", "user"}, {"tenants", 1, "inferred"}}},
        {"a fraction of a tenant is dropped",
         {"1", "eu-west-1", "2.7", "1e3", "", "", "", "", "", "", "", "", ""},
         {{"tenants", 2, "user"}, {"data_gb", 1000.0, "user"}}},
        // With ha on, one VM is left out: the estate is picked.
        {"edit by label prefix: t, b (busy people), ba, h, k",
         to_advice
             + std::vector<std::string>{"e", "t", "9", "e", "b", "7", "e", "ba", "no", "e", "h",
                                        "5", "E", "k", "Y", "", "3", "quit"},
         {{"tenants", 9, "user"},
          {"concurrent_users", 7, "user"},
          {"backups", false, "user"},
          {"hours_active_per_day", 5.0, "user"},
          {"ha", true, "user"}}},
        {"edit by key",
         to_advice + std::vector<std::string>{"e", "data_gb", "75", "e", "data", "80"},
         {{"data_gb", 80.0, "user"}}},
        {"Enter unsets a figure and a switch",
         to_advice + std::vector<std::string>{"e", "tenants", "", "e", "backups", ""},
         {{"tenants", 1, "inferred"}, {"backups", true, "inferred"}}},
        {"\"edit\" is no edit",
         to_advice + std::vector<std::string>{"edit", "1", "quit"},
         {{"tenants", 4, "user"}}},
        {"back to the numbers drops the edits",
         to_advice
             + std::vector<std::string>{"e", "ha", "yes", "", "b", "2", "", "", "", "", "", "", "",
                                        "", "", ""},
         {{"tenants", 2, "user"},
          {"data_gb", 4.0, "inferred"},
          {"ha", false, "inferred"},
          {"backups", true, "inferred"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Walker w;
        auto answers = c.answers;
        if (answers.back() != "quit") {
            answers = answers + pick;
        }
        const auto r = w.walk(answers, {"--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const json doc = json::parse(r.out);
        for (const auto& [key, value, source] : c.resolved) {
            SCOPED_TRACE(key);
            EXPECT_EQ(doc["needs_resolved"][key]["value"], value);
            EXPECT_EQ(doc["needs_resolved"][key]["source"], source);
        }
    }
}

// "d" shows every priced line, the text advise prints, and asks again without the table.
TEST(TuiWalk, EveryLineIsTheAdviceTextAndTheTableIsNotRepeated) {
    const Walker w;
    const auto r = w.walk(to_advice + std::vector<std::string>{"", "D"});
    EXPECT_EQ(r.status, 2);
    const auto advised = w.h.run(
        {"advise", (fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples" / "needs-aws.json").string(),
         "--offline", "--price-cache", w.cache.string()});
    ASSERT_EQ(advised.status, 0) << advised.err;
    EXPECT_TRUE(r.out.ends_with(menu + advised.out));
    EXPECT_EQ(count(r.out, "installable today"), 1u);
}

// Without a provider the plan is kept, and the screen says how to build it: the live provider
// and the apply command of the saved plan. The walk has no tape flags, and no shipped tape can
// replay a plan it made (its client tokens are new), so neither is named.
TEST(TuiWalk, ApplyWithoutAProviderIsNotBuiltAndKeepsThePlan) {
    struct Case {
        std::string name;
        Home::Env env;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"unset", {}, "DIZAZUZAVIRU_PROVIDER is unset"},
        {"recorded without a tape",
         {{"DIZAZUZAVIRU_PROVIDER", "recorded"}},
         "DIZAZUZAVIRU_PROVIDER=recorded but DIZAZUZAVIRU_RECORDING is unset"},
        {"another value",
         {{"DIZAZUZAVIRU_PROVIDER", "Live"}},
         "DIZAZUZAVIRU_PROVIDER=\"Live\" is neither recorded nor live"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Walker w;
        const auto r = w.walk(to_advice + std::vector<std::string>{"", "1", "Apply"}, {}, c.env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto installs = w.installs();
        ASSERT_EQ(installs.size(), 1u);
        const std::string& install = installs[0];
        EXPECT_TRUE(r.out.ends_with(
            plan_prompt
            + "Not built. No provider is configured for this build (a live apply needs the "
              "live-aws build and DIZAZUZAVIRU_PROVIDER=live): no provider: "
            + c.reason
            + "; set DIZAZUZAVIRU_PROVIDER=live (the live AWS or Azure provider, which signs in "
              "with the cloud's credentials from the environment), then build the saved plan "
              "with `dizazuzaviru apply --resume "
            + install
            + "`; nothing was created or removed.\nNothing was created in your account. The plan "
              "stays at ~/.dizazuzaviru/installs/"
            + install + "/plan.md.\n"))
            << r.out;
        EXPECT_EQ(r.out.find("--replay"), std::string::npos);
        EXPECT_EQ(r.out.find("tapes"), std::string::npos);
        EXPECT_TRUE(fs::exists(w.install_dir(install) / "plan.json"));
        EXPECT_TRUE(fs::exists(w.install_dir(install) / "plan.md"));
        EXPECT_FALSE(fs::exists(w.install_dir(install) / "state.json"));
    }
}

// The estate: on AWS it is planned like any shape; on Azure its plan is only the resource list,
// so the pick says why and the alternatives come again, for another pick.
TEST(TuiWalk, PickingTheEstate) {
    const Walker w;
    const auto aws = w.walk(to_advice + std::vector<std::string>{"", "3", "quit"});
    ASSERT_EQ(aws.status, 0) << aws.err;
    EXPECT_NE(aws.out.find("things in AWS eu-west-1, in this order:\n"), std::string::npos);
    EXPECT_NE(aws.out.find("estate-directory"), std::string::npos);
    // The estate's machines read its password as a secret: the later apply takes the answers,
    // and the walk says what that file holds.
    const std::string install = kept_install(aws.out);
    EXPECT_TRUE(aws.out.ends_with(
        "Nothing was created. The plan is kept at ~/.dizazuzaviru/installs/" + install
        + "/plan.md.\nBuild it later with `dizazuzaviru apply --resume " + install
        + " --answers <needs.json>`.\nThe walk never writes a secret down: --answers "
          "<needs.json> names a file of your own that holds {\"overlay_answers\": "
          "{\"estate_password\": \"<the password>\"}}\n"))
        << aws.out;

    const Walker az;
    const std::vector<std::string> azure = {"2", "westeurope", "", "", "", "", "", "",
                                            "",  "",           "", "", "", "", "3"};
    const std::string refusal =
        "NOT YET INSTALLABLE on azure: shape (c)'s Azure apply is plan row A8 (DizazUZAviru 1.1) "
        "[D-2026-10-03-7a4b8f]; this plan is the (c) resource list as data, valid plan/v1, and "
        "`apply` of it refuses before any call.\n";
    const auto r = az.walk(azure + std::vector<std::string>{"2", "quit"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto refused = r.out.find(menu + refusal);
    ASSERT_NE(refused, std::string::npos) << r.out;
    // The alternatives again, then the pick of (b) planned as usual.
    const auto again = r.out.find(menu, refused + menu.size());
    ASSERT_NE(again, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("                            A one VM", refused), std::string::npos);
    EXPECT_TRUE(r.out.substr(again).starts_with(menu + "Plan ")) << r.out.substr(again);

    const Walker json_walk;
    const auto doc = json_walk.walk(azure + std::vector<std::string>{"1", "quit"}, {"--json"});
    ASSERT_EQ(doc.status, 0) << doc.err;
    const json alternatives = json::parse(doc.out);
    EXPECT_EQ(alternatives["schema"], "alternatives/v1");
    EXPECT_EQ(alternatives["needs_resolved"]["cloud"]["value"], "azure");
}

// A pick the plan's choice checks refuse (an alternative the switches exclude) says why and
// shows the same alternatives again: the answers are kept, nothing is asked or priced anew, and
// another pick is planned from them.
TEST(TuiWalk, APickThePlanRefusesShowsWhyAndTheAlternativesAgain) {
    const Walker w;
    // Backups and high availability on: one VM is left out.
    const std::vector<std::string> answers =
        example_sizes + std::vector<std::string>{"yes", "yes", "", "", "", ""};
    const auto r = w.walk(answers + std::vector<std::string>{"1", "3", "quit"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string refusal = "choice/v1 is not valid: alternative (a) is excluded: ha=on: one "
                                "VM does not survive a machine or zone loss.\n";
    const auto screen_from = r.out.find(advice_keys) + advice_keys.size();
    const auto first_menu = r.out.find(menu, screen_from);
    ASSERT_NE(first_menu, std::string::npos) << r.out;
    const std::string screen = r.out.substr(screen_from, first_menu + menu.size() - screen_from);
    EXPECT_NE(r.out.find(menu + refusal + screen), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "Here is what I will size for."), 1u);
    EXPECT_EQ(count(r.out, size_lines[0]), 1u);

    const auto installs = w.installs();
    ASSERT_EQ(installs.size(), 1u);
    const json plan = json::parse(slurp(w.install_dir(installs[0]) / "plan.json"));
    EXPECT_EQ(plan["alternative"]["shape"], "c");
    EXPECT_EQ(plan["needs_resolved"]["ha"]["value"], true);
    EXPECT_EQ(plan["needs_resolved"]["tenants"]["value"], 4);
}

// Under --json the screens are thrown away, but not the reasons: each refusal of a pick, and the
// not-built end, is also on standard error, before the line of a walk that then ends early, and
// the exit status is the text walk's.
TEST(TuiWalk, UnderJsonEveryRefusalAndStopIsOnStandardErrorWithTheTextWalksStatus) {
    // Azure, every size and switch skipped, Enter at the advice.
    const std::vector<std::string> azure = {"2", "westeurope", "", "", "", "", "",
                                            "",  "",           "", "", "", "", ""};
    struct Case {
        std::string name;
        std::vector<std::string> answers;
        // What the walk tells; empty: all it showed after the plan prompt.
        std::string told;
        // A part of it that must be there.
        std::string part = {};
    };
    const std::vector<Case> cases = {
        {"an excluded shape, then another pick",
         example_sizes + std::vector<std::string>{"yes", "yes", "", "", "", "", "1", "3", "quit"},
         "choice/v1 is not valid: alternative (a) is excluded: ha=on: one VM does not survive a "
         "machine or zone loss.\n"},
        {"an excluded shape, then the input ends",
         example_sizes + std::vector<std::string>{"yes", "yes", "", "", "", "", "1"},
         "choice/v1 is not valid: alternative (a) is excluded: ha=on: one VM does not survive a "
         "machine or zone loss.\n"},
        {"the estate on Azure", azure + std::vector<std::string>{"3", "2", "quit"},
         "NOT YET INSTALLABLE on azure: shape (c)'s Azure apply is plan row A8 (DizazUZAviru 1.1) "
         "[D-2026-10-03-7a4b8f]; this plan is the (c) resource list as data, valid plan/v1, and "
         "`apply` of it refuses before any call.\n"},
        {"the estate on a private network",
         example_sizes + std::vector<std::string>{"yes", "", "yes", "", "", "", "3"},
         "the shape (c) engine has no resource for the priced line \"bastion\": "
         "private_networking=on needs a bastion and a private subnet, which the shape (c) engine "
         "does not build yet (K11 C1); nothing was created.\n"},
        {"an apply without a provider", to_advice + std::vector<std::string>{"", "2", "apply"}, "",
         "Nothing was created in your account. The plan stays at "},
        // The estate's machines read its password: the later apply needs an answers file.
        {"the estate applied without a provider",
         to_advice + std::vector<std::string>{"", "3", "apply"}, "",
         "The walk never writes a secret down: --answers <needs.json> names a file of your own "
         "that holds {\"overlay_answers\": {\"estate_password\": \"<the password>\"}}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Walker text_walker;
        const auto text = text_walker.walk(c.answers);
        const Walker json_walker;
        const auto doc = json_walker.walk(c.answers, {"--json"});
        const auto prompt_at = text.out.rfind(plan_prompt);
        const std::string told = !c.told.empty() || prompt_at == std::string::npos
                                     ? c.told
                                     : text.out.substr(prompt_at + plan_prompt.size());
        ASSERT_FALSE(told.empty()) << text.out;
        EXPECT_NE(text.out.find(told), std::string::npos) << text.out;
        if (!c.part.empty()) {
            EXPECT_NE(told.find(c.part), std::string::npos) << told;
        }
        EXPECT_EQ(doc.status, text.status) << doc.err;
        EXPECT_EQ(doc.err, told + text.err);
        if (doc.status == 0) {
            EXPECT_EQ(json::parse(doc.out)["schema"], "alternatives/v1");
        } else {
            EXPECT_EQ(doc.out, "");
        }
    }
}

// The name is the command line's: a name the rule refuses ends the walk before its first
// question, before anything is saved. A leading "-" is refused too: every command the walk
// names would read the install id as an option.
TEST(TuiWalk, AnInstallNameThePlanRefusesEndsBeforeTheFirstQuestion) {
    const Walker w;
    for (const std::string name : {"Web_1", "-h", "-dash"}) {
        SCOPED_TRACE(name);
        const auto r = w.walk(to_advice + std::vector<std::string>{"", "2"}, {"--name", name});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with("dizazuzaviru: choice/v1 is not valid: install_name "
                                      + text::quoted(name) + " must be 1-40 characters"))
            << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(w.installs(), std::vector<std::string>{});
    }

    const auto named =
        w.walk(to_advice + std::vector<std::string>{"", "2", "quit"}, {"--name", "web"});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(kept_install(named.out).starts_with("web-"));
}

// The overlay's file is read before the first question and again after the sizes; its questions
// come between the sizes and the switches, its secret answer never shows and is never written.
TEST(TuiWalk, OverlayQuestionsAndTheirFailures) {
    const std::string overlay =
        (fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples" / "overlay-drovik-erp.json").string();
    const std::string secret = "tok-SECRET-4711";
    const std::vector<std::string> lines = {
        "How many GB of scanned documents do you keep?" + std::string(21, ' ') + "[__]\n",
        "Which host name do your users open the ERP under?" + std::string(17, ' ') + "[__]\n",
        "Which Cloudflare account carries the tunnel?" + std::string(22, ' ') + "[__]\n",
        "The Cloudflare API token that may edit the tunnel and the zone    [__]\n"};
    {
        const Walker w;
        const auto r = w.walk(
            example_sizes + std::vector<std::string>{"-2", "30", "ERP.Example.com", "", secret}
                + example_switches
                + std::vector<std::string>{"e", "documents gb", "45", "e", "public_host",
                                           "Erp2.Example.com", "e", "documents", "", "", "2",
                                           "quit"},
            {"--overlay", overlay});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(size_lines[5] + lines[0] + number_hint + lines[1] + lines[2] + lines[3]
                             + switches_head),
                  std::string::npos);
        EXPECT_NE(r.out.find("  documents gb                45 GB     you said\n"),
                  std::string::npos);
        // The edited text keeps its case; Enter on an overlay figure keeps the earlier answer.
        EXPECT_NE(
            r.out.find("Overlay answers: cf_account=0123456789abcdef0123456789abcdef, "
                       "cf_api_token=(secret), documents_gb=45, public_host=Erp2.Example.com\n"),
            std::string::npos);
        EXPECT_EQ(r.out.find(secret), std::string::npos);
        EXPECT_EQ(r.err.find(secret), std::string::npos);
        for (const auto& e : fs::recursive_directory_iterator(w.h.home.path())) {
            if (e.is_regular_file()) {
                EXPECT_EQ(slurp(e.path()).find(secret), std::string::npos) << e.path();
            }
        }
    }
    {
        const Walker w;
        const fs::path bad = w.h.home.path() / "overlay.json";
        std::ofstream(bad) << "{not json";
        const auto r = w.walk(example_sizes, {"--overlay", bad.string()});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("dizazuzaviru: " + bad.string() + ": not JSON: ")) << r.err;
    }
    {
        const Walker w;
        const fs::path other = w.h.home.path() / "overlay.json";
        std::ofstream(other) << R"({"schema": "overlay/v1", "name": 5})";
        const auto r = w.walk(example_sizes + example_switches, {"--overlay", other.string()});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.out.ends_with(size_lines[5])) << r.out;
        EXPECT_TRUE(r.err.starts_with("dizazuzaviru: overlay/v1 is not valid: ")) << r.err;
        EXPECT_EQ(w.installs(), std::vector<std::string>{});
    }
}

} // namespace
} // namespace dizazuzaviru::testkit::tui_test
