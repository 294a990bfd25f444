/*
 * Builds ordered lists of provisioning steps for two groups of AWS machines: a two-member estate
 * with its directory host, and a trio of safekeepers. Each builder assembles JSON properties,
 * wraps them with step() and names the earlier steps they depend on; values known only after
 * creation, such as group ids, are written as references to those step names. A step's name
 * therefore has to agree in three places: its own definition, the references to it and the
 * dependency lists. Nothing here calls the cloud. SafekeeperTrio::check tests the zones
 * separately, and safekeeper_trio does not call it.
 */
#include "plans/estate.hpp"

#include "base/text.hpp"
#include "plans/shape_parts.hpp"
#include "resources/restore.hpp"
#include "resources/userdata_box.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::resources {
namespace {

using nlohmann::json;

// Shared by the directory's ingress rule, the directory's own variables and the members'
// variables, so that the listener, the firewall and the clients agree on one port.
constexpr std::uint64_t directory_port = 5432;

// The image every estate machine on AWS boots.
json ubuntu_image() {
    // The owner is pinned along with the name because any account can publish an image under a
    // matching name. The wildcards let more than one build match.
    return {{"owner", "099720109477"},
            {"name", "ubuntu/images/hvm-ssd-gp3/ubuntu-*-26.04-amd64-server-*"}};
}

// Opens one TCP port to an address range. The nested braces become a JSON object because every
// inner pair starts with a string; an element of another shape would turn the whole value into an
// array.
json cidr_rule(std::uint64_t port, std::string_view cidr, std::string_view name) {
    return {{"port", port}, {"protocol", "tcp"}, {"cidr", cidr}, {"name", name}};
}

// Like cidr_rule, but the peer is a security group: either a reference to another step's group or
// the literal "self".
json group_rule(std::uint64_t port, std::string_view source, std::string_view name) {
    return {{"port", port}, {"protocol", "tcp"}, {"source_group", source}, {"name", name}};
}

json security_group(std::string name, std::string description, json ingress) {
    json p = json::object();
    p["name"] = std::move(name);
    p["description"] = std::move(description);
    // The account's default network.
    p["vpc_id"] = nullptr;
    p["ingress"] = std::move(ingress);
    return p;
}

// The order matters: estate_policy drops the last entry by position, so "ec2:Describe*" has to
// stay at the end and new actions go before it.
json estate_actions() {
    return json::array({"ec2:RunInstances", "ec2:StartInstances", "ec2:StopInstances",
                        "ec2:TerminateInstances", "ec2:CreateTags", "ec2:Describe*"});
}

// Variables for the user data of one member, numbered from 1. The numbering reaches the template
// as a string, while the ports and the lease term keep the types they have in the placement.
json member_vars(const EstatePlacement& p, int member) {
    json vars = json::object();
    vars["version"] = p.artifact.version;
    vars["url"] = p.artifact.url;
    vars["sha256"] = p.artifact.sha256;
    vars["binary_url"] = p.binary_url;
    vars["binary_sha256"] = p.binary_sha256;
    vars["estate"] = p.estate;
    vars["member"] = std::to_string(member);
    vars["api_port"] = p.api_port;
    vars["lease_term_ms"] = p.lease_term_ms;
    // A placeholder inside plain text, filled from the step named "estate-directory". The members
    // list that step as a dependency, since the address does not exist before it.
    vars["directory"] = "${estate-directory.private-address}";
    vars["directory_port"] = directory_port;
    // The key is present even without a pooled port, as an empty string, whereas the tail keys
    // below are left out altogether when there is no tail.
    vars["pooled_port"] = p.pooled_port ? std::to_string(*p.pooled_port) : std::string();
    vars["region"] = p.region;
    vars["password_secret"] = estate_password;
    if (p.tail) {
        vars["tail"] = true;
        vars["tail_binary_url"] = p.tail->first;
        vars["tail_binary_sha256"] = p.tail->second;
    }
    return vars;
}

} // namespace

// Splits the estate actions into two statements: the five that remain after the erase apply only
// to resources whose estate tag equals this estate, and Describe applies everywhere. EC2 Describe
// calls cannot be narrowed by resource tag, so under the condition they would be denied.
json estate_policy(std::string_view estate) {
    auto actions = estate_actions();
    actions.erase(actions.size() - 1); // "ec2:Describe*" has its own statement, unconditioned
    json scoped = json::object();
    scoped["Sid"] = "ZizizOZEstate";
    scoped["Effect"] = "Allow";
    scoped["Action"] = std::move(actions);
    scoped["Resource"] = "*";
    scoped["Condition"] = {
        {"StringEquals", {{fmt::format("aws:ResourceTag/{}", estate_tag), estate}}}};
    json describe = json::object();
    describe["Sid"] = "ZizizOZEstateDescribe";
    describe["Effect"] = "Allow";
    describe["Action"] = json::array({"ec2:Describe*"});
    describe["Resource"] = "*";
    json policy = json::object();
    // The version of the IAM policy language, not a revision of this document; it stays the same
    // when the statements change.
    policy["Version"] = "2012-10-17";
    policy["Statement"] = json::array({std::move(scoped), std::move(describe)});
    return policy;
}

// Emits the steps with dependencies first: both security groups, the role and its profile, the
// directory, then the two members. Reads zones[0] to zones[2] without a bounds check, so the
// placement must supply three.
std::vector<Step> estate_instances(const EstatePlacement& p) {
    std::vector<Step> steps;

    json members_in = json::array();
    members_in.push_back(cidr_rule(p.api_port, p.allowed_cidr, "estate-api"));
    // "self" admits traffic from machines in this same group, so the members reach each other on
    // the API port even when their addresses lie outside allowed_cidr.
    members_in.push_back(group_rule(p.api_port, "self", "estate-peer"));
    if (p.pooled_port) {
        members_in.push_back(cidr_rule(*p.pooled_port, p.allowed_cidr, "pooled"));
    }
    steps.push_back(step(
        "estate-security-group", Kind::security_group,
        security_group(fmt::format("{}-estate-sg", p.install_id),
                       fmt::format("ZizizOZ estate {}: the API port from the ingress, the members "
                                   "to each other",
                                   p.estate),
                       std::move(members_in)),
        {}));
    // The source is the members' group rather than an address range, so a replaced member keeps
    // its access. This is also why the members' group has to exist first.
    steps.push_back(
        step("estate-directory-security-group", Kind::security_group,
             security_group(
                 fmt::format("{}-estate-dir-sg", p.install_id),
                 fmt::format("ZizizOZ estate {}: the directory PostgreSQL from the members only",
                             p.estate),
                 json::array({group_rule(directory_port, parts::ref("estate-security-group"),
                                         "estate-directory")})),
             {"estate-security-group"}));

    json role = json::object();
    role["name"] = fmt::format("{}-estate", p.install_id);
    role["path"] = iam_path;
    role["policy"] = estate_policy(p.estate);
    // The full list, Describe included, goes beside the policy, which holds the same actions split
    // over two statements. Both derive from estate_actions, so a change there reaches both.
    role["actions"] = estate_actions();
    role["description"] =
        fmt::format("ZizizOZ estate {}: the (c) estate instance profile (design 4.1)", p.estate);
    steps.push_back(step("estate-iam-role", Kind::iam_role, std::move(role), {}));
    steps.push_back(step("estate-instance-profile", Kind::instance_profile,
                         {{"name", fmt::format("{}-estate", p.install_id)},
                          {"path", iam_path},
                          {"role_name", parts::ref("estate-iam-role")}},
                         {"estate-iam-role"}));

    // The directory host holds the control plane's state and nothing reaches the cloud from it:
    // it gets no instance profile.
    json directory = json::object();
    directory["sku"] = p.directory_sku;
    // The third zone, because the members take the first two: member 1 gets zones[0] and member 2
    // gets zones[1].
    directory["availability_zone"] = p.zones[2];
    directory["image"] = ubuntu_image();
    directory["security_group_id"] = parts::ref("estate-directory-security-group");
    directory["root_volume_gb"] = 16;
    directory["user_data"] = "zizizoz-estate-directory";
    directory["user_data_vars"] = {
        {"estate", p.estate}, {"port", directory_port}, {"password_secret", estate_password}};
    steps.push_back(step("estate-directory", Kind::instance, std::move(directory),
                         {"estate-directory-security-group"}));

    for (int n = 1; n <= 2; ++n) {
        json member = json::object();
        member["sku"] = p.estate_sku;
        member["availability_zone"] = p.zones[static_cast<std::size_t>(n - 1)];
        member["image"] = ubuntu_image();
        member["security_group_id"] = parts::ref("estate-security-group");
        member["instance_profile"] = parts::ref("estate-instance-profile");
        member["root_volume_gb"] = 32;
        member["user_data"] = "zizizoz-estate";
        member["user_data_vars"] = member_vars(p, n);
        steps.push_back(
            step(fmt::format("estate-instance-{}", n), Kind::instance, std::move(member),
                 {"estate-security-group", "estate-instance-profile", "estate-directory"}));
    }
    return steps;
}

// Returns the first problem found as a message, or nullopt when the zones fit. The count is tested
// first, then each zone in order, its region before its uniqueness.
std::optional<std::string> SafekeeperTrio::check() const {
    constexpr std::size_t members = 3;
    if (zones.size() != members) {
        return fmt::format("a safekeeper trio is {0} members in {0} zones, and {1} zone(s) were "
                           "given ({2})",
                           members, zones.size(), fmt::join(zones, ", "));
    }
    for (std::size_t i = 0; i < zones.size(); ++i) {
        const auto& zone = zones[i];
        // A prefix test: with region "us-east-1", "us-east-1a" passes and "us-west-2a" is refused.
        if (!zone.starts_with(region)) {
            return fmt::format("zone {} is not a zone of region {}", text::quoted(zone),
                               text::quoted(region));
        }
        // Compares only with earlier zones, so each pair is looked at once. For zones a, b, a the
        // repeat is found at i = 2, j = 0.
        for (std::size_t j = 0; j < i; ++j) {
            if (zones[j] == zone) {
                return fmt::format("zone {} is named twice: two members in one zone is not zone "
                                   "diversity (§12a.2)",
                                   text::quoted(zone));
            }
        }
    }
    return std::nullopt;
}

// Emits the shared group, an optional role and profile, then an instance, a data volume and an
// attachment per safekeeper.
std::vector<Step> safekeeper_trio(const SafekeeperTrio& trio) {
    std::vector<Step> steps;
    json ingress = json::array({cidr_rule(5454, trio.estate_cidr, "safekeeper-pg"),
                                cidr_rule(7676, trio.estate_cidr, "safekeeper-http")});
    steps.push_back(
        step("safekeeper-sg", Kind::security_group,
             security_group(fmt::format("{}-sk-sg", trio.install_id),
                            fmt::format("ZizizOZ estate {}: the safekeeper ports, the estate only",
                                        trio.estate),
                            std::move(ingress)),
             {}));

    const auto bucket = wal_bucket(trio.wal_remote);
    // Only a remote that yields a bucket needs S3 rights. Without one, neither role nor profile is
    // created, and the instances below must not refer to them.
    if (bucket) {
        json role = json::object();
        role["name"] = fmt::format("{}-sk", trio.install_id);
        role["path"] = iam_path;
        role["bucket"] = *bucket;
        role["actions"] =
            json::array({"s3:GetObject", "s3:PutObject", "s3:DeleteObject", "s3:ListBucket"});
        role["description"] = fmt::format("ZizizOZ estate {}: the safekeepers' WAL backup to {}",
                                          trio.estate, *bucket);
        steps.push_back(step("safekeeper-role", Kind::iam_role, std::move(role), {}));
        steps.push_back(step("safekeeper-profile", Kind::instance_profile,
                             {{"name", fmt::format("{}-sk", trio.install_id)},
                              {"path", iam_path},
                              {"role_name", parts::ref("safekeeper-role")}},
                             {"safekeeper-role"}));
    }

    // All three members run the first entry of the release table, which must not be empty.
    const auto& release = release_table().front();
    for (std::uint64_t n = 1; n <= 3; ++n) {
        const std::string id = fmt::format("safekeeper-{}", n);
        // A missing zone becomes an empty string instead of an out-of-range read, so steps can
        // still be built from a trio that check() would refuse.
        const std::string zone = n <= trio.zones.size() ? trio.zones[n - 1] : std::string();

        json vars = json::object();
        vars["version"] = release.version;
        vars["url"] = release.url;
        vars["sha256"] = release.sha256;
        vars["id"] = n;
        vars["zone"] = zone;
        vars["region"] = trio.region;
        vars["remote"] = trio.wal_remote;

        json member = json::object();
        member["sku"] = trio.sku;
        member["availability_zone"] = zone;
        member["image"] = ubuntu_image();
        member["security_group_id"] = parts::ref("safekeeper-sg");
        // Both arms are wrapped in json because a string and a null have no common type for the
        // conditional. The dependency added below follows the same test, so reference and
        // dependency appear together.
        member["instance_profile"] =
            bucket ? json(parts::ref("safekeeper-profile")) : json(nullptr);
        member["root_volume_gb"] = 16;
        member["user_data"] = "zizizoz-safekeeper";
        member["user_data_vars"] = std::move(vars);
        std::vector<std::string> after = {"safekeeper-sg"};
        if (bucket) {
            after.emplace_back("safekeeper-profile");
        }
        steps.push_back(step(id, Kind::instance, std::move(member), std::move(after)));

        json volume = json::object();
        // Must equal the instance's zone, since an EBS volume attaches only within its own
        // availability zone.
        volume["availability_zone"] = zone;
        volume["size_gb"] = trio.disk_gib;
        volume["volume_type"] = "gp3";
        volume["iops"] = nullptr;
        volume["throughput_mibps"] = nullptr;
        const std::string data = fmt::format("{}-data", id);
        steps.push_back(step(data, Kind::data_volume, std::move(volume), {}));

        // Needs both ids, so it waits for instance and volume, which do not depend on each other.
        // The instance can therefore boot before its data disk is attached.
        steps.push_back(step(fmt::format("{}-attach", id), Kind::volume_attachment,
                             {{"instance_id", parts::ref(id)},
                              {"volume_id", parts::ref(data)},
                              {"device", "/dev/sdf"}},
                             {id, data}));
    }
    return steps;
}

} // namespace dizazuzaviru::apply::resources
