#include "aws/aws_call.hpp"

#include "aws/aws_redact.hpp"
#include "aws/sigv4.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <random>

namespace dizazuzaviru::aws_call {
namespace {

using Kind = Failure::Kind;

// A bucket name that can stand as a host label under the S3 host, TLS wildcard included: no
// dots, lower-case letters, digits and "-", 3 to 63 characters, no "-" at either end.
bool host_style_bucket(std::string_view bucket) {
    if (bucket.size() < 3 || bucket.size() > 63 || bucket.front() == '-' || bucket.back() == '-') {
        return false;
    }
    return std::all_of(bucket.begin(), bucket.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The start of an error reply's body, up to what a failure keeps; a body that breaks off is
// dropped whole rather than read in half.
std::string error_body(net::Response& response) {
    std::string out;
    char buffer[4096];
    while (out.size() < aws_error::body_excerpt_bytes) {
        auto n = response.read(buffer, sizeof buffer);
        if (!n) {
            return {};
        }
        if (*n == 0) {
            break;
        }
        out.append(buffer, *n);
    }
    if (out.size() > aws_error::body_excerpt_bytes) {
        out.resize(aws_error::body_excerpt_bytes);
    }
    return out;
}

// The failure with every text a peer could have filled cleaned of the call's secrets: a
// service that echoes the session token in its error, its body or a header shows "(hidden)".
Failure scrubbed(Failure failure, const aws_redact::Redactor& secrets) {
    if (secrets.empty()) {
        return failure;
    }
    for (auto* text :
         {&failure.code, &failure.message, &failure.request_id, &failure.detail, &failure.body}) {
        *text = secrets.apply(*text);
    }
    for (auto& [name, value] : failure.headers) {
        value = secrets.apply(value);
    }
    return failure;
}

// Only the service's own answer says that what a request names is not there: an error reply
// that names its code ("InvalidInstanceID.NotFound", "NoSuchEntity"), or, for a HEAD, which has
// no body, a bare 404 that carries the service's own reply headers (its request id). Any other
// 404 (a gateway's or a proxy's page, a reply without a code) says nothing of what stands: it is
// the failure of its call, read as a success reply that is not the operation's answer is.
void not_found_or_unread(Failure& failure, std::string_view method) {
    if (failure.status != 404 || failure.own_code()) {
        return;
    }
    if (method == "HEAD" && text::trim(failure.body).empty() && !failure.request_id.empty()) {
        failure.code = "NotFound";
        return;
    }
    failure.unreadable = true;
    failure.message = aws_reply::not_an_error_answer(failure.operation, failure.status,
                                                     failure.body, method == "HEAD");
}

} // namespace

clock::Duration backoff(const RetryPolicy& policy, int failed, double jitter) {
    const int doublings = std::clamp(failed - 1, 0, 30);
    const auto ceiling =
        std::min<double>(static_cast<double>(policy.cap.count()),
                         static_cast<double>(policy.base.count()) * std::ldexp(1.0, doublings));
    const double share = std::isfinite(jitter) ? std::clamp(jitter, 0.0, 1.0) : 0.0;
    return clock::Duration{static_cast<clock::Duration::rep>(std::floor(ceiling * share))};
}

Jitter random_jitter() {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

net::Options default_options() {
    net::Options options;
    options.connect_timeout = std::chrono::seconds{10};
    options.read_timeout = std::chrono::seconds{60};
    options.redirects = net::Options::Redirects::hand_back;
    return net::api_bound(std::move(options));
}

Target target(const aws_endpoint::Endpoint& endpoint, Service service, const Request& request) {
    const auto query = request.query.empty() ? std::string() : "?" + request.query;
    if (service == Service::s3 && !request.bucket.empty()) {
        if (!endpoint.configured && host_style_bucket(request.bucket)) {
            const auto host = fmt::format("{}.{}", request.bucket, endpoint.label);
            const auto path = request.path.empty() ? std::string("/") : request.path;
            return Target{fmt::format("https://{}{}{}", host, path, query), host};
        }
        return Target{fmt::format("{}/{}{}{}", endpoint.url, aws_request::segment(request.bucket),
                                  request.path, query),
                      endpoint.label};
    }
    const auto path = request.path.empty() ? std::string("/") : request.path;
    return Target{fmt::format("{}{}{}", endpoint.url, path, query), endpoint.label};
}

Caller::Caller(env::Lookup env, clock::Clock& clock, aws_credentials::Source& credentials,
               net::Options options, Jitter jitter, RetryPolicy policy)
    : env_(std::move(env)), clock_(clock), credentials_(credentials), client_(std::move(options)),
      jitter_(std::move(jitter)), policy_(policy) {}

std::expected<Reply, Failure> Caller::send(const Call& call, const Request& request) {
    const auto& about = aws_endpoint::info(call.service);
    Failure failure{.kind = Kind::endpoint, .service = call.service, .operation = call.operation};

    auto endpoint =
        call.endpoint.empty()
            ? aws_endpoint::resolve(env_, call.service, call.region)
            : aws_endpoint::named("the call's endpoint", call.endpoint,
                                  about.global ? std::string_view("us-east-1") : call.region);
    if (!endpoint) {
        failure.detail = endpoint.error();
        return std::unexpected(std::move(failure));
    }
    const auto where = target(*endpoint, call.service, request);
    failure.host = where.host;
    const auto shape = aws_reply::shape_of(call.service, call.operation, request.method);
    if (!shape) {
        failure.kind = Kind::refused;
        failure.detail = fmt::format("no reply is declared for the {} operation {}, so its reply "
                                     "could not be read; the request was not sent",
                                     about.name, call.operation);
        return std::unexpected(std::move(failure));
    }
    const bool s3 = call.service == Service::s3;
    const int allowed = call.attempts == Attempts::one ? 1 : std::max(1, policy_.max_attempts);

    aws_redact::Redactor secrets;
    int sent = 0;              // requests that went to the network
    bool acted_before = false; // whether one of them may have been carried out
    for (int attempt = 1;; ++attempt) {
        failure = Failure{.kind = Kind::transport,
                          .service = call.service,
                          .operation = call.operation,
                          .host = where.host,
                          .attempts = sent,
                          .acted_before = acted_before};
        net::Headers headers = request.headers;
        if (call.signing == Signing::sigv4) {
            auto credential = credentials_.credentials();
            if (!credential) {
                failure.kind = Kind::credential;
                failure.detail = credential.error();
                return std::unexpected(scrubbed(std::move(failure), secrets));
            }
            secrets.add(*credential);
            auto signed_headers = sigv4::sign(
                sigv4::SigningRequest{.method = request.method,
                                      .url = where.url,
                                      .headers = request.headers,
                                      .body = request.body},
                *credential,
                sigv4::SigningParams{.service = std::string(about.signing_name),
                                     .region = endpoint->signing_region,
                                     .time = clock_.now(),
                                     .path = s3 ? sigv4::PathForm::as_written
                                                : sigv4::PathForm::normalized,
                                     .content_hash = s3 ? sigv4::ContentHashHeader::yes
                                                        : sigv4::ContentHashHeader::no});
            if (!signed_headers) {
                failure.kind = Kind::signing;
                failure.detail = signed_headers.error();
                return std::unexpected(scrubbed(std::move(failure), secrets));
            }
            headers = std::move(*signed_headers);
        }

        if (observer_) {
            observer_(call, attempt);
        }
        // What this layer may send again the HTTP library may too; a create without a token,
        // and a delete whose tries are counted, goes out once on each attempt, so a lost reply
        // comes back here to be judged.
        auto reply = client_.send(net::Request{
            .method = request.method,
            .url = where.url,
            .headers = headers,
            .body = request.body,
            .answer_within = request.answer_within,
            .repeat = call.resend == Resend::safe ? net::Repeat::harmless : net::Repeat::once});
        if (!reply) {
            const bool refused = reply.error().kind == net::Failure::Kind::refused;
            failure.kind = refused ? Kind::refused : Kind::transport;
            failure.detail = reply.error().message;
            failure.reached = !refused && reply.error().sent;
            if (!refused) {
                failure.attempts = ++sent;
            }
        } else {
            failure.attempts = ++sent;
            auto& response = **reply;
            failure.status = response.status();
            failure.headers = response.headers();
            if (failure.status < 300) {
                auto body = request.method == "HEAD"
                                ? std::expected<std::string, std::string>(std::string())
                                : response.read_text(request.reply_limit);
                if (!body) {
                    // The service answered and acted; only its reply broke off.
                    failure.kind = Kind::transport;
                    failure.detail = body.error();
                    failure.reached = true;
                } else if (s3 && aws_error::is_error_document(*body)) {
                    failure.kind = Kind::service;
                    failure.body = body->substr(0, aws_error::body_excerpt_bytes);
                } else if (auto read = aws_reply::read(*shape, call.operation, *body); !read) {
                    // Answered, but not with the operation's reply: it says nothing of what
                    // stands or what was done, as a 500 says nothing.
                    failure.kind = Kind::service;
                    failure.unreadable = true;
                    failure.code = std::to_string(failure.status);
                    failure.message = std::move(read.error());
                    failure.request_id = aws_error::request_id(failure.headers);
                } else {
                    return Reply{.status = failure.status,
                                 .headers = std::move(failure.headers),
                                 .body = std::move(*body),
                                 .xml = std::move(read->xml),
                                 .json = std::move(read->json),
                                 .request_id = aws_error::request_id(response.headers()),
                                 .attempts = sent};
                }
            } else {
                failure.kind = Kind::service;
                failure.body = error_body(response);
            }
            if (failure.kind == Kind::service && !failure.unreadable) {
                auto parsed =
                    aws_error::parse(about.protocol, failure.status, failure.headers, failure.body);
                failure.code = std::move(parsed.code);
                failure.message = std::move(parsed.message);
                failure.request_id = std::move(parsed.request_id);
                not_found_or_unread(failure, request.method);
            }
        }
        const bool again = aws_error::retryable(failure)
                           && (call.resend != Resend::only_when_nothing_was_done
                               || !aws_error::may_have_acted(failure));
        if (attempt >= allowed || !again) {
            return std::unexpected(scrubbed(std::move(failure), secrets));
        }
        acted_before = acted_before || aws_error::may_have_acted(failure);
        clock_.sleep(backoff(policy_, attempt, jitter_ ? jitter_() : 1.0));
    }
}

} // namespace dizazuzaviru::aws_call
