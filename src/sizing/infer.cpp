/*
 * Turns what the operator stated into a full set of sizing inputs, giving each value its source
 * and, when it is assumed, the sentence that justifies it. The order inside `infer` matters:
 * tenants and users are settled first, from each other or from the query rate. The query rate,
 * data, growth, fan-out and `ha` defaults then read those resolved fields rather than the raw
 * needs. `serialize` writes the result as JSON through the `field_json` helpers.
 */
#include "sizing/infer.hpp"

#include "base/text.hpp"
#include "base/units.hpp"

#include <cmath>
#include <fmt/format.h>

namespace dizazuzaviru::infer {
namespace {

// A stated value carries no basis, which `field_json` later writes as null.
template <typename T> Field<T> stated(T value) {
    return Field<T>{std::move(value), Source::user, std::nullopt};
}

template <typename T> Field<T> assumed(T value, std::string basis) {
    return Field<T>{std::move(value), Source::inferred, std::move(basis)};
}

// The fallback and its basis are built by the caller before this test runs, so both must be
// computable even when the operator stated the value.
template <typename T>
Field<T> stated_or(const std::optional<T>& value, T fallback, std::string basis) {
    if (value) {
        return stated(*value);
    }
    return assumed(std::move(fallback), std::move(basis));
}

// Six decimal places, halves away from zero.
double round6(double value) {
    // Clears binary noise from a product: 0.05 x 6 GB comes out as 0.30000000000000004 and leaves
    // here as 0.3.
    return std::round(value * 1'000'000.0) / 1'000'000.0;
}

// The JSON value is passed separately from the field so that a type needing its own conversion,
// such as the fan-out, can share this layout.
template <typename T> nlohmann::json field_json(const Field<T>& field, nlohmann::json value) {
    nlohmann::json out = nlohmann::json::object();
    out["basis"] = field.basis ? nlohmann::json(*field.basis) : nlohmann::json(nullptr);
    out["source"] = std::string(to_text(field.source));
    out["value"] = std::move(value);
    return out;
}

template <typename T> nlohmann::json field_json(const Field<T>& field) {
    return field_json(field, nlohmann::json(field.value));
}

} // namespace

std::string_view to_text(Source source) {
    return source == Source::user ? "user" : "inferred";
}

Resolved infer(const needs::Needs& needs) {
    Resolved out;
    // Cloud and region have no default; left unstated they stay empty, and `serialize` writes
    // null.
    if (needs.cloud) {
        out.cloud = stated(*needs.cloud);
    }
    if (needs.region) {
        out.region = stated(*needs.region);
    }

    out.tenancies =
        stated_or<std::uint64_t>(needs.tenancies, 1, "basis: one Tenancy unless you say otherwise");

    if (needs.tenants) {
        out.tenants = stated(*needs.tenants);
        // 5 x tenants cannot pass the width for any tenant count an estate could hold; it
        // saturates rather than wraps all the same.
        const std::uint64_t users =
            *needs.tenants > UINT64_MAX / 5 ? UINT64_MAX : *needs.tenants * 5;
        // A stated user count wins even when it disagrees with 5 per tenant; 3 tenants alone give
        // 15 users.
        out.concurrent_users =
            stated_or(needs.concurrent_users, users, "basis: 5 busy users per tenant");
    } else if (needs.concurrent_users) {
        const std::uint64_t users = *needs.concurrent_users;
        // Divides by 10 rounding up, without adding 9 first, which could wrap near the top of the
        // range. 25 users give 2 + 1 = 3 tenants; 0 users still give 1, so the defaults below
        // never scale from zero tenants here.
        const std::uint64_t tenants = std::max<std::uint64_t>(users / 10 + (users % 10 != 0), 1);
        out.tenants =
            assumed(tenants, fmt::format("basis: 10 busy users per tenant, from {} users", users));
        out.concurrent_users = stated(users);
    } else {
        // A stated query rate alone does not raise the tenant count; it only sizes the users
        // below.
        out.tenants = assumed<std::uint64_t>(1, "basis: 10 busy users per tenant, from 5 users");
        if (needs.query_rate) {
            const double rate = *needs.query_rate;
            // Half the rate, rounded up: 7 requests/s give 4 users. The conversion saturates
            // because a rate is a double and may exceed the integer's range, and the minimum of 1
            // covers a rate of 0.
            out.concurrent_users =
                assumed(std::max<std::uint64_t>(units::saturated_count(std::ceil(rate * 0.5)), 1),
                        fmt::format("basis: 2 requests/s per busy user, from {} requests/s",
                                    text::shortest(rate)));
        } else {
            out.concurrent_users = assumed<std::uint64_t>(5, "basis: 5 busy users per tenant");
        }
    }

    // Needs the users resolved above. When they were themselves derived from a rate, that rate is
    // stated and is kept as it is, so the two never feed each other in a circle.
    out.query_rate =
        stated_or(needs.query_rate, 2.0 * static_cast<double>(out.concurrent_users.value),
                  "basis: 2 requests/s per busy user");
    out.data_gb = stated_or(needs.data_gb, 2.0 * static_cast<double>(out.tenants.value),
                            "basis: 2 GB per tenant, an ERP-sized company");
    // Reads the resolved data size, so stated data also drives the growth default: 200 GB give 10
    // GB a month.
    out.growth_gb_per_month = stated_or(needs.growth_gb_per_month, round6(0.05 * out.data_gb.value),
                                        "basis: 5 % of today's data per month");

    if (needs.publication_fan_out) {
        out.publication_fan_out = stated(*needs.publication_fan_out);
    } else if (out.tenancies.value < 2) {
        // A stated tenancy count of 0 lands here too, as does the default of 1.
        out.publication_fan_out =
            assumed(needs::FanOut{0, 0}, "basis: no sharing unless you have more than one Tenancy");
    } else {
        const std::uint64_t tenants = out.tenants.value;
        const std::uint64_t tables = tenants > UINT64_MAX / 2 ? UINT64_MAX : tenants * 2;
        out.publication_fan_out =
            assumed(needs::FanOut{tables, 1},
                    "basis: 2 tables per tenant to 1 receiver, because you have more than one "
                    "Tenancy");
    }

    out.hours_active_per_day =
        stated_or(needs.hours_active_per_day, 24.0,
                  "basis: always on; lower it only if you accept a slow first query after idle");
    out.backups = stated_or(needs.backups, true,
                            "basis: on, because losing the database costs more than the snapshots");
    // Tests the resolved tenant count, so users alone can switch this on: 91 users make 10 tenants
    // and turn it on, 90 make 9 and leave it off.
    const bool many = out.tenants.value >= 10;
    out.ha = stated_or(needs.ha, many,
                       many ? "basis: on from 10 tenants" : "basis: off below 10 tenants");
    out.private_networking = stated_or(needs.private_networking, false,
                                       "basis: off; turn on if your security policy requires it");
    out.sso = stated_or(needs.sso, false, "basis: off");
    out.evaluation = stated_or(needs.evaluation, false, "basis: the real thing");
    return out;
}

nlohmann::json Resolved::serialize() const {
    nlohmann::json out = nlohmann::json::object();
    out["cloud"] = cloud ? field_json(*cloud) : nlohmann::json(nullptr);
    out["region"] = region ? field_json(*region) : nlohmann::json(nullptr);
    out["tenancies"] = field_json(tenancies);
    out["tenants"] = field_json(tenants);
    out["data_gb"] = field_json(data_gb);
    out["growth_gb_per_month"] = field_json(growth_gb_per_month);
    out["concurrent_users"] = field_json(concurrent_users);
    out["query_rate"] = field_json(query_rate);
    // The fan-out is a struct, so its JSON comes from `needs::to_json` rather than from the
    // one-argument overload the other fields use.
    out["publication_fan_out"] =
        field_json(publication_fan_out, needs::to_json(publication_fan_out.value));
    out["hours_active_per_day"] = field_json(hours_active_per_day);
    out["backups"] = field_json(backups);
    out["ha"] = field_json(ha);
    out["private_networking"] = field_json(private_networking);
    out["sso"] = field_json(sso);
    out["evaluation"] = field_json(evaluation);
    return out;
}

} // namespace dizazuzaviru::infer
