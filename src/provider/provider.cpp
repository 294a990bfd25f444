/*
 * Gives provider errors and records their text and JSON forms, and answers for the operations a
 * concrete provider leaves out. Those defaults return an empty answer or go through one refusal
 * helper that builds an unavailable error. The JSON readers share one path: check that the value
 * is an object, read member by member into a default record, and return the first problem as a
 * message. Absent members keep the record's defaults, so what the writers produce can be read
 * back.
 */
#include "provider/provider.hpp"

#include "base/text.hpp"
#include "base/time_text.hpp"

#include <cmath>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::provider {

using nlohmann::json;

// A two-way choice: everything but aws is written "azure", so a further enumerator needs its own
// case here and in `parse_cloud`.
std::string_view to_text(Cloud cloud) {
    return cloud == Cloud::aws ? "aws" : "azure";
}

// The match is exact and case-sensitive: "AWS" or "aws " gives none.
std::optional<Cloud> parse_cloud(std::string_view text) {
    if (text == "aws") {
        return Cloud::aws;
    }
    if (text == "azure") {
        return Cloud::azure;
    }
    return std::nullopt;
}

// The visitor needs one overload for each alternative of the variant, and a new alternative
// without one does not compile. A call with op "List", about "subscription" and message "denied"
// reads "List subscription: denied".
std::string ProviderError::text() const {
    struct Visitor {
        std::string operator()(const Call& e) const {
            return fmt::format("{} {}: {}", e.op,
                               e.about.empty() ? resources::to_text(e.kind) : e.about, e.message);
        }
        std::string operator()(const Unrecorded& e) const {
            return fmt::format("{}{}: {}", unrecorded_prefix, e.call, e.message);
        }
        std::string operator()(const Unavailable& e) const {
            return fmt::format("provider unavailable: {}", e.message);
        }
    };
    return std::visit(Visitor{}, value);
}

// The reference points into this error and must not outlive it. The lambda spells out its
// reference return type because a deduced one would return a copy, leaving the reference dangling.
const std::string& ProviderError::message() const {
    return std::visit([](const auto& e) -> const std::string& { return e.message; }, value);
}

// None covers both a call that failed without a code and the two cases that carry none; `is_call`
// tells them apart.
std::optional<std::string> ProviderError::code() const {
    if (const auto* call = std::get_if<Call>(&value)) {
        return call->code;
    }
    return std::nullopt;
}

// Leaves `about` empty, so the error's text names the kind unless the caller fills it in
// afterwards.
ProviderError call_error(std::string op, resources::Kind kind, std::string message,
                         std::optional<std::string> code) {
    return ProviderError{
        ProviderError::Call{std::move(op), kind, std::move(message), std::move(code)}};
}

ProviderError unavailable(std::string message) {
    return ProviderError{ProviderError::Unavailable{std::move(message)}};
}

namespace {

// The returned std::unexpected converts to a Result of whatever value type, so one helper serves
// every refusing default below, and `is_call` is false for each of these errors.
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

void Provider::cloudflare_steps(const std::vector<CloudflareStep>&) {}

void Provider::step_names(const StepNames&) {}

void Provider::estates(const Estates&) {}

// None is also the answer for an unknown machine, so a caller cannot tell the two apart here;
// `instance_state` refuses instead.
Result<std::optional<json>> Provider::instance_facts(const std::string&) {
    return std::nullopt;
}

// Refuses rather than returning success, since an empty success would let a caller take the
// machine for stopped when no request was sent.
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

// An empty list means no notes, which is also what a complete listing would give.
std::vector<std::string> Provider::unread() {
    return {};
}

// The region plays no part; the spec's service and code serve only to name the quota in the
// refusal.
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

// A refusal and not none, because none would state that the route table was read and holds no such
// endpoint. The network id is ignored.
Result<std::optional<json>> Provider::s3_gateway_on_route_table(const std::optional<std::string>&,
                                                                const std::string& service_name) {
    return refuse(fmt::format("this provider reads no route table ({} gateway endpoints "
                              "NOT READ: {})",
                              service_name, "an Azure plan has no S3 gateway endpoint"));
}

namespace {

// JSON has no NaN or infinity. Both are written as null and `float_member` reads null as NaN, so
// an infinity comes back as NaN, and a record holding NaN never compares equal to its copy.
json finite_or_null(double value) {
    return std::isfinite(value) ? json(value) : json(nullptr);
}

// Reads member `key` of `value` into `out` when present; a present member of another type is a
// message naming it.
template <class T>
std::expected<void, std::string> read_member(const json& value, const char* record, const char* key,
                                             T& out) {
    // An absent member is not an error: `out` keeps what it held, which for the readers below is
    // the field's default.
    const auto it = value.find(key);
    if (it == value.end()) {
        return {};
    }
    // The library reports a type mismatch by throwing; catching it here turns it into a message,
    // such as one for a "console" member holding 7 that ends in "has the wrong type: 7".
    try {
        out = it->template get<T>();
    } catch (const json::exception&) {
        return std::unexpected(
            fmt::format("{} member \"{}\" has the wrong type: {}", record, key, it->dump()));
    }
    return {};
}

// Must run before the members are read: find on a value that is not an object reports nothing
// found, so an array or a text would otherwise pass for a record with every member absent.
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
    // Null and absent differ: {"applied": null} gives NaN for applied, while the missing in_use
    // stays 0.
    if (it->is_null()) {
        out = std::nan("");
        return {};
    }
    // Integers count as numbers too, so 5 is read as 5.0.
    if (!it->is_number()) {
        return std::unexpected(
            fmt::format("{} member \"{}\" has the wrong type: {}", record, key, it->dump()));
    }
    out = it->get<double>();
    return {};
}

} // namespace

json to_json(const Found& found) {
    // Starts as an object so that a resource without tags is written with {} and not null.
    json tags = json::object();
    for (const auto& [key, value] : found.tags) {
        tags[key] = value;
    }
    return json{{"id", found.id}, {"kind", resources::to_text(found.kind)}, {"tags", tags}};
}

// A missing state becomes null while an empty one stays an empty text, so the reader can tell them
// apart.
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

// Stops at the first bad member, in the order id, kind, tags. A missing id or missing tags are
// accepted and stay empty.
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
    // The kind is read as plain text first, so a value of the wrong type and an unknown word give
    // different messages.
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
    // Read by hand because the field is optional: absent and null both leave it none, and only
    // another non-text value is refused.
    if (const auto it = value.find("state"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) {
            return std::unexpected(
                fmt::format("{} member \"state\" has the wrong type: {}", record, it->dump()));
        }
        d.state = it->get<std::string>();
    }
    // The braced list runs every read, left to right, before the loop looks at the first result.
    // With both system_status and channel of the wrong type, the message names system_status; the
    // partly filled record is dropped.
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

// With no members at all the outcome has exit 0 and empty texts, since absence is never refused.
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
    // The two numbers go through `float_member` because the writer may have stored them as null,
    // which a plain read as double would reject.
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

// Adds no check of its own; the accepted forms and limits are those of `time_text::utc_seconds`.
std::optional<std::int64_t> parse_rfc3339_utc(std::string_view text) {
    return time_text::utc_seconds(text);
}

} // namespace dizazuzaviru::apply
