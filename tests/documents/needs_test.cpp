// Reading needs/v1: the schema check first, then typed members, refusing what a count cannot be.
#include "documents/needs.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::needs::needs_test {
namespace {

using nlohmann::json;

// Each call parses afresh, so a case may change its copy without touching the next one. Only these
// three members are needed for a document to be read.
json base() {
    return json::parse(R"({"schema": "needs/v1", "cloud": "aws", "region": "us-east-1"})");
}

// An empty text stands for acceptance, so a case that wants "" states that the document must be
// read without an error.
std::string refusal(const json& doc) {
    const auto r = Needs::from_value(doc);
    return r ? "" : r.error().message();
}

TEST(NeedsFromValue, ReadsTheMinimalDocumentWithNothingElseStated) {
    const auto n = Needs::from_value(base());
    ASSERT_TRUE(n.has_value()) << n.error().message();
    // Setting two members and leaving the rest at their defaults makes the comparison catch a
    // reader that fills in a value nobody stated.
    Needs want;
    want.cloud = "aws";
    want.region = "us-east-1";
    EXPECT_EQ(*n, want);
}

TEST(NeedsFromValue, ReadsEveryMember) {
    // The values sit at the edges of what a reader may confuse: tenants is the largest unsigned
    // 64-bit number, growth is a stated 0, private_networking is an explicit null, and query_rate
    // is a whole number read into a floating-point member.
    const json doc = json::parse(R"({
        "schema": "needs/v1", "cloud": "azure", "region": "westeurope",
        "tenancies": 2, "tenants": 18446744073709551615, "data_gb": 12.5,
        "growth_gb_per_month": 0, "concurrent_users": 40, "query_rate": 3,
        "publication_fan_out": {"tables": 3, "receivers": 2}, "hours_active_per_day": 30,
        "backups": true, "ha": false, "private_networking": null, "sso": false,
        "evaluation": true, "overlay": {"schema": "overlay/v1"}, "overlay_answers": {"seats": 4},
        "notes": "anything"})");
    const auto n = Needs::from_value(doc);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(n->cloud, "azure");
    EXPECT_EQ(n->tenancies, 2u);
    EXPECT_EQ(n->tenants, 18446744073709551615u);
    EXPECT_EQ(n->data_gb, 12.5);
    EXPECT_EQ(n->growth_gb_per_month, 0.0);
    EXPECT_EQ(n->concurrent_users, 40u);
    EXPECT_EQ(n->query_rate, 3.0);
    // FanOut takes tables first and receivers second, the reverse of the name order in which
    // to_json prints them.
    EXPECT_EQ(n->publication_fan_out, (FanOut{3, 2}));
    EXPECT_EQ(n->hours_active_per_day, 30.0);
    EXPECT_EQ(n->backups, true);
    EXPECT_EQ(n->ha, false);
    // An explicit null reads the same as a member left out.
    EXPECT_EQ(n->private_networking, std::nullopt);
    EXPECT_EQ(n->evaluation, true);
    EXPECT_EQ(n->overlay, json::parse(R"({"schema": "overlay/v1"})"));
    EXPECT_EQ(n->overlay_answers, json::parse(R"({"seats": 4})"));
}

// The JSON library parses 20 as unsigned but stores a C++ int as signed, so a reader that asked
// only for the unsigned form would refuse documents built in code.
TEST(NeedsFromValue, TakesCountsBuiltInMemoryAsWellAsParsed) {
    json doc = base();
    doc["tenants"] = 20; // a signed integer, as code builds it
    const auto n = Needs::from_value(doc);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(n->tenants, 20u);
}

TEST(NeedsFromValue, RefusesWhatTheSchemaOrTheReaderRefuses) {
    struct Case {
        std::string member; // a JSON pointer; the value replaces it (or removes it when absent)
        // No value and a JSON null differ here: nullopt removes the member, while nullptr sets it
        // to null.
        std::optional<json> value;
        std::string want;
    };
    // Three layers refuse in turn: the tag step stops v2, the schema stops gcp and 0, and the
    // typed reader stops 20.0, which the schema takes as a whole number.
    const std::vector<Case> cases = {
        {"/region", std::nullopt, "needs/v1 is not valid: $: missing required field \"region\""},
        {"/cloud", "gcp", "needs/v1 is not valid: $.cloud: must be one of [\"aws\",\"azure\"]"},
        {"/tenants", 0, "needs/v1 is not valid: $.tenants: 0 is below the minimum 1"},
        {"/tenancies", nullptr, ""},
        {"/tenants", 20.0,
         "needs/v1 is not valid: $.tenants: a floating-point number was found where an "
         "unsigned integer was expected"},
        // Beyond 64 bits the parser holds the number as a double: a whole one, so the schema
        // passes it and the reader refuses it.
        {"/concurrent_users", json::parse("18446744073709551616"),
         "needs/v1 is not valid: $.concurrent_users: a floating-point number was found where "
         "an unsigned integer was expected"},
        {"/publication_fan_out", json{{"tables", 3}},
         "needs/v1 is not valid: $.publication_fan_out: missing required field \"receivers\""},
        {"/publication_fan_out", json{{"tables", 3}, {"receivers", 2.0}},
         "needs/v1 is not valid: $.publication_fan_out.receivers: a floating-point number was "
         "found where an unsigned integer was expected"},
        {"/publication_fan_out", nullptr, ""},
        {"/hours_active_per_day", 30, ""},
        {"/schema", "needs/v2",
         "refused: document \"needs\" carries version v2; this DizazUZAviru reads needs/v1 only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        json doc = base();
        const json::json_pointer at(c.member);
        if (c.value) {
            doc[at] = *c.value;
        } else {
            // Removal goes by the last name of the pointer on the top object, so a case without a
            // value must name a top-level member.
            doc.erase(at.back());
        }
        // The copy shows that reading leaves the caller's document as it was, on success and on
        // refusal.
        const json before = doc;
        EXPECT_EQ(refusal(doc), c.want);
        EXPECT_EQ(doc, before);
    }
}

TEST(NeedsFromValue, RefusalsOfTheReaderAreInvalidNeeds) {
    json doc = base();
    doc["tenants"] = 20.0;
    const auto r = Needs::from_value(doc);
    ASSERT_FALSE(r.has_value());
    // get_if gives null for another kind of error, so the assertion below must come before the
    // members are read.
    const auto* invalid = std::get_if<error::Error::Invalid>(&r.error().value());
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->subject, "needs/v1");
    EXPECT_EQ(invalid->reasons.size(), 1u);
}

TEST(FanOutToJson, PrintsReceiversThenTables) {
    EXPECT_EQ(to_json(FanOut{3, 2}).dump(), R"({"receivers":2,"tables":3})");
    // Holds for signed and unsigned storage alike, but fails if the count turned into a
    // floating-point number.
    EXPECT_TRUE(to_json(FanOut{3, 2})["tables"].is_number_integer());
}

} // namespace
} // namespace dizazuzaviru::needs::needs_test
