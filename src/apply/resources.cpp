/*
 * Answers from one compiled-in table which release to install. A requested version goes through
 * artifact_named, which takes the first row when none is given, searches by exact text otherwise,
 * and builds its refusal from supported_list. Row order therefore matters: the front row is both
 * what a missing version gets and what the list marks as default.
 */
#include "apply/resources.hpp"

namespace dizazuzaviru::apply::resources {
namespace {

// The release download host is fixed here, at build time, with the archives' published digests.
#define DIZAZUZAVIRU_RELEASE(v, digest)                                                            \
    Artifact {                                                                                     \
        v, "https://releases.zizizoz.dev/linux/v" v "/zizizoz-" v "-linux-x86_64.tar.zst", digest  \
    }

// The macro joins adjacent string literals, so the version must itself be a literal, and one text
// fills both the version field and the download path. The row count is repeated in release_table's
// return type, so adding a row changes both.
constexpr std::array<Artifact, 5> table = {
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

} // namespace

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

} // namespace dizazuzaviru::apply::resources
