#pragma once

#include "aws/aws_error.hpp"
#include "provider/provider.hpp"
#include "resources/kinds.hpp"

#include <string>
#include <string_view>

namespace dizazuzaviru::apply::live_aws {

// The failure text of a failed AWS request: the error's own text, its cause after ": ", and the
// whole diagnostic (service, operation, host, status, code, message, request id, attempts) in
// parentheses. Every code the service sent stands somewhere in it, which is what `has_code`
// relies on.
std::string text(const aws_error::Failure& failure);

// The error's own text and its cause alone, without the parenthesised diagnostic: the form of the
// few messages that are shown to people inside longer sentences.
std::string short_text(const aws_error::Failure& failure);

// Whether an AWS error code is present in a failure text: a plain, case-sensitive substring
// search. It reads the text, which may quote a page a gateway answered with: nothing decides
// "gone" by it (`said` and `not_found` read the service's own code).
bool has_code(std::string_view failure_text, std::string_view code);

// Whether the service itself answered with the error code `code`, compared whole
// (`aws_error::Failure::own_code`): never a reply that could not be read, nor a 404 without the
// service's error in it.
bool said(const aws_error::Failure& failure, std::string_view code);

// Whether a service's error code says that what was named does not stand: "NotFound" (a HEAD's
// bodiless not-found with the service's headers), a code of the "<what>.NotFound" family (EC2's
// "InvalidInstanceID.NotFound"), or a "...NotFoundException" (DLM's and ACM's
// "ResourceNotFoundException").
bool not_found_code(std::string_view code);

// Whether the service itself answered that what the request names does not stand: its own code
// (`aws_error::Failure::own_code`) is a `not_found_code`. Only such an answer reads as "gone".
bool not_found(const aws_error::Failure& failure);

// Whether the service itself answered that an id is no id of its kind (EC2's
// "InvalidInstanceID.Malformed"): nothing of that id can stand.
bool malformed(const aws_error::Failure& failure);

// Whether the service's own error (one that names its code) says `words` in its message: for
// the refusals a service tells apart only there ("... for parameter iamInstanceProfile.name is
// invalid").
bool says(const aws_error::Failure& failure, std::string_view words);

// Turns a failed request of one AWS operation, made on behalf of one resource kind, into the
// call failure "{op} {kind}: {failure text}", keeping the service's code apart as well.
class CallErr {
public:
    CallErr(resources::Kind kind, std::string op) : kind_(kind), op_(std::move(op)) {}
    provider::ProviderError operator()(const aws_error::Failure& failure) const;

private:
    resources::Kind kind_;
    std::string op_;
};

CallErr call_err(resources::Kind kind, std::string op);

// The unavailable form, "provider unavailable: {cause}", with the cause's text unchanged.
provider::ProviderError unavailable(std::string_view cause);

// The refusal of a kind no AWS object stands for (the Azure kinds, and what a branch of this
// provider never makes): "{op} {kind}: not an AWS resource", with nothing sent.
provider::ProviderError not_aws(std::string op, resources::Kind kind);

} // namespace dizazuzaviru::apply::live_aws
