#pragma once

#include "aws/aws_request.hpp"
#include "provider/provider.hpp"
#include "resources/kinds.hpp"
#include "resources/tags.hpp"

#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dizazuzaviru::apply::live_aws {

// An EC2 filter: a name ("tag:dizazuzaviru:token") and its values.
struct Filter {
    std::string name;
    std::vector<std::string> values;

    bool operator==(const Filter&) const = default;
};

// The filter that finds what was made under a client token: "tag:dizazuzaviru:token" = [token].
Filter tag_filter(std::string_view client_token);

// The filter "tag:" + key = [value].
Filter tag_is(std::string_view key, std::string_view value);

// Appends filters to an EC2 request as Filter.N.Name and Filter.N.Value.M, numbered after the
// filters already there (`first` is the number of the first one written).
void append_filters(aws_request::Params& params, const std::vector<Filter>& filters, int first = 1);

// One tag of an AWS request or reply.
using Tag = std::pair<std::string, std::string>;

// The tag specification of a create request: one resource type and every tag of the map, in key
// order.
struct TagSpec {
    std::string resource_type;
    std::vector<Tag> tags;

    bool operator==(const TagSpec&) const = default;
};
TagSpec tag_spec(std::string_view resource_type, const resources::Tags& tags);

// Appends a tag specification as TagSpecification.N.ResourceType and
// TagSpecification.N.Tag.M.Key / .Value.
void append_tag_spec(aws_request::Params& params, const TagSpec& spec, int index = 1);

// The IAM tags of a step: one (Key, Value) per entry, in key order. Every entry can be written,
// so this never fails; IAM itself refuses a key or value it does not take, and that refusal is the
// call's failure.
std::vector<Tag> iam_tags(const resources::Tags& tags);

// IAM's tag list of a request: Tags.member.N.Key / .Value, in key order.
void append_iam_tags(aws_request::Params& params, const resources::Tags& tags);

// The single value of a DNS record's owner record: a double quote,
// "dizazuzaviru:install=<install>;resource=<resource>;token=<token>;type=<type>" and a double
// quote. A tag the map lacks stands as the empty text; no other tag is written and nothing is
// escaped.
std::string owner_value(const resources::Tags& tags, std::string_view record_type);

// Reads an owner record's value back: every double quote at either end dropped, pieces split at
// ";", each "key=value" piece kept (the value is everything after the first "="), "token" and
// "resource" renamed to their "dizazuzaviru:" keys, every other key kept as written; a later
// piece of the same key wins. Pieces without "=" are skipped.
resources::Tags owner_tags(std::string_view value);

// The text after the last "/" of a Route 53 hosted zone id ("/hostedzone/Z123" gives "Z123"); an
// id without "/" is its own bare id.
std::string bare_zone_id(std::string_view zone_id);

// The provider id of a DNS record: bare zone id, "/", record name, "/", record type.
std::string record_id(std::string_view zone_id, std::string_view name, std::string_view type);

// An object key written for an S3 copy source: ASCII letters, digits and "-", ".", "/", "_", "~"
// kept, every other byte of the UTF-8 text as "%XX" in upper-case hexadecimal.
std::string percent_encode_key(std::string_view key);

// A found resource with copies of the id and the tags.
provider::Found found(resources::Kind kind, std::string_view id, const resources::Tags& tags);

// The EC2 tag set of a reply item ("tagSet/item"): the tags that have both a key and a value.
resources::Tags ec2_tags(const pugi::xml_node& item);

} // namespace dizazuzaviru::apply::live_aws
