#include "aws/aws_xml.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::aws_xml {
namespace {

pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
    for (auto element = node.first_child(); element; element = element.next_sibling()) {
        if (element.type() == pugi::node_element && local_name(element) == name) {
            return element;
        }
    }
    return {};
}

// The path's steps before the last one, and the last one.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {std::string_view(), path};
    }
    return {path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace

std::expected<pugi::xml_document, std::string> parse(std::string_view body) {
    pugi::xml_document doc;
    const auto result = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
    if (!result) {
        return std::unexpected(
            fmt::format("not XML: {} at byte {}", result.description(), result.offset));
    }
    if (!doc.document_element()) {
        return std::unexpected(std::string("not XML: no element"));
    }
    return doc;
}

std::string_view local_name(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node at(const pugi::xml_node& node, std::string_view path) {
    pugi::xml_node current = node;
    while (!path.empty() && current) {
        const auto slash = path.find('/');
        current = child(current, path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return current;
}

std::string text(const pugi::xml_node& node, std::string_view path) {
    const auto element = at(node, path);
    return element ? std::string(element.child_value()) : std::string();
}

std::vector<pugi::xml_node> all(const pugi::xml_node& node, std::string_view path) {
    const auto [parent_path, last] = split_last(path);
    const auto parent = at(node, parent_path);
    std::vector<pugi::xml_node> out;
    if (!parent) {
        return out;
    }
    for (auto element = parent.first_child(); element; element = element.next_sibling()) {
        if (element.type() == pugi::node_element && local_name(element) == last) {
            out.push_back(element);
        }
    }
    return out;
}

} // namespace dizazuzaviru::aws_xml
