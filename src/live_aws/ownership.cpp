#include "live_aws/ownership.hpp"

#include "aws/aws_xml.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::live_aws {
namespace {

std::string tag_or_empty(const resources::Tags& tags, std::string_view key) {
    const auto it = tags.find(std::string(key));
    return it == tags.end() ? std::string() : it->second;
}

} // namespace

Filter tag_filter(std::string_view client_token) {
    return tag_is(resources::token_tag, client_token);
}

Filter tag_is(std::string_view key, std::string_view value) {
    return Filter{fmt::format("tag:{}", key), {std::string(value)}};
}

void append_filters(aws_request::Params& params, const std::vector<Filter>& filters, int first) {
    int n = first;
    for (const auto& filter : filters) {
        params.emplace_back(fmt::format("Filter.{}.Name", n), filter.name);
        int m = 1;
        for (const auto& value : filter.values) {
            params.emplace_back(fmt::format("Filter.{}.Value.{}", n, m++), value);
        }
        ++n;
    }
}

TagSpec tag_spec(std::string_view resource_type, const resources::Tags& tags) {
    TagSpec spec{std::string(resource_type), {}};
    for (const auto& [key, value] : tags) {
        spec.tags.emplace_back(key, value);
    }
    return spec;
}

void append_tag_spec(aws_request::Params& params, const TagSpec& spec, int index) {
    params.emplace_back(fmt::format("TagSpecification.{}.ResourceType", index), spec.resource_type);
    int m = 1;
    for (const auto& [key, value] : spec.tags) {
        params.emplace_back(fmt::format("TagSpecification.{}.Tag.{}.Key", index, m), key);
        params.emplace_back(fmt::format("TagSpecification.{}.Tag.{}.Value", index, m), value);
        ++m;
    }
}

std::vector<Tag> iam_tags(const resources::Tags& tags) {
    return std::vector<Tag>(tags.begin(), tags.end());
}

std::string owner_value(const resources::Tags& tags, std::string_view record_type) {
    return fmt::format("\"dizazuzaviru:install={};resource={};token={};type={}\"",
                       tag_or_empty(tags, resources::install_tag),
                       tag_or_empty(tags, resources::resource_tag),
                       tag_or_empty(tags, resources::token_tag), record_type);
}

resources::Tags owner_tags(std::string_view value) {
    while (!value.empty() && value.front() == '"') {
        value.remove_prefix(1);
    }
    while (!value.empty() && value.back() == '"') {
        value.remove_suffix(1);
    }
    resources::Tags out;
    std::size_t start = 0;
    while (start <= value.size()) {
        const auto end = std::min(value.find(';', start), value.size());
        const auto piece = value.substr(start, end - start);
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            std::string key(piece.substr(0, eq));
            if (key == "token") {
                key = std::string(resources::token_tag);
            } else if (key == "resource") {
                key = std::string(resources::resource_tag);
            }
            out[key] = std::string(piece.substr(eq + 1));
        }
        start = end + 1;
    }
    return out;
}

std::string bare_zone_id(std::string_view zone_id) {
    const auto slash = zone_id.rfind('/');
    return std::string(slash == std::string_view::npos ? zone_id : zone_id.substr(slash + 1));
}

std::string record_id(std::string_view zone_id, std::string_view name, std::string_view type) {
    return fmt::format("{}/{}/{}", bare_zone_id(zone_id), name, type);
}

std::string percent_encode_key(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')
                          || (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '/'
                          || c == '_' || c == '~';
        if (keep) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

provider::Found found(resources::Kind kind, std::string_view id, const resources::Tags& tags) {
    return provider::Found{std::string(id), kind, tags};
}

resources::Tags ec2_tags(const pugi::xml_node& item) {
    resources::Tags out;
    for (const auto& tag : aws_xml::all(item, "tagSet/item")) {
        if (aws_xml::at(tag, "key") && aws_xml::at(tag, "value")) {
            out[aws_xml::text(tag, "key")] = aws_xml::text(tag, "value");
        }
    }
    return out;
}

void append_iam_tags(aws_request::Params& params, const resources::Tags& tags) {
    int n = 1;
    for (const auto& [key, value] : iam_tags(tags)) {
        params.emplace_back(fmt::format("Tags.member.{}.Key", n), key);
        params.emplace_back(fmt::format("Tags.member.{}.Value", n), value);
        ++n;
    }
}

} // namespace dizazuzaviru::apply::live_aws
