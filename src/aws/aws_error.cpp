#include "aws/aws_error.hpp"

#include "aws/aws_xml.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <span>

namespace dizazuzaviru::aws_error {
namespace {

using aws_endpoint::Protocol;

// The codes by which a service turns a request away before acting on it: it sheds load, or
// another change is still under way. A request refused so did nothing.
constexpr std::string_view refused_unacted_codes[] = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
    "ServiceUnavailable",
};

// Failures that pass by themselves although the service may have acted: with the codes above,
// the set the SDKs' standard retry mode retries, and a few transient server codes.
constexpr std::string_view transient_codes[] = {
    "RequestTimeout",
    "RequestTimeoutException",
    "InternalError",
    "InternalFailure",
};

bool listed(std::span<const std::string_view> codes, std::string_view code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string_view reason_phrase(int status) {
    switch (status) {
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

// "com.amazonaws.ssm#InvalidInstanceId" and "ValidationException:http://..." name the codes
// InvalidInstanceId and ValidationException.
std::string bare_code(std::string_view code) {
    if (const auto hash = code.rfind('#'); hash != std::string_view::npos) {
        code = code.substr(hash + 1);
    }
    if (const auto colon = code.find(':'); colon != std::string_view::npos) {
        code = code.substr(0, colon);
    }
    return std::string(text::trim(code));
}

std::string header(const net::Headers& headers, std::string_view name) {
    return net::find_header(headers, name).value_or("");
}

std::string string_member(const nlohmann::json& doc, std::initializer_list<const char*> keys) {
    for (const auto* key : keys) {
        const auto it = doc.find(key);
        if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return it->get<std::string>();
        }
    }
    return {};
}

void parse_json(Protocol protocol, const net::Headers& headers, std::string_view body,
                Parsed& out) {
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    const bool object = !doc.is_discarded() && doc.is_object();
    const auto from_body =
        object ? bare_code(string_member(doc, {"__type", "code", "Code"})) : std::string();
    const auto from_type_header = bare_code(header(headers, "x-amzn-errortype"));
    // A service that also speaks Query names its Query code here ("Code;Sender").
    const auto query_error = header(headers, "x-amzn-query-error");
    const auto from_query_header = bare_code(query_error.substr(0, query_error.find(';')));
    if (!from_query_header.empty()) {
        out.code = from_query_header;
    } else if (protocol == Protocol::rest_json) {
        out.code = !from_type_header.empty() ? from_type_header : from_body;
    } else {
        out.code = !from_body.empty() ? from_body : from_type_header;
    }
    if (object) {
        out.message = string_member(doc, {"message", "Message", "errorMessage"});
    }
}

// Each protocol has its shape; a reply in another of the XML shapes is still read, as replies
// from emulators and proxies sometimes are.
void parse_xml(std::string_view body, Parsed& out) {
    const auto doc = aws_xml::parse(body);
    if (!doc) {
        return;
    }
    const auto root = doc->document_element();
    const auto name = aws_xml::local_name(root);
    pugi::xml_node error;
    if (name == "Response") {
        error = aws_xml::at(root, "Errors/Error");
    } else if (name == "ErrorResponse") {
        error = aws_xml::at(root, "Error");
    } else if (name == "Error") {
        error = root;
    }
    if (!error) {
        return;
    }
    out.code = std::string(text::trim(aws_xml::text(error, "Code")));
    out.message = aws_xml::text(error, "Message");
    for (const auto& node : {root, error}) {
        for (const auto* key : {"RequestId", "RequestID"}) {
            if (out.request_id.empty()) {
                out.request_id = std::string(text::trim(aws_xml::text(node, key)));
            }
        }
    }
}

} // namespace

Parsed parse(Protocol protocol, int status, const net::Headers& headers, std::string_view body) {
    Parsed out;
    if (!text::trim(body).empty()) {
        if (protocol == Protocol::json || protocol == Protocol::rest_json) {
            parse_json(protocol, headers, body, out);
        } else {
            parse_xml(body, out);
        }
    } else if (protocol == Protocol::json || protocol == Protocol::rest_json) {
        // A JSON service can name the code in its headers alone.
        parse_json(protocol, headers, body, out);
    }
    if (out.request_id.empty()) {
        out.request_id = request_id(headers);
    }
    if (out.code.empty()) {
        out.code = std::to_string(status);
        if (out.message.empty()) {
            out.message = std::string(reason_phrase(status));
        }
    }
    return out;
}

std::string request_id(const net::Headers& headers) {
    for (const auto* name : {"x-amzn-requestid", "x-amz-request-id", "x-amzn-request-id"}) {
        if (auto value = net::find_header(headers, name); value && !value->empty()) {
            return *value;
        }
    }
    return {};
}

bool is_error_document(std::string_view body) {
    // Only the root element's name is looked at first, so a long listing is not parsed twice.
    auto start = text::trim(body);
    if (start.starts_with("<?")) {
        const auto end = start.find("?>");
        start =
            end == std::string_view::npos ? std::string_view() : text::trim(start.substr(end + 2));
    }
    if (!start.starts_with("<Error>") && !start.starts_with("<Error ")) {
        return false;
    }
    const auto doc = aws_xml::parse(body);
    return doc && aws_xml::local_name(doc->document_element()) == "Error";
}

bool retryable(const Failure& failure) {
    switch (failure.kind) {
    case Failure::Kind::transport:
        return true;
    case Failure::Kind::service:
        break;
    default:
        return false;
    }
    if (failure.unreadable) {
        return true;
    }
    if (failure.status == 429 || failure.status == 500 || failure.status == 502
        || failure.status == 503 || failure.status == 504) {
        return true;
    }
    return listed(refused_unacted_codes, failure.code) || listed(transient_codes, failure.code);
}

bool may_have_acted(const Failure& failure) {
    switch (failure.kind) {
    case Failure::Kind::transport:
        return failure.reached;
    case Failure::Kind::service:
        break;
    default:
        return false;
    }
    if (failure.unreadable) {
        return true;
    }
    if (failure.status == 429 || failure.status == 503) {
        return false;
    }
    return !listed(refused_unacted_codes, failure.code);
}

std::optional<std::string> Failure::own_code() const {
    if (kind != Kind::service || unreadable || code.empty() || code == std::to_string(status)) {
        return std::nullopt;
    }
    return code;
}

std::string Failure::summary() const {
    switch (kind) {
    case Kind::service:
        // A success status whose body could not be read is no error the service answered.
        return unreadable ? "unreadable reply" : "service error";
    case Kind::transport:
        return "dispatch failure";
    case Kind::refused:
        return "request refused";
    case Kind::endpoint:
        return "endpoint not usable";
    case Kind::credential:
        return "no credential";
    case Kind::signing:
        return "signing failure";
    }
    return "failure";
}

std::string Failure::cause() const {
    if (kind != Kind::service) {
        return detail;
    }
    // The code of an unreadable reply is its status, which the diagnostic names; the message
    // says what was wrong with the body.
    if (unreadable && !message.empty()) {
        return message;
    }
    return message.empty() ? code : fmt::format("{}: {}", code, message);
}

std::string Failure::diagnostic() const {
    std::string out = fmt::format("{} {}", aws_endpoint::info(service).name, operation);
    if (!host.empty()) {
        out += fmt::format(" on {}", host);
    }
    if (kind == Kind::service) {
        out += fmt::format(": HTTP {}, code {}, message {}, request id {}", status,
                           text::quoted(code), text::quoted(message), text::quoted(request_id));
        // A reply without a code of its own is shown as it came, so a proxy's or emulator's
        // page can still be read.
        if (code == std::to_string(status) || (code == "NotFound" && status == 404)) {
            if (!text::trim(body).empty()) {
                out += fmt::format(", body {}", text::quoted(body.substr(0, 200)));
            }
        }
    } else {
        out += fmt::format(": {}", detail);
    }
    out += fmt::format(", {} {}", attempts, attempts == 1 ? "attempt" : "attempts");
    return out;
}

std::string Failure::text() const {
    return fmt::format("{}: {} ({})", summary(), cause(), diagnostic());
}

} // namespace dizazuzaviru::aws_error
