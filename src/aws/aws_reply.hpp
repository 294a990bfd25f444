#pragma once

#include "aws/aws_endpoint.hpp"

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pugi {
class xml_document;
} // namespace pugi

namespace dizazuzaviru::aws_reply {

// What a reply with a success status must be for one operation.
struct Shape {
    enum class Form {
        // An XML document whose root element has the local name `root`; when `member` is not
        // empty, one that holds the element at that path below its root.
        xml,
        // A JSON object; when `member` is not empty, one that holds a member of that name.
        json,
        // Nothing is read: the status is the whole answer (an S3 PUT, DELETE or HEAD, a Route
        // 53 tag change, a JSON delete, each of which its model gives no output member). The
        // services answer these with no body, emulators sometimes with a document of their own;
        // a web page is never taken for the answer.
        none,
    };
    Form form = Form::none;
    std::string root = {};
    std::string member = {};

    bool operator==(const Shape&) const = default;
};

// The shape of an operation's success reply, as the service's API model gives it: an EC2 or
// Query operation answers the document "<Operation>Response", a Route 53 operation its output
// shape ("<Operation>Response" too), a JSON operation an object; for the operations whose answer
// could otherwise read as "none" (a role, a profile, a certificate by its name), the reply must
// also hold the element or member a caller reads that answer from; S3 and DLM
// operations are declared one by one, S3's root elements being those its API reference names.
// None for an S3 or DLM operation this program does not declare: a call of one is refused
// before it is sent, so that no operation can go out without the check of its reply.
std::optional<Shape> shape_of(aws_endpoint::Service service, std::string_view operation,
                              std::string_view method);

// A success reply read by its shape: the document, or the object, the reply holds; neither for
// a shape that reads nothing.
struct Read {
    std::shared_ptr<const pugi::xml_document> xml;
    std::shared_ptr<const nlohmann::json> json;
};

// Reads a success reply's body as `shape`. The failure says what is wrong with the body ("the
// reply to GetRole is empty, not a GetRoleResponse document; nothing was read from it") and
// never quotes it: a page that something between answered with could otherwise put the words a
// caller looks for ("NotFound", "NoSuchEntity") into the failure's text, and be read as the
// service saying the resource is gone.
std::expected<Read, std::string> read(const Shape& shape, std::string_view operation,
                                      std::string_view body);

// Why an error reply without an error code of the service's (a 404 a gateway answered with) is
// no answer of the service: "the reply to DescribeAddresses (HTTP 404) is an HTML page, not the
// service's error answer; nothing was read from it". As `read`, it never quotes the body. `head`:
// the request was a HEAD, whose own not-found carries the service's reply headers.
std::string not_an_error_answer(std::string_view operation, int status, std::string_view body,
                                bool head);

} // namespace dizazuzaviru::aws_reply
