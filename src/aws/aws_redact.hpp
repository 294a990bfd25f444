#pragma once

#include "aws/aws_credentials.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::aws_redact {

// What a failure text shows in place of a secret.
inline constexpr std::string_view hidden = "(hidden)";

// The secrets of one lookup or one call, and the one way their failure texts are cleaned: the
// credential chain and the AWS call layer pass every failure text through it before it leaves
// them, so no secret key or token reaches a message, whatever a peer echoed back.
class Redactor {
public:
    Redactor() = default;

    // Adds a secret. A value shorter than `shortest` bytes is not one (it would hide ordinary
    // text) and is ignored.
    void add(std::string_view secret);
    // Adds the secret key and the session token of a credential.
    void add(const aws_credentials::Credentials& credentials);
    // Adds every secret of another redactor.
    void add(const Redactor& other);

    // The text with every secret replaced by `hidden`, in each form a peer may send it back in:
    // as it is, percent-encoded (upper- or lower-case hex digits, "/" kept or encoded), with "/"
    // written "\/" as JSON may, and escaped as a quoted message text shows it. A text that ends
    // inside a secret (a reply cut at a length) has that start hidden too.
    std::string apply(std::string_view text) const;

    bool empty() const { return forms_.empty(); }

    static constexpr std::size_t shortest = 4;

private:
    // Every form of every secret, longest first, so a longer form is never left half-shown by a
    // shorter one being replaced inside it.
    std::vector<std::string> forms_;
};

} // namespace dizazuzaviru::aws_redact
