#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::resources {

// The priced lines of the chosen alternative, as a shape's steps take them: a plan must build
// what its alternative priced, and price what it builds. Lines are the priced-line objects of
// alternatives/v1 (their "resource", "sku", "label", "unavailable" and "overlay" are read here).
struct Lines {
    struct Entry {
        // The line's "resource" text; empty when that is missing or not a text.
        std::string name;
        // The whole line object, copied from the alternative.
        nlohmann::json line;
        bool taken = false;

        bool operator==(const Entry&) const = default;
    };

    // In the alternative's order.
    std::vector<Entry> entries;

    // The pool of one alternative object: its "lines" (none when missing or not an array),
    // leaving out every line whose "overlay" is present and not null (an overlay resource's
    // line, bound by the overlay's own steps).
    static Lines from_alternative(const nlohmann::json& alternative);

    // A copy of the first untaken line of that exact name, now marked taken; none when every
    // line of the name is taken or there is none (the step then carries no price).
    std::optional<nlohmann::json> take(std::string_view name);

    // Success when every line is taken, those billing for usage rather than for a resource
    // ("s3-put", "data-out", "blob-write", "backups-copy") never counting; else
    // `Error::NoEngineResource` of `shape` (the shape whose steps took the lines: "a", "b" or
    // "c") for the first other untaken line, with the reason: the bastion one, naming that
    // shape, "the line is a stated gap (...)" for a line with an "unavailable" text, or "no
    // resource in the shape's list builds it".
    std::expected<void, error::Error> leftovers(std::string_view shape) const;
};

// The instance or VM size of a priced line: its "sku" text without a leading "ec2:" (else
// without a leading "vm:"); `fallback` when there is no line or its "sku" is not a text.
std::string sku_of(const nlohmann::json& line, std::string_view fallback);
std::string sku_of(const std::optional<nlohmann::json>& line, std::string_view fallback);

// The size in whole GiB of an Azure Premium SSD line: from its tier when its "sku" is exactly
// "disk:P10" ... "disk:P80" (P80 is 32767), else the first number after the first "(" of its
// "label"; 0 when neither reads (or without a line), for the caller to judge.
std::uint64_t azure_disk_gib(const std::optional<nlohmann::json>& line);

} // namespace dizazuzaviru::apply::resources
