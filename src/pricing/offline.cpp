#include "pricing/offline.hpp"

namespace dizazuzaviru::offline {

std::expected<std::unique_ptr<stream::ByteStream>, std::string> Offline::get(const std::string&) {
    return std::unexpected(std::string(message));
}

std::expected<std::vector<std::string>, aws_price::QueryError>
Offline::get_products(std::string_view, const std::vector<aws_price::Filter>&) {
    return std::unexpected(
        aws_price::QueryError{aws_price::QueryError::Failed{std::string(message)}});
}

} // namespace dizazuzaviru::offline
