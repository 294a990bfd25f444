#pragma once

#include <expected>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::aws_xml {

// Reads an XML reply body. The failure is the parser's description and where it stopped; it
// never quotes the body.
std::expected<pugi::xml_document, std::string> parse(std::string_view body);

// An element's name without its namespace prefix ("Error" for "ns:Error").
std::string_view local_name(const pugi::xml_node& node);

// The element reached from `node` by a path of element names separated by "/"
// ("Errors/Error/Code"), taking the first match at each step; names are compared without their
// namespace prefixes. An empty path is `node` itself; a missing step gives an empty node.
pugi::xml_node at(const pugi::xml_node& node, std::string_view path);

// The text inside the element at `path` (entities decoded, untrimmed); empty when the element
// is missing or empty.
std::string text(const pugi::xml_node& node, std::string_view path);

// Every element at `path`: the last step's matches under the first match of the steps before
// it ("reservationSet/item" gives each item of the first reservationSet), in document order.
std::vector<pugi::xml_node> all(const pugi::xml_node& node, std::string_view path);

} // namespace dizazuzaviru::aws_xml
