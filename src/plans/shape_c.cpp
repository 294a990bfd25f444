// Shape (c), the estate: per-tenant compute across instances. A control plane (on AWS a
// directory host and two members, on Azure two members) behind one pooled endpoint address,
// one pageserver, three safekeepers in three zones, the lake in the cloud's object store, a
// readiness wait, and one tenant step per tenant, which the ZizizOZ executable's own tenant
// creation makes at apply time.
#include "plans/estate.hpp"
#include "plans/shape_parts.hpp"
#include "plans/shapes.hpp"
#include "resources/json_read.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::resources {
// The steps of the shape, apart from the other shapes' helpers of the same names.
namespace shape_c_steps {
namespace {

using nlohmann::json;
using parts::in_group;

// One constant for the port in the firewall rule, the member settings, the readiness wait and the
// tenant steps, so they cannot drift apart.
constexpr std::uint16_t api_port = 7440;
constexpr std::uint64_t lease_term_ms = 15000;
constexpr std::uint64_t ready_timeout_seconds = 1200;
constexpr std::uint64_t default_pooled_port = 6432;
constexpr std::uint64_t highest_port = 65535;
// Floors for sizes worked out from price lines; a missing or tiny disk line yields these values
// instead of a zero-sized disk.
constexpr std::uint64_t smallest_tenant_volume_gib = 8;
constexpr std::uint64_t smallest_safekeeper_disk_gib = 100;

// Everything both graphs read, derived once from the alternative and the overrides.
struct Estate {
    bool aws = true;
    std::string install_id;
    std::string region;
    std::uint64_t tenants = 1;
    Artifact artifact;
    // AWS zone names. The Azure graph does not read them and numbers its zones 1 to 3.
    std::array<std::string, 3> zones;

    // Worked through in prepare and, for two lines without a resource, in shape_c. The graphs
    // receive a const Estate, so they take no lines and use the copies kept below.
    Lines lines;
    std::string allowed_cidr;
    std::string estate_cidr;
    // The port opened for the pooled endpoint; tenant_port is written into the tenant steps and
    // equals this one unless overridden.
    std::uint16_t pooled_port = 0;
    std::uint16_t tenant_port = 0;
    std::optional<std::uint64_t> idle_stop;
    bool versioning = false;
    std::uint64_t noncurrent_days = 7;
    std::string binary_url;
    std::string binary_sha256;

    json tenant_compute;
    // The optional lines may be absent without failing the plan; the plain json lines around them
    // are ones that prepare insists on.
    std::optional<json> tenant_disk;
    json safekeeper_compute;
    std::optional<json> safekeeper_disk;
    json pageserver;
    json control_plane;
    std::optional<json> pooled;
    std::optional<json> lake;

    std::string tenant_sku;
    std::uint64_t tenant_volume_gib = smallest_tenant_volume_gib;
    std::string safekeeper_sku;
    std::uint64_t safekeeper_disk_gib = smallest_safekeeper_disk_gib;
    std::string pageserver_sku;
    std::string estate_sku;
    std::string directory_sku;
    json tenant_cost_line;
};

error::Error alternative_invalid(std::string message) {
    return error::Error::Invalid{"alternatives/v1", {std::move(message)}};
}

std::string text_override(const json& overrides, std::string_view key, std::string_view fallback) {
    const auto* value = json_read::text_member(overrides, key);
    return value != nullptr ? *value : std::string(fallback);
}

// A missing key and a value that unsigned_of cannot read both come back empty, so callers cannot
// tell them apart.
std::optional<std::uint64_t> unsigned_override(const json& overrides, std::string_view key) {
    const auto* value = json_read::member(overrides, key);
    return value != nullptr ? unsigned_of(*value) : std::nullopt;
}

// A port is 16 bits wherever it is listened on: a larger override would be cut to another port.
std::expected<std::uint16_t, error::Error>
port_override(const json& overrides, std::string_view key, std::uint64_t fallback) {
    // Compared while still 64 bits wide. Cast first, 70000 would become 4464 (70000 - 65536) and
    // pass as a valid port; here it is refused and the plan stops.
    const auto port = unsigned_override(overrides, key).value_or(fallback);
    if (port > highest_port) {
        return std::unexpected(error::Error::Invalid{
            "choice/v1",
            {fmt::format("override {}={} is above {}, the highest port; nothing was planned", key,
                         port, highest_port)}});
    }
    return static_cast<std::uint16_t>(port);
}

// A line's "monthly_cents" when it is an integer within 64 signed bits; 0 otherwise.
std::int64_t cents_of(const json& line) {
    const auto* cents = json_read::member(line, "monthly_cents");
    if (cents == nullptr) {
        return 0;
    }
    // The JSON library counts unsigned numbers as integers too, and parses non-negative ones as
    // unsigned. So -300 takes this branch, 1250 read from text takes the next, and 12.5 matches
    // neither and gives 0.
    if (cents->is_number_integer() && !cents->is_number_unsigned()) {
        return cents->get<std::int64_t>();
    }
    if (cents->is_number_unsigned() && cents->get<std::uint64_t>() <= INT64_MAX) {
        return static_cast<std::int64_t>(cents->get<std::uint64_t>());
    }
    return 0;
}

// The tenants' compute and disk lines gathered into the one line the first tenant carries.
json tenant_cost_line(const Estate& e) {
    // json::array makes a list of one line; bare braces round a single object could be read as the
    // object itself.
    json lines = json::array({e.tenant_compute});
    std::int64_t cents = cents_of(e.tenant_compute);
    if (e.tenant_disk) {
        lines.push_back(*e.tenant_disk);
        // Each test compares with the remaining room, so neither can overflow: INT64_MAX - disk is
        // computed for a positive disk, INT64_MIN - disk for a negative one. Ordinary prices take
        // the last branch, 9000 plus 1600 giving 10600 cents, or 106.00 in monthly_usd.
        const auto disk = cents_of(*e.tenant_disk);
        // Saturate rather than wrap: a sum past 64 bits is no price anyone can pay.
        if (disk > 0 && cents > INT64_MAX - disk) {
            cents = INT64_MAX;
        } else if (disk < 0 && cents < INT64_MIN - disk) {
            cents = INT64_MIN;
        } else {
            cents += disk;
        }
    }
    json line = json::object();
    // The tenant count appears in the text alone; the cents are the sum of the two lines as priced
    // and are not multiplied here.
    line["label"] = fmt::format("the per-tenant lines x {} (one tenant instance + one data volume "
                                "+ one pooler entry each; MODELED, created through zizizoz tenant "
                                "create)",
                                e.tenants);
    line["lines"] = std::move(lines);
    line["monthly_cents"] = cents;
    line["monthly_usd"] = static_cast<double>(cents) / 100.0;
    line["resource"] = "tenant";
    return line;
}

// Does the reading of alternative and overrides in one place, so the graphs work from settled
// values. Fails on a port out of range or on a missing tenant, safekeeper, pageserver or
// control-plane line; other gaps get defaults. Price lines are used up here, so the order of the
// takes is part of the result.
std::expected<Estate, error::Error> prepare(prices::Provider cloud, std::string_view install_id,
                                            std::string_view region, const json& alternative,
                                            const json& overrides, std::uint64_t tenant_count,
                                            const Artifact& artifact) {
    Estate e;
    e.aws = cloud == prices::Provider::aws;
    e.install_id = install_id;
    e.region = region;
    // Zero tenants plan one. This also keeps the division of the disk size below from dividing by
    // zero.
    e.tenants = std::max<std::uint64_t>(tenant_count, 1);
    e.artifact = artifact;
    // Region eu-west-1 gives eu-west-1a, eu-west-1b and eu-west-1c; the letters are assumed, not
    // looked up.
    e.zones = {fmt::format("{}a", region), fmt::format("{}b", region), fmt::format("{}c", region)};

    e.lines = Lines::from_alternative(alternative);
    e.allowed_cidr = text_override(overrides, "allowed_cidr", "0.0.0.0/0");
    // The default is the range AWS gives a default VPC, which is the VPC aws_graph adopts.
    e.estate_cidr = text_override(overrides, "estate_cidr", "172.31.0.0/16");
    auto pooled = port_override(overrides, "pooled_port", default_pooled_port);
    if (!pooled) {
        return std::unexpected(pooled.error());
    }
    e.pooled_port = *pooled;
    // The pooled port is the fallback, so it must be settled first: pooled_port 7000 without a
    // tenant_port gives 7000 for both.
    auto tenant = port_override(overrides, "tenant_port", e.pooled_port);
    if (!tenant) {
        return std::unexpected(tenant.error());
    }
    e.tenant_port = *tenant;
    e.idle_stop = unsigned_override(overrides, "idle_stop");
    // The backups line is realised by the lake's versioning alone.
    e.versioning = e.lines.take("backups").has_value();
    e.noncurrent_days = unsigned_override(overrides, "noncurrent_days").value_or(7);
    e.binary_url = text_override(overrides, "zizizoz_binary_url", "");
    e.binary_sha256 = text_override(overrides, "zizizoz_binary_sha256", "");

    // The tenants and the safekeepers are priced under one resource name: the first such line
    // sizes the tenants, the second the safekeepers.
    const std::string_view compute = e.aws ? "ec2-instance" : "vm";
    auto tenant_line = e.lines.take(compute);
    if (!tenant_line) {
        return std::unexpected(alternative_invalid(fmt::format(
            "alternative (c) has no per-tenant {} line to size the tenant instances from",
            compute)));
    }
    e.tenant_compute = std::move(*tenant_line);
    e.tenant_disk = e.lines.take(e.aws ? "ebs-gp3" : "managed-disk");
    // The same name again returns the next untaken line; an alternative with a single compute line
    // ends in the error below.
    auto safekeeper_line = e.lines.take(compute);
    if (!safekeeper_line) {
        return std::unexpected(alternative_invalid(
            fmt::format("alternative (c) has no safekeeper {} line (the trio of three)", compute)));
    }
    e.safekeeper_compute = std::move(*safekeeper_line);
    // Absent is allowed: the trio then gets disks of the smallest size and no disk price.
    e.safekeeper_disk = e.lines.take("safekeeper-disk");
    auto pageserver = e.lines.take("pageserver");
    if (!pageserver) {
        return std::unexpected(
            alternative_invalid("alternative (c) has no pageserver line (plan row A1b)"));
    }
    e.pageserver = std::move(*pageserver);
    auto control = e.lines.take("control-plane");
    if (!control) {
        return std::unexpected(alternative_invalid("alternative (c) has no control-plane line"));
    }
    e.control_plane = std::move(*control);
    e.pooled = e.lines.take(e.aws ? "nlb" : "load-balancer");
    e.lake = e.lines.take(e.aws ? "s3-storage" : "blob-storage");

    // An override wins, then the sku of the price line, then the literal default, which sku_of
    // gets as its fallback.
    e.tenant_sku = text_override(overrides, "instance_sku", sku_of(e.tenant_compute, "m7i.large"));
    e.safekeeper_sku =
        text_override(overrides, "safekeeper_sku", sku_of(e.safekeeper_compute, "m6i.large"));
    e.pageserver_sku = sku_of(e.pageserver, "m7i.large");
    e.estate_sku = text_override(overrides, "estate_sku", sku_of(e.control_plane, "m7i.xlarge"));
    e.directory_sku = text_override(overrides, "directory_sku", "t3.small");
    if (e.aws) {
        // On AWS the disk line is a total for all tenants, so it is divided and rounded down: 100
        // GB over 3 tenants gives 33 each, 20 over 5 gives 4 and is raised to 8.
        const auto tenant_disk = quantity_of(e.tenant_disk);
        e.tenant_volume_gib =
            std::max(tenant_disk ? *tenant_disk / e.tenants : 0, smallest_tenant_volume_gib);
        // The same for the trio: 600 gives 200 per safekeeper, while 90 gives 30 and is raised to
        // 100.
        const auto trio_disk = quantity_of(e.safekeeper_disk);
        e.safekeeper_disk_gib =
            std::max(trio_disk ? *trio_disk / 3 : 0, smallest_safekeeper_disk_gib);
    } else {
        // The Azure sizes are used as azure_disk_gib returns them, without a division.
        e.tenant_volume_gib = std::max(azure_disk_gib(e.tenant_disk), smallest_tenant_volume_gib);
        e.safekeeper_disk_gib =
            std::max(azure_disk_gib(e.safekeeper_disk), smallest_safekeeper_disk_gib);
    }
    e.tenant_cost_line = tenant_cost_line(e);
    return e;
}

// The name as plain text. Steps that use it instead of a reference do not show in their parameters
// that they need the bucket, so they have to list it in their predecessors.
std::string bucket_name(const Estate& e) {
    return fmt::format("zizizoz-{}", e.install_id);
}

// For install demo the path is bucket zizizoz-demo, then prefix demo, the same prefix the bucket
// step records.
std::string lake_remote(const Estate& e) {
    return fmt::format("s3://{}/{}", bucket_name(e), e.install_id);
}

json release_vars(const Artifact& artifact) {
    return {{"sha256", artifact.sha256}, {"url", artifact.url}, {"version", artifact.version}};
}

// Every step so far: what a readiness wait comes after.
std::vector<std::string> ids_of(const std::vector<Step>& steps) {
    std::vector<std::string> ids;
    ids.reserve(steps.size());
    for (const auto& s : steps) {
        ids.push_back(s.id);
    }
    return ids;
}

// Lays the steps down from the network up: adopted VPC and subnets, storage and identities,
// safekeepers, pageserver, control plane, endpoint, readiness. Unlike the Azure graph it can fail,
// because the safekeeper settings are checked before they are expanded.
std::expected<std::vector<Step>, error::Error> aws_graph(const Estate& e) {
    std::vector<Step> steps;

    json vpc = json::object();
    vpc["cidr_assumed"] = e.estate_cidr;
    vpc["default"] = true;
    vpc["note"] = "the account's default VPC, adopted standing — design §2.3's private-subnet VPC "
                  "is a named deviation (K13 lane report)";
    auto vpc_step = step("vpc", Kind::vpc, std::move(vpc), {});
    // The block marks the VPC as standing, so the step exists for others to refer to without a new
    // VPC being made.
    vpc_step.adopt = standing_block("the account's default VPC", "default");
    steps.push_back(std::move(vpc_step));
    for (std::size_t n = 1; n <= e.zones.size(); ++n) {
        // Steps count from 1 and the array from 0, so subnet-1 is the first zone; its adoption
        // reads default, a colon and the zone name.
        const auto& zone = e.zones[n - 1];
        auto subnet =
            step(fmt::format("subnet-{}", n), Kind::subnet,
                 {{"availability_zone", zone}, {"default", true}, {"vpc_id", parts::ref("vpc")}},
                 {"vpc"});
        subnet.adopt =
            standing_block("the zone's default subnet", fmt::format("{}:{}", "default", zone));
        steps.push_back(std::move(subnet));
    }

    json bucket = json::object();
    bucket["block_public_access"] = true;
    bucket["encryption"] = "AES256";
    bucket["name"] = bucket_name(e);
    bucket["noncurrent_days"] = e.noncurrent_days;
    bucket["prefix"] = e.install_id;
    bucket["region"] = e.region;
    bucket["request_metrics_id"] = "dizazuzaviru";
    bucket["versioning"] = e.versioning;
    steps.push_back(step("bucket", Kind::bucket, std::move(bucket), {}, e.lake));

    json endpoint = json::object();
    endpoint["note"] = "one gateway endpoint per route table (K8 finding 14): a standing install's "
                       "endpoint is named, never deleted";
    endpoint["route_tables"] = "main";
    endpoint["service_name"] = fmt::format("com.amazonaws.{}.s3", e.region);
    endpoint["vpc_id"] = nullptr;
    // No adoption is set here, so the plan-time endpoint check is the one to decide whether this
    // step creates an endpoint or shares the one on the route table.
    steps.push_back(step("s3-endpoint", Kind::s3_endpoint, std::move(endpoint), {"vpc"}));

    // Two passes give tenant-role, tenant-profile, pageserver-role and pageserver-profile. The
    // safekeepers are not in the list because their role comes with the trio below.
    for (std::string_view who : {"tenant", "pageserver"}) {
        json role = json::object();
        role["actions"] =
            json::array({"s3:GetObject", "s3:PutObject", "s3:DeleteObject", "s3:ListBucket"});
        role["bucket"] = bucket_name(e);
        role["description"] = fmt::format(
            "ZizizOZ estate {}: the {} identity on its one bucket (design 4.1)", e.install_id, who);
        role["name"] = fmt::format("{}-{}", e.install_id, who);
        role["path"] = iam_path;
        const std::string role_id = fmt::format("{}-role", who);
        steps.push_back(step(role_id, Kind::iam_role, std::move(role), {"bucket"}));
        steps.push_back(step(fmt::format("{}-profile", who), Kind::instance_profile,
                             {{"name", fmt::format("{}-{}", e.install_id, who)},
                              {"path", iam_path},
                              {"role_name", parts::ref(role_id)}},
                             {role_id}));
    }

    SafekeeperTrio trio;
    trio.install_id = e.install_id;
    trio.estate = e.install_id;
    trio.region = e.region;
    trio.zones.assign(e.zones.begin(), e.zones.end());
    trio.estate_cidr = e.estate_cidr;
    trio.sku = e.safekeeper_sku;
    trio.wal_remote = lake_remote(e);
    trio.disk_gib = e.safekeeper_disk_gib;
    // Checked before safekeeper_trio expands the settings; the fault text it returns becomes the
    // plan's error.
    if (auto fault = trio.check()) {
        return std::unexpected(
            error::Error::Invalid{"plan/v1", {fmt::format("the safekeeper trio: {}", *fault)}});
    }
    auto members = safekeeper_trio(trio);
    // Adds this plan's release, prices and bucket ordering to the builder's steps, found by step
    // id. An id renamed in the builder would no longer match, and its price or ordering would drop
    // out without an error.
    for (auto& s : members) {
        // The safekeepers run the plan's release, as every other machine of the plan does.
        if (auto vars = s.params.find("user_data_vars");
            vars != s.params.end() && vars->is_object()) {
            // update replaces or adds the three release keys and leaves the other variables as the
            // builder set them.
            vars->update(release_vars(e.artifact));
        }
        if (s.id == "safekeeper-1") {
            // The line covers the whole trio, so it goes on the first member; on each of the three
            // it would count three times.
            s.cost_line = e.safekeeper_compute;
        } else if (s.id == "safekeeper-1-data") {
            s.cost_line = e.safekeeper_disk;
        } else if (s.id == "safekeeper-role") {
            s.after.emplace_back("bucket");
        }
        steps.push_back(std::move(s));
    }

    // Both ports admit the estate's own range, not allowed_cidr, which goes to the control plane's
    // placement below.
    json pageserver_sg = json::object();
    pageserver_sg["description"] =
        fmt::format("ZizizOZ estate {}: the pageserver ports, the estate only", e.install_id);
    pageserver_sg["ingress"] = json::array(
        {{{"cidr", e.estate_cidr}, {"name", "pageserver-pg"}, {"port", 6400}, {"protocol", "tcp"}},
         {{"cidr", e.estate_cidr},
          {"name", "pageserver-http"},
          {"port", 9898},
          {"protocol", "tcp"}}});
    pageserver_sg["name"] = fmt::format("{}-ps-sg", e.install_id);
    pageserver_sg["vpc_id"] = nullptr;
    steps.push_back(step("pageserver-sg", Kind::security_group, std::move(pageserver_sg), {"vpc"}));

    json pageserver = json::object();
    // A single pageserver sits in the first zone. It has no data volume step: its root volume is
    // all the disk planned, and its variables point it at the bucket.
    pageserver["availability_zone"] = e.zones[0];
    pageserver["count_assumed"] = "ONE pageserver instance, ASSUMED (design §2.3: one or two; "
                                  "priced as ONE from A1b's measurement)";
    pageserver["image"] = {{"name", "ubuntu/images/hvm-ssd-gp3/ubuntu-*-26.04-amd64-server-*"},
                           {"owner", "099720109477"}};
    pageserver["instance_profile"] = parts::ref("pageserver-profile");
    pageserver["root_volume_gb"] = 64;
    pageserver["security_group_id"] = parts::ref("pageserver-sg");
    pageserver["sku"] = e.pageserver_sku;
    pageserver["user_data"] = "zizizoz-pageserver";
    json pageserver_vars = release_vars(e.artifact);
    pageserver_vars["bucket"] = bucket_name(e);
    pageserver_vars["prefix"] = e.install_id;
    pageserver_vars["region"] = e.region;
    pageserver["user_data_vars"] = std::move(pageserver_vars);
    steps.push_back(step("pageserver", Kind::instance, std::move(pageserver),
                         {"pageserver-sg", "pageserver-profile", "bucket"}, e.pageserver));

    // Collects the control-plane settings for estate_instances, which returns the instances and
    // their security groups as steps.
    EstatePlacement placement;
    placement.install_id = e.install_id;
    placement.estate = e.install_id;
    placement.zones = e.zones;
    placement.allowed_cidr = e.allowed_cidr;
    placement.estate_sku = e.estate_sku;
    placement.directory_sku = e.directory_sku;
    placement.artifact = e.artifact;
    placement.binary_url = e.binary_url;
    placement.binary_sha256 = e.binary_sha256;
    placement.region = e.region;
    placement.lease_term_ms = lease_term_ms;
    placement.pooled_port = e.pooled_port;
    placement.api_port = api_port;
    auto estate = estate_instances(placement);
    // As with the trio, prices and extra ordering are matched by id. The control-plane line goes
    // on member 1 alone, so it is counted once; the two security groups wait for the adopted VPC.
    for (auto& s : estate) {
        if (s.id == "estate-instance-1") {
            s.cost_line = e.control_plane;
        } else if (s.id == "estate-security-group" || s.id == "estate-directory-security-group") {
            s.after.emplace_back("vpc");
        }
        steps.push_back(std::move(s));
    }

    steps.push_back(step("pooled-endpoint", Kind::elastic_ip,
                         {{"domain", "vpc"},
                          {"note", "the pooled endpoint: an Elastic IP on estate member 1 (design "
                                   "§2.3: a Network Load Balancer OR an Elastic IP); priced by the "
                                   "NLB line, which is the design's price for the endpoint"}},
                         {}, e.pooled));
    steps.push_back(step("pooled-endpoint-association", Kind::address_association,
                         {{"allocation_id", parts::ref("pooled-endpoint")},
                          {"instance_id", parts::ref("estate-instance-1")}},
                         {"pooled-endpoint", "estate-instance-1"}));

    json ready = json::object();
    ready["address_id"] = parts::ref("pooled-endpoint");
    ready["note"] = "the estate is READY when member 1 answers its API port through the pooled "
                    "endpoint (a bounded wait, the time printed); the tenants are created after it";
    ready["port"] = api_port;
    ready["timeout_seconds"] = ready_timeout_seconds;
    // ids_of runs before push_back adds the wait, so the list holds every earlier step but not the
    // wait itself.
    steps.push_back(step("estate-ready", Kind::box_ready, std::move(ready), ids_of(steps)));
    return steps;
}

json azure_image() {
    return {{"offer", "ubuntu-26_04-lts"},
            {"publisher", "Canonical"},
            {"sku", "server"},
            {"version", "latest"}};
}

// public_ip is the id of a step, not an address; it becomes a reference, or null when empty. The
// caller must also list that step as a predecessor, since this helper fills in parameters alone.
json azure_nic(std::string name, std::string_view subnet, std::optional<std::string> public_ip) {
    json p = json::object();
    p["name"] = std::move(name);
    p["network_security_group_id"] = parts::ref("network-security-group");
    p["public_ip_id"] = public_ip ? json(parts::ref(*public_ip)) : json(nullptr);
    p["subnet"] = subnet;
    p["subnet_id"] = parts::ref("virtual-network");
    return in_group(std::move(p));
}

// The interface is found by convention: machine_id safekeeper-2 refers to the step
// safekeeper-2-nic, so callers must name it that way. identity is a step id as well, and data_disk
// is a ready reference, or null for a machine without one.
json azure_machine(std::string name, std::string_view machine_id, std::string_view identity,
                   std::string_view sku, std::uint64_t os_disk_gb, std::string_view user_data,
                   json vars, json data_disk, std::string_view zone) {
    json p = json::object();
    p["data_disk_id"] = std::move(data_disk);
    p["identity_id"] = parts::ref(identity);
    p["image"] = azure_image();
    p["name"] = std::move(name);
    p["network_interface_id"] = parts::ref(fmt::format("{}-nic", machine_id));
    p["os_disk_gb"] = os_disk_gb;
    p["sku"] = sku;
    p["user_data"] = user_data;
    p["user_data_vars"] = std::move(vars);
    p["zone"] = zone;
    return in_group(std::move(p));
}

// Much the same layout as the AWS graph, but written out here in full, machine by machine, and
// inside one resource group. There is no safekeeper check, so it returns the steps directly.
std::vector<Step> azure_graph(const Estate& e, const std::optional<AzureScope>& scope) {
    std::vector<Step> steps;
    const std::string account = storage_account_name(e.install_id);

    if (scope) {
        // The operator holds rights on this one group only: the plan adopts it as it stands.
        auto group = step("resource-group", Kind::resource_group,
                          {{"adopted_from_env", "AZURE_RESOURCE_GROUP"},
                           {"location", e.region},
                           {"name", scope->resource_group}},
                          {});
        group.adopt = scope->adopt_block();
        steps.push_back(std::move(group));
    } else {
        steps.push_back(step("resource-group", Kind::resource_group,
                             {{"location", e.region}, {"name", fmt::format("{}-rg", e.install_id)}},
                             {}));
    }

    // One subnet per zone, told apart by the third number of the range, so they do not overlap and
    // stay within the network's own range. The names zone-1 to zone-3 are what the azure_nic calls
    // ask for and must match.
    json subnets = json::array();
    for (int n = 1; n <= 3; ++n) {
        subnets.push_back({{"name", fmt::format("zone-{}", n)},
                           {"prefix", fmt::format("10.42.{}.0/24", n)},
                           {"zone", std::to_string(n)}});
    }
    steps.push_back(step("virtual-network", Kind::virtual_network,
                         in_group({{"address_space", "10.42.0.0/16"},
                                   {"name", fmt::format("{}-vnet", e.install_id)},
                                   {"subnet", {{"name", "zone-1"}, {"prefix", "10.42.1.0/24"}}},
                                   {"subnets", std::move(subnets)}}),
                         {"resource-group"}));

    json ingress = json::array({{{"cidr", e.allowed_cidr},
                                 {"name", "pooled"},
                                 {"port", e.pooled_port},
                                 {"protocol", "tcp"}},
                                {{"cidr", e.allowed_cidr},
                                 {"name", "estate-api"},
                                 {"port", api_port},
                                 {"protocol", "tcp"}}});
    steps.push_back(step(
        "network-security-group", Kind::network_security_group,
        in_group({{"ingress", std::move(ingress)}, {"name", fmt::format("{}-nsg", e.install_id)}}),
        {"resource-group"}));

    json storage = json::object();
    storage["access_tier"] = "Hot";
    storage["hierarchical_namespace"] = true;
    storage["kind"] = "StorageV2";
    storage["location"] = e.region;
    storage["name"] = account;
    storage["noncurrent_days"] = e.noncurrent_days;
    storage["prefix"] = e.install_id;
    // Zone-redundant without asking, unlike (b), where the ha override decides.
    storage["sku"] = "Standard_ZRS";
    storage["versioning"] = e.versioning;
    steps.push_back(step("storage-account", Kind::storage_account, in_group(std::move(storage)),
                         {"resource-group"}, e.lake));
    steps.push_back(
        step("blob-container", Kind::blob_container,
             in_group({{"account", parts::ref("storage-account")}, {"name", "zizizoz"}}),
             {"storage-account"}));
    steps.push_back(step("private-endpoint", Kind::private_endpoint,
                         in_group({{"group", "blob"},
                                   {"location", e.region},
                                   {"name", fmt::format("{}-pe", e.install_id)},
                                   {"subnet_id", parts::ref("virtual-network")},
                                   {"target_id", parts::ref("storage-account")}}),
                         {"virtual-network", "storage-account"}));

    // The members get no blob access: only the tenants, safekeepers and pageserver read and
    // write the lake.
    for (std::string_view who : {"tenant", "safekeeper", "pageserver", "estate"}) {
        // The machines below name these ids as literals, for example safekeeper-identity, so the
        // pattern must stay as it is.
        const std::string identity = fmt::format("{}-identity", who);
        steps.push_back(step(
            identity, Kind::managed_identity,
            in_group({{"location", e.region}, {"name", fmt::format("{}-{}", e.install_id, who)}}),
            {"resource-group"}));
        if (who == "estate") {
            continue;
        }
        steps.push_back(step(fmt::format("{}-container-role", who), Kind::role_assignment,
                             {{"principal_id", parts::ref(identity)},
                              {"role", "Storage Blob Data Contributor"},
                              {"role_definition_id", "ba92f5b4-2d11-453d-a403-e96b0029c9fe"},
                              {"scope", parts::ref("blob-container")}},
                             {identity, "blob-container"}));
    }

    // Azure attaches the address through the interface of member 1, so there is no association
    // step as on AWS; the address has to come before that interface.
    steps.push_back(step("pooled-endpoint", Kind::public_ip,
                         in_group({{"allocation", "Static"},
                                   {"name", fmt::format("{}-pooled-ip", e.install_id)},
                                   {"note", "the pooled endpoint: a static public IP on estate "
                                            "member 1 (design §2.3: a Standard Load Balancer OR "
                                            "a static public IP); priced by the load-balancer "
                                            "line"},
                                   {"sku", "Standard"}}),
                         {"resource-group"}, e.pooled));

    // Each pass makes an interface, a disk and a machine for one zone. For n = 2 that is
    // safekeeper-2-nic, safekeeper-2-data and safekeeper-2, in zone 2. The prices go on the first
    // pass because the lines cover the trio.
    for (std::uint64_t n = 1; n <= 3; ++n) {
        const std::string id = fmt::format("safekeeper-{}", n);
        const std::string zone = std::to_string(n);
        steps.push_back(step(
            fmt::format("{}-nic", id), Kind::network_interface,
            azure_nic(fmt::format("{}-sk{}-nic", e.install_id, n), fmt::format("zone-{}", n), {}),
            {"virtual-network", "network-security-group"}));
        steps.push_back(step(fmt::format("{}-data", id), Kind::data_disk,
                             in_group({{"name", fmt::format("{}-sk{}-data", e.install_id, n)},
                                       {"size_gb", e.safekeeper_disk_gib},
                                       {"sku", "Premium_LRS"},
                                       {"zone", zone}}),
                             {"resource-group"}, n == 1 ? e.safekeeper_disk : std::nullopt));
        json vars = release_vars(e.artifact);
        vars["id"] = n;
        vars["region"] = e.region;
        // Account, then the container made by blob-container, then the install id as prefix; the
        // literal zizizoz must stay equal to that container's name.
        vars["remote"] = fmt::format("azure://{}/zizizoz/{}", account, e.install_id);
        vars["zone"] = zone;
        steps.push_back(
            step(id, Kind::virtual_machine,
                 azure_machine(fmt::format("{}-sk{}", e.install_id, n), id, "safekeeper-identity",
                               e.safekeeper_sku, 32, "zizizoz-safekeeper", std::move(vars),
                               parts::ref(fmt::format("{}-data", id)), zone),
                 {fmt::format("{}-nic", id), fmt::format("{}-data", id), "safekeeper-identity"},
                 n == 1 ? std::optional<json>(e.safekeeper_compute) : std::nullopt));
    }

    steps.push_back(step("pageserver-nic", Kind::network_interface,
                         azure_nic(fmt::format("{}-ps-nic", e.install_id), "zone-1", {}),
                         {"virtual-network", "network-security-group"}));
    json pageserver_vars = release_vars(e.artifact);
    // On Azure the bucket variable carries the storage account's name, where AWS carries the
    // bucket's.
    pageserver_vars["bucket"] = account;
    pageserver_vars["prefix"] = e.install_id;
    pageserver_vars["region"] = e.region;
    auto pageserver = azure_machine(fmt::format("{}-ps", e.install_id), "pageserver",
                                    "pageserver-identity", e.pageserver_sku, 64,
                                    "zizizoz-pageserver", std::move(pageserver_vars), nullptr, "1");
    pageserver["count_assumed"] = "ONE pageserver instance, ASSUMED (design §2.3)";
    steps.push_back(step("pageserver", Kind::virtual_machine, std::move(pageserver),
                         {"pageserver-nic", "pageserver-identity"}, e.pageserver));

    // Two members, in zones 1 and 2. The first one alone gets the public address, and with it an
    // extra predecessor, as well as the control-plane price.
    for (int n = 1; n <= 2; ++n) {
        const std::string id = fmt::format("estate-instance-{}", n);
        const std::string nic = fmt::format("{}-nic", id);
        const bool first = n == 1;
        std::vector<std::string> nic_after = {"virtual-network", "network-security-group"};
        if (first) {
            nic_after.emplace_back("pooled-endpoint");
        }
        steps.push_back(step(
            nic, Kind::network_interface,
            azure_nic(fmt::format("{}-estate{}-nic", e.install_id, n), fmt::format("zone-{}", n),
                      first ? std::optional<std::string>("pooled-endpoint") : std::nullopt),
            std::move(nic_after)));
        json vars = release_vars(e.artifact);
        vars["api_port"] = api_port;
        vars["estate"] = e.install_id;
        vars["lease_term_ms"] = lease_term_ms;
        vars["member"] = std::to_string(n);
        vars["pooled_port"] = std::to_string(e.pooled_port);
        vars["region"] = e.region;
        steps.push_back(step(id, Kind::virtual_machine,
                             azure_machine(fmt::format("{}-estate{}", e.install_id, n), id,
                                           "estate-identity", e.estate_sku, 32, "zizizoz-estate",
                                           std::move(vars), nullptr, std::to_string(n)),
                             {nic, "estate-identity"},
                             first ? std::optional<json>(e.control_plane) : std::nullopt));
    }

    // Added last, so that ids_of covers the whole estate; the tenant steps come later and wait for
    // this one.
    steps.push_back(step("estate-ready", Kind::vm_ready,
                         {{"address_id", parts::ref("pooled-endpoint")},
                          {"port", api_port},
                          {"timeout_seconds", ready_timeout_seconds}},
                         ids_of(steps)));
    return steps;
}

constexpr std::string_view aws_modeled =
    "one tenant instance + one data volume + one pooler entry: created by zizizoz tenant create "
    "under [estate] placement = \"aws\" (its own journal mints the tokens), never by a "
    "RunInstances of this engine";
constexpr std::string_view azure_modeled =
    "one tenant VM + one data disk + one pooler entry: created through zizizoz tenant create "
    "under an Azure placement — NOT YET INSTALLABLE (A8/1.1 [D-2026-10-03-7a4b8f])";

// One step per tenant, spread over the three zones in turn; the first carries the price of all.
void tenant_steps(const Estate& e, std::vector<Step>& steps) {
    std::string system_key = e.install_id;
    // Install ab-12 gives the system key ab12. The tenants share this key; tenant_key tells them
    // apart.
    std::erase(system_key, '-');
    for (std::uint64_t i = 1; i <= e.tenants; ++i) {
        // Tenants 1, 2 and 3 get turns 0, 1 and 2, and tenant 4 starts again at 0.
        const std::size_t turn = static_cast<std::size_t>((i - 1) % 3);
        json p = json::object();
        if (e.aws) {
            p["availability_zone"] = e.zones[turn];
            // Asks for the address of the pooled endpoint, written out because parts::ref is used
            // for the ids of steps.
            p["estate_address"] = "${pooled-endpoint.address}";
            p["estate_api_port"] = api_port;
            p["ingress_cidr"] = e.estate_cidr;
        } else {
            // Azure zones are numbered from 1, hence turn 0 is zone 1.
            p["zone"] = std::to_string(turn + 1);
        }
        p["estate_key"] = e.install_id;
        p["idle_stop_secs"] = e.idle_stop ? json(*e.idle_stop) : json(nullptr);
        p["instance_sku"] = e.tenant_sku;
        p["modeled"] = e.aws ? aws_modeled : azure_modeled;
        p["pooled_port"] = e.tenant_port;
        p["region"] = e.region;
        p["system_key"] = system_key;
        p["tenant_key"] = fmt::format("t{}", i);
        p["volume_gb"] = e.tenant_volume_gib;

        json cost = e.tenant_cost_line;
        // Later tenants carry 0 cents and a pointer to tenant-1. With 3 tenants at 10600 cents in
        // all, repeating the line would add up to 31800.
        if (i > 1) {
            cost = {{"label", fmt::format("priced in {}'s line (x {})", "tenant-1", e.tenants)},
                    {"monthly_cents", 0},
                    {"resource", "tenant"}};
        }
        steps.push_back(step(fmt::format("tenant-{}", i), e.aws ? Kind::tenant : Kind::tenant_vm,
                             std::move(p), {"estate-ready"}, std::move(cost)));
    }
}

} // namespace
} // namespace shape_c_steps

std::expected<std::vector<Step>, error::Error>
shape_c(prices::Provider cloud, std::string_view install_id, std::string_view region,
        const nlohmann::json& alternative, const nlohmann::json& overrides,
        const std::optional<AzureScope>& scope, std::uint64_t tenant_count,
        const Artifact& artifact) {
    using namespace shape_c_steps;
    // Tested before anything is derived, since one step is made per tenant; a count equal to the
    // limit passes.
    if (tenant_count > max_estate_tenants) {
        return std::unexpected(error::Error::Invalid{
            "plan/v1",
            {fmt::format("shape (c) plans one tenant step per tenant, at most {} tenants; the "
                         "needs ask for {} tenants, so nothing was planned",
                         max_estate_tenants, tenant_count)}});
    }
    auto estate =
        prepare(cloud, install_id, region, alternative, overrides, tenant_count, artifact);
    if (!estate) {
        return std::unexpected(estate.error());
    }
    auto& e = *estate;
    std::vector<Step> steps;
    if (e.aws) {
        auto graph = aws_graph(e);
        if (!graph) {
            return std::unexpected(graph.error());
        }
        steps = std::move(*graph);
    } else {
        steps = azure_graph(e, scope);
    }
    tenant_steps(e, steps);
    // Priced for what they carry, not for a resource of their own.
    std::ignore = e.lines.take("nlb-lcu");
    // Taking a line is what keeps it from the leftovers check below; the result is dropped because
    // no step carries its price.
    std::ignore = e.lines.take("load-balancer-data");
    if (auto all = e.lines.leftovers("c"); !all) {
        return std::unexpected(all.error());
    }
    if (!e.aws && scope) {
        // Runs over the finished list, tenant steps included; a scope given with an AWS plan is
        // ignored.
        if (auto inside = check_scope(steps, *scope); !inside) {
            return std::unexpected(inside.error());
        }
    }
    return steps;
}

} // namespace dizazuzaviru::apply::resources
