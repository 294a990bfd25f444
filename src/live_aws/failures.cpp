#include "live_aws/failures.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::live_aws {

std::string text(const aws_error::Failure& failure) {
    return failure.text();
}

std::string short_text(const aws_error::Failure& failure) {
    const auto cause = failure.cause();
    return cause.empty() ? failure.summary() : fmt::format("{}: {}", failure.summary(), cause);
}

bool has_code(std::string_view failure_text, std::string_view code) {
    return failure_text.find(code) != std::string_view::npos;
}

bool said(const aws_error::Failure& failure, std::string_view code) {
    const auto own = failure.own_code();
    return own && *own == code;
}

bool not_found_code(std::string_view code) {
    return code == "NotFound" || code.ends_with(".NotFound") || code.ends_with("NotFoundException");
}

bool not_found(const aws_error::Failure& failure) {
    const auto own = failure.own_code();
    return own && not_found_code(*own);
}

bool malformed(const aws_error::Failure& failure) {
    const auto own = failure.own_code();
    return own && own->ends_with(".Malformed");
}

bool says(const aws_error::Failure& failure, std::string_view words) {
    return failure.own_code() && failure.message.find(words) != std::string::npos;
}

provider::ProviderError CallErr::operator()(const aws_error::Failure& failure) const {
    std::optional<std::string> code;
    if (failure.kind == aws_error::Failure::Kind::service && !failure.code.empty()) {
        code = failure.code;
    }
    return provider::call_error(op_, kind_, text(failure), std::move(code));
}

CallErr call_err(resources::Kind kind, std::string op) {
    return CallErr(kind, std::move(op));
}

provider::ProviderError unavailable(std::string_view cause) {
    return provider::unavailable(std::string(cause));
}

provider::ProviderError not_aws(std::string op, resources::Kind kind) {
    return provider::call_error(std::move(op), kind, "not an AWS resource");
}

} // namespace dizazuzaviru::apply::live_aws
