#pragma once

#include "documents/needs.hpp"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::infer {

// Whether the operator stated an input ("user") or a default stands in ("inferred").
enum class Source { user, inferred };
std::string_view to_text(Source source);

// One resolved input: its value, where it came from, and for a default the sentence that
// says where the number comes from.
template <typename T> struct Field {
    T value{};
    Source source = Source::inferred;
    std::optional<std::string> basis;

    bool operator==(const Field&) const = default;
};

// The needs after defaults. Every input but cloud and region is always present.
struct Resolved {
    std::optional<Field<std::string>> cloud;
    std::optional<Field<std::string>> region;
    Field<std::uint64_t> tenancies;
    Field<std::uint64_t> tenants;
    Field<double> data_gb;
    Field<double> growth_gb_per_month;
    Field<std::uint64_t> concurrent_users;
    Field<double> query_rate;
    Field<needs::FanOut> publication_fan_out;
    Field<double> hours_active_per_day;
    Field<bool> backups;
    Field<bool> ha;
    Field<bool> private_networking;
    Field<bool> sso;
    Field<bool> evaluation;

    // A generic object (keys sorted) of the fifteen inputs, each {"basis", "source", "value"};
    // floats stay floats (2.0), an absent cloud or region is null, a stated input's basis null.
    nlohmann::json serialize() const;

    bool operator==(const Resolved&) const = default;
};

// Completes the needs: stated inputs unchanged, every other one defaulted with its basis.
// Pure and total.
Resolved infer(const needs::Needs& needs);

} // namespace dizazuzaviru::infer
