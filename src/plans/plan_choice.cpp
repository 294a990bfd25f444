/*
 * Turns a hand-made choice and the alternatives document it was made from into one
 * `CheckedChoice`, or into the first refusal found. `check_choice` drives the work: it fills the
 * result field by field, and the restore helpers read the shape, cloud and region already put
 * there, so its steps cannot be reordered freely. The store is only read, for the state and plan
 * of a restore source. `release_for` runs separately, on the overrides that the checks returned.
 * Refusals travel as `std::unexpected` values, mostly built by `choice_invalid`.
 */
#include "plans/plan_choice.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "documents/schema.hpp"
#include "plans/tokens.hpp"
#include "resources/json_read.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply {
namespace {

using nlohmann::json;
using resources::json_read::member;
using resources::json_read::text_member;

// The order is the one printed in refusals, and the length is part of the type `override_keys`
// returns. A new key means changing 19 here, in that function and in its declaration. A length
// above the number of entries would compile and add empty keys, which `taken_key` would then
// accept.
constexpr std::array<std::string_view, 19> choice_keys = {
    "instance_sku",
    "allowed_cidr",
    "noncurrent_days",
    "ha",
    "estate_cidr",
    "pooled_port",
    "tenant_port",
    "idle_stop",
    "zizizoz_binary_url",
    "zizizoz_binary_sha256",
    "estate_sku",
    "directory_sku",
    "safekeeper_sku",
    "pg_password",
    "lake_in_bucket",
    "zizizoz_artifact_url",
    "zizizoz_artifact_sha256",
    "zizizoz_artifact_version",
    "quota",
};

// The overrides that name a port, which a listener takes as 16 bits.
constexpr std::array<std::string_view, 2> port_keys = {"pooled_port", "tenant_port"};
// Held in 64 bits so that a number from the JSON is compared whole: 65536 is seen as 65536, not
// cut to 0 first.
constexpr std::uint64_t highest_port = 65535;

// A value as a refusal shows it: a text as it stands, anything else as compact JSON.
std::string shown_value(const json& value) {
    // `dump` would put quotes around a text, so only other values go through it: the text full
    // shows as full, the boolean as true.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

bool taken_key(std::string_view key) {
    for (auto k : choice_keys) {
        if (k == key) {
            return true;
        }
    }
    return false;
}

// Judges bytes, not letters: upper case, "_", "." and every byte of a non-ASCII character fall
// outside the three ranges. The emptiness test must stay first, because `front` on an empty view
// is undefined.
bool install_name_ok(std::string_view name) {
    // A leading "-" would make every command that names the install read it as an option.
    if (name.empty() || name.size() > 40 || name.front() == '-') {
        return false;
    }
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return false;
        }
    }
    return true;
}

// Works on a copy, so the choice document keeps what it was given. What is returned here later
// becomes part of the hash in the install id, so any change to this object changes the id of the
// same choice. Without an object under "overrides" the result is {}.
std::expected<json, error::Error> checked_overrides(const json& choice) {
    json overrides = json::object();
    if (const auto* given = member(choice, "overrides"); given != nullptr && given->is_object()) {
        overrides = *given;
    }
    // The object's keys are held sorted, so the first unknown one found is the first in order.
    for (const auto& [key, value] : overrides.items()) {
        if (!taken_key(key)) {
            return std::unexpected(
                choice_invalid(fmt::format("override {} is not one the engine takes ({})",
                                           text::quoted(key), fmt::join(choice_keys, ", "))));
        }
    }
    // The type is tested before the text is read, since `get<std::string>` on a number or boolean
    // would throw instead of giving a refusal.
    if (const auto* quota = member(overrides, "quota");
        quota != nullptr && !(quota->is_string() && quota->get<std::string>() == "skip")) {
        return std::unexpected(choice_invalid(
            fmt::format("override {}={} is not one the engine takes: the one value is {} (an "
                        "exceeded service quota is printed, not refused)",
                        "quota", shown_value(*quota), "skip")));
    }
    // A port past 16 bits would be cut to another port by whoever listens on it.
    for (auto key : port_keys) {
        const auto* port = member(overrides, key);
        // The JSON library also calls an unsigned number an integer, hence the two separate
        // branches. A signed value is compared as signed: -1 turned into 64 unsigned bits would be
        // huge and be refused as too high. 65535 passes and 65536 is refused.
        const bool above =
            port != nullptr
            && ((port->is_number_unsigned() && port->get<std::uint64_t>() > highest_port)
                || (port->is_number_integer() && !port->is_number_unsigned()
                    && port->get<std::int64_t>() > static_cast<std::int64_t>(highest_port)));
        if (above) {
            return std::unexpected(choice_invalid(
                fmt::format("override {}={} is above {}, the highest port; nothing was planned",
                            key, port->dump(), highest_port)));
        }
    }
    // The box makes its own database password, or takes one handed in at apply time: a
    // password never reaches the install id, a shape or the plan.
    overrides.erase("pg_password");
    // The key stays in `choice_keys`, so a choice that carries it is accepted and merely loses it
    // here; erasing an absent key does nothing.
    return overrides;
}

// Needs `checked.shape`, `cloud` and `region` to be set already. The result has three outcomes: an
// error, an empty optional when no source is named, or the source with its state and plan.
std::expected<std::optional<RestoreSource>, error::Error>
checked_restore_from(const json& choice, const CheckedChoice& checked, const state::Store& store) {
    const auto* from = text_member(choice, "restore_from");
    if (from == nullptr) {
        return std::optional<RestoreSource>{};
    }
    if (checked.shape != "b") {
        return std::unexpected(choice_invalid(
            fmt::format("restore_from {} is a shape (b) arm (a new VM from the bucket); shape ({}) "
                        "has no bucket to restore from",
                        text::quoted(*from), checked.shape)));
    }
    // Two layers are unwrapped: the outer one fails when the state cannot be loaded, the inner one
    // is empty when the install has none. Each gets its own refusal.
    auto loaded = store.load_state(*from);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    if (!*loaded) {
        auto path = store.state_path(*from);
        return std::unexpected(
            error::Error::NoStateFile{*from, path ? path->string() : std::string()});
    }
    const auto& source = **loaded;
    const std::string cloud(prices::to_text(checked.cloud));
    // Provider and region are optional in the state, and an empty optional equals no text, so a
    // state lacking either is refused too and shown as "?".
    if (source.provider != cloud || source.region != checked.region) {
        return std::unexpected(choice_invalid(fmt::format(
            "restore_from {}: that install is on {} {}, this plan is {} {}", *from,
            source.provider.value_or("?"), source.region.value_or("?"), cloud, checked.region)));
    }
    auto plan = store.load_plan(*from);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    // `source` refers into the local `loaded`, so the state is copied into the result, while the
    // plan can be moved.
    return std::optional<RestoreSource>{RestoreSource{*from, source, std::move(*plan)}};
}

// Runs after the restore source is stored in `checked`, because the test that the two arms are not
// combined reads it from there. An explicit null counts as no point.
std::expected<std::optional<resources::RestoreSpec>, error::Error>
checked_restore_point(const json& choice, const CheckedChoice& checked) {
    const auto* point = member(choice, "restore_point");
    if (point == nullptr || point->is_null()) {
        return std::optional<resources::RestoreSpec>{};
    }
    if (checked.shape != "b") {
        return std::unexpected(choice_invalid(
            fmt::format("restore_point is a shape (b) arm (a new install from a point of a (b) "
                        "install's bucket); shape ({}) has none",
                        checked.shape)));
    }
    if (checked.restore_from) {
        return std::unexpected(
            choice_invalid("restore_point and restore_from are two different arms (a point into "
                           "a NEW install; K8's replacement VM on the same bucket); name one"));
    }
    auto spec = resources::RestoreSpec::from_json(*point);
    if (!spec) {
        return std::unexpected(
            choice_invalid(fmt::format("restore_point is not a restore spec: {}", spec.error())));
    }
    return std::optional<resources::RestoreSpec>{std::move(*spec)};
}

} // namespace

const std::array<std::string_view, 19>& override_keys() {
    return choice_keys;
}

std::expected<prices::Provider, error::Error> cloud_of(std::string_view text) {
    if (text == "aws") {
        return prices::Provider::aws;
    }
    if (text == "azure") {
        return prices::Provider::azure;
    }
    return std::unexpected(error::Error::Invalid{
        "plan/v1", {fmt::format("cloud {} is neither aws nor azure", text::quoted(text))}});
}

// Cheap checks of form come before any store read. Both documents pass their schemas before a
// field is taken from them, which is why the later reads fall back on defaults without reporting a
// missing member.
std::expected<CheckedChoice, error::Error> check_choice(const json& choice,
                                                        const json& alternatives,
                                                        const state::Store& store,
                                                        const std::optional<std::string>& seed) {
    if (seed) {
        if (auto ok = check_token_seed(*seed); !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (auto ok = schema::check_document(choice, "choice"); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = schema::check_document(alternatives, "alternatives"); !ok) {
        return std::unexpected(ok.error());
    }
    const auto given_id = json_text::text_or(choice, "alternatives_id");
    // The digest is computed from the document in hand, so one edited or regenerated after the
    // choice was made no longer matches and is refused.
    const auto actual_id = state::sha256_of(alternatives);
    if (given_id != actual_id) {
        return std::unexpected(choice_invalid(
            fmt::format("alternatives_id {} is not the sha256 of the alternatives document given "
                        "({}); a choice is made from one alternatives document and planned from "
                        "the same one",
                        given_id, actual_id)));
    }

    CheckedChoice checked;
    checked.shape = json_text::text_or(choice, "shape");
    // Points into the caller's `alternatives`, which outlives this function's use of it. It stays
    // null both when the list is missing and when no entry has the shape, so one refusal covers
    // both.
    const json* chosen = nullptr;
    if (const auto* list = member(alternatives, "alternatives");
        list != nullptr && list->is_array()) {
        for (const auto& alternative : *list) {
            const auto* shape = text_member(alternative, "shape");
            if (shape != nullptr && *shape == checked.shape) {
                chosen = &alternative;
                break;
            }
        }
    }
    if (chosen == nullptr) {
        return std::unexpected(error::Error::Invalid{
            "alternatives/v1",
            {fmt::format("no alternative ({}) in the document", checked.shape)}});
    }
    checked.alternative = *chosen;
    if (const auto* excluded = text_member(*chosen, "excluded_by")) {
        return std::unexpected(choice_invalid(
            fmt::format("alternative ({}) is excluded: {}", checked.shape, *excluded)));
    }
    auto cloud = cloud_of(json_text::text_or(*chosen, "cloud"));
    if (!cloud) {
        return std::unexpected(cloud.error());
    }
    checked.cloud = *cloud;
    checked.region = json_text::text_or(*chosen, "region");

    auto overrides = checked_overrides(choice);
    if (!overrides) {
        return std::unexpected(overrides.error());
    }
    checked.overrides = std::move(*overrides);

    // Shape, cloud, region and overrides are in place by now. The source must be stored before the
    // restore point is checked.
    auto from = checked_restore_from(choice, checked, store);
    if (!from) {
        return std::unexpected(from.error());
    }
    checked.restore_from = std::move(*from);
    auto point = checked_restore_point(choice, checked);
    if (!point) {
        return std::unexpected(point.error());
    }
    checked.restore_point = std::move(*point);

    checked.install_name = json_text::text_or(choice, "install_name");
    if (auto named = check_install_name(checked.install_name); !named) {
        return std::unexpected(named.error());
    }
    return checked;
}

// Gives the private name test its refusal, so that callers outside this check apply the same rule
// and wording.
std::expected<void, error::Error> check_install_name(std::string_view name) {
    if (!install_name_ok(name)) {
        return std::unexpected(choice_invalid(
            fmt::format("install_name {} must be 1-40 characters of a-z, 0-9 and '-', not "
                        "beginning with '-' (it names cloud resources, and the commands that "
                        "name the install would read a leading '-' as an option)",
                        text::quoted(name))));
    }
    return {};
}

// Takes the overrides as a separate argument because the checked ones are wanted, not those still
// inside `choice`.
std::expected<Release, error::Error> release_for(const json& choice, const json& alternatives,
                                                 const json& overrides) {
    auto own = resources::artifact_override(overrides);
    if (!own) {
        return std::unexpected(own.error());
    }
    if (*own) {
        // The operator's own archive wins; an asked version is then not looked up.
        return Release{std::move(**own), "override"};
    }
    std::optional<std::string> asked;
    // The choice is asked before the alternatives, and an empty text counts as not given: with ""
    // in the choice and "1.2" in the alternatives, "1.2" is looked up.
    for (const auto* document : {&choice, &alternatives}) {
        const auto* version = text_member(*document, "zizizoz_version");
        if (version != nullptr && !version->empty()) {
            asked = *version;
            break;
        }
    }
    // The view borrows from `asked`, which lives until the function returns. Both arms spell out
    // the optional type so that the conditional has one type.
    auto row = resources::artifact_named(asked ? std::optional<std::string_view>(*asked)
                                               : std::optional<std::string_view>());
    if (!row) {
        return std::unexpected(row.error());
    }
    return Release{std::move(*row), "matrix"};
}

// The error holds a list of reasons; a choice refusal fills it with exactly one, since checking
// stops at the first failure.
error::Error choice_invalid(std::string reason) {
    return error::Error::Invalid{"choice/v1", {std::move(reason)}};
}

} // namespace dizazuzaviru::apply
