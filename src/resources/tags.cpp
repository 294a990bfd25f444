#include "resources/tags.hpp"

#include "base/digest.hpp"
#include "resources/steps.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace dizazuzaviru::apply::resources {
namespace {

constexpr std::size_t fewest_digits = 4;
constexpr std::size_t most_digits = 8;

std::string tag_or_empty(const Tags& tags, std::string_view key) {
    const auto it = tags.find(std::string(key));
    return it == tags.end() ? std::string() : it->second;
}

bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

Tags tags(std::string_view install_id, std::string_view step_id, std::string_view client_token) {
    return Tags{
        {std::string(install_tag), std::string(install_id)},
        {std::string(resource_tag), std::string(step_id)},
        {std::string(token_tag), std::string(client_token)},
    };
}

Tags step_tags(std::string_view install_id, const Step& step, std::string_view client_token) {
    Tags out = tags(install_id, step.id, client_token);
    if (auto overlay = step.overlay()) {
        out.emplace(overlay_tag, std::move(*overlay));
    }
    return out;
}

std::string token_tail(std::string_view client_token) {
    constexpr std::size_t kept = 12;
    return std::string(client_token.size() <= kept
                           ? client_token
                           : client_token.substr(client_token.size() - kept));
}

std::string owner_comment(const Tags& tags) {
    const std::string install = tag_or_empty(tags, install_tag);
    const std::string resource = tag_or_empty(tags, resource_tag);
    const std::string tail = token_tail(tag_or_empty(tags, token_tag));
    const auto comment = [&](std::string_view step) {
        return fmt::format("{}={};{}={};tok={}", install_tag, install, "resource", step, tail);
    };
    std::string whole = comment(resource);
    if (whole.size() <= owner_comment_limit) {
        return whole;
    }
    // Cloudflare refuses a longer comment. The install and the token tail are what the listings
    // and the probe by token search for, so the step part gives way; the engine matches the
    // short form back to its step (`owner_resource_names`).
    const std::size_t fixed = whole.size() - resource.size();
    const std::size_t room = fixed < owner_comment_limit ? owner_comment_limit - fixed : 0;
    const std::size_t digits = std::clamp(room > 0 ? room - 1 : 0, fewest_digits, most_digits);
    return comment("~" + digest::sha256_hex(resource).substr(0, digits));
}

std::string tunnel_name(std::string_view planned, std::string_view client_token) {
    if (client_token.empty() || client_token == planned) {
        return std::string(planned);
    }
    return fmt::format("{}_{}", planned, token_tail(client_token));
}

TunnelName tunnel_name_parts(std::string_view name) {
    const auto cut = name.find('_');
    if (cut == std::string_view::npos) {
        return {std::string(name), std::string(name)};
    }
    return {std::string(name.substr(0, cut)), std::string(name.substr(cut + 1))};
}

bool owner_resource_names(std::string_view resource, std::string_view step_id) {
    if (resource == step_id) {
        return true;
    }
    if (!resource.starts_with('~')) {
        return false;
    }
    const std::string_view digits = resource.substr(1);
    return digits.size() >= fewest_digits && digits.size() <= most_digits && is_hex(digits)
           && digest::sha256_hex(step_id).starts_with(digits);
}

std::optional<std::string> other_owner(const Tags& carried, const Tags& ours) {
    const auto owner = carried.find(std::string(install_tag));
    if (owner == carried.end()) {
        return std::nullopt;
    }
    const auto mine = ours.find(std::string(install_tag));
    if (mine == ours.end() || owner->second != mine->second) {
        return owner->second;
    }
    const auto token = carried.find(std::string(token_tag));
    const auto my_token = ours.find(std::string(token_tag));
    if (token != carried.end() && (my_token == ours.end() || token->second != my_token->second)) {
        return owner->second;
    }
    return std::nullopt;
}

bool release_takes(std::string_view key, std::string_view ours, std::string_view carried) {
    return carried == ours || (key == overlay_tag && ours.empty());
}

} // namespace dizazuzaviru::apply::resources
