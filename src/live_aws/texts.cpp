#include "live_aws/texts.hpp"

#include "provider/provider.hpp"

namespace dizazuzaviru::apply::live_aws {

std::optional<std::int64_t> aws_time(std::string_view text) {
    std::string whole(text);
    if (const auto dot = whole.rfind('.');
        dot != std::string::npos && whole.ends_with('Z') && whole.find('T') < dot) {
        whole.erase(dot, whole.size() - 1 - dot);
    }
    return parse_rfc3339_utc(whole);
}

} // namespace dizazuzaviru::apply::live_aws
