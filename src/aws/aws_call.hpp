#pragma once

#include "aws/aws_credentials.hpp"
#include "aws/aws_endpoint.hpp"
#include "aws/aws_error.hpp"
#include "aws/aws_reply.hpp"
#include "aws/aws_request.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "net/net.hpp"

#include <expected>
#include <functional>
#include <string>

namespace dizazuzaviru::aws_call {

using aws_endpoint::Service;
using aws_error::Failure;
using aws_request::Request;

// A reply with a success status (below 300), its body read whole and read as the operation's
// reply (`aws_reply::shape_of`): `xml` holds the document of an XML operation, `json` the object
// of a JSON one, neither for an operation whose status is its whole answer.
struct Reply {
    int status = 0;
    net::Headers headers;
    std::string body;
    std::shared_ptr<const pugi::xml_document> xml = {};
    std::shared_ptr<const nlohmann::json> json = {};
    // The service's id of the request, from the reply's headers; empty when it gave none.
    std::string request_id;
    // How many requests the call sent, this one included.
    int attempts = 1;
};

// Whether a call may be sent again after a failure worth retrying.
enum class Attempts {
    // Up to `RetryPolicy::max_attempts` requests.
    standard,
    // One request, whatever happens (the Price List query, which falls back on its own).
    one,
};

// Whether the request is signed; the few unsigned AWS calls (a web identity exchange) send
// none.
enum class Signing { sigv4, none };

// Whether a request may be sent again after a failure that may have reached the service.
enum class Resend {
    // Reads, and changes that a second request cannot double (a create under an idempotency
    // token, a put of a whole setting). The HTTP client may send it again by itself too, when
    // the kept-alive connection it rode died before the reply.
    safe,
    // A create that carries no idempotency token: a second request after a lost reply would
    // make a second resource. It is sent again only after a failure that says nothing was done
    // (throttling, a connection that never stood); the next run finds the first by its tags.
    // Each attempt goes out once, on a new connection (`net::Repeat::once`).
    only_when_nothing_was_done,
    // A delete whose second arrival is refused ("no such ...") rather than done twice: sent again
    // as a safe request is, but each attempt goes out once, on a new connection
    // (`net::Repeat::once`), so that every request that may have reached the service is one the
    // call knows of, and its failure says so (`Failure::acted_before`).
    known_tries,
};

// Which operation of which service, and how to send it.
struct Call {
    Service service = Service::sts;
    // The operation's name as the service spells it ("DescribeInstances"); failures carry it.
    std::string operation = {};
    // The region of the endpoint and of the signature; a global service signs for us-east-1
    // whatever is given here.
    std::string region = {};
    Attempts attempts = Attempts::standard;
    // A URL used instead of the resolved endpoint, checked as an endpoint setting is (https, or
    // plain http to loopback); empty for the resolved one.
    std::string endpoint = {};
    Signing signing = Signing::sigv4;
    Resend resend = Resend::safe;
};

// The standard retry policy: at most 3 requests per call; before request n + 1 the call waits
// jitter × min(base × 2^(n-1), cap), jitter drawn from [0, 1): full jitter on an exponential
// backoff of base 1 s and cap 20 s, so at most 1 s before the second request and 2 s before the
// third.
struct RetryPolicy {
    int max_attempts = 3;
    clock::Duration base = std::chrono::seconds{1};
    clock::Duration cap = std::chrono::seconds{20};
};

// The wait after `failed` requests (1, 2, ...) with this jitter.
clock::Duration backoff(const RetryPolicy& policy, int failed, double jitter);

// A source of jitter: numbers in [0, 1).
using Jitter = std::function<double()>;

// Uniform jitter from a generator seeded once from the system's random device.
Jitter random_jitter();

// Told of every request just before it is sent: the call and the attempt (1, 2, ...). It sees
// no header, body or credential. For counts and traces; it cannot change or stop the request.
using Observer = std::function<void(const Call& call, int attempt)>;

// The HTTP settings of AWS calls: connect 10 s, 60 s without data, the bound of every cloud API
// request (`net::api_bound`: two minutes in all, a trickle ended by the low-speed floor),
// redirects handed back (a signed request is never replayed elsewhere).
net::Options default_options();

// Sends AWS requests: resolves the endpoint, signs, sends through one HTTP client (its
// connections reused), retries what is worth retrying, and turns every failure into one
// `Failure`, every text of which is cleaned of the signing credential's secret key and session
// token (`aws_redact::Redactor`) whatever the peer echoed back. Borrowed: the clock (signing time
// and the waits between attempts) and the credential source; the environment is read only for
// endpoint settings.
class Caller {
public:
    Caller(env::Lookup env, clock::Clock& clock, aws_credentials::Source& credentials,
           net::Options options = default_options(), Jitter jitter = random_jitter(),
           RetryPolicy policy = {});

    // One call. Success is a reply with a status below 300 whose body is the operation's reply
    // (`aws_reply`); every other outcome is a Failure carrying the service, the operation, the
    // host, the status and the service's code, message and request id where there are ones. A
    // success status with a body that is not the reply (empty, a web page, cut, another
    // document) is the `Failure::unreadable` service failure, as a 500 is; an operation whose
    // reply shape is not declared is refused before anything is sent. Failures that are worth it
    // (see `aws_error::retryable`) are sent again under `Attempts::standard`, unless the call says
    // `Resend::only_when_nothing_was_done` and the service may have acted on the request
    // (`aws_error::may_have_acted`).
    std::expected<Reply, Failure> send(const Call& call, const Request& request);

    // Every later request is shown to `observer` first; an empty one shows nothing.
    void observe(Observer observer) { observer_ = std::move(observer); }

private:
    env::Lookup env_;
    clock::Clock& clock_;
    aws_credentials::Source& credentials_;
    net::Client client_;
    Jitter jitter_;
    RetryPolicy policy_;
    Observer observer_;
};

// Where a request goes: the URL with path and query, and the host its failures name. S3 puts a
// bucket whose name suits a host name into the public host (virtual-hosted), every other bucket,
// and every bucket on a configured endpoint, into the path.
struct Target {
    std::string url;
    std::string host;

    bool operator==(const Target&) const = default;
};
Target target(const aws_endpoint::Endpoint& endpoint, Service service, const Request& request);

} // namespace dizazuzaviru::aws_call
