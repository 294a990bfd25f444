// Host names, zones and their hosted-zone steps, and a tunnel's direct record.
#include "resources/dns.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources::dns_test {
namespace {

using nlohmann::json;

// The common form is lower case, with surrounding blanks trimmed and exactly one trailing dot, so
// two spellings of one host compare equal as plain strings.
TEST(Fqdn, OneFormForEveryWayOfWritingAName) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // A run of final dots shrinks to one, and input that is empty or all blanks gives the bare
    // root ".". The last row starts with the two UTF-8 bytes of a capital letter outside ASCII and
    // expects them unchanged, so lower-casing touches ASCII letters only.
    constexpr Case cases[] = {
        {"Example.COM", "example.com."},
        {"example.com.", "example.com."},
        {"example.com...", "example.com."},
        {"  example.com \t", "example.com."},
        {"App.Example.COM..", "app.example.com."},
        {"", "."},
        {"   ", "."},
        {"\xc3\x84rger.de", "\xc3\x84rger.de."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(fqdn(c.in), c.out);
    }
    EXPECT_EQ(bare_host("App.Example.COM."), "app.example.com");
    EXPECT_EQ(certificate_domain("  App.Example.COM. "), "app.example.com");
    // Once blanks and dots are gone nothing is left, and that is reported as no domain rather than
    // as an empty string. A certificate row can then drop such an entry.
    EXPECT_EQ(certificate_domain(" .. "), std::nullopt);
}

// A name is covered when it equals the zone or ends with a dot followed by the zone. The dot
// matters: "badexample.com" ends with the text "example.com" but has no dot before it, so it lies
// outside. Both sides are compared without regard to case, outer blanks or a final dot, and an
// empty zone covers nothing.
TEST(ZoneCovers, WholeLabelsOnly) {
    struct Case {
        std::string_view zone;
        std::string_view name;
        bool covered;
    };
    constexpr Case cases[] = {
        {"example.com", "Example.com.", true}, // the apex
        {"example.com", "a.b.example.com", true},
        {"example.com.", "app.example.com", true},
        {" Example.COM ", "API.example.com.", true},
        {"example.com", "badexample.com", false},
        {"example.com", "appexample.com", false},
        {"b.com", "a-b.com", false}, // a label that ends like the zone is not in it
        {"b-com", "a.b-com", true},
        {"a.example.com", "example.com", false}, // a parent is not inside its child
        {"example.com", "example.co", false},
        {"example.com", "", false},
        {"", "example.com", false},
    };
    for (const auto& c : cases) {
        // The views are copied into strings because a string_view has no + to join it with the
        // separator.
        SCOPED_TRACE(std::string(c.zone) + " / " + std::string(c.name));
        EXPECT_EQ(zone_covers(c.zone, c.name), c.covered);
    }
}

TEST(ZoneStepId, CaseDotsAndDashes) {
    EXPECT_EQ(zone_step_id("Example.COM."), "overlay-zone-example-com");
    EXPECT_EQ(zone_step_id("example.com"), "overlay-zone-example-com");
    // Dots turn into dashes, so different zones can share an id: both of these give
    // "overlay-zone-a-b-com". The id alone therefore can't tell zones apart, and zone_step has to
    // compare names as well.
    EXPECT_EQ(zone_step_id("a-b.com"), zone_step_id("a.b-com"));
}

// Both lines belong to overlay "rec" and differ in resource. A created zone is expected to carry
// the route53-zone line, the one at index 0.
const json alternative = json::parse(R"({"lines": [
    {"overlay": "rec", "resource": "route53-zone", "label": "rec hosted zone"},
    {"overlay": "rec", "resource": "route53-queries", "label": "rec queries"}]})");

TEST(ZoneStep, ACreatedZoneCarriesItsLineAndNoAdoptBlock) {
    std::vector<Step> steps;
    // A successful call returns the step's id and appends the step to the list. A later step
    // refers to the zone by that id.
    const auto id = zone_step("drovik-3f9a1c", "eu-west-1", alternative, "erp", "rec",
                              "Example.com", true, steps);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(*id, "overlay-zone-example-com");
    ASSERT_EQ(steps.size(), 1u);
    const Step& s = steps[0];
    EXPECT_EQ(s.kind, Kind::hosted_zone);
    EXPECT_TRUE(s.after.empty());
    EXPECT_EQ(s.params, json::parse(R"({"comment": "DizazUZAviru drovik-3f9a1c: overlay erp/rec",
        "create": true, "name": "example.com.", "overlay": "erp/rec", "region": "eu-west-1"})"));
    EXPECT_EQ(s.cost_line, alternative["lines"][0]);
    EXPECT_EQ(s.adopt, std::nullopt);
}

// With create false the zone already exists, so its step has no price line and carries an adopt
// block instead.
TEST(ZoneStep, AnAdoptedZoneIsFoundByNameAndTheFirstRowFixesIt) {
    std::vector<Step> steps;
    ASSERT_TRUE(
        zone_step("i-1", "eu-west-1", alternative, "erp", "rec", "example.com", false, steps));
    // A second row that would create the zone is served by the first one's step.
    ASSERT_TRUE(
        zone_step("i-1", "eu-west-1", alternative, "erp", "rec", "EXAMPLE.com.", true, steps));
    ASSERT_EQ(steps.size(), 1u);
    // The second call asked for create true, but the step already in the list is reused unchanged.
    // The row order therefore decides whether a zone is created or adopted.
    EXPECT_EQ(steps[0].params["create"], false);
    EXPECT_EQ(steps[0].cost_line, std::nullopt);
    EXPECT_EQ(
        steps[0].adopt,
        json::parse(R"({"from_env": "overlay erp/rec: an existing hosted zone, adopted by name",
                  "provider_id": "name:example.com.", "standing": true})"));
    // The adopt block is kept as JSON in the step, and adoption() reads it back as a typed value,
    // so this checks that the two forms agree on standing.
    const auto adoption = steps[0].adoption();
    ASSERT_TRUE(adoption.has_value());
    EXPECT_TRUE(adoption->standing);
}

TEST(ZoneStep, TwoZonesWithOneIdAreRefusedNamingBoth) {
    std::vector<Step> steps;
    ASSERT_TRUE(zone_step("i-1", "r", alternative, "erp", "one", "a-b.com", true, steps));
    const auto second = zone_step("i-1", "r", alternative, "erp", "two", "a.b-com", true, steps);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "zone \"a.b-com.\" would take the hosted-zone step id "
                              "\"overlay-zone-a-b-com\", which zone \"a-b.com.\" already holds; "
                              "one plan cannot hold both zones");
    // The refused zone leaves the list as it was, with only the first zone's step in it.
    EXPECT_EQ(steps.size(), 1u);

    // A step of another kind that holds the id is never taken for the zone.
    std::vector<Step> other = {step("overlay-zone-example-com", Kind::bucket, json::object(), {})};
    const auto bucket = zone_step("i-1", "r", alternative, "erp", "x", "example.com", true, other);
    ASSERT_FALSE(bucket.has_value());
    EXPECT_EQ(bucket.error(), "zone \"example.com.\" would take the step id "
                              "\"overlay-zone-example-com\", which is already a bucket step of "
                              "this plan");
    EXPECT_EQ(other.size(), 1u);
}

TEST(DirectRecord, NamesTtlsAndRefusals) {
    // The field is JSON text for the direct_record value. An empty message means the row must be
    // read successfully, and any other message is the exact error expected.
    struct Case {
        const char* field;
        std::string name;
        std::uint64_t ttl;
        std::string message;
    };
    const std::string must =
        R"(direct_record must be {"name": <host>, "ttl": <seconds>} or a name)";
    const std::string no_name =
        R"(direct_record needs a "name" (a host name, or the key of a string question))";
    const auto ttl_message = [](int ttl) {
        return "direct_record ttl must be 1 (Cloudflare's automatic) or 60 to 86400 seconds (it "
               "is "
               + std::to_string(ttl) + ")";
    };
    // A missing ttl or one that is not a whole number, such as 61.5, falls back to 300. A whole
    // number outside the rule is refused: 59 and 86401 fall just beyond the range and 0 is not the
    // permitted 1. The blank name with ttl 5 breaks both rules and reports the name, so the name
    // is checked first.
    const Case cases[] = {
        {R"(" Edge.Example.com. ")", "edge.example.com", 300, ""},
        {R"({"name": "edge.example.com", "ttl": 60})", "edge.example.com", 60, ""},
        {R"({"name": "edge.example.com", "ttl": 61.5})", "edge.example.com", 300, ""},
        {R"({"name": "edge.example.com", "ttl": 1})", "edge.example.com", 1, ""},
        {R"({"name": "edge.example.com", "ttl": 86400})", "edge.example.com", 86400, ""},
        {R"({"ttl": 120})", "", 0, no_name},
        {R"({"name": "  ", "ttl": 5})", "", 0, no_name},
        {R"({"name": "e.example.com", "ttl": 59})", "", 0, ttl_message(59)},
        {R"({"name": "e.example.com", "ttl": 86401})", "", 0, ttl_message(86401)},
        {R"({"name": "e.example.com", "ttl": 0})", "", 0, ttl_message(0)},
        {"true", "", 0, must},
        {"7", "", 0, must},
        {R"(["e.example.com"])", "", 0, must},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const json ingress = {{"direct_record", json::parse(c.field)}};
        const auto read = direct_record_of(ingress);
        if (!c.message.empty()) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.message);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error();
        ASSERT_TRUE(read->has_value());
        // The result has two layers, an expected that may hold an error and an optional inside it
        // that may be empty, hence the two stars.
        EXPECT_EQ(**read, (DirectRecord{c.name, c.ttl}));
    }
    // A missing key and an explicit null both mean that no direct record is wanted. That is a
    // success with an empty optional, not an error.
    EXPECT_EQ(direct_record_of(json::object()).value(), std::nullopt);
    EXPECT_EQ(direct_record_of(json{{"direct_record", nullptr}}).value(), std::nullopt);
}

} // namespace
} // namespace dizazuzaviru::apply::resources::dns_test
