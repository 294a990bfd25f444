#pragma once

#include "aws/aws_endpoint.hpp"
#include "net/net.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::aws_error {

// One failed AWS call, whatever went wrong. Every text in it came from this program or from the
// service's reply; none holds a credential, a signature or a header value that was sent.
struct Failure {
    enum class Kind {
        // The service answered with an error: status, code, message and request id are set.
        service,
        // No usable reply: no status arrived, or the body broke off. Trying again may help.
        transport,
        // The HTTP layer would not send the request (a URL, header or redirect it refuses).
        refused,
        // The endpoint setting or the region could not give a usable URL.
        endpoint,
        // No credential could be had to sign with.
        credential,
        // The request could not be signed.
        signing,
    };
    Kind kind = Kind::service;
    aws_endpoint::Service service = aws_endpoint::Service::ec2;
    std::string operation = {};
    // The host (and port) the request went to; empty when it never got that far.
    std::string host = {};
    // The HTTP status; 0 when none arrived.
    int status = 0;
    // The service's error code ("InvalidInstanceID.NotFound"), else the status number ("403")
    // when the reply names no code; "NotFound" for the bodiless 404 of a HEAD that carries the
    // service's own reply headers.
    std::string code = {};
    std::string message = {};
    std::string request_id = {};
    // What this program or the HTTP layer said, for the kinds other than `service`.
    std::string detail = {};
    // The start of the error reply's body, at most `body_excerpt_bytes`, as it came.
    std::string body = {};
    // The error reply's headers (an S3 redirect names the bucket's region in one).
    net::Headers headers = {};
    // How many requests were sent for this call: tries that went to the network, not a try
    // that ended here before it (no credential, a request this program will not send).
    int attempts = 0;
    // For a transport failure: whether the last request may have reached the service (it was
    // on its way when the connection dropped or the reply timed out, or its reply broke off).
    bool reached = false;
    // Whether an earlier request of this call may have been carried out (its reply was lost, or
    // the error it got does not say nothing was done) before the call sent the one that failed
    // here: a later "no such ..." may then be that request's own work.
    bool acted_before = false;
    // A reply with a success status whose body is not the operation's reply (empty, a web page,
    // cut, another document), or a 404 that is not the service's own not-found answer (no error
    // code of the service's in it: a gateway's page). It is a service failure as a 500 without
    // a code of its own is: `code` is the status number, `message` says what was wrong with the
    // body (never quoting it), and it is sent again and counts as maybe acted on, as a 500 does.
    bool unreadable = false;

    // The error code the service itself answered with: `code` of a service error whose reply
    // named one (or of a bodiless HEAD 404 with the service's own headers, "NotFound"); none for
    // an unreadable reply, a reply without a code (`code` is then its status number), and every
    // failure that brought no reply. Whatever decides "gone" or "already there" reads this, and
    // never the failure's text, which may quote a page that carries such words.
    std::optional<std::string> own_code() const;

    // The error's own text: "service error", "unreadable reply", "dispatch failure", "request
    // refused", "endpoint not usable", "no credential", "signing failure".
    std::string summary() const;
    // What caused it, in one line: "<Code>: <Message>" for a service error, what was wrong
    // with the body for an unreadable reply, else the detail.
    std::string cause() const;
    // Everything known of it: service, operation, host, status, code, message, request id and
    // attempts ("EC2 DescribeInstances on ec2.us-east-1.amazonaws.com: HTTP 400, code
    // \"InvalidInstanceID.NotFound\", ...").
    std::string diagnostic() const;
    // summary, ": ", cause, " (", diagnostic, ")": the one text a failure is shown and searched
    // by; every code the service gave stands in it.
    std::string text() const;
};

// How much of an error reply's body a failure keeps.
inline constexpr std::size_t body_excerpt_bytes = 4096;

// What an error reply says: code, message and request id.
struct Parsed {
    std::string code;
    std::string message;
    std::string request_id;

    bool operator==(const Parsed&) const = default;
};

// Reads a service's error reply by its protocol's shape: EC2 <Response><Errors><Error>, Query
// <ErrorResponse><Error>, JSON "__type" (or the X-Amzn-Query-Error header of a service that
// also speaks Query), REST-XML <Error> or <ErrorResponse><Error>, REST-JSON X-Amzn-ErrorType or
// the body's code. A reply without a readable code gives the status number as its code (a 404
// too: only the service's own error says a thing is not there), with the status's reason phrase
// as its message. The request id comes from the reply's headers or body.
Parsed parse(aws_endpoint::Protocol protocol, int status, const net::Headers& headers,
             std::string_view body);

// The service's id of a request, from a reply's headers (x-amzn-RequestId, x-amz-request-id);
// empty when it gave none.
std::string request_id(const net::Headers& headers);

// Whether an S3 reply with a success status is in fact an error (CopyObject can answer 200
// and then report a failure in the body).
bool is_error_document(std::string_view body);

// Whether a call that ended with this failure is worth sending again: transport failures,
// statuses 500, 502, 503, 504 and 429, unreadable replies, and the throttling and transient
// error codes.
bool retryable(const Failure& failure);

// Whether the service may have carried out the request that ended with this failure: a reply
// lost after the request reached it, or an error reply other than the refusals that say
// nothing was done (status 429 or 503, the throttling codes); an unreadable reply says nothing
// of what was done. A request that never went out, or that the service turned away so, did
// nothing.
bool may_have_acted(const Failure& failure);

} // namespace dizazuzaviru::aws_error
