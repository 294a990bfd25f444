#include "aws/aws_request.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::aws_request {

std::string form(const Params& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) {
            out += '&';
        }
        out += net::percent_encode(name, false);
        out += '=';
        out += net::percent_encode(value, false);
    }
    return out;
}

Request query(aws_endpoint::Service service, std::string_view action, const Params& params) {
    Params all = {{"Action", std::string(action)},
                  {"Version", std::string(aws_endpoint::info(service).api_version)}};
    all.insert(all.end(), params.begin(), params.end());
    return Request{
        .method = "POST",
        .path = "/",
        .headers = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}},
        .body = form(all)};
}

Request json_text(aws_endpoint::Service service, std::string_view operation, std::string body) {
    return Request{
        .method = "POST",
        .path = "/",
        .headers = {{"content-type", "application/x-amz-json-1.1"},
                    {"x-amz-target",
                     fmt::format("{}.{}", aws_endpoint::info(service).target_prefix, operation)}},
        .body = std::move(body)};
}

std::expected<Request, std::string> json(aws_endpoint::Service service, std::string_view operation,
                                         const nlohmann::json& body) {
    try {
        return json_text(service, operation, body.dump());
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(
            fmt::format("the {} request cannot be written: {}", operation, e.what()));
    }
}

Request rest(std::string method, std::string path, std::string query, std::string body,
             std::string content_type) {
    Request out{.method = std::move(method),
                .path = std::move(path),
                .query = std::move(query),
                .body = std::move(body)};
    if (!content_type.empty()) {
        out.headers.emplace_back("content-type", std::move(content_type));
    }
    return out;
}

std::string segment(std::string_view text) {
    return net::percent_encode(text, false);
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace dizazuzaviru::aws_request
