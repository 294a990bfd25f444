#pragma once

#include "error.hpp"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply::resources {

// One ZizizOZ release this tool installs: the machines download the archive at `url` and
// refuse it unless its SHA-256 is `sha256` (64 lowercase hex digits).
struct Artifact {
    std::string_view version;
    std::string_view url;
    std::string_view sha256;

    bool operator==(const Artifact&) const = default;
};

// The built-in release table, newest first; the first row is the default release.
const std::array<Artifact, 5>& release_table();

// The row whose version equals the text exactly, or none.
std::optional<Artifact> artifact_for(std::string_view version);

// The release named by the operator: none or the empty text gives the default (newest) row;
// a version outside the table is refused with the supported list.
std::expected<Artifact, error::Error> artifact_named(std::optional<std::string_view> version);

// "1.5.7.20 (default), 1.5.7.19, ..." in table order, for refusals.
std::string supported_list();

} // namespace dizazuzaviru::apply::resources
