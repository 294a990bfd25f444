#pragma once

#include "resources/estate_roles.hpp"
#include "resources/resources.hpp"
#include "resources/steps.hpp"
#include "resources/tags.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The pieces of an estate (shape c) that several builders share: the control plane on AWS (a
// directory host and two members under a leadership lease) and the safekeeper trio, whose
// machines' roles and role tags are those of resources/estate_roles.hpp. Pure builders: they
// read their arguments and build steps and JSON values; nothing here calls a cloud or fails but
// the trio's check.
namespace dizazuzaviru::apply::resources {

// The IAM path of every role, profile and policy the estate makes.
inline constexpr std::string_view iam_path = "/dizazuzaviru/";

// The secret that holds the estate directory's postgres password. It is handed in at apply time
// like an overlay's secret answers and reaches the directory host and both members only through
// their user data, as a root-only file; a plan names it, never carries it.
inline constexpr std::string_view estate_password = "estate_password";

// Where and how the AWS control plane runs.
struct EstatePlacement {
    // Names the resources ("<id>-estate-sg", "<id>-estate-dir-sg", "<id>-estate").
    std::string install_id;
    // The estate's name: descriptions, the policy's tag condition, the members' "estate".
    std::string estate;
    // Zones of member 1, member 2 and the directory host, in that order.
    std::array<std::string, 3> zones;
    // Admitted to the API port and the pooled port.
    std::string allowed_cidr;
    std::string estate_sku;
    std::string directory_sku;
    // The release the members install.
    Artifact artifact;
    // A ZizizOZ executable laid over the release archive's, and its SHA-256; empty for none.
    std::string binary_url;
    std::string binary_sha256;
    std::string region;
    // URL and SHA-256 of a tail executable for the members.
    std::optional<std::pair<std::string, std::string>> tail;
    std::uint64_t lease_term_ms = 15000;
    std::optional<std::uint16_t> pooled_port;
    std::uint16_t api_port = 7440;
};

// The seven steps of the AWS control plane, in creation order: "estate-security-group",
// "estate-directory-security-group", "estate-iam-role", "estate-instance-profile",
// "estate-directory", "estate-instance-1", "estate-instance-2". None carries a priced line or an
// adoption; the caller attaches those and the network dependencies.
std::vector<Step> estate_instances(const EstatePlacement& placement);

// The estate role's inline policy: a member may run, start, stop, terminate and tag only
// instances whose "zizizoz:estate" tag is the estate, and may describe everything.
nlohmann::json estate_policy(std::string_view estate);

// The three safekeepers of an estate, each in its own zone of the region, each with its own
// data volume; they back the write-ahead log up to `wal_remote`.
struct SafekeeperTrio {
    // Names the resources ("<id>-sk-sg", "<id>-sk").
    std::string install_id;
    // The estate's name, for the descriptions.
    std::string estate;
    std::string region;
    // Member n stands in the n-th zone.
    std::vector<std::string> zones;
    // The only range admitted to the safekeeper ports.
    std::string estate_cidr;
    std::string sku;
    // "s3://<bucket>/<prefix>" on AWS; a remote naming no bucket gives the trio no role.
    std::string wal_remote;
    std::uint64_t disk_gib = 0;

    // Nothing when the trio has exactly three zones, each of the region and none named twice;
    // else the first fault found, as a message.
    std::optional<std::string> check() const;
};

// The trio's steps: "safekeeper-sg"; "safekeeper-role" and "safekeeper-profile" when the remote
// names a bucket; then per member n "safekeeper-<n>", "safekeeper-<n>-data" and
// "safekeeper-<n>-attach". The members install the built-in default release (the caller puts
// the plan's in its place). Call it after a passing `check`.
std::vector<Step> safekeeper_trio(const SafekeeperTrio& trio);

} // namespace dizazuzaviru::apply::resources
