/*
 * Adds up what a plan's resources need from the provider's service quotas, compares each need with
 * the limit and usage the provider reports, and records the outcome in the plan as JSON.
 * read_and_check drives this: demand_of builds a Demand, each row of quota_table asks it for a
 * figure, and the provider supplies the applied and in-use numbers. line_of, lines and render_md
 * work from the stored "quotas" member alone, so they need no provider, but they have nothing to
 * show until read_and_check has filled it.
 */
#include "plans/quota_check.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "resources/json_read.hpp"
#include "resources/kinds.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace dizazuzaviru::apply::quota {
namespace {

using nlohmann::json;
using resources::Kind;
using resources::json_read::at;

// A count written as a non-negative integer; a fraction or a negative number counts nothing.
std::uint64_t whole_count(const json& value) {
    // The unsigned case goes first: is_number_integer is also true for unsigned values, and
    // reading one above 2^63 - 1 as int64_t would make it negative and count it as 0.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return 0;
}

// Saturating sum. The room left, max - to, is compared before adding, so the test itself cannot
// wrap: with `to` at max - 1, adding 5 gives max instead of 3.
void add(std::uint64_t& to, std::uint64_t n) {
    to = n > std::numeric_limits<std::uint64_t>::max() - to
             ? std::numeric_limits<std::uint64_t>::max()
             : to + n;
}

// Returns a view into the caller's text, which must outlive the result. "ec2:m7i.large" gives
// "m7i.large"; other texts come back unchanged.
std::string_view without_ec2_prefix(std::string_view type) {
    if (type.size() >= 4 && type.starts_with("ec2:")) {
        type.remove_prefix(4);
    }
    return type;
}

// A machine of this type: its vCPUs when they are known and quota 1 counts its family,
// otherwise a note in `unknown_vcpu`.
void count_vcpus(Demand& demand, const std::string& id, const std::string& type,
                 std::string_view family_of) {
    // The family text is passed separately because vcpus_of_aws_type strips "ec2:" itself and
    // standard_family does not. A tenant's "ec2:m7i.large" therefore has a known count of 2 but
    // the family letter "e", and ends up in `unknown_vcpu`.
    const auto n = vcpus_of_aws_type(type);
    if (n && standard_family(family_of)) {
        add(demand.vcpu, *n);
    } else {
        demand.unknown_vcpu.push_back(fmt::format("{} ({})", id, type));
    }
}

// Anything that is not a JSON number, such as the null number_or_null writes, reads as 0.
double finite_or_zero(const json& value) {
    return value.is_number() ? value.get<double>() : 0.0;
}

// JSON text cannot hold NaN or infinity, so storing null keeps the plan in memory equal to the one
// parsed back from its text.
json number_or_null(double x) {
    return std::isfinite(x) ? json(x) : json(nullptr);
}

// Usage plus this plan's need, rounded up: 30 in use and 2.5 asked gives 33. The range is tested
// before the cast because converting a double outside int64_t's range is undefined, and NaN needs
// its own test since it fails both comparisons.
std::int64_t desired_value(double in_use, double asks) {
    const double want = std::ceil(in_use + asks);
    if (std::isnan(want)) {
        return 0;
    }
    // As a double this literal is exactly 2^63, one more than the largest int64_t, so the test
    // must be >= to keep that value from the cast.
    if (want >= 9223372036854775807.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (want <= -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(want);
}

constexpr std::string_view console_host = "console.aws.amazon.com";

} // namespace

double Demand::asks(std::string_view code) const {
    if (code == "L-1216C47A") {
        return static_cast<double>(vcpu);
    }
    if (code == "L-0263D0A3") {
        return static_cast<double>(addresses);
    }
    if (code == "L-4EA4796A") {
        return static_cast<double>(zones);
    }
    if (code == "L-7A658B76") {
        // The counter is in GiB and the quota in TiB, so 2560 GiB asks 2.5; dividing as double
        // keeps the fraction.
        return static_cast<double>(gp3_gib) / 1024.0;
    }
    if (code == "L-DC2B2D3D") {
        return static_cast<double>(buckets);
    }
    return 0.0;
}

json Demand::to_json() const {
    return json{{"addresses", addresses},       {"buckets", buckets}, {"gp3_gib", gp3_gib},
                {"unknown_vcpu", unknown_vcpu}, {"vcpu", vcpu},       {"zones", zones}};
}

// One pass over the resources, each kind adding to the counters it uses. A plan without a resource
// array gives a Demand of zeros, and a step whose kind does not parse is skipped.
Demand demand_of(const json& plan) {
    Demand demand;
    const auto& list = at(plan, "resources");
    if (!list.is_array()) {
        return demand;
    }
    for (const auto& resource : list) {
        const auto& adopt = at(resource, "adopt");
        const bool adopted = resource.is_object() && resource.contains("adopt") && !adopt.is_null();
        const auto kind = resources::parse_kind(json_text::text_or(resource, "kind"));
        if (!kind) {
            continue;
        }
        const auto& params = at(resource, "parameters");
        const std::string id = json_text::text_or(resource, "id");
        switch (*kind) {
        case Kind::instance:
            if (!adopted) {
                const std::string type = json_text::text_or(params, "sku");
                // The family is read without the prefix here, so "ec2:m7i.xlarge" has the letter
                // "m" and adds 4 vCPUs.
                count_vcpus(demand, id, type, without_ec2_prefix(type));
                add(demand.gp3_gib, whole_count(at(params, "root_volume_gb")));
            }
            break;
        case Kind::data_volume:
            if (!adopted) {
                add(demand.gp3_gib, whole_count(at(params, "size_gb")));
            }
            break;
        case Kind::elastic_ip:
            if (!adopted) {
                add(demand.addresses, 1);
            }
            break;
        case Kind::bucket:
            if (!adopted) {
                add(demand.buckets, 1);
            }
            break;
        case Kind::hosted_zone:
            // "create" must be the JSON boolean true; the text "true" compares unequal and adds no
            // zone.
            if (!adopted && at(params, "create") == json(true)) {
                add(demand.zones, 1);
            }
            break;
        // One tenant step adds a machine, a volume and an address together, and `adopted` is not
        // consulted for it.
        case Kind::tenant: {
            // A tenant's type is counted as it stands: "ec2:" is no prefix here.
            const std::string type = json_text::text_or(params, "instance_sku");
            count_vcpus(demand, id, type, type);
            add(demand.gp3_gib, whole_count(at(params, "volume_gb")));
            add(demand.addresses, 1);
            break;
        }
        default:
            break;
        }
    }
    return demand;
}

// Only the first letter is compared, in lower case: "m7i.large" counts, "g5.xlarge" does not. The
// empty test has to come first because front() on an empty view is undefined.
bool standard_family(std::string_view type) {
    return !type.empty() && std::string_view("acdhimrtz").find(type.front()) != std::string::npos;
}

std::optional<std::uint64_t> vcpus_of_aws_type(std::string_view type) {
    type = without_ec2_prefix(type);
    const auto dot = type.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    const auto family = type.substr(0, dot);
    const auto size = type.substr(dot + 1);
    // The family matters only for these sizes: "t2.micro" gives 1 and "t3.micro" gives 2.
    if (size == "nano" || size == "micro" || size == "small") {
        return family == "t2" ? 1 : 2;
    }
    if (size == "medium" || size == "large") {
        return 2;
    }
    if (size == "xlarge") {
        return 4;
    }
    // Plain "xlarge" has already returned, so a size that gets past this test has something in
    // front of the suffix.
    if (!size.ends_with("xlarge")) {
        return std::nullopt;
    }
    // The 6 is the length of "xlarge": "12xlarge" leaves "12", which gives 48.
    const auto multiplier = text::unsigned_decimal(size.substr(0, size.size() - 6));
    // A count that does not fit is no count.
    if (!multiplier || *multiplier > std::numeric_limits<std::uint64_t>::max() / 4) {
        return std::nullopt;
    }
    return *multiplier * 4;
}

std::string num(double x) {
    if (std::isnan(x)) {
        return "NaN";
    }
    if (std::isinf(x)) {
        return x > 0 ? "inf" : "-inf";
    }
    // The magnitude test guards the cast and stays below 2^53, where whole numbers are exact in a
    // double.
    if (std::fabs(x) < 1e15 && x == std::trunc(x)) {
        return fmt::format("{}", static_cast<std::int64_t>(x));
    }
    // Three decimals, then trailing zeros and a bare point are trimmed: 2.5 becomes "2.500" and
    // then "2.5". The point stops the loop, so the zeros of a large whole number such as 10^15 are
    // kept.
    std::string out = fmt::format("{:.3f}", x);
    while (!out.empty() && out.back() == '0') {
        out.pop_back();
    }
    if (!out.empty() && out.back() == '.') {
        out.pop_back();
    }
    return out;
}

// Service and code are passed twice, once for the console address and once for the command, so the
// arguments must keep the order of the placeholders. With 5 in use and 1 asked, the suggested
// value is 6.
std::string refusal_line(const QuotaSpec& row, std::string_view name, double applied, double in_use,
                         double asks) {
    return fmt::format("refused: the account's quota {} ({}) allows {} {} with {} in use; this "
                       "plan asks {}; raise it at https://{}/servicequotas/home/services/{}/"
                       "quotas/{} or `aws service-quotas request-service-quota-increase "
                       "--service-code {} --quota-code {} --desired-value {}`",
                       row.code, name, num(applied), row.unit, num(in_use), num(asks), console_host,
                       row.service, row.code, row.service, row.code, desired_value(in_use, asks));
}

std::string line_of(const json& reading) {
    const std::string status = json_text::text_or(reading, "status", "?");
    // A reading that failed has no "applied" or "in_use" member, so it returns before those would
    // be printed as 0.
    if (status == "not-read") {
        return fmt::format("quota: {} NOT READ ({})", json_text::text_or(reading, "code", "?"),
                           json_text::text_or(reading, "error", "no reason given"));
    }
    std::string out = fmt::format(
        "quota: {} {} ({}) = {} in use {} plan asks {}",
        json_text::text_or(reading, "service", "?"), json_text::text_or(reading, "name", "?"),
        json_text::text_or(reading, "code", "?"), num(finite_or_zero(at(reading, "applied"))),
        num(finite_or_zero(at(reading, "in_use"))), num(finite_or_zero(at(reading, "asks"))));
    // The machines listed here are not part of the "asks" figure, so the note tells the reader
    // that the real need is higher.
    if (const auto& unknown = at(reading, "unknown"); unknown.is_array() && !unknown.empty()) {
        std::string joined;
        for (const auto& item : unknown) {
            if (!joined.empty()) {
                joined += ", ";
            }
            // dump handles an item that is not a string, for which get<std::string> would throw.
            joined += item.is_string() ? item.get<std::string>() : item.dump();
        }
        out += fmt::format(" (+ {} instance type(s) of unknown vCPU count: {})", unknown.size(),
                           joined);
    }
    if (status == "exceeded") {
        out += " EXCEEDED";
    } else if (status == "overridden") {
        out += fmt::format(" EXCEEDED, OVERRIDDEN (--override {}={})", "quota", "skip");
    }
    return out;
}

// An empty "reads" array gives an empty list, not nullopt; render_md prints its heading for the
// first and nothing for the second.
std::optional<std::vector<std::string>> lines(const json& plan) {
    const auto& member = at(plan, "quotas");
    const auto& reads = at(member, "reads");
    if (!reads.is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& reading : reads) {
        out.push_back(line_of(reading));
    }
    if (at(member, "override") == json("skip")) {
        out.push_back(fmt::format("quota: override {}={} given: an exceeded quota is printed, not "
                                  "refused (the operator's own risk; the apply may still fail at "
                                  "the provider)",
                                  "quota", "skip"));
    }
    return out;
}

std::string render_md(const json& plan) {
    const auto all = lines(plan);
    if (!all) {
        return {};
    }
    std::string out = fmt::format("\nService quotas read in {} before this plan was written "
                                  "(applied, in use, what this plan asks):\n\n",
                                  json_text::text_or(at(plan, "quotas"), "region", "?"));
    for (const auto& line : *all) {
        out += fmt::format("- `{}`\n", line);
    }
    return out;
}

// Needs the plan's resources, region and overrides in place before it runs. Every row is read
// before the outcome is decided, so one refusal can name several quotas.
std::expected<void, error::Error> read_and_check(json& plan, provider::Provider& provider) {
    const std::string region = json_text::text_or(plan, "region");
    const Demand demand = demand_of(plan);
    const bool skip = at(at(plan, "overrides"), "quota") == json("skip");
    json reads = json::array();
    std::vector<std::string> refusals;
    bool first = true;
    for (const auto& row : quota_table()) {
        const double asks = demand.asks(row.code);
        json reading = {{"service", row.service},
                        {"code", row.code},
                        {"name", row.name},
                        {"unit", row.unit},
                        {"asks", asks}};
        // The unknown machines are attached to the first row of quota_table only, so reordering
        // that table would move the note to another quota.
        if (first && !demand.unknown_vcpu.empty()) {
            reading["unknown"] = demand.unknown_vcpu;
        }
        first = false;
        auto read = provider.quota(row, region);
        if (read) {
            // The provider's name for the quota replaces the table's when it has one, and the
            // refusal line below uses whichever was kept.
            if (!read->name.empty()) {
                reading["name"] = read->name;
            }
            reading["applied"] = number_or_null(read->applied);
            reading["in_use"] = number_or_null(read->in_use);
            // NaN readings compare false and so never refuse: an unreadable figure is shown,
            // not acted on.
            if (asks > read->applied - read->in_use + 1e-9) {
                // The 1e-9 margin lets an exact fit through despite rounding: 50 applied with 47.5
                // in use leaves 2.5, so an ask of 2.5 passes and 2.6 comes here.
                std::string line = refusal_line(row, reading["name"].get<std::string>(),
                                                read->applied, read->in_use, asks);
                // Copied before the move below, so the plan keeps the advice for overridden and
                // exceeded quotas alike.
                reading["raise"] = line;
                if (skip) {
                    reading["status"] = "overridden";
                } else {
                    reading["status"] = "exceeded";
                    refusals.push_back(std::move(line));
                }
            } else {
                reading["status"] = "ok";
            }
        } else {
            reading["status"] = "not-read";
            reading["error"] = read.error().text();
        }
        reads.push_back(std::move(reading));
    }
    // This must be stored before the refusal is built, because lines(plan) renders the error's
    // reading lines from this member.
    plan["quotas"] = json{{"region", region},
                          {"demand", demand.to_json()},
                          {"reads", std::move(reads)},
                          {"override", skip ? json("skip") : json(nullptr)}};
    if (!refusals.empty()) {
        return std::unexpected(error::Error::Refused{
            lines(plan).value_or(std::vector<std::string>{}), std::move(refusals)});
    }
    return {};
}

} // namespace dizazuzaviru::apply::quota
