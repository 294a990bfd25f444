#include "aws/aws_redact.hpp"

#include "base/text.hpp"
#include "net/net.hpp"

#include <algorithm>
#include <cctype>

namespace dizazuzaviru::aws_redact {
namespace {

// The shortest start of a secret that is hidden at the end of a cut text; shorter ones are too
// likely to be ordinary text.
constexpr std::size_t shortest_tail = 8;

// The secret as a URL carries it: the request layer's encoding, with its hex digits in either
// case (both are valid escapes and peers echo either).
std::string percent(std::string_view bytes, bool keep_slash, bool lower_hex) {
    std::string out = net::percent_encode(bytes, keep_slash);
    if (lower_hex) {
        for (std::size_t at = out.find('%'); at != std::string::npos; at = out.find('%', at + 1)) {
            for (std::size_t k = at + 1; k <= at + 2 && k < out.size(); ++k) {
                out[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[k])));
            }
        }
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

} // namespace

void Redactor::add(std::string_view secret) {
    if (secret.size() < shortest) {
        return;
    }
    // As a message quotes it (cut at its length limit for a long token), as a message shows it
    // unquoted and cut, and escaped as JSON escapes it, whole.
    const std::string quoted = text::quoted(secret);
    const std::string escaped =
        replace_all(replace_all(std::string(secret), "\\", "\\\\"), "\"", "\\\"");
    std::vector<std::string> forms = {
        quoted.substr(1, quoted.size() - 2),
        text::cut(secret),
        std::string(secret),
        percent(secret, false, false),
        percent(secret, false, true),
        percent(secret, true, false),
        percent(secret, true, true),
        replace_all(std::string(secret), "/", "\\/"),
        escaped,
        replace_all(escaped, "/", "\\/"),
    };
    for (auto& form : forms) {
        if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) {
            forms_.push_back(std::move(form));
        }
    }
    std::stable_sort(forms_.begin(), forms_.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
}

void Redactor::add(const aws_credentials::Credentials& credentials) {
    add(credentials.secret_access_key);
    add(credentials.session_token);
}

void Redactor::add(const Redactor& other) {
    for (const auto& form : other.forms_) {
        if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) {
            forms_.push_back(form);
        }
    }
    std::stable_sort(forms_.begin(), forms_.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
}

std::string Redactor::apply(std::string_view text) const {
    std::string out(text);
    for (const auto& form : forms_) {
        out = replace_all(std::move(out), form, hidden);
    }
    // A reply cut at a length may end inside a secret: its start is hidden as well.
    for (const auto& form : forms_) {
        const std::size_t longest = std::min(out.size(), form.size() - 1);
        for (std::size_t n = longest; n >= shortest_tail; --n) {
            if (std::string_view(out).ends_with(std::string_view(form).substr(0, n))) {
                out.replace(out.size() - n, n, hidden);
                break;
            }
        }
    }
    return out;
}

} // namespace dizazuzaviru::aws_redact
