#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::needs {

// The publication fan-out: tables shared to receivers.
struct FanOut {
    std::uint64_t tables = 0;
    std::uint64_t receivers = 0;

    bool operator==(const FanOut&) const = default;
};

// {"receivers": r, "tables": t} (a generic object, keys sorted).
nlohmann::json to_json(const FanOut& fan_out);

// The needs/v1 record. Every member is optional: absent and null both mean "not stated".
// Cloud and region are required by the document; their consumers refuse a missing one.
struct Needs {
    std::optional<std::string> cloud;
    std::optional<std::string> region;
    std::optional<std::uint64_t> tenancies;
    std::optional<std::uint64_t> tenants;
    std::optional<double> data_gb;
    std::optional<double> growth_gb_per_month;
    std::optional<std::uint64_t> concurrent_users;
    std::optional<double> query_rate;
    std::optional<FanOut> publication_fan_out;
    std::optional<double> hours_active_per_day;
    std::optional<bool> backups;
    std::optional<bool> ha;
    std::optional<bool> private_networking;
    std::optional<bool> sso;
    std::optional<bool> evaluation;
    // The embedded overlay/v1 document and the operator's answers, held unchanged.
    std::optional<nlohmann::json> overlay;
    std::optional<nlohmann::json> overlay_answers;

    // Checks the document as needs/v1, then reads it; a whole number written with a fraction
    // in an integer member is refused.
    static std::expected<Needs, error::Error> from_value(const nlohmann::json& document);

    bool operator==(const Needs&) const = default;
};

// A member of a needs document that is no needs/v1 member, and so is not read (a misspelt key
// among them), with the needs/v1 member whose name is nearest to it.
struct UnreadKey {
    std::string key;
    std::string nearest;

    bool operator==(const UnreadKey&) const = default;
};

// The members of the document that the reader does not read, in the order the document holds
// them; the nearest name is the one fewest single-character edits away (insertions, deletions,
// substitutions and swaps of neighbours), the first in the document's member order on a tie.
// None for a value that is not an object.
std::vector<UnreadKey> unread_keys(const nlohmann::json& document);

} // namespace dizazuzaviru::needs
