/*
 * Pairs the lines of one alternative with the resources that claim them. from_alternative fills a
 * pool, take hands a line out by name and marks it, and leftovers then refuses the first line that
 * is neither taken nor a usage charge, so it must run after the last take. sku_of and
 * azure_disk_gib read details off a line and also accept an empty optional, so the result of a
 * take that found nothing can be passed straight on.
 */
#include "resources/lines.hpp"

#include "base/text.hpp"
#include "pricing/disk_tiers.hpp"
#include "resources/json_read.hpp"

#include <array>
#include <fmt/format.h>
#include <utility>

namespace dizazuzaviru::apply::resources {
namespace {

using json_read::member;
using json_read::text_member;

// Request, egress, blob-write and backup-copy charges: billed for use, built by no step.
constexpr std::array<std::string_view, 4> usage_lines = {"s3-put", "data-out", "blob-write",
                                                         "backups-copy"};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::uint64_t tier_gib(std::string_view tier) {
    for (const auto& [name, gib] : skus::premium_ssd_tiers) {
        if (name == tier) {
            return gib;
        }
    }
    // 0 means no such tier, which sends azure_disk_gib on to the label.
    return 0;
}

// Takes the first word after the first bracket: "Disk (128 GiB)" gives 128. The word ends only at
// a space, so "(128)" yields "128)", bracket included.
std::uint64_t label_gib(std::string_view label) {
    const auto open = label.find('(');
    if (open == std::string_view::npos) {
        return 0;
    }
    auto inside = label.substr(open + 1);
    inside = inside.substr(0, inside.find('('));
    std::size_t start = 0;
    while (start < inside.size() && is_space(inside[start])) {
        ++start;
    }
    std::size_t end = start;
    while (end < inside.size() && !is_space(inside[end])) {
        ++end;
    }
    return text::unsigned_decimal(inside.substr(start, end - start)).value_or(0);
}

} // namespace

Lines Lines::from_alternative(const nlohmann::json& alternative) {
    Lines pool;
    const auto* lines = member(alternative, "lines");
    if (lines == nullptr || !lines->is_array()) {
        return pool;
    }
    for (const auto& line : *lines) {
        // An absent or null overlay keeps the line. One with an overlay never enters the pool, so
        // leftovers cannot refuse it.
        if (const auto* overlay = member(line, "overlay");
            overlay != nullptr && !overlay->is_null()) {
            continue;
        }
        const auto* name = text_member(line, "resource");
        // A line without a text name is kept under an empty one, so it still surfaces in
        // leftovers.
        pool.entries.push_back(Entry{name != nullptr ? *name : std::string(), line, false});
    }
    return pool;
}

std::optional<nlohmann::json> Lines::take(std::string_view name) {
    // Lines of the same name go out in document order, one for each call.
    for (auto& entry : entries) {
        if (!entry.taken && entry.name == name) {
            entry.taken = true;
            return entry.line;
        }
    }
    return std::nullopt;
}

std::expected<void, error::Error> Lines::leftovers(std::string_view shape) const {
    for (const auto& entry : entries) {
        if (entry.taken) {
            continue;
        }
        bool usage = false;
        for (auto exempt : usage_lines) {
            usage = usage || entry.name == exempt;
        }
        if (usage) {
            continue;
        }
        std::string reason;
        // Tested first, so a bastion line gets this reason even when it is also marked
        // unavailable.
        if (entry.name == "bastion") {
            reason = fmt::format("private_networking=on needs a bastion and a private subnet, "
                                 "which the shape ({}) engine does not build yet (K11 C1)",
                                 shape);
        } else if (const auto* gap = text_member(entry.line, "unavailable")) {
            reason = "the line is a stated gap (" + *gap + ")";
        } else {
            reason = "no resource in the shape's list builds it";
        }
        return std::unexpected(
            error::Error::NoEngineResource{std::string(shape), entry.name, std::move(reason)});
    }
    return {};
}

// At most one prefix is removed: "ec2:m5.large" becomes "m5.large", while "disk:P10" stays whole.
// The fallback serves only when there is no text; an empty sku is returned empty.
std::string sku_of(const nlohmann::json& line, std::string_view fallback) {
    const auto* sku = text_member(line, "sku");
    if (sku == nullptr) {
        return std::string(fallback);
    }
    std::string_view value = *sku;
    if (value.starts_with("ec2:")) {
        value.remove_prefix(4);
    } else if (value.starts_with("vm:")) {
        value.remove_prefix(3);
    }
    return std::string(value);
}

std::string sku_of(const std::optional<nlohmann::json>& line, std::string_view fallback) {
    return line ? sku_of(*line, fallback) : std::string(fallback);
}

std::uint64_t azure_disk_gib(const std::optional<nlohmann::json>& line) {
    if (!line) {
        return 0;
    }
    // Eight characters are "disk:" and a tier name of three, as in "disk:P10". A sku of another
    // length, or an unknown tier, is sized by its label.
    if (const auto* sku = text_member(*line, "sku");
        sku != nullptr && sku->size() == 8 && sku->starts_with("disk:")) {
        if (const auto gib = tier_gib(std::string_view(*sku).substr(5)); gib != 0) {
            return gib;
        }
    }
    const auto* label = text_member(*line, "label");
    return label != nullptr ? label_gib(*label) : 0;
}

} // namespace dizazuzaviru::apply::resources
