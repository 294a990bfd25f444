/*
 * Pins how a release is chosen and what the choice means for where the lake is stored. Releases
 * are looked up by exact version in a table, or replaced by an artifact given through three
 * override keys. The lake tests combine shape, cloud, overrides and version into true, false, no
 * answer or a refusal, and the note tests fix the sentence that explains why the lake stays on
 * disk. Much of the expected text is compared word for word, so rewording a message means changing
 * it here as well.
 */
#include "resources/resources.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources::resources_test {
namespace {

using nlohmann::json;

// The table's versions, newest first, with the default marked. Several refusals below embed this
// text, so a release added to or dropped from the table has to be matched here.
const std::string supported = "1.5.7.20 (default), 1.5.7.19, 1.5.7.18, 1.5.7.17, 1.5.7.16";

// An absent name and an empty one both select the default. Anything else must match a listed
// version exactly: the shortened "1.5.7" and a version with a leading space are refused, not
// matched to the nearest release.
TEST(ReleaseTable, NamedReleasesAndRefusals) {
    EXPECT_EQ(supported_list(), supported);
    EXPECT_EQ(artifact_named(std::nullopt)->version, "1.5.7.20");
    EXPECT_EQ(artifact_named("")->version, "1.5.7.20");
    EXPECT_EQ(artifact_named("1.5.7.16")->version, "1.5.7.16");
    for (std::string_view bad : {"1.5.7.21", "1.5.7", " 1.5.7.20"}) {
        SCOPED_TRACE(bad);
        const auto r = artifact_named(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  "refused: ZizizOZ " + std::string(bad)
                      + " is not a version this DizazUZAviru 1.0.4 installs; supported: "
                      + supported + " (dizazuzaviru supported)");
    }
    EXPECT_FALSE(artifact_for("1.5.7").has_value());
    // The address must be built from the row's own version, so a row whose version changes without
    // its url fails here. 64 is the length of a SHA-256 digest in hex; the digest itself is not
    // compared with any download.
    for (const auto& row : release_table()) {
        EXPECT_EQ(row.url, "https://releases.zizizoz.dev/linux/v" + row.version + "/zizizoz-"
                               + row.version + "-linux-x86_64.tar.zst");
        EXPECT_EQ(row.sha256.size(), 64U);
    }
}

// The artifact is built by hand, so this holds whatever the release table lists. Only the url and
// the digest get the artifact_ prefix in the block.
TEST(ReleaseTable, PlanBlockCarriesTheThreeTexts) {
    const Artifact a{"1.2.3.4", "https://example.test/a.tar.zst", std::string(64, 'a')};
    EXPECT_EQ(a.plan_block(), json({{"artifact_sha256", std::string(64, 'a')},
                                    {"artifact_url", "https://example.test/a.tar.zst"},
                                    {"version", "1.2.3.4"}}));
}

TEST(VersionAtLeast, ComparesNumericallyAndIgnoresTheSuffix) {
    struct Case {
        std::string_view a, b;
        bool at_least;
    };
    // Odd input gives an answer instead of an error. A part too large to read counts as 0, so the
    // last row compares 0.1 with 0.2 and is false. A leading plus sign is accepted, which is why
    // "+2.0" beats "1.9".
    constexpr Case cases[] = {
        {"1.5.7.19", "1.5.7.19", true},
        {"1.5.7.20", "1.5.7.19", true},
        {"1.5.7.18", "1.5.7.19", false},
        {"1.5.7", "1.5.7.0", true},
        {"1.5.10", "1.5.9", true},
        {"1.5.7.19-rc1", "1.5.7.19", true},
        {"x.5", "0.5", true},
        {"+2.0", "1.9", true},
        {"1.5.7", "1.5.7.1", false},
        {"99999999999999999999999.1", "0.2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        EXPECT_EQ(version_at_least(c.a, c.b), c.at_least);
    }
}

TEST(ArtifactOverride, TheThreeKeysGoTogether) {
    // The outer result says whether the overrides are valid, and the nullopt inside it says that
    // there is no override. Three empty texts count as three absent keys, not as an error.
    EXPECT_EQ(artifact_override(json::object()).value(), std::nullopt);
    EXPECT_EQ(artifact_override(json({{"zizizoz_artifact_url", ""},
                                      {"zizizoz_artifact_sha256", ""},
                                      {"zizizoz_artifact_version", ""}}))
                  .value(),
              std::nullopt);

    const auto partial = artifact_override(json({{"zizizoz_artifact_url", "https://x.test/a"}}));
    ASSERT_FALSE(partial.has_value());
    EXPECT_EQ(partial.error().message(),
              "choice/v1 is not valid: an artifact override names zizizoz_artifact_url but not "
              "zizizoz_artifact_sha256, zizizoz_artifact_version: the three keys go together "
              "(zizizoz_artifact_url, zizizoz_artifact_sha256, zizizoz_artifact_version)");

    // All three keys are present here, so the refusal comes from the digest alone, which is one
    // character short of 64.
    const auto short_digest =
        artifact_override(json({{"zizizoz_artifact_url", "https://x.test/a"},
                                {"zizizoz_artifact_sha256", std::string(63, 'a')},
                                {"zizizoz_artifact_version", "9.9"}}));
    ASSERT_FALSE(short_digest.has_value());
    EXPECT_EQ(short_digest.error().message(), "choice/v1 is not valid: zizizoz_artifact_sha256 \""
                                                  + std::string(63, 'a')
                                                  + "\" is not 64 hex characters");

    // Six letters and 58 zeros make the 64 characters. Upper-case hex is accepted and kept as
    // written, not lowered.
    const std::string digest = "ABCDEF" + std::string(58, '0');
    const auto whole = artifact_override(json({{"zizizoz_artifact_url", "https://x.test/a"},
                                               {"zizizoz_artifact_sha256", digest},
                                               {"zizizoz_artifact_version", "9.9"}}));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(**whole, (Artifact{"9.9", "https://x.test/a", digest}));
}

TEST(LakeInBucket, FollowsShapeCloudReleaseAndOverride) {
    const json none = json::object();
    EXPECT_EQ(lake_in_bucket_for("a", false, json({{"lake_in_bucket", true}}), "1.5.7.20").value(),
              std::nullopt);
    EXPECT_EQ(lake_in_bucket_for("c", false, none, "1.5.7.20").value(), std::nullopt);
    EXPECT_EQ(lake_in_bucket_for("b", false, none, "1.5.7.20").value(), true);
    EXPECT_EQ(lake_in_bucket_for("b", false, none, "1.5.7.18").value(), false);
    EXPECT_EQ(lake_in_bucket_for("b", true, none, "1.5.7.20").value(), false);
    EXPECT_EQ(lake_in_bucket_for("b", false, json({{"lake_in_bucket", "yes"}}), "1.5.7.18").value(),
              false);
    EXPECT_EQ(lake_in_bucket_for("b", false, json({{"lake_in_bucket", false}}), "1.5.7.20").value(),
              false);
    EXPECT_EQ(lake_in_bucket_for("b", true, json({{"lake_in_bucket", false}}), "1.5.7.20").value(),
              false);

    // An explicit true turns a quiet false into a refusal, because the operator asked for
    // something this cloud cannot give. The old release below is handled the same way.
    const auto azure = lake_in_bucket_for("b", true, json({{"lake_in_bucket", true}}), "1.5.7.20");
    ASSERT_FALSE(azure.has_value());
    EXPECT_EQ(azure.error().message(),
              "choice/v1 is not valid: lake-in-bucket is AWS-only in DizazUZAviru 1.0.x: the Azure "
              "(b) is not installable (plan row A8, DizazUZAviru 1.1)");

    const auto old = lake_in_bucket_for("b", false, json({{"lake_in_bucket", true}}), "1.5.7.18");
    ASSERT_FALSE(old.has_value());
    EXPECT_EQ(old.error().message(),
              "choice/v1 is not valid: lake-in-bucket needs ZizizOZ 1.5.7.19 or later (the box "
              "reads [lake].credentials = \"instance\" on S3 from that release); "
              "--zizizoz-version 1.5.7.18 predates it. Supported by this DizazUZAviru: "
                  + supported);

    EXPECT_EQ(lake_in_bucket_note(true, json::object(), "1.5.7.20"),
              "lake-in-bucket is AWS-only in 1.0.x (the Azure (b) is not installable, A8 / 1.1): "
              "the lake stays on the data disk");
    EXPECT_EQ(lake_in_bucket_note(false, json::object(), "1.5.7.18"),
              "ZizizOZ 1.5.7.18 predates 1.5.7.19, the first release whose box puts the lake in "
              "the bucket ([lake].credentials = \"instance\" on S3): the lake stays on the cache "
              "disk and a replacement VM restores the PostgreSQL data, not the lake's files (K8 "
              "finding 3). Supported by this DizazUZAviru: "
                  + supported);
    // Switched off by the operator: the note says so, whatever the release.
    for (const auto* version : {"1.5.7.18", "1.5.7.20"}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(lake_in_bucket_note(false, json({{"lake_in_bucket", false}}), version),
                  "lake-in-bucket is switched off by the operator (override "
                  "lake_in_bucket=false): the lake stays on the cache disk and a replacement VM "
                  "restores the PostgreSQL data, not the lake's files (K8 finding 3)");
    }
}

} // namespace
} // namespace dizazuzaviru::apply::resources::resources_test
