#include "provider/provider.hpp"

#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::provider {

using nlohmann::json;

std::string_view to_text(Cloud cloud) {
    return cloud == Cloud::aws ? "aws" : "azure";
}

std::optional<Cloud> parse_cloud(std::string_view text) {
    if (text == "aws") {
        return Cloud::aws;
    }
    if (text == "azure") {
        return Cloud::azure;
    }
    return std::nullopt;
}

std::string ProviderError::text() const {
    struct Visitor {
        std::string operator()(const Call& e) const {
            return fmt::format("{} {}: {}", e.op, resources::to_text(e.kind), e.message);
        }
        std::string operator()(const Unrecorded& e) const {
            return fmt::format("recorded provider: unrecorded call {}: {}", e.call, e.message);
        }
        std::string operator()(const Unavailable& e) const {
            return fmt::format("provider unavailable: {}", e.message);
        }
    };
    return std::visit(Visitor{}, value);
}

const std::string& ProviderError::message() const {
    return std::visit([](const auto& e) -> const std::string& { return e.message; }, value);
}

std::optional<std::string> ProviderError::code() const {
    if (const auto* call = std::get_if<Call>(&value)) {
        return call->code;
    }
    return std::nullopt;
}

ProviderError call_error(std::string op, resources::Kind kind, std::string message,
                         std::optional<std::string> code) {
    return ProviderError{
        ProviderError::Call{std::move(op), kind, std::move(message), std::move(code)}};
}

ProviderError unavailable(std::string message) {
    return ProviderError{ProviderError::Unavailable{std::move(message)}};
}

namespace {

std::unexpected<ProviderError> refuse(std::string sentence) {
    return std::unexpected(unavailable(std::move(sentence)));
}

} // namespace

Result<std::string> Provider::finish_create(const resources::Step&, const json&, const std::string&,
                                            const resources::Tags&, const Found& found) {
    return found.id;
}

Result<std::optional<std::string>> Provider::address_of(resources::Kind, const std::string&) {
    return std::nullopt;
}

void Provider::user_data_secrets(const Secrets&) {}

Result<std::optional<json>> Provider::instance_facts(const std::string&) {
    return std::nullopt;
}

Result<void> Provider::instance_stop(const std::string& id) {
    return refuse(fmt::format("this provider cannot stop instance {} (no StopInstances)", id));
}

Result<void> Provider::instance_start(const std::string& id) {
    return refuse(fmt::format("this provider cannot start instance {} (no StartInstances)", id));
}

Result<std::optional<std::string>> Provider::instance_state(const std::string& id) {
    return refuse(fmt::format(
        "this provider cannot read instance {}'s state (no DescribeInstanceStatus)", id));
}

Result<std::optional<Validation>> Provider::certificate_validation(const std::string& id) {
    return refuse(fmt::format(
        "this provider cannot read certificate {}'s validation records (no DescribeCertificate)",
        id));
}

std::vector<std::string> Provider::unread() {
    return {};
}

Result<QuotaReading> Provider::quota(const quota::QuotaSpec& spec, const std::string&) {
    return refuse(fmt::format("this provider reads no service quota ({} {} not read: {})",
                              spec.service, spec.code,
                              "Microsoft.Compute/usages is NOT READ by this DizazUZAviru"));
}

Result<std::vector<json>> Provider::list_versions(const std::string& bucket,
                                                  const std::string& prefix) {
    return refuse(
        fmt::format("this provider cannot list the versions under {}/{} (no ListObjectVersions)",
                    bucket, prefix));
}

Result<std::string> Provider::snapshot_create(const std::string& volume_id, const std::string&,
                                              const resources::Tags&) {
    return refuse(
        fmt::format("this provider cannot snapshot volume {} (no CreateSnapshot)", volume_id));
}

Result<std::optional<json>> Provider::snapshot_facts(const std::string& id) {
    return refuse(fmt::format("this provider cannot read snapshot {} (no DescribeSnapshots)", id));
}

Result<std::optional<json>> Provider::s3_gateway_on_route_table(const std::optional<std::string>&,
                                                                const std::string& service_name) {
    return refuse(fmt::format("this provider reads no route table ({} gateway endpoints "
                              "NOT READ: {})",
                              service_name, "an Azure plan has no S3 gateway endpoint"));
}

namespace {

json finite_or_null(double value) {
    return std::isfinite(value) ? json(value) : json(nullptr);
}

// Reads member `key` of `value` into `out` when present; a present member of another type is a
// message naming it.
template <class T>
std::expected<void, std::string> read_member(const json& value, const char* record, const char* key,
                                             T& out) {
    const auto it = value.find(key);
    if (it == value.end()) {
        return {};
    }
    try {
        out = it->template get<T>();
    } catch (const json::exception&) {
        return std::unexpected(
            fmt::format("{} member \"{}\" has the wrong type: {}", record, key, it->dump()));
    }
    return {};
}

std::expected<void, std::string> object_check(const json& value, const char* record) {
    if (!value.is_object()) {
        return std::unexpected(fmt::format("{} is not an object: {}", record, value.dump()));
    }
    return {};
}

// A number member that may be null (a float that was not finite).
std::expected<void, std::string> float_member(const json& value, const char* record,
                                              const char* key, double& out) {
    const auto it = value.find(key);
    if (it == value.end()) {
        return {};
    }
    if (it->is_null()) {
        out = std::nan("");
        return {};
    }
    if (!it->is_number()) {
        return std::unexpected(
            fmt::format("{} member \"{}\" has the wrong type: {}", record, key, it->dump()));
    }
    out = it->get<double>();
    return {};
}

} // namespace

json to_json(const Found& found) {
    json tags = json::object();
    for (const auto& [key, value] : found.tags) {
        tags[key] = value;
    }
    return json{{"id", found.id}, {"kind", resources::to_text(found.kind)}, {"tags", tags}};
}

json to_json(const BootDiagnostics& d) {
    return json{{"state", d.state ? json(*d.state) : json(nullptr)},
                {"system_status", d.system_status},
                {"instance_status", d.instance_status},
                {"console", d.console},
                {"console_tail", d.console_tail},
                {"channel", d.channel}};
}

json to_json(const PostInstallOutcome& o) {
    return json{{"exit", o.exit},
                {"stdout", o.stdout_text},
                {"stderr", o.stderr_text},
                {"channel_id", o.channel_id}};
}

json to_json(const QuotaReading& r) {
    return json{{"applied", finite_or_null(r.applied)},
                {"in_use", finite_or_null(r.in_use)},
                {"name", r.name}};
}

std::expected<Found, std::string> found_from_json(const json& value) {
    if (auto ok = object_check(value, "found resource"); !ok) {
        return std::unexpected(ok.error());
    }
    Found found;
    std::string kind;
    if (auto ok = read_member(value, "found resource", "id", found.id); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = read_member(value, "found resource", "kind", kind); !ok) {
        return std::unexpected(ok.error());
    }
    const auto parsed = resources::parse_kind(kind);
    if (!parsed) {
        return std::unexpected(
            fmt::format("found resource has an unknown kind {}", text::quoted(kind)));
    }
    found.kind = *parsed;
    if (auto ok = read_member(value, "found resource", "tags", found.tags); !ok) {
        return std::unexpected(ok.error());
    }
    return found;
}

std::expected<BootDiagnostics, std::string> boot_diagnostics_from_json(const json& value) {
    constexpr const char* record = "boot diagnostics";
    if (auto ok = object_check(value, record); !ok) {
        return std::unexpected(ok.error());
    }
    BootDiagnostics d;
    if (const auto it = value.find("state"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) {
            return std::unexpected(
                fmt::format("{} member \"state\" has the wrong type: {}", record, it->dump()));
        }
        d.state = it->get<std::string>();
    }
    for (auto ok : {read_member(value, record, "system_status", d.system_status),
                    read_member(value, record, "instance_status", d.instance_status),
                    read_member(value, record, "console", d.console),
                    read_member(value, record, "console_tail", d.console_tail),
                    read_member(value, record, "channel", d.channel)}) {
        if (!ok) {
            return std::unexpected(ok.error());
        }
    }
    return d;
}

std::expected<PostInstallOutcome, std::string> post_install_outcome_from_json(const json& value) {
    constexpr const char* record = "post-install outcome";
    if (auto ok = object_check(value, record); !ok) {
        return std::unexpected(ok.error());
    }
    PostInstallOutcome o;
    for (auto ok : {read_member(value, record, "exit", o.exit),
                    read_member(value, record, "stdout", o.stdout_text),
                    read_member(value, record, "stderr", o.stderr_text),
                    read_member(value, record, "channel_id", o.channel_id)}) {
        if (!ok) {
            return std::unexpected(ok.error());
        }
    }
    return o;
}

std::expected<QuotaReading, std::string> quota_reading_from_json(const json& value) {
    constexpr const char* record = "quota reading";
    if (auto ok = object_check(value, record); !ok) {
        return std::unexpected(ok.error());
    }
    QuotaReading r;
    for (auto ok : {float_member(value, record, "applied", r.applied),
                    float_member(value, record, "in_use", r.in_use),
                    read_member(value, record, "name", r.name)}) {
        if (!ok) {
            return std::unexpected(ok.error());
        }
    }
    return r;
}

} // namespace dizazuzaviru::apply::provider

namespace dizazuzaviru::apply {

namespace {

// A whole decimal with an optional sign, within 64 bits; none otherwise.
std::optional<std::int64_t> whole(std::string_view field) {
    if (!field.empty() && field.front() == '+') {
        field.remove_prefix(1);
        if (!field.empty() && (field.front() == '-' || field.front() == '+')) {
            return std::nullopt;
        }
    }
    std::int64_t out = 0;
    const auto* end = field.data() + field.size();
    const auto [ptr, ec] = std::from_chars(field.data(), end, out);
    if (field.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return out;
}

// The first three fields of `part` split at `separator`; none when one is missing or unreadable.
std::optional<std::array<std::int64_t, 3>> three_fields(std::string_view part, char separator) {
    std::array<std::int64_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto cut = part.find(separator);
        const auto field = part.substr(0, cut);
        const auto value = whole(field);
        if (!value) {
            return std::nullopt;
        }
        out[i] = *value;
        if (cut == std::string_view::npos) {
            if (i < 2) {
                return std::nullopt;
            }
            break;
        }
        part.remove_prefix(cut + 1);
    }
    return out;
}

bool mul(std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

bool add(std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}

// Floor division and the matching remainder, for negative years.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const auto q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

} // namespace

std::optional<std::int64_t> parse_rfc3339_utc(std::string_view text) {
    text = text::trim(text);
    if (text.empty() || text.back() != 'Z') {
        return std::nullopt;
    }
    text.remove_suffix(1);
    const auto t = text.find('T');
    if (t == std::string_view::npos) {
        return std::nullopt;
    }
    const auto date = three_fields(text.substr(0, t), '-');
    const auto time = three_fields(text.substr(t + 1), ':');
    if (!date || !time) {
        return std::nullopt;
    }
    const auto [year, month, day] = *date;
    const auto [hour, minute, second] = *time;
    // The fields are not range-checked, so every step is checked for overflow instead: a time
    // the arithmetic cannot hold is no time.
    std::int64_t y = year;
    if (month <= 2 && !add(year, -1, y)) {
        return std::nullopt;
    }
    const auto era = floor_div(y, 400);
    const auto yoe = y - 400 * era;
    // ((month + 9) mod 12) stays within 0..11 for any month, negative ones included.
    const auto month_index = ((month % 12) + 12 + 9) % 12;
    std::int64_t doy = (153 * month_index + 2) / 5;
    if (!add(doy, day, doy) || !add(doy, -1, doy)) {
        return std::nullopt;
    }
    std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100;
    std::int64_t days = 0;
    std::int64_t seconds = 0;
    std::int64_t part = 0;
    if (!add(doe, doy, doe) || !mul(146097, era, days) || !add(days, doe, days)
        || !add(days, -719468, days) || !mul(86400, days, seconds) || !mul(3600, hour, part)
        || !add(seconds, part, seconds) || !mul(60, minute, part) || !add(seconds, part, seconds)
        || !add(seconds, second, seconds)) {
        return std::nullopt;
    }
    if (seconds < 0) {
        return std::nullopt;
    }
    return seconds;
}

} // namespace dizazuzaviru::apply
