/*
 * Works out tags by testing a step id against prefixes in a fixed order, where the first match
 * sets the role. The two number parsers share one range check but differ in what may follow the
 * number: the looser one picks the safekeeper branch, the stricter one decides whether the
 * member's number is tagged too.
 */
#include "resources/estate_roles.hpp"

#include "base/text.hpp"

#include <string>

namespace dizazuzaviru::apply::resources {
namespace {

constexpr std::string_view safekeeper_prefix = "safekeeper-";

std::optional<std::uint64_t> member_number(std::string_view text) {
    auto n = text::unsigned_decimal(text);
    if (n && *n >= 1 && *n <= 3) {
        return n;
    }
    return std::nullopt;
}

} // namespace

Tags c_role_tags(std::string_view estate, std::string_view step_id) {
    Tags tags;
    const auto with_role = [&](std::string_view role) {
        tags.emplace(estate_tag, estate);
        tags.emplace("zizizoz:role", role);
    };
    // "safekeeper-2-data" gets the role alone, while "safekeeper-2" also gets safekeeper_id "2".
    if (trio_member_of_step(step_id)) {
        with_role("safekeeper");
        if (const auto n = safekeeper_member_of(step_id)) {
            tags.emplace("zizizoz:safekeeper_id", std::to_string(*n));
        }
    } else if (step_id.starts_with(safekeeper_prefix)) {
        with_role("safekeeper");
    } else if (step_id == "estate-instance-1" || step_id == "estate-instance-2") {
        with_role("estate");
        // The id ends in the member digit, so its last character is the tag's value.
        tags.emplace("zizizoz:estate_member", std::string(step_id.substr(step_id.size() - 1)));
    } else if (step_id.starts_with("estate-directory")) {
        // Tested before the plain "estate-" prefix, which would otherwise claim these ids for the
        // role "estate".
        with_role("estate-directory");
    } else if (step_id.starts_with("estate-") || step_id.starts_with("pooled-endpoint")) {
        with_role("estate");
    } else if (step_id.starts_with("pageserver")) {
        with_role("pageserver");
    }
    return tags;
}

std::optional<std::uint64_t> trio_member_of_step(std::string_view step_id) {
    if (!step_id.starts_with(safekeeper_prefix)) {
        return std::nullopt;
    }
    auto rest = step_id.substr(safekeeper_prefix.size());
    // With no "-" left, find gives npos and substr keeps the whole rest, so "safekeeper-3" is read
    // like "safekeeper-3-x".
    return member_number(rest.substr(0, rest.find('-')));
}

std::optional<std::uint64_t> safekeeper_member_of(std::string_view step_id) {
    if (!step_id.starts_with(safekeeper_prefix)) {
        return std::nullopt;
    }
    return member_number(step_id.substr(safekeeper_prefix.size()));
}

} // namespace dizazuzaviru::apply::resources
