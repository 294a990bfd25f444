// The document check as a caller meets it: the tag rules, then every violation with its path,
// in walk order, for each of the ten embedded schemas.
#include "documents/schema.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::schema::schema_test {
namespace {

using nlohmann::json;

// The error's message, or "ok".
std::string outcome(const json& document, std::string_view kind) {
    const auto r = check_document(document, kind);
    return r ? "ok" : r.error().message();
}

// Valid minimal documents of each kind, to be broken one member at a time by the cases.
json needs() {
    // The cases that break a needs document start from these three required members. An optional
    // one such as tenants is then added by assignment.
    return {{"schema", "needs/v1"}, {"cloud", "aws"}, {"region", "us-east-1"}};
}

// In these brace lists a list of name and value pairs becomes an object, and one more pair of
// braces around it makes an array with that object as its single element. Dropping a brace level
// from "resources" would turn the array into a plain object, and paths such as
// /resources/0/client_token would no longer fit.
json plan() {
    return {{"schema", "plan/v1"},
            {"install_id", "zizizoz-ab12cd"},
            {"needs_resolved", json::object()},
            {"alternative", json::object()},
            {"resources",
             {{{"id", "bucket"},
               {"provider_type", "aws_s3_bucket"},
               {"parameters", json::object()},
               {"cost_line", nullptr},
               {"client_token", "t-1"},
               {"depends_on", json::array()}}}},
            {"credentials", json::object()},
            {"zizizoz", {{"version", "1.5.7.20"}, {"artifact_sha256", "ab"}}},
            {"teardown_order", {"bucket"}}};
}

// Here null means "present but not stated". The alternatives schema requires these names, so
// leaving one out is a violation while null is not.
json needs_resolved() {
    json n = json::object();
    for (const char* k :
         {"cloud", "region", "tenancies", "tenants", "data_gb", "growth_gb_per_month",
          "concurrent_users", "query_rate", "publication_fan_out", "hours_active_per_day",
          "backups", "ha", "private_networking", "sso", "evaluation"}) {
        n[k] = nullptr;
    }
    return n;
}

// The nested needs_resolved must carry its full set of names here, whereas the plan document gets
// by with an empty object in the same place.
json alternatives() {
    return {{"schema", "alternatives/v1"},
            {"needs_resolved", needs_resolved()},
            {"prices", nullptr},
            {"alternatives",
             {{{"shape", "b"},
               {"name", "one VM + object storage"},
               {"installable", true},
               {"lines", json::array()},
               {"monthly_usd", 12.5},
               {"yearly_usd", 150},
               {"not_installable_because", nullptr},
               {"unlocked_by", nullptr}}}},
            {"recommended", "b"},
            {"incomplete", false}};
}

json choice() {
    return {{"schema", "choice/v1"},
            {"alternatives_id", "ab"},
            {"shape", "b"},
            {"install_name", "zizizoz"}};
}

// "error" is null rather than absent because the schema requires the member even when the resource
// was created.
json apply_result() {
    return {
        {"schema", "apply-result/v1"},
        {"install_id", "zizizoz-ab12cd"},
        {"resources",
         {{{"id", "bucket"}, {"status", "created"}, {"provider_id", "b-1"}, {"error", nullptr}}}},
        {"outputs", json::object()},
        {"elapsed_seconds", 1.5},
        {"resumable", false}};
}

// The zeros are deliberate edges: left_under_tag has a minimum of 0, so 0 passes and -1 is
// reported, and elapsed_seconds takes a whole number as well as the 1.5 used in the apply result.
json teardown_result() {
    return {{"schema", "teardown-result/v1"},
            {"install_id", "zizizoz-ab12cd"},
            {"resources",
             {{{"id", "bucket"},
               {"kind", "bucket"},
               {"status", "deleted"},
               {"provider_id", nullptr},
               {"error", nullptr}}}},
            {"foreign", json::array()},
            {"left_under_tag", 0},
            {"elapsed_seconds", 0},
            {"complete", true}};
}

// The resource record holds just three members. Others, such as exit, are optional, and the cases
// and full_documents() add them.
json state() {
    return {{"schema", "state/v1"},
            {"install_id", "zizizoz-ab12cd"},
            {"plan_id", "zizizoz-ab12cd"},
            {"provider", "aws"},
            {"region", "us-east-1"},
            {"resources", {{{"id", "bucket"}, {"status", "planned"}, {"token", "t-1"}}}},
            {"outputs", json::object()},
            {"zizizoz_version", "1.5.7.20"}};
}

// provider_type is an object here but a text in a plan, so a resource cannot be copied from one
// builder to the other.
json overlay() {
    return {
        {"schema", "overlay/v1"},
        {"name", "app"},
        {"questions",
         {{{"key", "seats"},
           {"text", "How many seats?"},
           {"unit", "seats"},
           {"infer", "10"},
           {"basis", "a small team"}}}},
        {"resources", {{{"id", "setup"}, {"per", "install"}, {"provider_type", json::object()}}}}};
}

// dry_run has to be true and step numbers start at 1: false and 0 are reported by the cases below.
// "from" needs only its version, and full_documents() later adds the two artifact members to it.
json upgrade_plan() {
    return {{"schema", "upgrade-plan/v1"},
            {"install_id", "zizizoz-ab12cd"},
            {"provider", "aws"},
            {"instance", "i-1"},
            {"address", "198.51.100.7"},
            {"from", {{"version", "1.5.7.19"}}},
            {"to", {{"version", "1.5.7.20"}, {"artifact_sha256", "ab"}, {"artifact_url", "u"}}},
            {"steps",
             {{{"n", 1}, {"id", "fetch"}, {"on", "vm"}, {"what", "fetch"}, {"reversible", true}}}},
            {"non_reversible_step", "migrate"},
            {"expected_downtime", {{"seconds", 30}, {"basis", "measured"}}},
            {"ingress", {{"unchanged", true}, {"note", "same address"}}},
            {"dry_run", true}};
}

// "from" and "to" are plain version texts here, unlike the objects under the same names in the
// upgrade plan.
json upgrade_result() {
    return {{"schema", "upgrade-result/v1"},
            {"install_id", "zizizoz-ab12cd"},
            {"from", "1.5.7.19"},
            {"to", "1.5.7.20"},
            {"status", "complete"},
            {"artifact_on_vm", "1.5.7.20"},
            {"steps", {{{"id", "fetch"}, {"status", "created"}, {"exit", 0}}}},
            {"resumable", false}};
}

// The later cases each break one of these documents and expect exact reasons, so a builder that is
// invalid by itself would add stray reasons there. This test shows such a fault at its source.
TEST(CheckDocument, EveryKindAcceptsItsMinimalDocument) {
    const std::vector<std::pair<std::string, json>> docs = {
        {"needs", needs()},
        {"alternatives", alternatives()},
        {"choice", choice()},
        {"plan", plan()},
        {"apply-result", apply_result()},
        {"state", state()},
        {"teardown-result", teardown_result()},
        {"overlay", overlay()},
        {"upgrade-plan", upgrade_plan()},
        {"upgrade-result", upgrade_result()},
    };
    for (const auto& [kind, doc] : docs) {
        SCOPED_TRACE(kind);
        // outcome() goes through check_document, so the tag step and the schema walk both have to
        // pass.
        EXPECT_EQ(outcome(doc, kind), "ok");
        // The schema's own title is the tag it checks for.
        EXPECT_EQ((*schema_for(kind))["title"], kind + "/v1");
    }
}

// The steps run in a fixed order: a text tag with a slash must exist, its kind must match, its
// version must count as 1, and only then does the schema see the document. Each row stops at one
// of these steps, and the message tells which.
TEST(CheckDocument, TagRulesComeBeforeTheSchema) {
    struct Case {
        json schema_member; // null: no "schema" member at all
        std::string kind;
        std::string want;
    };
    const std::string missing = "document has no \"schema\" field; expected \"needs/v1\"";
    // The number 18446744073709551617 is 2^64 + 1, which would wrap to 1 in unsigned 64-bit
    // arithmetic and pass as v1, so the row pins that it is refused. "needs" without a slash
    // counts as no tag at all, while "needs/" has a kind and an empty version, hence the gap
    // before the semicolon in its message.
    const std::vector<Case> cases = {
        {nullptr, "needs", missing},
        {7, "needs", missing},
        {"needs", "needs", missing},
        {"plan/v1", "needs", "expected a needs/v1 document, got plan/v1"},
        {"needs/v2", "needs",
         "refused: document \"needs\" carries version v2; this DizazUZAviru reads needs/v1 only"},
        {"needs/v", "needs",
         "refused: document \"needs\" carries version v; this DizazUZAviru reads needs/v1 only"},
        {"needs/", "needs",
         "refused: document \"needs\" carries version ; this DizazUZAviru reads needs/v1 only"},
        {"needs/1", "needs",
         "refused: document \"needs\" carries version 1; this DizazUZAviru reads needs/v1 only"},
        {"needs/v-1", "needs",
         "refused: document \"needs\" carries version v-1; this DizazUZAviru reads needs/v1 only"},
        {"needs/v1x", "needs",
         "refused: document \"needs\" carries version v1x; this DizazUZAviru reads needs/v1 "
         "only"},
        {"needs/v18446744073709551617", "needs",
         "refused: document \"needs\" carries version v18446744073709551617; this DizazUZAviru "
         "reads needs/v1 only"},
        // Versions that name 1 in another spelling pass the tag step and meet the const.
        {"needs/v01", "needs", "needs/v1 is not valid: $.schema: must be \"needs/v1\""},
        {"needs/v+1", "needs", "needs/v1 is not valid: $.schema: must be \"needs/v1\""},
        {"needs/v1.7", "needs", "needs/v1 is not valid: $.schema: must be \"needs/v1\""},
        {"needs/v0001.0", "needs", "needs/v1 is not valid: $.schema: must be \"needs/v1\""},
        // The kind is everything before the last "/".
        {"a/b/v1", "a", "expected a a/v1 document, got a/b/v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schema_member.dump());
        json doc = needs();
        // The tag is removed first, so a row with null leaves the document with no "schema" member
        // rather than one set to null.
        doc.erase("schema");
        if (!c.schema_member.is_null()) {
            doc["schema"] = c.schema_member;
        }
        EXPECT_EQ(outcome(doc, c.kind), c.want);
    }
    // A document that is not an object has no members to look up. An array around a valid document
    // and a bare text that equals the tag both get the message for a missing tag.
    EXPECT_EQ(outcome(json::array({needs()}), "needs"), missing);
    EXPECT_EQ(outcome("needs/v1", "needs"), missing);
}

// The tag in each document agrees with the kind asked for, so the lack of a schema is the only
// ground for refusal. An unknown kind must give an error and never "ok", since a caller would take
// that as a completed check.
TEST(CheckDocument, KindsWithoutASchemaAreRefusedByName) {
    for (const std::string kind :
         {"backup", "restore-plan", "requests", "supported", "price-cache", "k4-tape",
          "tenant-instance-wake", "bench-cloud-pricing", "unknown", "schemas/needs", ""}) {
        SCOPED_TRACE(kind);
        const json doc = {{"schema", kind + "/v1"}};
        EXPECT_EQ(outcome(doc, kind),
                  fmt::format("{}/v1: documents of kind \"{}\" carry no schema this DizazUZAviru "
                              "checks; nothing was validated",
                              kind, kind));
    }
}

TEST(CheckDocument, ReportsEveryViolationWithItsPathInWalkOrder) {
    struct Case {
        std::string kind;
        json doc;
        // An empty list means the document passes. The vectors are compared element by element, so
        // the order of the reasons is part of what is tested, not only their presence.
        std::vector<std::string> reasons;
    };
    // Takes the document by value and returns the changed copy, so calls can be nested to break
    // two places at once. Assigning through the pointer creates the last member if it is not there
    // yet, which is how optional members get in.
    auto with = [](json doc, const json::json_pointer& at, json value) {
        doc[at] = std::move(value);
        return doc;
    };
    // Goes to the parent and erases by name, because a pointer can reach a value but not remove
    // it. The last step must therefore name an object member, not an array index. For "/cloud" the
    // parent is the document itself.
    auto without = [](json doc, const json::json_pointer& at) {
        doc[at.parent_pointer()].erase(at.back());
        return doc;
    };
    // Missing required members of an object come before the violations inside its members, and
    // they follow the schema's own list, so sso precedes evaluation, while members are walked by
    // name. Array positions count from 0: in ["a", 2, "b", false] the wrong ones are [1] and [3].
    // Small numbers print without an exponent, so -1e-7 appears as -0.0000001. Replacing "from"
    // with a text gives one reason only, as nothing below a wrong type is looked at. A count of
    // 20.0 passes here, and the typed reader of needs refuses it later.
    const std::vector<Case> cases = {
        // needs
        {"needs",
         with(without(needs(), "/cloud"_json_pointer), "/tenants"_json_pointer, 0),
         {"$: missing required field \"cloud\"", "$.tenants: 0 is below the minimum 1"}},
        {"needs",
         with(needs(), "/tenants"_json_pointer, "many"),
         {"$.tenants: wrong type (want [\"integer\",\"null\"])"}},
        {"needs", with(needs(), "/tenants"_json_pointer, 20.0), {}},
        {"needs", with(needs(), "/tenancies"_json_pointer, nullptr), {}},
        {"needs",
         with(needs(), "/cloud"_json_pointer, "gcp"),
         {"$.cloud: must be one of [\"aws\",\"azure\"]"}},
        {"needs",
         with(needs(), "/data_gb"_json_pointer, -0.5),
         {"$.data_gb: -0.5 is below the minimum 0"}},
        {"needs",
         with(needs(), "/data_gb"_json_pointer, -1e-7),
         {"$.data_gb: -0.0000001 is below the minimum 0"}},
        {"needs", with(needs(), "/hours_active_per_day"_json_pointer, 30), {}},
        {"needs",
         with(needs(), "/publication_fan_out"_json_pointer, {{"tables", 3}}),
         {"$.publication_fan_out: missing required field \"receivers\""}},
        {"needs",
         with(needs(), "/publication_fan_out"_json_pointer, {{"tables", -1}, {"receivers", 1.5}}),
         {"$.publication_fan_out.receivers: wrong type (want \"integer\")",
          "$.publication_fan_out.tables: -1 is below the minimum 0"}},
        {"needs", with(needs(), "/notes"_json_pointer, "anything"), {}},
        // Members under "properties" come in name order whatever order they were written in.
        {"needs",
         with(with(needs(), "/sso"_json_pointer, 1), "/backups"_json_pointer, "yes"),
         {"$.backups: wrong type (want [\"boolean\",\"null\"])",
          "$.sso: wrong type (want [\"boolean\",\"null\"])"}},
        // choice
        {"choice",
         with(choice(), "/shape"_json_pointer, "d"),
         {"$.shape: must be one of [\"a\",\"b\",\"c\"]"}},
        // alternatives: required order, overlay answers
        {"alternatives",
         without(without(alternatives(), "/needs_resolved/evaluation"_json_pointer),
                 "/needs_resolved/sso"_json_pointer),
         {"$.needs_resolved: missing required field \"sso\"",
          "$.needs_resolved: missing required field \"evaluation\""}},
        {"alternatives",
         with(alternatives(), "/needs_resolved/overlay_answers"_json_pointer,
              {{"seats", 3}, {"label", "x"}, {"key", {{"secret", true}}}}),
         {}},
        {"alternatives",
         with(alternatives(), "/needs_resolved/overlay_answers"_json_pointer,
              {{"a", true}, {"b", json::object()}}),
         {"$.needs_resolved.overlay_answers.a: wrong type (want "
          "[\"number\",\"string\",\"object\"])",
          "$.needs_resolved.overlay_answers.b: missing required field \"secret\""}},
        // plan
        {"plan",
         without(plan(), "/resources/0/client_token"_json_pointer),
         {"$.resources[0]: missing required field \"client_token\""}},
        {"plan",
         with(plan(), "/capability_notes"_json_pointer, {{"lake", 3}}),
         {"$.capability_notes.lake: wrong type (want \"string\")"}},
        {"plan",
         with(plan(), "/zizizoz/source"_json_pointer, "latest"),
         {"$.zizizoz.source: must be one of [\"matrix\",\"override\"]"}},
        {"plan", with(plan(), "/scope"_json_pointer, nullptr), {}},
        {"plan", with(plan(), "/scope"_json_pointer, json::object()), {}},
        {"plan",
         without(plan(), "/zizizoz"_json_pointer),
         {"$: missing required field \"zizizoz\""}},
        {"plan",
         with(plan(), "/resources/0/depends_on"_json_pointer, {"a", 2, "b", false}),
         {"$.resources[0].depends_on[1]: wrong type (want \"string\")",
          "$.resources[0].depends_on[3]: wrong type (want \"string\")"}},
        // apply-result
        {"apply-result", with(apply_result(), "/resources/0/status"_json_pointer, "exists"), {}},
        {"apply-result",
         with(apply_result(), "/resources/0/status"_json_pointer, "deleted"),
         {"$.resources[0].status: must be one of [\"created\",\"exists\",\"adopted\",\"failed\"]"}},
        {"apply-result",
         without(apply_result(), "/resources/0/error"_json_pointer),
         {"$.resources[0]: missing required field \"error\""}},
        // teardown-result
        {"teardown-result",
         with(teardown_result(), "/left_under_tag"_json_pointer, -1),
         {"$.left_under_tag: -1 is below the minimum 0"}},
        // overlay: maximum, maxLength and oneOf are not applied
        {"overlay", with(overlay(), "/resources/0/timeout"_json_pointer, 99999), {}},
        {"overlay",
         with(overlay(), "/resources/0/timeout"_json_pointer, 0),
         {"$.resources[0].timeout: 0 is below the minimum 1"}},
        {"overlay", with(overlay(), "/resources/0/direct_record"_json_pointer, 5), {}},
        {"overlay", with(overlay(), "/user_data_append"_json_pointer, std::string(20000, 'x')), {}},
        {"overlay",
         with(overlay(), "/questions/0/kind"_json_pointer, "password"),
         {"$.questions[0].kind: must be one of [\"number\",\"string\",\"secret\"]"}},
        // state
        {"state",
         with(state(), "/overlay_answers"_json_pointer, {{"tenant_label", {{"secret", false}}}}),
         {"$.overlay_answers.tenant_label.secret: must be true"}},
        {"state",
         with(state(), "/resources/0/status"_json_pointer, "running"),
         {"$.resources[0].status: must be one of "
          "[\"planned\",\"creating\",\"created\",\"adopted\",\"failed\",\"transferred\","
          "\"deleted\"]"}},
        {"state", with(state(), "/resources/0/exit"_json_pointer, 0.0), {}},
        // upgrade-plan: a wrong type stops the walk below that value
        {"upgrade-plan",
         with(upgrade_plan(), "/dry_run"_json_pointer, false),
         {"$.dry_run: must be true"}},
        {"upgrade-plan",
         with(upgrade_plan(), "/steps/0/n"_json_pointer, 0),
         {"$.steps[0].n: 0 is below the minimum 1"}},
        {"upgrade-plan",
         without(upgrade_plan(), "/from/version"_json_pointer),
         {"$.from: missing required field \"version\""}},
        {"upgrade-plan",
         with(upgrade_plan(), "/from"_json_pointer, "1.5.7"),
         {"$.from: wrong type (want \"object\")"}},
        // upgrade-result
        {"upgrade-result",
         with(upgrade_result(), "/status"_json_pointer, "resumable"),
         {"$.status: must be one of [\"running\",\"complete\",\"failed\"]"}},
        {"upgrade-result",
         with(upgrade_result(), "/steps/0/status"_json_pointer, "skipped"),
         {"$.steps[0].status: must be one of [\"created\",\"failed\"]"}},
        {"upgrade-result", with(upgrade_result(), "/steps/0/exit"_json_pointer, 0.0), {}},
    };
    for (const auto& c : cases) {
        // Many rows share a kind, so the dumped document is what tells them apart in a failure.
        SCOPED_TRACE(c.kind + " " + c.doc.dump());
        // validate() walks the schema alone and returns bare reasons, while check_document runs
        // the tag step first and wraps the same reasons in an error. Testing both on one document
        // shows that nothing is lost, added or reordered on the way.
        EXPECT_EQ(validate(*schema_for(c.kind), c.doc), c.reasons);
        const auto checked = check_document(c.doc, c.kind);
        if (c.reasons.empty()) {
            EXPECT_TRUE(checked.has_value());
        } else {
            // Stops the test here because error() may not be read from a result that holds a
            // value.
            ASSERT_FALSE(checked.has_value());
            const auto* invalid = std::get_if<error::Error::Invalid>(&checked.error().value());
            ASSERT_NE(invalid, nullptr);
            // The subject is the tag, not the bare kind, and it is what the joined message begins
            // with.
            EXPECT_EQ(invalid->subject, c.kind + "/v1");
            EXPECT_EQ(invalid->reasons, c.reasons);
        }
    }
}

// The subject is written once and the reasons follow, separated by "; ", in the order in which
// validate() returns them.
TEST(CheckDocument, JoinsTheReasonsIntoOneMessage) {
    json doc = needs();
    doc.erase("cloud");
    doc["tenants"] = 0;
    EXPECT_EQ(outcome(doc, "needs"), "needs/v1 is not valid: $: missing required field "
                                     "\"cloud\"; $.tenants: 0 is below the minimum 1");
}

// The schemas are written inline and passed straight to validate(), so keyword forms that an
// embedded schema need not contain can be tested, such as a numeric "type" or a bound given as
// text.
TEST(Walk, AppliesTheKeywordsAsTheValidatorDefinesThem) {
    struct Case {
        json schema;
        json value;
        std::vector<std::string> reasons;
    };
    // The JSON library's own comparison holds 1 and 1.0 equal, so the exact match wanted for const
    // and enum needs more than a plain ==. A malformed keyword is passed over and the others still
    // apply: type 5 is ignored, yet minimum 3 still reports 1. In the row with a, b and c, the
    // member a is reported once although both keywords would reject it, b falls to
    // additionalProperties, and c passes. An empty member name gives the path "$." and sorts
    // before "a.b".
    const std::vector<Case> cases = {
        // const and enum compare JSON values exactly: 1 is not 1.0
        {{{"const", 1}}, 1.0, {"$: must be 1"}},
        {{{"const", 1}}, 1, {}},
        {{{"enum", {1, "a"}}}, 1.0, {"$: must be one of [1,\"a\"]"}},
        {{{"enum", json::array()}}, "x", {"$: must be one of []"}},
        {{{"enum", "a"}}, "x", {}},
        {{{"const", {{"a", {1, 2}}}}}, {{"a", {1, 2}}}, {}},
        {{{"const", {{"a", {1, 2}}}}}, {{"a", {1, 3}}}, {"$: must be {\"a\":[1,2]}"}},
        // a type that is neither a text nor a list, and unknown type names
        {{{"type", 5}, {"minimum", 3}}, 1, {"$: 1 is below the minimum 3"}},
        {{{"type", "float"}}, 1.5, {"$: wrong type (want \"float\")"}},
        {{{"type", {"integer", 7}}}, "x", {"$: wrong type (want [\"integer\",7])"}},
        // minimum on a non-number, or with a non-number bound, applies nothing
        {{{"minimum", 3}}, "2", {}},
        {{{"minimum", "3"}}, 2, {}},
        {{{"minimum", 0.5}}, 0.25, {"$: 0.25 is below the minimum 0.5"}},
        {{{"minimum", -2}}, -3, {"$: -3 is below the minimum -2"}},
        // required: null counts as present, non-text names are skipped
        {{{"required", {"a", 3, "b"}}}, {{"a", nullptr}}, {"$: missing required field \"b\""}},
        // additionalProperties only as a schema; names under properties are not walked twice
        {{{"properties", {{"a", {{"type", "string"}}}}},
          {"additionalProperties", {{"type", "string"}}}},
         {{"a", 1}, {"b", 2}, {"c", "ok"}},
         {"$.a: wrong type (want \"string\")", "$.b: wrong type (want \"string\")"}},
        {{{"additionalProperties", false}}, {{"b", 2}}, {}},
        {{{"properties", 3}, {"additionalProperties", {{"type", "string"}}}},
         {{"b", 2}},
         {"$.b: wrong type (want \"string\")"}},
        // items only as a schema
        {{{"items", {{"type", "string"}}}}, {"a", 1}, {"$[1]: wrong type (want \"string\")"}},
        {{{"items", {{{"type", "string"}}}}}, {"a", 1}, {}},
        // member names are written as they are
        {{{"properties", {{"a.b", {{"type", "string"}}}, {"", {{"type", "string"}}}}}},
         {{"a.b", 1}, {"", 2}},
         {"$.: wrong type (want \"string\")", "$.a.b: wrong type (want \"string\")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schema.dump() + " against " + c.value.dump());
        EXPECT_EQ(validate(c.schema, c.value), c.reasons);
    }
}

TEST(TypeOk, NamesTheJsonTypes) {
    struct Case {
        // A view is enough because the names are string literals, which live as long as the
        // program.
        std::string_view name;
        json value;
        bool ok;
    };
    // "integer" asks whether the value is whole, not how it is stored: 3.0 and 1e300 pass, 3.5
    // does not, and true is no number at all. Names match by exact case, and a name that is not a
    // JSON type matches nothing, so "Object" and "any" fail on every value tried here.
    const std::vector<Case> cases = {
        {"null", nullptr, true},
        {"null", false, false},
        {"boolean", true, true},
        {"boolean", 0, false},
        {"number", 1, true},
        {"number", -1.5, true},
        {"number", "1", false},
        {"integer", 3, true},
        {"integer", -3, true},
        {"integer", 3.0, true},
        {"integer", 3.5, false},
        {"integer", 1e300, true},
        {"integer", true, false},
        {"string", "", true},
        {"string", nullptr, false},
        {"array", json::array(), true},
        {"array", json::object(), false},
        {"object", json::object(), true},
        {"object", json::array(), false},
        {"Object", json::object(), false},
        {"any", 1, false},
    };
    for (const auto& c : cases) {
        // The view is copied into a string first because a string_view cannot be joined to a
        // literal with +.
        SCOPED_TRACE(std::string(c.name) + " " + c.value.dump());
        EXPECT_EQ(type_ok(c.name, c.value), c.ok);
    }
}

// The documents above with their optional members filled in, so that breaking them one place
// at a time reaches every constraint of the schema.
std::vector<std::pair<std::string, json>> full_documents() {
    // One answer for each permitted form: a number, a text and an object with "secret" set to
    // true. The alternatives, the plan and the state share it, so a change here alters the
    // mutations of all three.
    const json answers = {{"seats", 3}, {"label", "x"}, {"api_token", {{"secret", true}}}};
    json alt = alternatives();
    alt["overlay"] = {{"schema", "overlay/v1"},
                      {"name", "app"},
                      {"version", "1"},
                      {"resources", {json::object()}},
                      {"permissions", nullptr}};
    // Subscripting adds the member to the existing object. Assigning a new needs_resolved instead
    // would drop the names it is required to have.
    alt["needs_resolved"]["overlay_answers"] = answers;
    alt["alternatives"][0]["pending"] = nullptr;
    alt["alternatives"][0]["assumptions"] = {"a"};
    alt["alternatives"][0]["limits"] = {"l"};
    alt["alternatives"][0]["capabilities"] = {{{"name", "lake"},
                                               {"requires_zizizoz", "1.5.7.20"},
                                               {"in_default_plan", false},
                                               {"note", "n"}}};
    alt["recommendation_reason"] = "cheapest";
    alt["recommendation_pending"] = nullptr;

    json ch = choice();
    ch["overrides"] = {{"port", "5433"}};
    ch["zizizoz_version"] = "1.5.7.20";

    json pl = plan();
    pl["needs_resolved"]["overlay_answers"] = answers;
    pl["overlay_name"] = "app";
    pl["overlay_version"] = nullptr;
    pl["ingress"] = "none";
    // The apply result copies this list and overlay_permissions further down, so both must be set
    // on the plan before that document is built.
    pl["not_buildable"] = {{{"id", "x"},
                            {"overlay", "app"},
                            {"provider_type", nullptr},
                            {"status", "not-buildable"},
                            {"reason", "r"},
                            {"cost_line", nullptr}}};
    pl["overlay_permissions"] = {{{"overlay", "app"}, {"status", "granted"}, {"reason", "r"}}};
    pl["rendered_template"] = "t";
    // Adds to the version and checksum that plan() already put there, which a whole new object
    // would have to repeat.
    pl["zizizoz"]["source"] = "matrix";
    pl["token_seed"] = "0123abcd";
    pl["overlay_secrets"] = {"api_token"};
    pl["scope"] = {{"resource_group", "rg"}, {"from_env", "AZURE_RESOURCE_GROUP"}};
    pl["capabilities"] = {"lake"};
    pl["capability_notes"] = {{"lake", "needs 1.5.7.20"}};
    pl["overlay_user_data"] = {{"lines", 3},           {"bytes", 40},
                               {"sha256", "ab"},       {"substitutes", {"install.id"}},
                               {"channel", "console"}, {"step", "overlay-user-data"}};
    pl["quotas"] = {{"region", "us-east-1"},
                    {"demand", json::object()},
                    {"reads", {{{"service", "ec2"}, {"code", "L-1"}, {"status", "ok"}}}},
                    {"override", nullptr}};

    json ar = apply_result();
    ar["outputs"] = {{"provider_ids", json::object()},
                     {"address_id", nullptr},
                     {"ipv4", "198.51.100.7"},
                     {"not_installable", "n"}};
    ar["resume_command"] = nullptr;
    ar["overlay_name"] = "app";
    ar["overlay_version"] = "1";
    ar["not_buildable"] = pl["not_buildable"];
    ar["overlay_permissions"] = pl["overlay_permissions"];

    json tr = teardown_result();
    tr["resources"][0]["monthly_cents"] = 230;
    tr["foreign"] = {json::object()};
    tr["kept_monthly_cents"] = nullptr;
    tr["kept_monthly_line"] = "l";
    tr["resume_command"] = nullptr;

    json st = state();
    st["stack_id"] = nullptr;
    // Must be a reference: with a copy, the members set through it would never reach the state
    // document that is returned.
    auto& record = st["resources"][0];
    // One placeholder text does for all of these names, the time members included, since the
    // schema accepts "t" for them.
    for (const char* k : {"provider_id", "deleted_provider_id", "deleted_at", "reason",
                          "idempotency_key", "started_at", "finished_at", "log"}) {
        record[k] = "t";
    }
    record["exit"] = 0;
    record["diagnostics"] = nullptr;
    // Replaces the empty object from state() whole, which loses nothing. The null for ipv4 and the
    // empty objects give mutations() more places to change.
    st["outputs"] = {{"provider_ids", json::object()},
                     {"address_id", "a"},
                     {"ipv4", nullptr},
                     {"not_installable", "n"},
                     {"hosted_zones", json::object()},
                     {"dns_records", json::object()},
                     {"certificates", json::object()},
                     {"tunnels", json::object()}};
    st["created_at"] = "2026-10-28T15:04:10Z";
    st["updated_at"] = nullptr;
    st["overlay_answers"] = answers;
    st["overlay_name"] = "app";
    st["overlay_version"] = nullptr;
    st["capabilities"] = {"lake"};
    st["capability_notes"] = {{"lake", "n"}};
    st["overlay_user_data"] = {
        {"status", "ok"}, {"exit", 0}, {"log", "l"}, {"finished_at", "t"}, {"last_lines", {"x"}}};
    st["upgrades"] = {{{"from", "1.5.7.19"},
                       {"to", "1.5.7.20"},
                       {"status", "complete"},
                       {"failed_step", nullptr},
                       {"artifact_on_vm", "a"},
                       {"migrate_last_line", nullptr},
                       {"downtime_seconds", 3.5},
                       {"steps", json::array()}}};

    json ov = overlay();
    ov["version"] = "1";
    ov["questions"][0]["kind"] = "number";
    // update() merges into the record and keeps the id, per and provider_type that overlay() set.
    // A plain assignment would discard them.
    ov["resources"][0].update({{"demand", json::object()},
                               {"quantity", "1"},
                               {"unit", "u"},
                               {"note", "n"},
                               {"script", "echo"},
                               {"args", {"a"}},
                               {"idempotency", {{"key", "k"}}},
                               {"timeout", 60},
                               {"order", 1},
                               {"after", {"b"}},
                               {"price", {{"monthly_cents", 0}, {"basis", "b"}}},
                               {"zone", "example.com"},
                               {"create", true},
                               {"name", "n"},
                               {"type", "A"},
                               {"value", "v"},
                               {"ttl", 60},
                               {"domains", {"d"}},
                               {"issue_timeout_seconds", 60},
                               {"provider", "p"},
                               {"account", "a"},
                               {"hostname", "h"},
                               {"service", "s"},
                               {"token", "t"},
                               {"direct_record", {{"name", "n"}, {"ttl", 60}}}});
    // An object here, while the overlay summary inside the alternatives document carries null
    // under the same name.
    ov["permissions"] = json::object();
    ov["user_data_append"] = "echo hi";

    json up = upgrade_plan();
    up["region"] = "us-east-1";
    up["shape"] = "b";
    up["elastic_ip"] = "eip-1";
    // Both artifact members join the version already in "from"; one is null and the other a text.
    up["from"]["artifact_sha256"] = nullptr;
    up["from"]["artifact_url"] = "u";
    up["steps"][0]["serving"] = "yes";
    up["steps"][0]["timeout_seconds"] = 60;
    up["migrate"] = json::object();
    up["ingress"]["records"] = {"r"};
    up["resumes_at_step"] = nullptr;
    up["live_command"] = "dizazuzaviru upgrade --yes";

    json ur = upgrade_result();
    ur["failed_step"] = nullptr;
    ur["reason"] = nullptr;
    ur["address"] = "a";
    ur["downtime_seconds"] = 2;
    ur["downtime_basis"] = nullptr;
    ur["migrate_last_line"] = "m";
    ur["steps"][0]["reversible"] = true;
    ur["zizizoz_version"] = "1.5.7.20";
    ur["state_path"] = "p";
    ur["resume_command"] = nullptr;

    // Each name has to be a kind that schema_for knows, since the comparison with the reference
    // validator dereferences the lookup without a test.
    return {{"needs", needs()},   {"alternatives", alt}, {"choice", ch},          {"plan", pl},
            {"apply-result", ar}, {"state", st},         {"teardown-result", tr}, {"overlay", ov},
            {"upgrade-plan", up}, {"upgrade-result", ur}};
}

// Every way of breaking the document one place at a time: each value replaced by each probe,
// each object member removed, and an unknown member added to each object.
void mutations(const json& doc, const json& at, std::vector<json>& out, const json& root,
               const json::json_pointer& path) {
    // Parsed once and shared by every recursive call. The 18 probes cover each JSON type, a whole
    // floating-point number (2.0) and a few texts that some enums accept, so a replacement can
    // leave a document valid as well as break it. For the three-member needs document this gives
    // 18 + 3 removals + 3 additions at the top and 18 for each member, 78 in all.
    static const json probes = json::parse(
        R"([null, true, 0, -1, 1, 1.5, 2.0, "x", "created", "aws", "1", [], {}, ["x"], [1],
            {"secret": true}, {"secret": false}, {"name": "n"}])");
    for (const auto& probe : probes) {
        // Starts from the whole document each time, so a result differs from it in exactly one
        // place. With the empty path the probe replaces the entire document.
        json changed = root;
        changed[path] = probe;
        out.push_back(std::move(changed));
    }
    if (at.is_object()) {
        for (auto it = at.begin(); it != at.end(); ++it) {
            // The erase works on a copy. "at" lies inside the original, which stays unchanged, so
            // the iterator of this loop remains valid.
            json removed = root;
            removed[path].erase(it.key());
            out.push_back(std::move(removed));
            // Goes on with the intact root and not with the copy that lost the member, otherwise
            // changes would pile up on the way down.
            mutations(doc, it.value(), out, root, path / it.key());
        }
        // Three kinds of value because an object may restrict its unnamed members. In
        // overlay_answers the number and the text are allowed but a secret set to false is not,
        // and capability_notes takes only the text.
        for (const auto& extra : {json(1), json{{"secret", false}}, json("x")}) {
            json added = root;
            // The name must not occur in the documents, or this would replace a member instead of
            // adding an unknown one.
            added[path]["zz_extra"] = extra;
            out.push_back(std::move(added));
        }
    } else if (at.is_array()) {
        // Elements are replaced and walked into, each under its index, but the array itself is not
        // made shorter or longer here. The probes [] and ["x"] stand in for that.
        for (std::size_t i = 0; i < at.size(); ++i) {
            mutations(doc, at[i], out, root, path / i);
        }
    }
}

// The schema without the keywords this validator leaves to others (maxLength, maximum, oneOf),
// so that a reference validator judges the same constraints.
json applied_keywords_only(const json& schema) {
    // A value that is not an object, such as a boolean additionalProperties, has no keywords to
    // drop and is returned as it is.
    if (!schema.is_object()) {
        return schema;
    }
    json out = json::object();
    for (auto it = schema.begin(); it != schema.end(); ++it) {
        const std::string& k = it.key();
        if (k == "maxLength" || k == "maximum" || k == "oneOf") {
            continue;
        }
        // The keys under "properties" are member names, not keywords. Cleaning each value
        // separately keeps a member that happens to be called "maximum", which a plain recursive
        // call on this object would remove.
        if (k == "properties" && it->is_object()) {
            json props = json::object();
            for (auto p = it->begin(); p != it->end(); ++p) {
                props[p.key()] = applied_keywords_only(p.value());
            }
            out[k] = props;
        } else if (k == "items" || k == "additionalProperties") {
            // These two hold a schema themselves, so the dropped keywords have to be removed
            // inside them as well, at every depth.
            out[k] = applied_keywords_only(it.value());
        } else {
            // Keywords such as enum, const and required hold plain data, which must be copied
            // untouched.
            out[k] = it.value();
        }
    }
    return out;
}

TEST(CheckDocument, AgreesWithAReferenceValidatorOnEverySchema) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::jsonschema);
    const std::string python = testkit::python_for(testkit::Peer::jsonschema);
    json schemas = json::object();
    json cases = json::array();
    std::vector<bool> ours;
    for (const auto& [kind, doc] : full_documents()) {
        const json schema = *schema_for(kind);
        // The filled document has to be valid before it is mutated. If it were not, almost every
        // mutation would be invalid for the same unrelated reason and agreement would show little.
        // The index into the reasons is evaluated only when the assertion fails, so it never reads
        // an empty list.
        ASSERT_TRUE(validate(schema, doc).empty()) << kind << ": " << validate(schema, doc)[0];
        // Only the reference gets the reduced schema. This validator is run on the full one, which
        // also shows that it passes over the removed keywords.
        schemas[kind] = applied_keywords_only(schema);
        // The unchanged document comes first, so the reference judges it too.
        std::vector<json> docs{doc};
        // The source passed here is the document outside docs. An element of docs would not do,
        // because the vector moves its elements as it grows and the references held by the
        // recursion would dangle.
        mutations(doc, doc, docs, doc, json::json_pointer());
        for (auto& d : docs) {
            // Must run before the next line, which moves the document away. One push to each list
            // per document keeps both at the same index.
            ours.push_back(validate(schema, d).empty());
            // Appends a two-element array of kind and document. "cases" has to start as an array
            // for this, since push_back on a JSON object would take such a pair as a new member.
            cases.push_back({kind, std::move(d)});
        }
    }
    // Lives until the end of the test, so it outlasts the program that reads the file from it.
    const testkit::TempDir dir;
    // All schemas and documents go into one file, so Python starts once instead of once per
    // document.
    const auto input = dir.write("cases.json", json{{"schemas", schemas}, {"cases", cases}}.dump());
    // Builds one validator per kind and prints a single JSON list of booleans in the order of the
    // cases, which lets the answers be matched by index alone.
    const std::string script = R"(
import json, sys, jsonschema
data = json.load(open(sys.argv[1]))
validators = {k: jsonschema.Draft202012Validator(s) for k, s in data["schemas"].items()}
print(json.dumps([validators[k].is_valid(d) for k, d in data["cases"]]))
)";
    // With -c, Python sets argv[0] to "-c", so the file path that follows the script arrives as
    // argv[1].
    const auto run = testkit::run_program(python, {.args = {"-c", script, input.string()}});
    // Checked before the output is parsed, because a failed run has no usable list. The program's
    // error text goes into the failure message.
    ASSERT_EQ(run.status, 0) << run.err;
    const auto theirs = json::parse(run.out).get<std::vector<bool>>();
    // The loop indexes both lists by the same number, so unequal lengths must end the test before
    // it starts.
    ASSERT_EQ(theirs.size(), ours.size());
    std::size_t invalid = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        invalid += ours[i] ? 0 : 1;
        // A disagreement in either direction fails, and the dumped case shows the kind and the
        // exact document. The loop carries on, so one run lists every difference.
        EXPECT_EQ(ours[i], theirs[i]) << cases[i].dump();
    }
    // The mutations must actually break documents, not only keep them valid.
    EXPECT_GT(invalid, ours.size() / 4);
}

} // namespace
} // namespace dizazuzaviru::schema::schema_test
