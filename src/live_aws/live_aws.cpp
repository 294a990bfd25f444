/*
 * Builds the AWS provider for one region and carries its requests, leaving the work on individual
 * resources to the class's other methods. Construction picks a signer, either the credential chain
 * or a role assumed from it, and hands it to one caller object that everything sent here goes
 * through. Helpers for XML and JSON operations wrap `call` and turn a reply without the expected
 * document into a typed failure. Listings share a single paging loop, which adapters feed with a
 * way to build the next request and a way to read the next page's name. `resend_of` settles, per
 * operation, how a request may be repeated.
 */
#include "live_aws/live_aws.hpp"

#include "aws/aws_xml.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "live_aws/failures.hpp"

#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

namespace dizazuzaviru::apply::live_aws {
namespace {

using aws_endpoint::Service;

// A variable that is set and valid UTF-8, the empty text included.
std::optional<std::string> unicode_var(const env::Lookup& env, std::string_view name) {
    // An empty lookup is answered as "not set" and is never called, so `region_of` still works
    // without an environment.
    if (!env) {
        return std::nullopt;
    }
    auto value = env(name);
    // A value that is not valid UTF-8 counts as unset, so the caller goes on to its next source
    // instead of failing.
    if (!value || !text::is_utf8(*value)) {
        return std::nullopt;
    }
    return value;
}

// The length of the UTF-8 sequence a lead byte starts (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    if (lead >= 0xE0) {
        return 3;
    }
    // The bytes 0xC0 and 0xC1 begin no valid sequence, so like the continuation bytes 0x80 to 0xBF
    // they count as one byte each. The lead 0xC3 of "é" gives 2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    return 1;
}

constexpr std::string_view no_credentials =
    "no credentials in the SDK chain (aws sso login, a profile, or the environment)";

} // namespace

std::string region_of(const env::Lookup& env) {
    // The test is on the optional, not on the text: a variable set to nothing still ends the
    // search here.
    if (auto region = unicode_var(env, "AWS_REGION")) {
        return *region;
    }
    if (auto region = unicode_var(env, "AWS_DEFAULT_REGION")) {
        return *region;
    }
    return "us-east-1";
}

// Each pass writes exactly one ASCII character, whatever number of bytes it reads, so the result
// has at most 64 bytes. For example "a/é b" becomes "a---b": the slash, the two bytes of "é" and
// the space give one "-" each. An empty text gives an empty name.
std::string session_name(std::string_view text) {
    std::string out;
    std::size_t chars = 0;
    // `i` counts bytes read and `chars` counts characters written; they drift apart as soon as a
    // multi-byte character is met, so the limit of 64 has to be tested on `chars`.
    for (std::size_t i = 0; i < text.size() && chars < 64; ++chars) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The ranges are spelled out so that the answer does not depend on the locale, as
        // `std::isalnum` would.
        const bool kept =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || std::string_view("+=,.@_-").find(static_cast<char>(c)) != std::string_view::npos;
        if (kept) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        out += '-';
        // A sequence cut short by the end of the text moves `i` to the end and not past it: a
        // final lone 0xC3 advances by 1, not 2. The step is at least 1, so the loop ends.
        i += std::min(sequence_length(c), text.size() - i);
    }
    return out;
}

// `out` is taken by value, so a caller can move a long text in and get it back extended. Lines go
// after what it already holds, and an empty list returns it unchanged. A line break inside a line
// is not split, so what follows it carries no prefix.
std::string overlay_log_lines(const std::vector<std::string>& lines, std::string out) {
    for (const auto& line : lines) {
        out += "DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: ";
        out += line;
        out += '\n';
    }
    return out;
}

// Leaves the object half built: `caller_`, `chain_` and `clients_` are filled by `in_region`, and
// `call` must not run before that. The clock is held by reference and has to outlive the provider.
LiveAws::LiveAws(std::string region, clock::Clock& clock, env::Lookup env, Options options)
    : region_(std::move(region)), clock_(clock), env_(std::move(env)),
      options_(std::move(options)) {}

// Members are destroyed in reverse order of declaration, so `caller_` goes before `role_`, and
// `role_` before `chain_`. Each is gone before the credential source it was built on; keep that
// order in the class.
LiveAws::~LiveAws() = default;

Result<std::unique_ptr<LiveAws>> LiveAws::make(std::string_view install_id, clock::Clock& clock,
                                               const env::Lookup& env, Options options) {
    return in_region(region_of(env), install_id, clock, env, std::move(options));
}

Result<std::unique_ptr<LiveAws>> LiveAws::in_region(std::string region, std::string_view install_id,
                                                    clock::Clock& clock, const env::Lookup& env,
                                                    Options options) {
    // `make` can arrive here with an empty lookup, because `region_of` answers "us-east-1" for
    // one.
    if (!env) {
        return std::unexpected(unavailable("no environment was given to the AWS provider"));
    }
    const credential_chain::Settings settings{env, clock, region, options.http};
    // Only the presence of a source is checked here; the credential itself is fetched by the
    // first call that needs one, and its failure is that call's failure.
    if (!credential_chain::configured(settings)) {
        return std::unexpected(unavailable(no_credentials));
    }
    // The constructor is private, which rules out `std::make_unique`. `options` is moved away
    // here, so from now on its parts are read through `out->options_`.
    std::unique_ptr<LiveAws> out(new LiveAws(region, clock, env, std::move(options)));
    out->chain_ = std::make_unique<credential_chain::Chain>(settings);
    // The signer points at an object on the heap owned by the provider, so its address stays the
    // same when `out` is returned. The chain is kept even when a role takes over as signer, since
    // the role is assumed from the chain's credential.
    aws_credentials::Source* signer = out->chain_.get();
    // Unlike the region variables, an empty AWS_ROLE_ARN counts as no role at all, and the chain
    // signs directly.
    if (auto arn = unicode_var(env, "AWS_ROLE_ARN"); arn && !arn->empty()) {
        // The prefix takes 13 of the 64 characters a session name may have, so the first 51
        // characters of the install id survive. The id "shop/1" gives "dizazuzaviru-shop-1".
        out->role_spec_ = credential_chain::Role{
            .arn = *arn, .session_name = session_name(fmt::format("dizazuzaviru-{}", install_id))};
        out->role_ = std::make_unique<credential_chain::AssumedRole>(settings, *out->chain_,
                                                                     *out->role_spec_);
        signer = out->role_.get();
    }
    // The caller is built only once the signer is final, because it is given that one source for
    // all its calls.
    out->caller_ = std::make_unique<aws_call::Caller>(env, clock, *signer, out->options_.http,
                                                      out->options_.jitter);
    // Set before the provider is handed out, so the observer is in place for the first request.
    out->caller_->observe(out->options_.observe);
    out->clients_ = Clients{
        .ec2 = {Service::ec2, region},
        .dlm = {Service::dlm, region},
        .iam = {Service::iam, region},
        .s3 = {Service::s3, region},
        .cloudwatch = {Service::cloudwatch, region},
        .route53 = {Service::route53, region},
        .acm = {Service::acm, region},
        .ssm = {Service::ssm, region},
        .quotas = {Service::service_quotas, region},
        .quotas_us_east_1 = {Service::service_quotas, "us-east-1"},
    };
    return out;
}

// The one way out to AWS for the helpers below. The repeat rule is worked out here from the
// operation's name and the request's body, so a helper cannot forget it; the name passed must
// therefore be the exact AWS one.
std::expected<aws_call::Reply, aws_error::Failure>
LiveAws::call(const Client& client, std::string_view operation,
              const aws_request::Request& request) {
    return caller_->send(aws_call::Call{.service = client.service,
                                        .operation = std::string(operation),
                                        .region = client.region,
                                        .resend = resend_of(operation, request.body)},
                         request);
}

// Without a document this gives pugixml's null node, on which lookups yield empty results, so a
// reader needs no check of its own.
pugi::xml_node Xml::document_element() const {
    return doc ? doc->document_element() : pugi::xml_node();
}

namespace {

// An operation read through `xml_call` or `json_call` whose reply the call layer reads nothing
// of: a mistake of this program, never sent as if its answer could be read.
aws_error::Failure nothing_to_read(aws_endpoint::Service service, std::string_view operation,
                                   const aws_call::Reply& reply) {
    // Built from a reply that did arrive, so the status, request id and attempts are those of the
    // real exchange.
    return aws_error::Failure{
        .kind = aws_error::Failure::Kind::refused,
        .service = service,
        .operation = std::string(operation),
        .status = reply.status,
        .request_id = reply.request_id,
        .detail = fmt::format("the reply to {} is declared to hold nothing to read", operation),
        .attempts = reply.attempts};
}

} // namespace

// Nodes taken from the result point into its document, so the returned `Xml`, or a copy of it,
// must live as long as they are used.
std::expected<Xml, aws_error::Failure> LiveAws::xml_call(const Client& client,
                                                         std::string_view operation,
                                                         const aws_request::Request& request) {
    auto reply = call(client, operation, request);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    if (!reply->xml) {
        return std::unexpected(nothing_to_read(client.service, operation, *reply));
    }
    return Xml{std::move(reply->xml)};
}

// Reads one reply and does not look for a continuation; a listing that can run over several pages
// belongs in `query_pages`.
std::expected<Xml, aws_error::Failure> LiveAws::query_call(const Client& client,
                                                           std::string_view action,
                                                           const aws_request::Params& params) {
    return xml_call(client, action, aws_request::query(client.service, action, params));
}

namespace {

// The failure of a listing whose replies cannot be walked to an end: a reply that was read, and
// whose paging says nothing that could be followed.
aws_error::Failure unfollowable(const Client& client, std::string_view operation,
                                const aws_call::Reply& reply, std::string message) {
    // The code is the HTTP status as text, so a reply with status 200 gives "200", while the
    // message says what was wrong with its paging.
    return aws_error::Failure{.kind = aws_error::Failure::Kind::service,
                              .service = client.service,
                              .operation = std::string(operation),
                              .status = reply.status,
                              .code = std::to_string(reply.status),
                              .message = std::move(message),
                              .request_id = reply.request_id,
                              .attempts = reply.attempts,
                              .unreadable = true};
}

} // namespace

// Page 1 is asked for with the empty continuation. If its reply names "A", page 2 is asked for
// with "A", and if that reply names nothing the two replies are returned in order. The loop has no
// condition of its own: it ends by a return, at the latest on page `max_listing_pages`.
std::expected<std::vector<aws_call::Reply>, aws_error::Failure> LiveAws::read_pages(
    const Client& client, std::string_view operation,
    const std::function<std::expected<aws_request::Request, aws_error::Failure>(
        const Continuation& next)>& request_of,
    const std::function<std::expected<NextPage, aws_error::Failure>(const aws_call::Reply& reply)>&
        next_of) {
    std::vector<aws_call::Reply> out;
    // Every continuation followed, with the page it asked for: a reply that names one of them
    // again would walk the same pages for ever.
    std::map<Continuation, int> followed;
    Continuation continuation;
    for (int page = 1;; ++page) {
        auto request = request_of(continuation);
        if (!request) {
            return std::unexpected(std::move(request.error()));
        }
        auto reply = call(client, operation, *request);
        if (!reply) {
            return std::unexpected(std::move(reply.error()));
        }
        // The reply has to be read before it is moved into `out`, and it is moved only once its
        // paging has been accepted.
        auto next = next_of(*reply);
        if (!next) {
            return std::unexpected(std::move(next.error()));
        }
        // The first part alone decides: {"", "v1"} names no page. The test for an empty vector
        // comes first because `front()` on one is undefined.
        const bool named = !next->continuation.empty() && !next->continuation.front().empty();
        // The normal end. It comes before the page limit is tested, so a listing of exactly 1000
        // pages succeeds and only one whose page 1000 names another is refused.
        if (!next->more && !named) {
            out.push_back(std::move(*reply));
            return out;
        }
        std::optional<std::string> refused;
        if (!named) {
            // The order of these tests picks the message. The continuation just used is also in
            // `followed`, so it is compared first. If page 2 was asked for with "A" and names "A",
            // it names the page just read; if page 3, asked for with "B", names "A", the map
            // answers page 2.
            refused = fmt::format("the reply to {} says more pages follow and names none; "
                                  "nothing was read from it",
                                  operation);
        } else if (next->continuation == continuation) {
            refused = fmt::format("the reply to {} names the page just read as its next page; the "
                                  "listing would never end, and nothing was read from it",
                                  operation);
        } else if (const auto seen = followed.find(next->continuation); seen != followed.end()) {
            refused = fmt::format("the reply to {} names page {}, read before, as its next page; "
                                  "the listing would never end, and nothing was read from it",
                                  operation, seen->second);
        } else if (page == max_listing_pages) {
            refused = fmt::format("the replies to {} go on past {} pages; nothing was read from "
                                  "them",
                                  operation, max_listing_pages);
        }
        if (refused) {
            return std::unexpected(unfollowable(client, operation, *reply, std::move(*refused)));
        }
        out.push_back(std::move(*reply));
        continuation = std::move(next->continuation);
        // Recorded under the number of the page it will ask for, hence the 1 added. The first page
        // needs no entry, since a named continuation never equals the empty one.
        followed.emplace(continuation, page + 1);
    }
}

std::expected<std::vector<Xml>, aws_error::Failure>
LiveAws::pages(const Client& client, std::string_view operation,
               const std::function<aws_request::Request(const Continuation& next)>& request_of,
               const Paging& paging) {
    auto replies = read_pages(
        client, operation,
        [&](const Continuation& next) -> std::expected<aws_request::Request, aws_error::Failure> {
            return request_of(next);
        },
        [&](const aws_call::Reply& reply) -> std::expected<NextPage, aws_error::Failure> {
            // Checked for each page while it is read, so the code below may take every document
            // without testing again.
            if (!reply.xml) {
                return std::unexpected(nothing_to_read(client.service, operation, reply));
            }
            const auto root = reply.xml->document_element();
            NextPage next;
            // A listing that says whether more follow names its next page only while they do.
            next.more =
                !paging.truncated.empty() && aws_xml::text(root, paging.truncated) == "true";
            // With a `truncated` path that does not say exactly "true", the continuation stays
            // empty and the listing ends, even if the reply still carries a marker. Without such a
            // path `more` stays false and the continuation alone decides.
            if (paging.truncated.empty() || next.more) {
                for (const auto path : paging.next) {
                    next.continuation.push_back(aws_xml::text(root, path));
                }
            }
            return next;
        });
    if (!replies) {
        return std::unexpected(std::move(replies.error()));
    }
    std::vector<Xml> out;
    for (auto& reply : *replies) {
        out.push_back(Xml{std::move(reply.xml)});
    }
    return out;
}

// The same member name serves both ways: it is read from the reply and set in the next body. The
// body {"MaxResults": 10} and a reply with "NextToken": "t1" lead to {"MaxResults": 10,
// "NextToken": "t1"}.
std::expected<std::vector<nlohmann::json>, aws_error::Failure>
LiveAws::json_pages(const Client& client, std::string_view operation, const nlohmann::json& body,
                    std::string_view token) {
    const std::string member(token);
    auto replies = read_pages(
        client, operation,
        [&](const Continuation& next) -> std::expected<aws_request::Request, aws_error::Failure> {
            // Each page starts from the caller's body, so it carries the newest token and no trace
            // of earlier ones.
            auto page_body = body;
            if (!next.empty()) {
                page_body[member] = next.front();
            }
            auto request = aws_request::json(client.service, operation, page_body);
            if (!request) {
                // The request could not be built, so nothing was sent for this page, and no
                // status, request id or attempts are filled in.
                return std::unexpected(aws_error::Failure{.kind = aws_error::Failure::Kind::refused,
                                                          .service = client.service,
                                                          .operation = std::string(operation),
                                                          .detail = request.error()});
            }
            return std::move(*request);
        },
        [&](const aws_call::Reply& reply) -> std::expected<NextPage, aws_error::Failure> {
            if (!reply.json) {
                return std::unexpected(nothing_to_read(client.service, operation, reply));
            }
            // There is one part even when the reply names no token; its empty text is what ends
            // the listing, as `more` is never set here.
            return NextPage{.more = false,
                            .continuation = {json_text::text_or(*reply.json, member)}};
        });
    if (!replies) {
        return std::unexpected(std::move(replies.error()));
    }
    std::vector<nlohmann::json> out;
    for (auto& reply : *replies) {
        out.push_back(std::move(*reply.json));
    }
    return out;
}

// The spelling differs by direction: the request parameter is "NextToken", the reply's element is
// "nextToken", and XML names are case-sensitive.
std::expected<std::vector<Xml>, aws_error::Failure>
LiveAws::query_pages(const Client& client, std::string_view action,
                     const aws_request::Params& params) {
    return pages(
        client, action,
        [&](const Continuation& next) {
            auto page_params = params;
            if (!next.empty()) {
                page_params.emplace_back("NextToken", next.front());
            }
            return aws_request::query(client.service, action, page_params);
        },
        Paging{.next = {"nextToken"}});
}

std::expected<std::vector<Xml>, aws_error::Failure>
LiveAws::iam_pages(std::string_view action, const aws_request::Params& params) {
    // For the action "ListRoles" the paths are "ListRolesResult/Marker" and
    // "ListRolesResult/IsTruncated". `Paging` holds only views of these texts, so they are kept in
    // locals that last until `pages` has returned.
    const auto result = fmt::format("{}Result", action);
    const auto marker = result + "/Marker";
    const auto truncated = result + "/IsTruncated";
    return pages(
        clients_.iam, action,
        [&](const Continuation& next) {
            auto page_params = params;
            if (!next.empty()) {
                page_params.emplace_back("Marker", next.front());
            }
            return aws_request::query(clients_.iam.service, action, page_params);
        },
        Paging{.next = {marker}, .truncated = truncated});
}

// Hands back the whole reply without asking for a JSON body, which makes it usable for operations
// that answer with none; `json_call` adds that check.
std::expected<aws_call::Reply, aws_error::Failure>
LiveAws::json_reply(const Client& client, std::string_view operation, const nlohmann::json& body) {
    auto request = aws_request::json(client.service, operation, body);
    if (!request) {
        return std::unexpected(aws_error::Failure{.kind = aws_error::Failure::Kind::refused,
                                                  .service = client.service,
                                                  .operation = std::string(operation),
                                                  .detail = request.error()});
    }
    return call(client, operation, *request);
}

// Takes a finished request where `json_call` takes a body, because a REST operation is also told
// apart by its method and path.
std::expected<nlohmann::json, aws_error::Failure>
LiveAws::rest_json_call(const Client& client, std::string_view operation,
                        const aws_request::Request& request) {
    auto reply = call(client, operation, request);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    if (!reply->json) {
        return std::unexpected(nothing_to_read(client.service, operation, *reply));
    }
    return *reply->json;
}

std::expected<nlohmann::json, aws_error::Failure>
LiveAws::json_call(const Client& client, std::string_view operation, const nlohmann::json& body) {
    auto reply = json_reply(client, operation, body);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    if (!reply->json) {
        return std::unexpected(nothing_to_read(client.service, operation, *reply));
    }
    return *reply->json;
}

// The first rule that matches wins, and names are compared exactly, case included.
aws_call::Resend resend_of(std::string_view operation, std::string_view body) {
    // A change batch that creates is refused as a whole when its records already stand: were it
    // sent again after its first request made them, the second would fail the step.
    if (operation == "ChangeResourceRecordSets"
        && body.find("<Action>CREATE</Action>") != std::string_view::npos) {
        return aws_call::Resend::only_when_nothing_was_done;
    }
    // Each acts anew per request, and none takes a token that would give the first one back:
    // the creates make a new resource, SendCommand starts the box script again (a second
    // post-install run or upgrade step beside the first). CreateSecurityGroup's second request
    // is refused by the group's name rather than doubled, but is not sent again either: the
    // step fails plainly and its rollback clears it.
    constexpr std::string_view untokened_actions[] = {
        "AllocateAddress",     "CreateLifecyclePolicy", "CreateSnapshot",
        "CreateSecurityGroup", "SendCommand",
    };
    for (const auto name : untokened_actions) {
        if (operation == name) {
            return aws_call::Resend::only_when_nothing_was_done;
        }
    }
    // A second request of these deletes, after a first that did its work and lost its reply, is
    // answered NoSuchEntity, and a second CreateBucket after a first that made the bucket is
    // answered BucketAlreadyOwnedByYou (outside us-east-1): the call must know of every request
    // it sent to tell that answer from an entity that was never there, or a bucket another made.
    if (operation == "DeleteRolePolicy" || operation == "RemoveRoleFromInstanceProfile"
        || operation == "CreateBucket") {
        return aws_call::Resend::known_tries;
    }
    // The answer for every name not listed above. A new operation that makes something anew on
    // each request and carries no token has to be added above, or a lost reply could double it.
    return aws_call::Resend::safe;
}

provider::Cloud LiveAws::cloud() {
    return provider::Cloud::aws;
}

void LiveAws::user_data_secrets(const provider::Secrets& secrets) {
    secrets_ = secrets;
}

void LiveAws::cloudflare_steps(const std::vector<provider::CloudflareStep>& steps) {
    cloudflare_.set(steps);
}

void LiveAws::step_names(const provider::StepNames& names) {
    names_ = names;
}

void LiveAws::estates(const provider::Estates& estates) {
    estates_ = estates;
}

// Returns a copy, so a later listing does not change what the caller holds. It is empty until a
// listing has left a note.
std::vector<std::string> LiveAws::unread() {
    return unread_;
}

// Uses the default `Options`, so the real HTTP settings, TCP and jitter. Success shows only that a
// credential source is configured; a credential that is refused comes to light at the first call.
std::expected<std::unique_ptr<provider::Provider>, error::Error>
live_provider(std::string_view install_id, clock::Clock& clock, const env::Lookup& env) {
    auto made = LiveAws::make(install_id, clock, env);
    if (!made) {
        return std::unexpected(error::Error(error::Error::NoProvider{made.error().text()}));
    }
    // Ownership passes to a pointer to the base class, through which the provider is later
    // deleted; the virtual destructor makes that work.
    return std::unique_ptr<provider::Provider>(std::move(*made));
}

} // namespace dizazuzaviru::apply::live_aws
