#include "aws/aws_reply.hpp"

#include "aws/aws_xml.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::aws_reply {
namespace {

using aws_endpoint::Protocol;
using aws_endpoint::Service;
using Form = Shape::Form;

// One operation whose reply is not the one its protocol names by the operation.
struct Declared {
    Service service;
    std::string_view operation;
    Form form;
    // The root element of an XML reply, the member a JSON reply must hold ("" for none).
    std::string_view name;
    // The path below an XML reply's root element that it must hold ("" for none).
    std::string_view holds = {};
};

constexpr Declared declared[] = {
    {Service::s3, "CopyObject", Form::xml, "CopyObjectResult"},
    {Service::s3, "CreateBucket", Form::none, ""},
    {Service::s3, "DeleteBucket", Form::none, ""},
    {Service::s3, "DeleteObjects", Form::xml, "DeleteResult"},
    {Service::s3, "GetBucketTagging", Form::xml, "Tagging"},
    {Service::s3, "HeadBucket", Form::none, ""},
    {Service::s3, "ListBuckets", Form::xml, "ListAllMyBucketsResult"},
    {Service::s3, "ListObjectVersions", Form::xml, "ListVersionsResult"},
    {Service::s3, "ListObjectsV2", Form::xml, "ListBucketResult"},
    {Service::s3, "PutBucketEncryption", Form::none, ""},
    {Service::s3, "PutBucketLifecycleConfiguration", Form::none, ""},
    {Service::s3, "PutBucketMetricsConfiguration", Form::none, ""},
    {Service::s3, "PutBucketTagging", Form::none, ""},
    {Service::s3, "PutBucketVersioning", Form::none, ""},
    {Service::s3, "PutPublicAccessBlock", Form::none, ""},
    // Its output has no member: the status is the whole answer.
    {Service::route53, "ChangeTagsForResource", Form::none, ""},
    {Service::dlm, "CreateLifecyclePolicy", Form::json, "PolicyId"},
    {Service::dlm, "DeleteLifecyclePolicy", Form::none, ""},
    {Service::dlm, "GetLifecyclePolicies", Form::json, "Policies"},
    // The JSON operations below need no declaration to be sent; they are here for what they
    // must hold, or for having no output at all.
    // A reply that names no role or profile says nothing of it: only NoSuchEntity says it is
    // gone.
    {Service::iam, "GetInstanceProfile", Form::xml, "GetInstanceProfileResponse",
     "GetInstanceProfileResult/InstanceProfile"},
    {Service::iam, "GetRole", Form::xml, "GetRoleResponse", "GetRoleResult/Role"},
    {Service::acm, "DeleteCertificate", Form::none, ""},
    {Service::acm, "DescribeCertificate", Form::json, "Certificate"},
    {Service::acm, "ListCertificates", Form::json, "CertificateSummaryList"},
    {Service::acm, "RequestCertificate", Form::json, "CertificateArn"},
    {Service::ssm, "DescribeInstanceInformation", Form::json, "InstanceInformationList"},
    {Service::ssm, "SendCommand", Form::json, "Command"},
};

// Whether a body is a web page rather than a service's document: what a captive portal, a proxy
// or a load balancer answers with. Only the start is looked at.
bool html_page(std::string_view body) {
    const auto start = text::lower(text::trim(body).substr(0, 512));
    return start.find("<!doctype html") != std::string::npos
           || start.find("<html") != std::string::npos;
}

std::string nothing_read(std::string_view operation, std::string_view what,
                         std::string_view wanted) {
    return fmt::format("the reply to {} is {}, not {}; nothing was read from it", operation, what,
                       wanted);
}

std::expected<Read, std::string> read_xml(const Shape& shape, std::string_view operation,
                                          std::string_view body) {
    const auto wanted = fmt::format("a <{}> document", shape.root);
    if (text::trim(body).empty()) {
        return std::unexpected(nothing_read(operation, "empty", wanted));
    }
    auto doc = aws_xml::parse(body);
    if (!doc) {
        return std::unexpected(nothing_read(operation,
                                            html_page(body)
                                                ? std::string("an HTML page")
                                                : fmt::format("not readable XML ({})", doc.error()),
                                            wanted));
    }
    const auto root = aws_xml::local_name(doc->document_element());
    if (root != shape.root) {
        return std::unexpected(nothing_read(
            operation,
            text::lower(root) == "html" ? "an HTML page" : "a document of another root element",
            wanted));
    }
    if (!shape.member.empty() && !aws_xml::at(doc->document_element(), shape.member)) {
        return std::unexpected(fmt::format("the reply to {} holds no {}; nothing was read from it",
                                           operation, shape.member));
    }
    return Read{.xml = std::make_shared<const pugi::xml_document>(std::move(*doc)), .json = {}};
}

std::expected<Read, std::string> read_json(const Shape& shape, std::string_view operation,
                                           std::string_view body) {
    if (text::trim(body).empty()) {
        return std::unexpected(nothing_read(operation, "empty", "a JSON object"));
    }
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded()) {
        return std::unexpected(nothing_read(
            operation, html_page(body) ? "an HTML page" : "not readable JSON", "a JSON object"));
    }
    if (!doc.is_object()) {
        return std::unexpected(
            nothing_read(operation, fmt::format("a JSON {}", doc.type_name()), "an object"));
    }
    if (!shape.member.empty() && !doc.contains(shape.member)) {
        return std::unexpected(
            fmt::format("the reply to {} holds no {} member; nothing was read from it", operation,
                        shape.member));
    }
    return Read{.xml = {}, .json = std::make_shared<const nlohmann::json>(std::move(doc))};
}

} // namespace

std::optional<Shape> shape_of(Service service, std::string_view operation,
                              std::string_view method) {
    // A HEAD reply has no body, whatever the operation.
    if (method == "HEAD") {
        return Shape{.form = Form::none};
    }
    for (const auto& one : declared) {
        if (one.service == service && one.operation == operation) {
            return Shape{.form = one.form,
                         .root = one.form == Form::xml ? std::string(one.name) : std::string(),
                         .member = one.form == Form::json ? std::string(one.name)
                                                          : std::string(one.holds)};
        }
    }
    switch (aws_endpoint::info(service).protocol) {
    case Protocol::ec2:
    case Protocol::query:
        return Shape{.form = Form::xml, .root = fmt::format("{}Response", operation)};
    case Protocol::json:
        return Shape{.form = Form::json};
    case Protocol::rest_xml:
        if (service == Service::route53) {
            return Shape{.form = Form::xml, .root = fmt::format("{}Response", operation)};
        }
        return std::nullopt;
    case Protocol::rest_json:
        return std::nullopt;
    }
    return std::nullopt;
}

std::expected<Read, std::string> read(const Shape& shape, std::string_view operation,
                                      std::string_view body) {
    switch (shape.form) {
    case Form::xml:
        return read_xml(shape, operation, body);
    case Form::json:
        return read_json(shape, operation, body);
    case Form::none:
        break;
    }
    // The status is the whole answer, unless what came is a web page: then something between
    // (a captive portal, a proxy) answered instead of the service, and nothing says it acted.
    if (html_page(body)) {
        return std::unexpected(fmt::format(
            "the reply to {} is an HTML page, not the service's answer; nothing was read from it",
            operation));
    }
    return Read{};
}

std::string not_an_error_answer(std::string_view operation, int status, std::string_view body,
                                bool head) {
    std::string what;
    if (text::trim(body).empty()) {
        what = head ? "empty and without the service's reply headers" : "empty";
    } else if (html_page(body)) {
        what = "an HTML page";
    } else {
        what = "a body that names no error code";
    }
    return fmt::format("the reply to {} (HTTP {}) is {}, not the service's error answer; "
                       "nothing was read from it",
                       operation, status, what);
}

} // namespace dizazuzaviru::aws_reply
