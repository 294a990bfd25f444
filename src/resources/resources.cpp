#include "resources/resources.hpp"

#include "base/text.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vector>

namespace dizazuzaviru::apply::resources {
namespace {

// The release download host is fixed here, at build time, with the archives' published digests.
#define DIZAZUZAVIRU_RELEASE(v, digest)                                                            \
    Artifact {                                                                                     \
        v, "https://releases.zizizoz.dev/linux/v" v "/zizizoz-" v "-linux-x86_64.tar.zst", digest  \
    }

const std::array<Artifact, 5> table = {
    DIZAZUZAVIRU_RELEASE("1.5.7.20",
                         "9b1e6f3c0a7d48e2b5c94f1a6d3e8b0c7f2a5d9e1b4c8f3a6d0e7b2c5f9a1d4e"),
    DIZAZUZAVIRU_RELEASE("1.5.7.19",
                         "4c7a2e9f1b6d3a8c5e0f7b2d9a4c1e6f3b8d5a0c7e2f9b4d1a6c3e8f5b0d7a2c"),
    DIZAZUZAVIRU_RELEASE("1.5.7.18",
                         "e3f8a1c6d9b2e5f0a7c4d1b8e3f6a9c2d5b0e7f4a1c8d3b6e9f2a5c0d7b4e1f8"),
    DIZAZUZAVIRU_RELEASE("1.5.7.17",
                         "1d5b9e3a7c0f4d8b2e6a1c5f9d3b7e0a4c8f2d6b1e5a9c3f7d0b4e8a2c6f1d5b"),
    DIZAZUZAVIRU_RELEASE("1.5.7.16",
                         "a8c2f6e0d4b9a3c7f1e5d0b8a2c6f4e9d3b7a1c5f0e8d2b6a4c9f3e7d1b5a0c8"),
};

#undef DIZAZUZAVIRU_RELEASE

// One component of a version: an unsigned decimal with an optional leading "+"; anything else
// (empty, a letter, more digits than 64 bits hold) counts as 0.
std::uint64_t component(std::string_view part) {
    return text::unsigned_decimal(part).value_or(0);
}

std::vector<std::uint64_t> components(std::string_view version) {
    version = version.substr(0, version.find('-'));
    std::vector<std::uint64_t> out;
    while (true) {
        const auto dot = version.find('.');
        out.push_back(component(version.substr(0, dot)));
        if (dot == std::string_view::npos) {
            break;
        }
        version.remove_prefix(dot + 1);
    }
    return out;
}

error::Error choice_invalid(std::string reason) {
    return error::Error::Invalid{"choice/v1", {std::move(reason)}};
}

} // namespace

nlohmann::json Artifact::plan_block() const {
    nlohmann::json block = nlohmann::json::object();
    block["artifact_sha256"] = sha256;
    block["artifact_url"] = url;
    block["version"] = version;
    return block;
}

const std::array<Artifact, 5>& release_table() {
    return table;
}

std::optional<Artifact> artifact_for(std::string_view version) {
    for (const auto& row : table) {
        if (row.version == version) {
            return row;
        }
    }
    return std::nullopt;
}

std::expected<Artifact, error::Error> artifact_named(std::optional<std::string_view> version) {
    if (!version || version->empty()) {
        return table.front();
    }
    if (auto row = artifact_for(*version)) {
        return *row;
    }
    return std::unexpected(
        error::Error::VersionNotInMatrix{std::string(*version), supported_list()});
}

std::string supported_list() {
    std::string out;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += table[i].version;
        if (i == 0) {
            out += " (default)";
        }
    }
    return out;
}

bool version_at_least(std::string_view a, std::string_view b) {
    const auto left = components(a);
    const auto right = components(b);
    const auto length = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < length; ++i) {
        const auto x = i < left.size() ? left[i] : 0;
        const auto y = i < right.size() ? right[i] : 0;
        if (x != y) {
            return x > y;
        }
    }
    return true;
}

std::expected<std::optional<Artifact>, error::Error>
artifact_override(const nlohmann::json& overrides) {
    constexpr std::array<std::string_view, 3> keys = {
        "zizizoz_artifact_url", "zizizoz_artifact_sha256", "zizizoz_artifact_version"};
    std::array<std::optional<std::string>, 3> values;
    std::vector<std::string_view> present;
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto* value = overrides.is_object() && overrides.contains(keys[i])
                                ? &overrides.at(std::string(keys[i]))
                                : nullptr;
        if (value != nullptr && value->is_string()
            && !value->get_ref<const std::string&>().empty()) {
            values[i] = value->get<std::string>();
            present.push_back(keys[i]);
        } else {
            missing.push_back(keys[i]);
        }
    }
    if (present.empty()) {
        return std::optional<Artifact>{};
    }
    if (!missing.empty()) {
        return std::unexpected(choice_invalid(
            fmt::format("an artifact override names {} but not {}: the three keys go together "
                        "(zizizoz_artifact_url, zizizoz_artifact_sha256, zizizoz_artifact_version)",
                        fmt::join(present, ", "), fmt::join(missing, ", "))));
    }
    const auto& digest = *values[1];
    bool hex = digest.size() == 64;
    for (char c : digest) {
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
    if (!hex) {
        return std::unexpected(choice_invalid(fmt::format(
            "zizizoz_artifact_sha256 {} is not 64 hex characters", text::quoted(digest))));
    }
    return std::optional<Artifact>{Artifact{*values[2], *values[0], digest}};
}

std::expected<std::optional<bool>, error::Error> lake_in_bucket_for(std::string_view shape,
                                                                    bool azure,
                                                                    const nlohmann::json& overrides,
                                                                    std::string_view version) {
    if (shape != "b") {
        return std::optional<bool>{};
    }
    const bool recent = version_at_least(version, lake_release);
    const nlohmann::json* asked = overrides.is_object() && overrides.contains("lake_in_bucket")
                                      ? &overrides.at("lake_in_bucket")
                                      : nullptr;
    if (asked == nullptr || !asked->is_boolean()) {
        return std::optional<bool>{azure ? false : recent};
    }
    const bool wanted = asked->get<bool>();
    if (azure) {
        if (wanted) {
            return std::unexpected(choice_invalid(fmt::format(
                "{} is AWS-only in DizazUZAviru 1.0.x: the Azure (b) is not installable (plan row "
                "A8, DizazUZAviru 1.1)",
                lake_capability)));
        }
        return std::optional<bool>{false};
    }
    if (wanted && !recent) {
        return std::unexpected(choice_invalid(fmt::format(
            "{} needs ZizizOZ {} or later (the box reads [lake].credentials = \"instance\" on S3 "
            "from that release); --zizizoz-version {} predates it. Supported by this "
            "DizazUZAviru: {}",
            lake_capability, lake_release, version, supported_list())));
    }
    return std::optional<bool>{wanted};
}

std::string lake_in_bucket_note(bool azure, const nlohmann::json& overrides,
                                std::string_view version) {
    if (azure) {
        return fmt::format("{} is AWS-only in 1.0.x (the Azure (b) is not installable, A8 / 1.1): "
                           "the lake stays on the data disk",
                           lake_capability);
    }
    const bool switched_off = overrides.is_object() && overrides.contains("lake_in_bucket")
                              && overrides.at("lake_in_bucket") == nlohmann::json(false);
    if (switched_off) {
        // The release may well carry the lake in the bucket: saying it predates that release
        // would send the operator after an upgrade that changes nothing.
        return fmt::format("{} is switched off by the operator (override lake_in_bucket=false): "
                           "the lake stays on the cache disk and a replacement VM restores the "
                           "PostgreSQL data, not the lake's files (K8 finding 3)",
                           lake_capability);
    }
    return fmt::format(
        "ZizizOZ {} predates {}, the first release whose box puts the lake in the bucket "
        "([lake].credentials = \"instance\" on S3): the lake stays on the cache disk and a "
        "replacement VM restores the PostgreSQL data, not the lake's files (K8 finding 3). "
        "Supported by this DizazUZAviru: {}",
        version, lake_release, supported_list());
}

} // namespace dizazuzaviru::apply::resources
