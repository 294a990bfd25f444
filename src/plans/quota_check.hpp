#pragma once

#include "base/error.hpp"
#include "provider/provider.hpp"
#include "provider/quota.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The plan-time quota check: what a plan will ask of the account's six service quotas, read
// against what the provider says is applied and already in use, so a plan that would fail at
// apply is refused before it is saved.
namespace dizazuzaviru::apply::quota {

// What a plan asks of the quotas. Counts saturate instead of wrapping.
struct Demand {
    // The machine steps whose vCPU count is not known: "<step id> (<instance type>)".
    std::vector<std::string> unknown_vcpu;
    std::uint64_t vcpu = 0;
    std::uint64_t addresses = 0;
    std::uint64_t zones = 0;
    std::uint64_t gp3_gib = 0;
    std::uint64_t buckets = 0;

    // What the plan asks of the quota with this code (gp3 storage in TiB; 0 for a code the
    // plan never exceeds, the shared delegation-set zones among them).
    double asks(std::string_view code) const;
    // {"addresses", "buckets", "gp3_gib", "unknown_vcpu", "vcpu", "zones"}.
    nlohmann::json to_json() const;
};

// Walks the plan's "resources": what its own (not adopted) machines, volumes, addresses,
// buckets and created zones, and every tenant, ask.
Demand demand_of(const nlohmann::json& plan);

// The vCPU count of an EC2 instance type from its size ("m7i.xlarge" is 4, "t2.micro" 1); none
// for a size it cannot tell ("metal") or a text without a size.
std::optional<std::uint64_t> vcpus_of_aws_type(std::string_view type);

// Whether quota 1 (standard on-demand instances) counts the type's family (A, C, D, H, I, M, R,
// T and Z), read from the type as it stands (no "ec2:" prefix is taken off).
bool standard_family(std::string_view type);

// A figure for a line: whole numbers below 10^15 as integers, others with at most three
// decimals; "NaN", "inf" and "-inf" for the values that are not finite.
std::string num(double x);

// The refusal of one exceeded quota, with the console page and the command that raise it.
std::string refusal_line(const QuotaSpec& row, std::string_view name, double applied, double in_use,
                         double asks);

// One reading of the plan's "quotas" member as a line for people.
std::string line_of(const nlohmann::json& reading);

// The lines of the plan's readings, and the override's line after them; none when the plan
// carries no readings.
std::optional<std::vector<std::string>> lines(const nlohmann::json& plan);

// The plan.md section of the readings; the empty text when there are none.
std::string render_md(const nlohmann::json& plan);

// Reads the six quotas through the provider into the plan's "quotas" member (written whatever
// the outcome) and refuses the plan with `Error::Refused` when one would be exceeded, unless
// the plan's overrides hold quota=skip. A quota the provider cannot read is recorded as not
// read and refuses nothing.
std::expected<void, error::Error> read_and_check(nlohmann::json& plan,
                                                 provider::Provider& provider);

} // namespace dizazuzaviru::apply::quota
