// Which alternatives the advice offers as installable, as the plan command would answer: a
// shape the planner refuses as it is priced is not offered, and says the plan command's own
// refusal, in the advice text, in alternatives/v1 and on the walk's alternatives screen; a
// shape still offered plans. Offline from the example price cache, on a fixed day.
#include "cli/example_home.hpp"
#include "cli/tui_walker.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::testkit::installable_test {
namespace {

using nlohmann::json;

const std::string refused_prefix = "dizazuzaviru plan refuses it as priced: ";

// What the advice says of one shape: it plans, a later job unlocks it, or the planner refuses
// it with a message holding `refusal`.
struct Offer {
    enum { plans, not_yet, refused } kind;
    std::string refusal = {};
};

const Offer plans{Offer::plans};
const Offer not_yet{Offer::not_yet};
Offer refused(std::string part) {
    return {Offer::refused, std::move(part)};
}

TEST(Installable, AnAlternativeThePlanRefusesIsNotOffered) {
    struct Case {
        std::string name;
        std::string cloud;
        json changes;
        Offer a;
        Offer b;
    };
    const std::vector<Case> cases = {
        {"aws example", "aws", json::object(), plans, plans},
        {"aws private networking",
         "aws",
         {{"private_networking", true}},
         refused("priced line \"bastion\""),
         refused("alternative (b) has no elastic-ip line")},
        {"aws 20,000 GB",
         "aws",
         {{"data_gb", 20000}},
         refused("no instance of the catalogue is large enough for the box of alternative (a)"),
         refused("no instance of the catalogue is large enough for the box of alternative (b)")},
        {"aws single sign-on",
         "aws",
         {{"sso", true}},
         refused("priced line \"sso\""),
         refused("priced line \"sso\"")},
        {"azure example", "azure", json::object(), plans, not_yet},
        {"azure private networking",
         "azure",
         {{"private_networking", true}},
         refused("priced line \"bastion\""),
         not_yet},
        {"azure 20,000 GB",
         "azure",
         {{"data_gb", 20000}},
         refused("no instance of the catalogue is large enough for the box of alternative (a)"),
         not_yet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ExampleHome home;
        const std::string needs = home.needs(c.cloud, c.changes);
        const auto advised = home.offline("advise", needs, {"--json"});
        ASSERT_EQ(advised.status, 0) << advised.err;
        EXPECT_EQ(advised.err, "");
        const json doc = json::parse(advised.out);
        const auto text = home.offline("advise", needs);
        ASSERT_EQ(text.status, 0) << text.err;

        std::size_t offered = 0;
        std::size_t not_offered = 0;
        for (const auto& [shape, offer] : {std::pair{"a", c.a}, std::pair{"b", c.b}}) {
            SCOPED_TRACE(shape);
            json alternative;
            for (const auto& listed : doc["alternatives"]) {
                if (listed["shape"] == shape) {
                    alternative = listed;
                }
            }
            ASSERT_TRUE(alternative.is_object());
            EXPECT_EQ(alternative["installable"], offer.kind == Offer::plans);
            const auto planned = home.offline("plan", needs, {"--shape", shape, "--json"});
            if (offer.kind == Offer::plans) {
                ++offered;
                EXPECT_EQ(alternative["not_installable_because"], nullptr);
                EXPECT_EQ(planned.status, 0) << planned.err;
                continue;
            }
            if (offer.kind == Offer::not_yet) {
                EXPECT_EQ(alternative["not_installable_because"], "NOT YET INSTALLABLE");
                continue;
            }
            ++not_offered;
            const std::string why = alternative["not_installable_because"];
            ASSERT_TRUE(why.starts_with(refused_prefix)) << why;
            EXPECT_NE(why.find(offer.refusal), std::string::npos) << why;
            // The reason is the plan command's refusal of the same shape, word for word.
            EXPECT_EQ(planned.status, 2);
            EXPECT_NE(planned.err.find("dizazuzaviru: " + why.substr(refused_prefix.size()) + "\n"),
                      std::string::npos)
                << planned.err;
        }
        // The text says the same: "INSTALLABLE (...)" for each shape offered, the refusal for
        // each one not.
        std::size_t installable_lines = 0;
        for (auto at = text.out.find("  INSTALLABLE (dizazuzaviru plan --shape ");
             at != std::string::npos;
             at = text.out.find("  INSTALLABLE (dizazuzaviru plan --shape ", at + 1)) {
            ++installable_lines;
        }
        EXPECT_EQ(installable_lines, offered) << text.out;
        std::size_t refused_lines = 0;
        for (auto at = text.out.find("  NOT INSTALLABLE: " + refused_prefix);
             at != std::string::npos;
             at = text.out.find("  NOT INSTALLABLE: " + refused_prefix, at + 1)) {
            ++refused_lines;
        }
        EXPECT_EQ(refused_lines, not_offered) << text.out;
    }
}

// The walk's alternatives screen: a refused shape reads "no (see below)" in its installable
// row, and under the table why, as advice of the same needs says it; shape c is still one a
// later job unlocks.
TEST(Installable, TheWalksAlternativesScreenSaysWhyAShapeIsNotOffered) {
    struct Case {
        std::string name;
        std::vector<std::string> answers;
        json changes;
    };
    const std::vector<Case> cases = {
        {"private networking",
         example_sizes + std::vector<std::string>{"yes", "", "yes", "", ""},
         {{"private_networking", true}}},
        {"20,000 GB",
         std::vector<std::string>{"1", "eu-west-1", "4", "20000", "", "", "3", "40"}
             + example_switches,
         {{"data_gb", 20000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Walker w;
        const auto r = w.walk(c.answers + std::vector<std::string>{""});
        EXPECT_EQ(r.status, 2) << r.err;
        const auto row = r.out.find("\ninstallable today ");
        ASSERT_NE(row, std::string::npos) << r.out;
        const std::string cells = r.out.substr(row, r.out.find('\n', row + 1) - row);
        EXPECT_EQ(cells.find("yes"), std::string::npos) << cells;
        const auto first = cells.find("no (see below)");
        ASSERT_NE(first, std::string::npos) << cells;
        EXPECT_NE(cells.find("no (see below)", first + 1), std::string::npos) << cells;
        EXPECT_NE(cells.find("not yet (see \u00a78 K13)"), std::string::npos) << cells;

        const ExampleHome home;
        const auto advised = home.offline("advise", home.needs("aws", c.changes), {"--json"});
        ASSERT_EQ(advised.status, 0) << advised.err;
        const json doc = json::parse(advised.out);
        for (const auto& alternative : doc["alternatives"]) {
            if (alternative["shape"] == "c") {
                continue;
            }
            const std::string shape = alternative["shape"] == "a" ? "A" : "B";
            const std::string line = "\n" + shape + " is not installable: "
                                     + alternative["not_installable_because"].get<std::string>()
                                     + "\n";
            EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
        }
    }
}

} // namespace
} // namespace dizazuzaviru::testkit::installable_test
