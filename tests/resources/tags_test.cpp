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

} // namespace
} // namespace dizazuzaviru::apply::resources::tags_test
