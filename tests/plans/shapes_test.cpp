// The box shapes (a) and (b) on both clouds: which steps a set of priced lines gives, in which
// order and after what, the parameters the machines and the storage are made with, the restore
// arms, and the refusals of lines the shapes cannot realise.
#include "plans/shapes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources::shapes_test {
namespace {

using nlohmann::json;
using prices::Provider;
using Ids = std::vector<std::string>;

// The planners in this file are given this artifact, and its url, version and sha256 are expected
// back in the instance's user_data_vars. The digest is 64 repeated characters, the length of a
// SHA-256 in hex.
const Artifact release{"1.5.7.20", "https://releases.example.com/zizizoz-1.5.7.20.tar.gz",
                       std::string(64, 'a')};

// Builds a priced line from a resource name and a fixed price, then merges extra over it. For
// example, line("ebs-gp3", {{"quantity", 212}}) gives resource, monthly_cents 100 and quantity
// 212. A key in extra that is already there replaces the default.
json line(const std::string& resource, json extra = json::object()) {
    json l = {{"resource", resource}, {"monthly_cents", 100}};
    l.update(extra);
    return l;
}

// The shape text stays "a" even for the (b) line sets built on top of this. Which shape is planned
// depends on whether the test calls shape_a or shape_b_from, so the refusal of a (b) plan still
// says "alternative (b)".
json alternative(const std::vector<json>& lines) {
    return {{"shape", "a"}, {"lines", lines}};
}

// The instance line must stay first: the refusal test removes or edits index 0 to get its "no
// instance" and "no sku" cases. The quantity 212 is what the data volume's size_gb is later
// compared with. The data-out line is priced but gives no step, and it does not make the plan
// fail.
json aws_lines(bool address = true, bool snapshots = true) {
    std::vector<json> lines = {line("ec2-instance", {{"sku", "ec2:m7i.xlarge"}}),
                               line("ebs-gp3", {{"quantity", 212}}), line("data-out"),
                               line("security-group")};
    if (address) {
        lines.push_back(line("elastic-ip"));
    }
    if (snapshots) {
        lines.push_back(line("ebs-snapshot"));
    }
    return alternative(lines);
}

// Extends the full (a) set with the storage and access lines. The address is fixed to true because
// shape (b) refuses a set without an elastic-ip line; only the snapshot line is optional here.
json aws_b_lines(bool snapshots = true) {
    auto alt = aws_lines(true, snapshots);
    for (const auto* name : {"s3-storage", "s3-put", "iam-instance-profile", "s3-gateway-endpoint",
                             "backups", "backups-copy"}) {
        alt["lines"].push_back(line(name));
    }
    return alt;
}

json azure_lines(bool address = true, bool snapshots = true) {
    std::vector<json> lines = {line("vm", {{"sku", "vm:Standard_D4s_v5"}}),
                               line("managed-disk", {{"sku", "disk:P10"}}), line("nsg")};
    if (address) {
        lines.push_back(line("public-ip"));
    }
    if (snapshots) {
        lines.push_back(line("disk-snapshot"));
    }
    return alternative(lines);
}

// Snapshots are switched off because shape (b) on Azure refuses a disk-snapshot line as left over.
// Order matters too: with the private endpoint, "backups" is the second line from the end, and the
// storage account test removes it by that position.
json azure_b_lines(bool private_endpoint = true) {
    auto alt = azure_lines(true, false);
    for (const auto* name : {"blob-storage", "blob-write", "managed-identity", "backups"}) {
        alt["lines"].push_back(line(name));
    }
    if (private_endpoint) {
        alt["lines"].push_back(line("private-endpoint"));
    }
    return alt;
}

// Reduces a plan to its ids in plan order, so that comparing the result with a list checks both
// membership and order. The id check inside is non-fatal, so the whole list is still collected
// when one step breaks the rule.
Ids ids(const std::vector<Step>& steps) {
    Ids out;
    for (const auto& s : steps) {
        out.push_back(s.id);
        EXPECT_EQ(s.id, to_text(s.kind)) << "a box step's id is its kind";
    }
    return out;
}

// Returns a reference into the caller's vector, so the vector must be a named variable that
// outlives the result; passing a temporary would leave the reference dangling. A missing id
// throws, which fails the test instead of letting it read a step that is not there.
const Step& find(const std::vector<Step>& steps, const std::string& id) {
    for (const auto& s : steps) {
        if (s.id == id) {
            return s;
        }
    }
    throw std::runtime_error("no step " + id);
}

// Plans shape (a) with a fixed install id and a region that suits the cloud. A refusal is recorded
// as a failure and turned into an empty list, so a later find throws rather than reading a missing
// value.
std::vector<Step> a(Provider cloud, const json& alt, const json& overrides = json::object(),
                    const std::optional<AzureScope>& scope = std::nullopt) {
    auto steps = shape_a(cloud, "erp-7b2e04", cloud == Provider::aws ? "eu-west-1" : "westeurope",
                         alt, overrides, scope, release);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(steps) << steps.error().message();
    return steps ? *steps : std::vector<Step>{};
}

// Plans shape (b) for install erp-7b2e04. A storage name other than the install id stands for a
// take-over of existing storage.
std::vector<Step> b(Provider cloud, const json& alt, const json& overrides = json::object(),
                    const std::string& storage = "erp-7b2e04",
                    const std::optional<RestoreSpec>& point = std::nullopt) {
    // Either a foreign storage name or a restore point makes the plan a restore. With the defaults
    // both tests are false, and the instance is told restore = false.
    const bool restoring = storage != "erp-7b2e04" || point.has_value();
    auto steps =
        shape_b_from(cloud, "erp-7b2e04", cloud == Provider::aws ? "eu-west-1" : "westeurope", alt,
                     overrides, storage, restoring, cloud == Provider::aws, release, point);
    EXPECT_TRUE(steps) << steps.error().message();
    return steps ? *steps : std::vector<Step>{};
}

// A restore point of another installation. Its object sizes, 100 and 23, add up to the 123 bytes
// expected of the copy, and its 300 GB snapshot is larger than the 212 GB volume line, so the
// snapshot decides the size. Without an endpoint argument there is no S3 endpoint to adopt.
RestoreSpec point(std::optional<std::string> endpoint = std::nullopt) {
    RestoreSpec p;
    p.source_install = "erp-0a0b0c";
    p.source_bucket = "zizizoz-erp-0a0b0c";
    p.source_prefix = "erp-0a0b0c";
    p.point_id = "before-upgrade";
    p.at = "2026-12-01T10:00:00Z";
    p.objects = {{"base/1", "v1", 100}, {"wal/2", "v2", 23}};
    p.snapshot_id = "snap-0123";
    p.snapshot_size_gb = 300;
    p.source_endpoint_id = std::move(endpoint);
    return p;
}

// Compares whole id lists, so an extra, missing or moved step fails the case.
TEST(ShapeA, GoldenStepListsOnBothClouds) {
    struct Case {
        const char* name;
        Provider cloud;
        json alt;
        Ids expected;
    };
    // Leaving out the address line removes more than the address: on AWS the association and
    // box-ready go as well, and on Azure public-ip and vm-ready. The snapshot lines control
    // snapshot-policy on AWS and backup-policy on Azure.
    const Case cases[] = {
        {"aws, every line",
         Provider::aws,
         aws_lines(),
         {"security-group", "instance", "data-volume", "volume-attachment", "elastic-ip",
          "address-association", "snapshot-policy", "box-ready"}},
        {"aws, no address",
         Provider::aws,
         aws_lines(false, true),
         {"security-group", "instance", "data-volume", "volume-attachment", "snapshot-policy"}},
        {"aws, neither address nor snapshots",
         Provider::aws,
         aws_lines(false, false),
         {"security-group", "instance", "data-volume", "volume-attachment"}},
        {"azure, every line",
         Provider::azure,
         azure_lines(),
         {"resource-group", "virtual-network", "network-security-group", "public-ip",
          "network-interface", "data-disk", "virtual-machine", "vm-ready", "backup-policy"}},
        {"azure, no address nor snapshots",
         Provider::azure,
         azure_lines(false, false),
         {"resource-group", "virtual-network", "network-security-group", "network-interface",
          "data-disk", "virtual-machine"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(a(c.cloud, c.alt)), c.expected);
    }
}

TEST(ShapeA, AwsStepsComeAfterWhatTheyNameAndCarryTheirLines) {
    const auto steps = a(Provider::aws, aws_lines());
    EXPECT_EQ(find(steps, "instance").after, Ids{"security-group"});
    EXPECT_EQ(find(steps, "volume-attachment").after, (Ids{"instance", "data-volume"}));
    EXPECT_EQ(find(steps, "address-association").after, (Ids{"elastic-ip", "instance"}));
    // The readiness check needs both branches finished: the address it connects to and the
    // attached data volume.
    EXPECT_EQ(find(steps, "box-ready").after, (Ids{"address-association", "volume-attachment"}));
    EXPECT_EQ(find(steps, "instance").cost_line->at("resource"), "ec2-instance");
    // The attachment has no priced line of its own, so its cost_line is empty.
    EXPECT_FALSE(find(steps, "volume-attachment").cost_line);

    const auto& instance = find(steps, "instance").params;
    EXPECT_EQ(instance["sku"], "ec2:m7i.xlarge");
    // The zone is the region with "a" appended: eu-west-1 gives eu-west-1a.
    EXPECT_EQ(instance["availability_zone"], "eu-west-1a");
    // The "${...}" text refers to another step by its id. It can only be resolved after that step
    // has run, which is why the instance lists security-group in its after.
    EXPECT_EQ(instance["security_group_id"], "${security-group}");
    EXPECT_EQ(instance["user_data"], "zizizoz-vm-a");
    EXPECT_EQ(instance["user_data_vars"], (json{{"cloud", "aws"},
                                                {"region", "eu-west-1"},
                                                {"sha256", release.sha256},
                                                {"url", release.url},
                                                {"version", release.version}}));
    const auto& volume = find(steps, "data-volume").params;
    EXPECT_EQ(volume["size_gb"], 212);
    // The volume line names neither figure, yet both keys must be present with a null value:
    // operator[] on a const json object requires the key to exist.
    EXPECT_TRUE(volume["iops"].is_null());
    EXPECT_TRUE(volume["throughput_mibps"].is_null());
    // The token is written in by planning, once the data volume's token is fixed.
    EXPECT_EQ(find(steps, "snapshot-policy").params["target_tag"],
              (json{{"key", "dizazuzaviru:token"}, {"value", ""}}));
    EXPECT_EQ(find(steps, "box-ready").params,
              (json{{"address_id", "${elastic-ip}"}, {"port", 5432}, {"timeout_seconds", 1500}}));
}

TEST(ShapeA, OverridesReplaceTheSkuAndTheAdmittedRangeOnlyWhenTexts) {
    const auto steps = a(Provider::aws, aws_lines(),
                         {{"instance_sku", "ec2:c7i.large"}, {"allowed_cidr", "10.0.0.0/8"}});
    EXPECT_EQ(find(steps, "instance").params["sku"], "ec2:c7i.large");
    // The override changes what is created, not what was priced: the cost line still holds the
    // original sku.
    EXPECT_EQ(find(steps, "instance").cost_line->at("sku"), "ec2:m7i.xlarge");
    const auto rules = find(steps, "security-group").params["ingress"];
    // This is fatal because the loop below indexes four rules and must not run past a shorter
    // array.
    ASSERT_EQ(rules.size(), 4U);
    const std::pair<int, const char*> ports[] = {
        {22, "ssh"}, {5432, "postgres"}, {8018, "zizizoz-http"}, {8019, "zizizoz-mcp"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rules[i], (json{{"cidr", "10.0.0.0/8"},
                                  {"name", ports[i].second},
                                  {"port", ports[i].first},
                                  {"protocol", "tcp"}}));
    }
    const auto typed = a(Provider::aws, aws_lines(), {{"instance_sku", 5}, {"allowed_cidr", true}});
    EXPECT_EQ(find(typed, "instance").params["sku"], "ec2:m7i.xlarge");
    EXPECT_EQ(find(typed, "security-group").params["ingress"][0]["cidr"], "0.0.0.0/0");
}

// Covers two variations: a network interface without a public address, and a resource group taken
// from a scope instead of being created.
TEST(ShapeA, AzureWithoutAnAddressAndUnderAScope) {
    const auto bare = a(Provider::azure, azure_lines(false, false));
    const auto& nic = find(bare, "network-interface");
    // Without an address the parameter is null and public-ip is also missing from after, so the
    // step does not wait for something that is not in the plan.
    EXPECT_TRUE(nic.params["public_ip_id"].is_null());
    EXPECT_EQ(nic.after, (Ids{"virtual-network", "network-security-group"}));
    EXPECT_EQ(find(bare, "resource-group").params,
              (json{{"name", "erp-7b2e04-rg"}, {"location", "westeurope"}}));
    EXPECT_FALSE(find(bare, "resource-group").adopt);
    // The managed-disk line has no quantity; the size comes from its sku, where disk:P10 gives
    // 128.
    EXPECT_EQ(find(bare, "data-disk").params["size_gb"], 128);
    EXPECT_EQ(find(bare, "virtual-machine").params["resource_group"], "${resource-group}");

    const AzureScope scope{"sub-1", "ops-rg"};
    // Under a scope the resource-group step stays in the plan, but it takes the scope's group name
    // instead of the install id plus "-rg" and carries an adopt block.
    const auto scoped = a(Provider::azure, azure_lines(), json::object(), scope);
    const auto& group = find(scoped, "resource-group");
    EXPECT_EQ(group.params["name"], "ops-rg");
    EXPECT_EQ(group.params["adopted_from_env"], "AZURE_RESOURCE_GROUP");
    EXPECT_EQ(group.adopt, scope.adopt_block());
    EXPECT_EQ(find(scoped, "network-interface").after,
              (Ids{"virtual-network", "network-security-group", "public-ip"}));
}

TEST(ShapeB, GoldenStepListsOnBothClouds) {
    struct Case {
        const char* name;
        Provider cloud;
        json alt;
        std::optional<RestoreSpec> point;
        Ids expected;
    };
    const Ids aws_full = {"security-group",  "bucket",
                          "iam-role",        "instance-profile",
                          "s3-endpoint",     "instance",
                          "data-volume",     "volume-attachment",
                          "elastic-ip",      "address-association",
                          "snapshot-policy", "box-ready"};
    Ids aws_plain = aws_full;
    std::erase(aws_plain, "snapshot-policy");
    Ids aws_restore = aws_full;
    // Index 2 is the place right after "bucket": the copy needs its destination to exist, and it
    // must come before the instance that waits for it.
    aws_restore.insert(aws_restore.begin() + 2, "bucket-copy");
    // There is no backup-policy here because the Azure (b) lines price no disk snapshot. The
    // "backups" line gives no step of its own.
    const Ids azure_full = {"resource-group",    "virtual-network",  "network-security-group",
                            "storage-account",   "blob-container",   "managed-identity",
                            "role-assignment",   "private-endpoint", "public-ip",
                            "network-interface", "data-disk",        "virtual-machine",
                            "vm-ready"};
    Ids azure_plain = azure_full;
    std::erase(azure_plain, "private-endpoint");
    const Case cases[] = {
        {"aws, every line", Provider::aws, aws_b_lines(), std::nullopt, aws_full},
        {"aws, no snapshots", Provider::aws, aws_b_lines(false), std::nullopt, aws_plain},
        {"aws, from a restore point", Provider::aws, aws_b_lines(), point(), aws_restore},
        {"azure, with a private endpoint", Provider::azure, azure_b_lines(), std::nullopt,
         azure_full},
        {"azure, without", Provider::azure, azure_b_lines(false), std::nullopt, azure_plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(b(c.cloud, c.alt, json::object(), "erp-7b2e04", c.point)), c.expected);
    }
    // The full list has 12 ids, so 11 proves that std::erase really removed one. A misspelt name
    // would have removed nothing without any error.
    EXPECT_EQ(aws_plain.size(), 11U);
}

TEST(ShapeB, AwsBucketAndAccessAreNamedAfterTheStorageName) {
    const auto own = b(Provider::aws, aws_b_lines());
    const auto& bucket = find(own, "bucket").params;
    // The whole object is compared, so a parameter that is added or dropped fails as well as a
    // changed one. With no override, noncurrent_days is 7.
    EXPECT_EQ(bucket, (json{{"name", "zizizoz-erp-7b2e04"},
                            {"region", "eu-west-1"},
                            {"prefix", "erp-7b2e04"},
                            {"versioning", true},
                            {"noncurrent_days", 7},
                            {"encryption", "AES256"},
                            {"block_public_access", true},
                            {"request_metrics_id", "dizazuzaviru"}}));
    const auto& vars = find(own, "instance").params["user_data_vars"];
    EXPECT_EQ(vars["bucket"], "${bucket}");
    EXPECT_EQ(vars["prefix"], "erp-7b2e04");
    EXPECT_EQ(vars["restore"], false);
    EXPECT_EQ(vars["lake_in_bucket"], true);
    // The lake_bucket variable appears only for a plan made from a restore point, where it names
    // the source bucket.
    EXPECT_FALSE(vars.contains("lake_bucket"));
    EXPECT_FALSE(vars.contains("pg_password"));
    EXPECT_EQ(find(own, "instance").params["instance_profile"], "${instance-profile}");
    EXPECT_EQ(find(own, "instance").after, (Ids{"security-group", "instance-profile", "bucket"}));
    EXPECT_FALSE(find(own, "s3-endpoint").adopt);

    // A take-over of another installation's bucket: storage and access keep its name, the
    // machine and its network the new id.
    const auto taken = b(Provider::aws, aws_b_lines(), json::object(), "erp-0a0b0c");
    EXPECT_EQ(find(taken, "bucket").params["name"], "zizizoz-erp-0a0b0c");
    EXPECT_EQ(find(taken, "iam-role").params["name"], "zizizoz-erp-0a0b0c-vm");
    EXPECT_EQ(find(taken, "instance-profile").params["name"], "zizizoz-erp-0a0b0c-vm");
    EXPECT_EQ(find(taken, "security-group").params["name"], "erp-7b2e04-sg");
    EXPECT_EQ(find(taken, "instance").params["user_data_vars"]["restore"], true);
    EXPECT_EQ(find(taken, "instance").params["user_data_vars"]["prefix"], "erp-0a0b0c");
}

// The given point carries an endpoint id, a non-empty object list and a snapshot larger than the
// priced volume. The second half then reverses each of these to show the other branch.
TEST(ShapeB, ARestorePointCopiesItsObjectsAndMakesTheVolumeFromItsSnapshot) {
    const auto steps =
        b(Provider::aws, aws_b_lines(), json::object(), "erp-7b2e04", point("vpce-0abc"));
    const auto& copy = find(steps, "bucket-copy");
    EXPECT_EQ(copy.after, Ids{"bucket"});
    EXPECT_EQ(copy.params["bytes"], 123);
    EXPECT_EQ(copy.params["objects"][1],
              (json{{"key", "wal/2"}, {"version_id", "v2"}, {"size", 23}}));
    EXPECT_EQ(copy.params["dest_bucket"], "${bucket}");
    // The role must be able to read the source bucket, since lake_bucket still points the machine
    // there after the copy.
    EXPECT_EQ(find(steps, "iam-role").params["read_buckets"], json::array({"zizizoz-erp-0a0b0c"}));
    // With a restore point the instance also waits for bucket-copy, so it does not start while the
    // objects are still being copied.
    EXPECT_EQ(find(steps, "instance").after,
              (Ids{"security-group", "instance-profile", "bucket", "bucket-copy"}));
    const auto& vars = find(steps, "instance").params["user_data_vars"];
    EXPECT_EQ(vars["lake_bucket"], "zizizoz-erp-0a0b0c");
    EXPECT_EQ(vars["restore"], true);
    EXPECT_EQ(find(steps, "data-volume").params["snapshot_id"], "snap-0123");
    // The larger of the two sizes is used: max(212, 300) = 300. An EBS volume cannot be smaller
    // than the snapshot it is made from.
    EXPECT_EQ(find(steps, "data-volume").params["size_gb"], 300);
    EXPECT_EQ(
        find(steps, "s3-endpoint").adopt,
        (json{{"from_install", "erp-0a0b0c"}, {"provider_id", "vpce-0abc"}, {"shared", true}}));

    // A 100 GB snapshot is below the priced 212 GB, so the volume keeps 212. An empty object list
    // still gives a bucket-copy step, with 0 bytes, and with no source endpoint id nothing is
    // adopted.
    auto small = point();
    small.snapshot_size_gb = 100;
    small.objects.clear();
    const auto kept = b(Provider::aws, aws_b_lines(), json::object(), "erp-7b2e04", small);
    EXPECT_EQ(find(kept, "data-volume").params["size_gb"], 212);
    EXPECT_EQ(find(kept, "bucket-copy").params["bytes"], 0);
    EXPECT_FALSE(find(kept, "s3-endpoint").adopt);
}

TEST(ShapeB, AzureStorageIdentityAndOverrides) {
    const auto steps = b(Provider::azure, azure_b_lines(), {{"ha", true}, {"noncurrent_days", 30}});
    const auto& account = find(steps, "storage-account").params;
    EXPECT_EQ(account["sku"], "Standard_ZRS");
    EXPECT_EQ(account["noncurrent_days"], 30);
    EXPECT_EQ(account["versioning"], true);
    // The name goes through a helper because Azure storage account names accept only lowercase
    // letters and digits, so the install id with its dash cannot be used as it is.
    EXPECT_EQ(account["name"], storage_account_name("erp-7b2e04"));
    EXPECT_EQ(find(steps, "managed-identity").params["name"], "erp-7b2e04-vm");
    EXPECT_EQ(find(steps, "role-assignment").params["role_definition_id"],
              "ba92f5b4-2d11-453d-a403-e96b0029c9fe");
    // The machine waits for the role assignment as well as the identity, because an identity
    // without its role has no access to the storage yet.
    EXPECT_EQ(find(steps, "virtual-machine").after,
              (Ids{"network-interface", "data-disk", "managed-identity", "role-assignment"}));
    EXPECT_EQ(find(steps, "virtual-machine").params["user_data_vars"]["account"],
              "${storage-account}");
    EXPECT_EQ(find(steps, "virtual-machine").params["user_data_vars"]["bucket"], "zizizoz");
    EXPECT_EQ(find(steps, "resource-group").params["name"], "erp-7b2e04-rg");

    // Malformed overrides fall back quietly: the text "true" does not count as a boolean, and -1
    // and 2.5 are not accepted as day counts. In both rounds the account ends up with Standard_LRS
    // and 7 days.
    for (const json& odd : {json{{"ha", "true"}, {"noncurrent_days", -1}},
                            json{{"ha", false}, {"noncurrent_days", 2.5}}}) {
        SCOPED_TRACE(odd.dump());
        auto plain = azure_b_lines();
        // The last two lines are "backups" and "private-endpoint", so end() - 2 is "backups".
        // Without that line the account is expected to have versioning off.
        plain["lines"].erase(plain["lines"].end() - 2); // no "backups" line
        const auto fallback = b(Provider::azure, plain, odd);
        const auto& acct = find(fallback, "storage-account").params;
        EXPECT_EQ(acct["sku"], "Standard_LRS");
        EXPECT_EQ(acct["noncurrent_days"], 7);
        EXPECT_EQ(acct["versioning"], false);
    }
}

// Each input starts from a set of lines that plans correctly and changes one thing, except the
// Azure (b) case, which holds a lone public-ip line.
TEST(BoxShapes, RefuseLinesTheyCannotRealise) {
    auto no_instance = aws_lines();
    no_instance["lines"].erase(0);
    auto no_sku = aws_lines();
    no_sku["lines"][0].erase("sku");
    auto twice = aws_lines();
    // The first security-group line is used by its step; the second is left over and must be
    // reported rather than dropped.
    twice["lines"].push_back(line("security-group"));
    auto overlay_line = aws_lines();
    // The overlay key is what makes this line acceptable: the shape leaves it alone instead of
    // refusing it as one it cannot realise.
    overlay_line["lines"].push_back(line("erp-bucket", {{"overlay", "drovik-erp"}}));
    auto gap = aws_lines();
    gap["lines"].push_back(line("bastion"));
    auto b_no_address = aws_b_lines();
    json kept = json::array();
    for (const auto& l : b_no_address["lines"]) {
        if (l["resource"] != "elastic-ip") {
            kept.push_back(l);
        }
    }
    b_no_address["lines"] = kept;
    auto azure_b_snapshots = azure_b_lines();
    azure_b_snapshots["lines"].push_back(line("disk-snapshot"));

    // The message field has three readings: empty means the plan must succeed, a single word is
    // the resource named by a NoEngineResource error, and a text with spaces is the complete error
    // message.
    struct Case {
        const char* name;
        char shape;
        Provider cloud;
        json alt;
        std::string message; // empty: planned
    };
    const Case cases[] = {
        {"no instance line", 'a', Provider::aws, no_instance,
         "alternatives/v1 is not valid: alternative (a) has no ec2-instance line to size the "
         "instance from"},
        {"no instance line (b, azure)", 'b', Provider::azure, alternative({line("public-ip")}),
         "alternatives/v1 is not valid: alternative (b) has no vm line to size the instance "
         "from"},
        {"no sku", 'a', Provider::aws, no_sku,
         "alternatives/v1 is not valid: the instance line carries no sku"},
        {"a line taken once, priced twice", 'a', Provider::aws, twice, "security-group"},
        {"a bastion", 'a', Provider::aws, gap, "bastion"},
        {"an overlay's line", 'a', Provider::aws, overlay_line, ""},
        {"(b) without its address", 'b', Provider::aws, b_no_address,
         "alternatives/v1 is not valid: alternative (b) has no elastic-ip line (private_networking "
         "is not a (b) arm the engine builds)"},
        {"(b) on azure with disk snapshots", 'b', Provider::azure, azure_b_snapshots,
         "disk-snapshot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto region = c.cloud == Provider::aws ? "eu-west-1" : "westeurope";
        const auto steps = c.shape == 'a'
                               ? shape_a(c.cloud, "erp-7b2e04", region, c.alt, json::object(),
                                         std::nullopt, release)
                               : shape_b_from(c.cloud, "erp-7b2e04", region, c.alt, json::object(),
                                              "erp-7b2e04", false, false, release, std::nullopt);
        if (c.message.empty()) {
            EXPECT_TRUE(steps) << steps.error().message();
            continue;
        }
        ASSERT_FALSE(steps);
        // Resource names such as "disk-snapshot" contain no space while full messages do, so the
        // space decides which check applies. A new case must keep to this.
        if (c.message.find(' ') == std::string::npos) {
            // A left-over line: the engine names it.
            const auto* left = std::get_if<error::Error::NoEngineResource>(&steps.error().value());
            ASSERT_NE(left, nullptr) << steps.error().message();
            EXPECT_EQ(left->resource, c.message);
        } else {
            EXPECT_EQ(steps.error().message(), c.message);
        }
    }

    // These lines plan without trouble in the step list test above, so the refusal comes from the
    // restore point on Azure. It is reported against choice/v1, not alternatives/v1 as for bad
    // lines.
    const auto refused = shape_b_from(Provider::azure, "erp-7b2e04", "westeurope", azure_b_lines(),
                                      json::object(), "erp-7b2e04", true, false, release, point());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "choice/v1 is not valid: restore from point before-upgrade of erp-0a0b0c: the "
              "restore verb is built for aws (the S3 version copy, the EBS snapshot); azure is "
              "not this row's");
}

} // namespace
} // namespace dizazuzaviru::apply::resources::shapes_test
