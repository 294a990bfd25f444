// Which overlay provider types are built as what, the rows' priced lines, and the cloud names
// of an overlay's storage.
#include "resources/overlay_kinds.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources::overlay_kinds_test {
namespace {

using nlohmann::json;
using prices::Provider;

// The type must match exactly: another case or a trailing space gives no kind. The cloud matters
// as much as the text, since s3-bucket exists only on AWS and blob-container only on Azure, while
// tunnel is built on both. A post-install type is no resource, so it gives none either.
TEST(OverlayKind, ExactTextPerCloud) {
    struct Case {
        Provider cloud;
        std::string_view type;
        std::optional<Kind> kind;
    };
    const Case cases[] = {
        {Provider::aws, "s3-bucket", Kind::bucket},
        {Provider::azure, "blob-container", Kind::blob_container},
        {Provider::aws, "dns-record", Kind::dns_record},
        {Provider::aws, "tls-certificate", Kind::tls_certificate},
        {Provider::aws, "tunnel", Kind::tunnel},
        {Provider::azure, "tunnel", Kind::tunnel},
        {Provider::azure, "s3-bucket", std::nullopt},
        {Provider::aws, "blob-container", std::nullopt},
        {Provider::azure, "dns-record", std::nullopt},
        {Provider::aws, "S3-bucket", std::nullopt},
        {Provider::aws, "s3-bucket ", std::nullopt},
        {Provider::aws, "run-after-install", std::nullopt},
        {Provider::aws, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(overlay_kind(c.cloud, c.type), c.kind);
    }
}

TEST(OverlayLine, FirstLineOfTheRowWhateverItsResource) {
    // The lines cover one without an overlay, one whose overlay is a number, and two for "rec"
    // that differ only in resource, with n telling which was picked.
    const json alternative = json::parse(R"({"lines": [
        {"resource": "ec2-instance"},
        {"overlay": 7, "resource": "s3-storage"},
        {"overlay": "rec", "resource": "route53-zone", "n": 1},
        {"overlay": "rec", "resource": "route53-queries", "n": 2},
        {"overlay": "docs", "resource": "s3-storage", "n": 3}]})");
    EXPECT_EQ(overlay_line(alternative, "rec")["n"], 1);
    EXPECT_EQ(overlay_line(alternative, "docs")["n"], 3);
    // The text "7" does not match the number 7; only overlay values that are strings are compared.
    EXPECT_TRUE(overlay_line(alternative, "7").is_null());
    EXPECT_TRUE(overlay_line(alternative, "none").is_null());
    // Naming the resource reaches the second "rec" line, which overlay_line can never return
    // because it stops at the first.
    EXPECT_EQ(overlay_line_of(alternative, "rec", "route53-queries")["n"], 2);
    EXPECT_TRUE(overlay_line_of(alternative, "docs", "route53-zone").is_null());
    // A missing list, a list of the wrong type and an alternative that is no object all give null,
    // so callers need no check beforehand.
    EXPECT_TRUE(overlay_line(json::object(), "rec").is_null());
    EXPECT_TRUE(overlay_line(json{{"lines", "x"}}, "rec").is_null());
    EXPECT_TRUE(overlay_line(json::array(), "rec").is_null());
}

// S3 allows bucket names of at most 63 characters. The readable form is the 8-character prefix,
// the install id, a dash and the resource id: 8 + 14 + 1 + 40 = 63 still fits.
TEST(OverlayNames, BucketKeepsWithinSixtyThreeBytes) {
    const std::string install = "drovik-3f9a1c"; // 13 characters
    EXPECT_EQ(overlay_bucket_name(install, "erp-documents"), "zizizoz-drovik-3f9a1c-erp-documents");
    // With a 14-character install id, 40 characters of resource id still fit in 63 bytes.
    const std::string fourteen = "drovik-a3f9a1c";
    const std::string forty(40, 'r');
    EXPECT_EQ(overlay_bucket_name(fourteen, forty), "zizizoz-" + fourteen + "-" + forty);
    EXPECT_EQ(overlay_bucket_name(fourteen, forty).size(), 63u);
    // One more character would make 64, so the resource id gives way to seven hex characters while
    // the install id stays readable.
    EXPECT_EQ(overlay_bucket_name(fourteen, std::string(41, 'r')),
              "zizizoz-" + fourteen + "-700d446");
    // The longest install id gives 63 bytes in the hashed form too.
    const std::string longest = std::string(40, 'n') + "-3f9a1c";
    // The longest install id has 47 characters, and 8 + 47 + 1 + 7 = 63.
    EXPECT_EQ(overlay_bucket_name(longest, std::string(63, 'r')).size(), 63u);
}

// Azure limits storage account names to 24 lower-case letters and digits, so the ids cannot appear
// in full. The fixed prefix takes 9 characters and the derived part 15, and changing either id
// must change the result.
TEST(OverlayNames, StorageAccountDependsOnBothIds) {
    const std::string a = overlay_account_name("drovik-3f9a1c", "erp-documents");
    EXPECT_EQ(a, "zizizozov9cfe9566c3a4229");
    EXPECT_EQ(a.size(), 24u);
    EXPECT_NE(overlay_account_name("other-000000", "erp-documents"), a);
    EXPECT_NE(overlay_account_name("drovik-3f9a1c", "erp-other"), a);
}

} // namespace
} // namespace dizazuzaviru::apply::resources::overlay_kinds_test
