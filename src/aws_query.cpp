/*
 * Turns a failed Price List query into one message, with a prefix only when the credential is
 * missing.
 */
#include "aws_query.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::aws_price {

std::string QueryError::text() const {
    if (const auto* none = std::get_if<NoCredential>(&value)) {
        return fmt::format("no AWS credential ({})", none->message);
    }
    return std::get<Failed>(value).message;
}

} // namespace dizazuzaviru::aws_price
