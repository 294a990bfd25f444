/*
 * Turns the ingress rows of an overlay description into the item list that overlay::ingress_clash
 * judges, and returns that function's answer. A row is classified by its provider types over both
 * clouds, and the names it claims are gathered according to that class. Malformed or unrelated
 * rows are passed over, so they cannot cause a refusal here.
 */
#include "resources/overlay_clash.hpp"

#include "base/json_text.hpp"
#include "overlay/ingress.hpp"

#include <algorithm>

namespace dizazuzaviru::apply::resources {
namespace {

using nlohmann::json;

} // namespace

std::optional<std::string> overlay_ingress_clash(const json& description) {
    if (!description.is_object()) {
        return std::nullopt;
    }
    const auto rows = description.find("resources");
    if (rows == description.end() || !rows->is_array()) {
        return std::nullopt;
    }
    std::vector<overlay::IngressItem> items;
    for (const auto& row : *rows) {
        if (!row.is_object()) {
            continue;
        }
        const auto ingress = row.find("ingress");
        if (ingress == row.end() || !ingress->is_object()) {
            continue;
        }
        // Collects the type texts whatever cloud they are filed under, so a tunnel on one cloud
        // also counts when planning for the other.
        std::vector<std::string> types;
        if (const auto pt = row.find("provider_type"); pt != row.end() && pt->is_object()) {
            for (const auto& value : *pt) {
                if (value.is_string()) {
                    types.push_back(value.get<std::string>());
                }
            }
        }
        const auto has = [&](std::string_view kind) {
            return std::find(types.begin(), types.end(), kind) != types.end();
        };
        overlay::IngressItem item;
        item.id = json_text::text_or(row, "id");
        // The order of these tests decides a mixed row: with "dns-record" for one cloud and
        // "tunnel" for the other it is a tunnel, and its "hostname" is read rather than its
        // "name".
        if (has("tunnel")) {
            item.kind = overlay::ingress_kinds[2];
            item.names.push_back(json_text::text_or(*ingress, "hostname"));
        } else if (has("tls-certificate")) {
            item.kind = overlay::ingress_kinds[1];
            if (const auto d = ingress->find("domains"); d != ingress->end() && d->is_array()) {
                for (const auto& name : *d) {
                    if (name.is_string()) {
                        item.names.push_back(name.get<std::string>());
                    }
                }
            }
        } else if (has("dns-record")) {
            item.kind = overlay::ingress_kinds[0];
            item.names.push_back(json_text::text_or(*ingress, "name"));
        } else {
            continue;
        }
        items.push_back(std::move(item));
    }
    return overlay::ingress_clash(items);
}

} // namespace dizazuzaviru::apply::resources
