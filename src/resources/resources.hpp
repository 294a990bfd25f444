#pragma once

#include "base/error.hpp"

#include <array>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply::resources {

// One ZizizOZ release this tool installs: the machines download the archive at `url` and
// refuse it unless its SHA-256 is `sha256` (64 hex digits). A table row or an operator's own
// artifact; it owns its texts.
struct Artifact {
    std::string version;
    std::string url;
    std::string sha256;

    // {"artifact_sha256", "artifact_url", "version"}, the block a plan carries (keys sorted).
    nlohmann::json plan_block() const;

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

// The capability of keeping the lake in the install's bucket, and the first release whose box
// can.
inline constexpr std::string_view lake_capability = "lake-in-bucket";
inline constexpr std::string_view lake_release = "1.5.7.19";

// Whether release `a` is `b` or a later one: the parts before the first "-" compared as
// dot-separated numbers (a missing or unreadable component counts as 0).
bool version_at_least(std::string_view a, std::string_view b);

// The operator's own artifact from a choice's overrides: none when none of the three keys
// (zizizoz_artifact_url, _sha256, _version) holds a non-empty text; refused (choice/v1) when
// only some do or the digest is not 64 hex characters.
std::expected<std::optional<Artifact>, error::Error>
artifact_override(const nlohmann::json& overrides);

// Whether a plan of this shape puts the lake in the install's bucket: none for every shape but
// "b"; refused (choice/v1) when the overrides ask for it where it cannot be.
std::expected<std::optional<bool>, error::Error> lake_in_bucket_for(std::string_view shape,
                                                                    bool azure,
                                                                    const nlohmann::json& overrides,
                                                                    std::string_view version);

// Why a shape (b) plan keeps its lake on disk, for the plan's capability notes: Azure, the
// operator's "lake_in_bucket": false among the overrides, or a release that predates it.
std::string lake_in_bucket_note(bool azure, const nlohmann::json& overrides,
                                std::string_view version);

} // namespace dizazuzaviru::apply::resources
