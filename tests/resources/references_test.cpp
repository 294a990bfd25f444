/*
 * Pins how a "${name}" string inside JSON parameters is recognised, listed and replaced by text
 * from a Known map. The References tests cover the pieces: telling a reference from plain text,
 * splitting a dotted name, and walking a document to collect names. The Resolve tests cover the
 * substitution, including which name the error reports when several could be missing.
 */
#include "resources/references.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources::references_test {
namespace {

using nlohmann::json;

// The name is whatever stands between a leading "${" and the final "}", so "${a}${b}" is one
// reference named "a}${b" and "${}" is a reference with an empty name. One character outside, even
// a trailing space, makes the string plain text.
TEST(References, OnlyAWholeStringIsAReference) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> name;
    };
    const Case cases[] = {
        {"${security-group}", "security-group"},
        {"${estate-directory.private-address}", "estate-directory.private-address"},
        {"${}", ""},
        {"${a}${b}", "a}${b"},
        {"x${security-group}", std::nullopt},
        {"${security-group} ", std::nullopt},
        {"${", std::nullopt},
        {"$}", std::nullopt},
        {"{a}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(references::name_of(c.text), c.name);
    }
    EXPECT_EQ(references::to("bucket"), "${bucket}");
    EXPECT_EQ(references::to("cert", "validation-name-1"), "${cert.validation-name-1}");
}

// Splitting at the last dot lets the first part hold dots itself, as a domain name does. A name
// without a dot is not derived and gives no value.
TEST(References, DerivedNamesSplitAtTheLastDot) {
    EXPECT_EQ(references::derived("box.address"), (references::Derived{"box", "address"}));
    EXPECT_EQ(references::derived("api.example.com.validation-value-2"),
              (references::Derived{"api.example.com", "validation-value-2"}));
    EXPECT_FALSE(references::derived("security-group").has_value());
}

TEST(References, WalkListsNamesInKeyAndElementOrderWithDuplicates) {
    // Written with "z" first; objects are walked in key order whatever the writing order.
    const json params = json::parse(R"({
        "z": "${zeta}",
        "a": ["${first}", 1, true, null, {"k": "${second}"}, "${first}"],
        "m": "not ${a} reference",
        "${key}": "plain"
    })");
    // "${key}" sorts before "a" but adds nothing, because values are examined and keys are not.
    // "m" has its reference in the middle of other text, so it is skipped too.
    EXPECT_EQ(references::walk(params),
              (std::vector<std::string>{"first", "second", "first", "zeta"}));
    // The two-argument form appends to the caller's vector and leaves earlier entries in place.
    std::vector<std::string> names{"kept"};
    references::walk(json("${x}"), names);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "x"}));
    EXPECT_TRUE(references::walk(json(42)).empty());
}

TEST(Resolve, ReplacesEveryReferenceWithItsTextAndCopiesTheRest) {
    const Known known = {
        {"security-group", "sg-0abc"}, {"box.address", "203.0.113.7"}, {"count", "0042"}};
    const json params = json::parse(R"({
        "group": "${security-group}",
        "groups": ["${security-group}", "x${security-group}", "${security-group} "],
        "target": {"ip": "${box.address}"},
        "digits": "${count}",
        "n": 3, "b": false, "nothing": null, "plain": "text"
    })");
    const auto got = resolve(params, known);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, json::parse(R"({
        "group": "sg-0abc",
        "groups": ["sg-0abc", "x${security-group}", "${security-group} "],
        "target": {"ip": "203.0.113.7"},
        "digits": "0042",
        "n": 3, "b": false, "nothing": null, "plain": "text"
    })"));
    // Known text goes in as a JSON string and is not parsed, so "0042" keeps its leading zeros.
    EXPECT_TRUE((*got)["digits"].is_string());
}

TEST(Resolve, TheFirstMissingNameInWalkOrderIsNamed) {
    struct Case {
        std::string_view value;
        std::string message;
    };
    const Case cases[] = {
        {R"("${bucket}")", "depends on bucket, which has no provider id yet"},
        {R"("${}")", "depends on , which has no provider id yet"},
        {R"({"z": "${zed}", "a": ["ok", "${alpha}"]})",
         "depends on alpha, which has no provider id yet"},
        {R"({"a": "${cert.validation-name-1}"})",
         "depends on cert.validation-name-1, which has no provider id yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto got = resolve(json::parse(c.value), Known{{"ok", "1"}});
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.message);
    }
    // The empty name is looked up like the others: it failed above because Known had no such
    // entry, and it resolves here because Known has one.
    EXPECT_EQ(resolve(json("${}"), Known{{"", "empty"}}), json("empty"));
}

} // namespace
} // namespace dizazuzaviru::apply::resources::references_test
