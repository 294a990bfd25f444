#include "resources/tags.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace dizazuzaviru::apply::resources::tags_test {
namespace {

// A standing resource is another's when its install tag names another installation, or this one
// under another client token; what carries no install tag, or this installation's own tags, is
// not.
TEST(OtherOwner, NamesTheInstallationWhoseTagsStandWhenTheyAreNotOurs) {
    const Tags ours = tags("zizizoz-a", "vpc", "tok-a");
    struct Case {
        const char* what;
        Tags carried;
        std::optional<std::string> owner;
    };
    const Case cases[] = {
        {"nothing of ours", {{"Name", "main"}}, std::nullopt},
        {"our own tags", tags("zizizoz-a", "vpc", "tok-a"), std::nullopt},
        {"our install id alone", {{"dizazuzaviru:install", "zizizoz-a"}}, std::nullopt},
        {"another installation's", tags("zizizoz-b", "vpc", "tok-b"), "zizizoz-b"},
        {"another install tag alone", {{"dizazuzaviru:install", "zizizoz-b"}}, "zizizoz-b"},
        {"another store's of our id", tags("zizizoz-a", "vpc", "tok-other"), "zizizoz-a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(other_owner(c.carried, ours), c.owner);
    }
}

TEST(ReleaseTakes, OnlyThisInstallationsValueAndAnyOverlayName) {
    EXPECT_TRUE(release_takes(install_tag, "zizizoz-a", "zizizoz-a"));
    EXPECT_FALSE(release_takes(install_tag, "zizizoz-a", "zizizoz-b"));
    EXPECT_FALSE(release_takes(resource_tag, "", "vpc"));
    EXPECT_TRUE(release_takes(overlay_tag, "", "erp"));
    EXPECT_FALSE(release_takes(overlay_tag, "crm", "erp"));
}

// A tunnel is made under its planned name and the tail of its step's token, and its name gives
// both back; a plan's step whose token is its planned name (a plan written before tunnels carried
// a token of their own), or that has none, makes it under the planned name alone, which carries
// itself as its token.
TEST(TunnelName, IsThePlannedNameAndTheTokensTailAndGivesBothBack) {
    struct Case {
        std::string planned;
        std::string token;
        std::string name;
        std::string carried;
    };
    const Case cases[] = {
        {"zizizoz-demo-abc123-web", "demo-abc123-overlay-web-0123456789abcdef0a1b2c3d4e5f",
         "zizizoz-demo-abc123-web_0a1b2c3d4e5f", "0a1b2c3d4e5f"},
        {"zizizoz-demo-abc123-web", "short-tok", "zizizoz-demo-abc123-web_short-tok", "short-tok"},
        {"zizizoz-demo-abc123-web", "zizizoz-demo-abc123-web", "zizizoz-demo-abc123-web",
         "zizizoz-demo-abc123-web"},
        {"zizizoz-demo-abc123-web", "", "zizizoz-demo-abc123-web", "zizizoz-demo-abc123-web"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(tunnel_name(c.planned, c.token), c.name);
        EXPECT_EQ(tunnel_name_parts(c.name), (TunnelName{c.planned, c.carried}));
    }
}

} // namespace
} // namespace dizazuzaviru::apply::resources::tags_test
