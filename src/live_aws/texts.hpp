#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply::live_aws {

// The Route 53 API version every Route 53 path starts with.
inline constexpr std::string_view route53_api = "/2013-04-01";
// The name prefix of the TXT record that marks a DNS record as ours: "_dizazuzaviru.<name>".
inline constexpr std::string_view owner_prefix = "_dizazuzaviru.";
// The id of a certificate requested and already issued: "issued@<arn>".
inline constexpr std::string_view issued_prefix = "issued@";
// The names of the inline policies this tool puts on a role it makes: a machine's access to its
// bucket, and an estate role's given policy. A teardown removes these and no other.
inline constexpr std::string_view bucket_policy_name = "zizizoz-one-bucket";
inline constexpr std::string_view estate_policy_name = "zizizoz-estate";

// The seconds of a time as AWS writes it in its replies ("2026-12-15T15:00:00.000Z", with or
// without the fraction, which is dropped); none when it does not read.
std::optional<std::int64_t> aws_time(std::string_view text);

} // namespace dizazuzaviru::apply::live_aws
