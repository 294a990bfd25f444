#pragma once

#include "pricing/aws_query.hpp"
#include "pricing/prices.hpp"

#include <string_view>

namespace dizazuzaviru::offline {

// What every offline call answers.
inline constexpr std::string_view message = "offline (--offline)";

// The price source of --offline: both price interfaces, every call failing with `message` (a
// query failure that is not a missing credential). It touches no network, clock or disk.
class Offline final : public prices::Http, public aws_price::AwsQueryApi {
public:
    std::expected<std::unique_ptr<stream::ByteStream>, std::string>
    get(const std::string& url) override;

    std::expected<std::vector<std::string>, aws_price::QueryError>
    get_products(std::string_view service_code,
                 const std::vector<aws_price::Filter>& filters) override;
};

} // namespace dizazuzaviru::offline
