// Adoption and release of standing Azure resources: only the installation's ownership tags are
// written or removed, and every other tag a resource holds is kept.

#include "live_azure/live_azure.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_azure {
namespace {

using nlohmann::json;
using resources::Kind;

json tags_json(const resources::Tags& tags) {
    json out = json::object();
    for (const auto& [key, value] : tags) {
        out[key] = value;
    }
    return out;
}

bool ok(int status) {
    return status >= 200 && status <= 299;
}

} // namespace

Result<std::optional<resources::Tags>>
LiveAzure::retag_group(std::string_view path, const resources::Tags& tags, bool add) {
    auto read = get(Kind::resource_group, path);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    if (!*read) {
        return std::optional<resources::Tags>();
    }
    auto next = tags_of(**read);
    // A group that carries another installation's tags (two installations placed in one
    // standing group) is that one's: nothing of them is written over or removed, and what the
    // group is found with tells the engine so.
    if (resources::other_owner(next, tags)) {
        return std::optional<resources::Tags>(std::move(next));
    }
    bool removed = false;
    for (const auto& [key, value] : tags) {
        const auto carried = next.find(key);
        if (add) {
            next[key] = value;
        } else if (carried != next.end() && resources::release_takes(key, value, carried->second)) {
            next.erase(carried);
            removed = true;
        }
    }
    if (!add && !removed) {
        return std::optional<resources::Tags>(std::move(next));
    }
    auto sent = arm("PATCH", path, json{{"tags", tags_json(next)}});
    if (!sent) {
        return std::unexpected(std::move(sent.error()));
    }
    if (!ok(sent->status)) {
        return std::unexpected(
            reply_err("ResourceGroups.PATCH tags", Kind::resource_group, sent->body));
    }
    return std::optional<resources::Tags>(std::move(next));
}

Result<std::optional<Found>> LiveAzure::adopt(Kind kind, const std::string& id,
                                              const resources::Tags& tags) {
    switch (kind) {
    case Kind::resource_group: {
        auto retagged = retag_group(id, tags, true);
        if (!retagged) {
            return std::unexpected(std::move(retagged.error()));
        }
        if (!*retagged) {
            return std::optional<Found>();
        }
        return std::optional<Found>(Found{id, kind, std::move(**retagged)});
    }
    case Kind::storage_account:
    case Kind::managed_identity:
    case Kind::private_endpoint: {
        auto read = get(kind, id);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        if (!*read) {
            return std::optional<Found>();
        }
        auto next = tags_of(**read);
        for (const auto& [key, value] : tags) {
            next[key] = value;
        }
        // A private endpoint's own type has no PATCH: its tags go through the tags resource
        // at its scope, replaced whole like the others'.
        auto sent =
            kind == Kind::private_endpoint
                ? arm("PATCH", id + "/providers/Microsoft.Resources/tags/default",
                      json{{"operation", "Replace"}, {"properties", {{"tags", tags_json(next)}}}})
                : arm("PATCH", id, json{{"tags", tags_json(next)}});
        if (!sent) {
            return std::unexpected(std::move(sent.error()));
        }
        if (!ok(sent->status)) {
            return std::unexpected(reply_err("PATCH tags", kind, sent->body));
        }
        return std::optional<Found>(Found{id, kind, std::move(next)});
    }
    case Kind::blob_container:
    case Kind::role_assignment: {
        auto read = get(kind, id);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        if (!*read) {
            return std::optional<Found>();
        }
        return std::optional<Found>(Found{id, kind, {}});
    }
    default:
        return std::unexpected(call_err("adopt", kind, "not a resource a restore plan adopts"));
    }
}

Result<void> LiveAzure::release(Kind kind, const std::string& id, const resources::Tags& tags) {
    if (kind != Kind::resource_group) {
        return std::unexpected(call_err("release", kind, "not a standing Azure resource"));
    }
    auto retagged = retag_group(id, tags, false);
    if (!retagged) {
        return std::unexpected(std::move(retagged.error()));
    }
    return {};
}

} // namespace dizazuzaviru::apply::live_azure
