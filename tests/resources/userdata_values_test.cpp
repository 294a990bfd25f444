/*
 * Tests check_user_data_vars, which returns nothing when the variables suit the named script and
 * otherwise a message saying why nothing is planned. One test passes whole sets through; the other
 * changes or adds one key in a base set and expects a refusal. The script's name decides which
 * rules apply, and a name without rules lets any of the tested values through.
 */
#include "resources/userdata_values.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources::userdata_values_test {
namespace {

using nlohmann::json;

// The bucket is a ${...} reference still to be filled in, which must be accepted as it stands.
// pg_password has quotes and blanks to show that its content is not restricted.
json box() {
    return {{"version", "1.5.7.20"},
            {"url", "https://releases.zizizoz.dev/linux/v1.5.7.20/zizizoz.tar.zst"},
            {"sha256", std::string(64, 'a')},
            {"cloud", "aws"},
            {"region", "us-east-1"},
            {"bucket", "${bucket}"},
            {"prefix", "zizizoz-1a2b3c"},
            {"restore", true},
            {"pg_password", "anything 'at' all"}};
}

// Covers the loose ends of valid input: an upper-case digest, a reference with dots and dashes as
// the directory, an empty pooled_port, and binary_url and binary_sha256 both empty.
json member() {
    return {{"version", "1.5.7.20"},
            {"url", "https://x.example/z.tar.zst"},
            {"sha256", std::string(64, 'B')},
            {"binary_url", ""},
            {"binary_sha256", ""},
            {"estate", "zizizoz-e-1a2b3c"},
            {"member", "1"},
            {"api_port", 7440},
            {"lease_term_ms", 15000},
            {"directory", "${estate-directory.private-address}"},
            {"directory_port", 5432},
            {"pooled_port", ""},
            {"region", "us-east-1"},
            {"password_secret", "estate_password"}};
}

TEST(CheckUserDataVars, ThePlansOwnVarsPass) {
    EXPECT_EQ(check_user_data_vars("zizizoz-vm-b", box()), std::nullopt);
    EXPECT_EQ(check_user_data_vars("zizizoz-estate", member()), std::nullopt);
    EXPECT_EQ(check_user_data_vars(
                  "zizizoz-estate-directory",
                  {{"estate", "e"}, {"port", 5432}, {"password_secret", "estate_password"}}),
              std::nullopt);
    EXPECT_EQ(check_user_data_vars("zizizoz-safekeeper", {{"version", "1.5.7.20"},
                                                          {"url", "https://x/y"},
                                                          {"sha256", std::string(64, '0')},
                                                          {"id", 1},
                                                          {"zone", ""},
                                                          {"region", "r"},
                                                          {"remote", "s3://b/p"}}),
              std::nullopt);
    // This url would be refused under a name that has rules; under an unknown name it passes.
    EXPECT_EQ(check_user_data_vars("something-else", {{"url", "$(x)"}}), std::nullopt);
}

TEST(CheckUserDataVars, RefusesValuesThatAreNotWhatTheirKeyMeans) {
    struct Case {
        std::string_view user_data;
        std::string key;
        json value;
        // Left empty when the exact wording doesn't matter; then only the fixed ending is checked.
        std::string message;
    };
    // Most values miss by one detail: 63 digits instead of 64, a port of 70000 above the limit of
    // 65535, "80 " with a trailing blank, a reference with a blank in its name. The binary_url is
    // well formed, but binary_sha256 stays empty in the base set, and a URL without its digest is
    // refused.
    const Case cases[] = {
        {"zizizoz-vm-a", "url", "http://x/y",
         "user_data_vars url of zizizoz-vm-a is \"http://x/y\", not an https URL of at most 2048 "
         "characters without blanks, quotes, \"$\", \"`\" or \"\\\"; nothing is planned"},
        {"zizizoz-vm-a", "url", "https://x/$(touch pwned)", ""},
        {"zizizoz-vm-a", "url", "https://x/a b", ""},
        {"zizizoz-vm-a", "url", "https://x/a'b", ""},
        {"zizizoz-vm-a", "sha256", std::string(63, 'a'),
         "user_data_vars sha256 of zizizoz-vm-a is \"" + std::string(63, 'a')
             + "\", not a SHA-256 of 64 hex digits; nothing is planned"},
        {"zizizoz-vm-a", "version", "1.5 ; rm", ""},
        {"zizizoz-vm-a", "version", "", ""},
        {"zizizoz-vm-a", "cloud", "gcp", ""},
        {"zizizoz-vm-b", "bucket", "b\nx", ""},
        {"zizizoz-vm-b", "prefix", "p/../\"q\"", ""},
        {"zizizoz-vm-b", "bucket", "${bad name}", ""},
        {"zizizoz-estate", "api_port", 70000, ""},
        {"zizizoz-estate", "api_port", "80 ", ""},
        {"zizizoz-estate", "lease_term_ms", -1, ""},
        {"zizizoz-estate", "directory", "10.0.0.5; x", ""},
        {"zizizoz-estate", "member", "1 2", ""},
        {"zizizoz-estate", "password_secret", "../shadow", ""},
        {"zizizoz-estate", "binary_url", "https://x/b", ""},
        {"zizizoz-estate-directory", "port", "5432x", ""},
        {"zizizoz-safekeeper", "remote", "s3://b/p q", ""},
    };
    for (const auto& c : cases) {
        // dump() prints the value as JSON, so a newline or quote in it shows up escaped in the
        // trace.
        SCOPED_TRACE(std::string(c.user_data) + " " + c.key + " " + c.value.dump());
        // Picks the base set by the script's name. The directory and safekeeper names first get
        // the member set, which the branches below replace with a short one of their own.
        json vars = c.user_data.starts_with("zizizoz-vm") ? box() : member();
        if (c.user_data == "zizizoz-estate-directory") {
            vars = {{"estate", "e"}, {"port", 5432}};
        } else if (c.user_data == "zizizoz-safekeeper") {
            vars = {{"version", "1"}, {"url", "https://x/y"}, {"sha256", std::string(64, '0')}};
        }
        // Overwrites the key or adds it, as with the safekeeper's remote, which its base set
        // lacks.
        vars[c.key] = c.value;
        const auto refused = check_user_data_vars(c.user_data, vars);
        // Must stop the test on an empty result, because the lines below dereference it.
        ASSERT_TRUE(refused);
        if (!c.message.empty()) {
            EXPECT_EQ(*refused, c.message);
        }
        EXPECT_TRUE(refused->ends_with("; nothing is planned"));
    }
}

} // namespace
} // namespace dizazuzaviru::apply::resources::userdata_values_test
