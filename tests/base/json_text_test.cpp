// The lenient text readers: what stands in for a missing member, a member of another type and a
// document that is no object at all.
#include "base/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::json_text::json_text_test {
namespace {

using nlohmann::json;

TEST(TextOr, GivesTheTextOrTheStandIn) {
    struct Case {
        json document;
        std::string_view expected;
    };
    const Case cases[] = {
        {json{{"name", "db-1"}}, "db-1"},
        {json{{"name", ""}}, ""},
        {json{{"name", 5}}, "?"},
        {json{{"name", nullptr}}, "?"},
        {json{{"name", json::array({"db-1"})}}, "?"},
        {json{{"other", "db-1"}}, "?"},
        {json::array({"name", "db-1"}), "?"},
        {json("name"), "?"},
        {json(), "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document.dump());
        EXPECT_EQ(text_or(c.document, "name", "?"), c.expected);
    }
    EXPECT_EQ(text_or(json{{"name", 5}}, "name"), "");
}

TEST(AsTextOr, OnlyATextIsItself) {
    EXPECT_EQ(as_text_or(json("x"), "?"), "x");
    EXPECT_EQ(as_text_or(json(""), "?"), "");
    for (const json& other : {json(), json(1), json(true), json::object(), json::array()}) {
        EXPECT_EQ(as_text_or(other, "?"), "?") << other.dump();
    }
}

} // namespace
} // namespace dizazuzaviru::json_text::json_text_test
