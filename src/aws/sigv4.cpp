/*
 * Builds the headers that authenticate one HTTP request with AWS Signature Version 4. Inputs are
 * checked first, so a bad one ends in an error text before anything is hashed. The URL's path and
 * query and the headers are then brought to a canonical text, whose SHA-256 goes into a second
 * text with the time and the scope. A key derived from the secret by chained HMACs signs that
 * second text. No state is kept between calls, and the time comes from the caller, so equal inputs
 * give equal headers.
 */
#include "aws/sigv4.hpp"

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <map>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <vector>

namespace dizazuzaviru::sigv4 {
namespace {

using text::iequals;
using text::lower;
using text::trim;

// Writes the high four bits of a byte before the low four, so 0xaf becomes "af". The digits are
// lower case because the signature is compared as text.
std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

// HMAC-SHA256 as 32 raw bytes, not hex, so that one result can be the key of the next call. The
// bytes may include zeros, which is why the string is built with an explicit size.
std::string hmac(std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &size);
    return std::string(reinterpret_cast<const char*>(out), size);
}

// The value of a hex digit in either case, or -1 for another character, which percent_decode takes
// as "no escape here".
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes %XX escapes; a "%" that starts no escape stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a "%4" at the very end is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // For "%2F" the digits 2 and 15 give 47, the byte of "/". Output is not scanned
                // again, so "%252F" becomes "%2F" and no further.
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string amz_date(clock::TimePoint time) {
    return time_text::utc_compact_text(time);
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers decide whether empties count.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        out.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return out;
        }
        start = end + 1;
    }
}

// The path line of the canonical request. An empty path is signed as "/", and the two forms differ
// in whether the path's structure may change.
std::string canonical_path(std::string_view path, PathForm form) {
    if (path.empty()) {
        return "/";
    }
    if (form == PathForm::as_written) {
        std::string out;
        const auto segments = split(path, '/');
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (i > 0) {
                out += '/';
            }
            // Decoding happens after the split, so an escaped slash inside a segment stays data
            // and is escaped again instead of becoming a separator. Empty segments survive:
            // "/a//b" keeps both slashes.
            out += net::percent_encode(percent_decode(segments[i]), false);
        }
        return out.empty() ? "/" : out;
    }
    std::vector<std::string> kept;
    for (auto& segment : split(path, '/')) {
        if (segment.empty() || segment == ".") {
            continue;
        }
        // Steps back one kept segment, and at the root does nothing: "/a/../../b" comes out as
        // "/b". Segments are compared undecoded, so an escaped dot is not a dot segment.
        if (segment == "..") {
            if (!kept.empty()) {
                kept.pop_back();
            }
            continue;
        }
        kept.push_back(std::move(segment));
    }
    std::string normalized = "/";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) {
            normalized += '/';
        }
        normalized += kept[i];
    }
    // The split drops the empty piece after a final slash, so it is put back here: "/a/b/" keeps
    // its ending, while "/" alone is not doubled.
    if (!kept.empty() && path.back() == '/') {
        normalized += '/';
    }
    // The path arrives percent-encoded; encoding it again is what these services sign.
    return net::percent_encode(normalized, true);
}

// Decodes and encodes each name and value once, so that differently escaped spellings of one query
// sign alike. A "+" is not read as a space. For example "b=2&a=1&a" becomes "a=&a=1&b=2".
std::string canonical_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& piece : split(query, '&')) {
        if (piece.empty()) {
            continue;
        }
        const auto eq = piece.find('=');
        const auto key = piece.substr(0, eq);
        const auto value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
        pairs.emplace_back(net::percent_encode(percent_decode(key), false),
                           net::percent_encode(percent_decode(value), false));
    }
    // Sorted after encoding, by name and then by value, because the order is defined on the
    // encoded bytes and repeated names need a fixed order too.
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) {
            out += '&';
        }
        out += key;
        out += '=';
        out += value;
    }
    return out;
}

// Leading and trailing blanks dropped and inner runs of blanks made one space.
std::string trim_all(std::string_view value) {
    std::string out;
    bool blank = false;
    for (const char c : trim(value)) {
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        // The space is written only once a later character turns up, so a run such as space, tab,
        // space between "a" and "b" gives "a b".
        if (blank && !out.empty()) {
            out += ' ';
        }
        blank = false;
        out += c;
    }
    return out;
}

// Refuses control characters except tab, and DEL. A line break would end a header or a line of the
// canonical request early. The unsigned cast keeps UTF-8 bytes of 0x80 and above from counting as
// negative and being refused.
bool signable(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

// Headers an intermediary may change or drop, and the user agent: never signed.
bool unsigned_header(std::string_view name) {
    static constexpr std::string_view names[] = {"connection",
                                                 "expect",
                                                 "keep-alive",
                                                 "proxy-authenticate",
                                                 "proxy-authorization",
                                                 "te",
                                                 "trailer",
                                                 "transfer-encoding",
                                                 "upgrade",
                                                 "user-agent",
                                                 "x-amzn-trace-id"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Headers the signer sets itself; a value the caller gave is replaced.
bool signer_header(std::string_view name) {
    return name == "host" || name == "x-amz-date" || name == "x-amz-security-token"
           || name == "x-amz-content-sha256" || name == "authorization";
}

// The scope joins its parts with "/" and the authorization header adds commas and spaces, so a
// part holding one of those would shift the fields after it.
bool valid_scope_part(std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

} // namespace

std::string sha256_hex(std::string_view bytes) {
    return digest::sha256_hex(bytes);
}

std::expected<net::Headers, std::string>
sign(const SigningRequest& request, const Credentials& credentials, const SigningParams& params) {
    if (!valid_scope_part(params.service)) {
        return std::unexpected(
            fmt::format("cannot sign: service name {} is not valid", text::quoted(params.service)));
    }
    if (!valid_scope_part(params.region)) {
        return std::unexpected(
            fmt::format("cannot sign: region {} is not valid", text::quoted(params.region)));
    }
    if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
        return std::unexpected(std::string("cannot sign: the credential has no access key"));
    }
    if (!valid_scope_part(credentials.access_key_id)) {
        return std::unexpected(std::string("cannot sign: the access key id is not valid"));
    }
    if (request.method.empty() || !signable(request.method)) {
        return std::unexpected(std::string("cannot sign: the method is not valid"));
    }
    const auto url = net::parse_url(request.url);
    if (!url) {
        return std::unexpected(fmt::format("cannot sign: {}", url.error()));
    }
    if (!signable(credentials.session_token)) {
        return std::unexpected(std::string("cannot sign: the session token holds a line break"));
    }

    const auto date_time = amz_date(params.time);
    // The scope's date is cut from the same text as x-amz-date, so the two cannot disagree around
    // midnight.
    const auto date = date_time.substr(0, 8);
    // A hash given by the caller is used as it stands. The same value ends the canonical request
    // and, when asked for, travels as a header.
    const auto payload = request.payload_hash.value_or(sha256_hex(request.body));
    // A default port is left out, as HTTP clients do in the Host header: https with port 443 signs
    // the bare host, with port 8443 the authority. The signed host must equal the one sent.
    const auto host = url->port && *url->port != (url->scheme == "http" ? 80 : 443)
                          ? url->authority()
                          : url->host;

    net::Headers out;
    std::vector<std::pair<std::string, std::string>> to_sign;
    for (const auto& [name, value] : request.headers) {
        // The lower-case key serves comparison and signing only; the header goes out with the name
        // and value the caller wrote.
        const auto key = lower(trim(name));
        if (key.empty() || !signable(name) || !signable(value)) {
            return std::unexpected(
                fmt::format("cannot sign: header {} holds a character that cannot be sent",
                            text::quoted(signable(name) ? name : "?")));
        }
        if (signer_header(key)) {
            continue;
        }
        out.emplace_back(name, value);
        if (!unsigned_header(key)) {
            to_sign.emplace_back(key, trim_all(value));
        }
    }
    net::Headers added = {{"host", host}, {"x-amz-date", date_time}};
    if (!credentials.session_token.empty()) {
        added.emplace_back("x-amz-security-token", credentials.session_token);
    }
    if (params.content_hash == ContentHashHeader::yes) {
        added.emplace_back("x-amz-content-sha256", payload);
    }
    // What the signer adds is both signed here and sent below from the same list, so the two
    // copies match.
    for (const auto& [name, value] : added) {
        to_sign.emplace_back(name, value);
    }

    // Canonical headers: by name, the values of a repeated name joined by commas in order.
    std::map<std::string, std::string> grouped;
    for (const auto& [name, value] : to_sign) {
        // An existing entry is left alone by try_emplace, so the later value is appended: "X-A: 1"
        // then "x-a: 2" signs as "x-a:1,2". The map also supplies the order by name that both
        // header texts need.
        auto [it, fresh] = grouped.try_emplace(name, value);
        if (!fresh) {
            it->second += ',';
            it->second += value;
        }
    }
    std::string canonical_headers;
    std::string signed_headers;
    for (const auto& [name, value] : grouped) {
        canonical_headers += name + ":" + value + "\n";
        if (!signed_headers.empty()) {
            signed_headers += ';';
        }
        signed_headers += name;
    }

    // Each canonical header ends in its own newline, so the format's next newline leaves the blank
    // line required before the signed names. One changed byte here changes the signature.
    const auto canonical = fmt::format(
        "{}\n{}\n{}\n{}\n{}\n{}", request.method, canonical_path(url->path, params.path),
        canonical_query(url->query), canonical_headers, signed_headers, payload);
    // The same scope text is signed and shown in the Credential field; the service derives its key
    // from it.
    const auto scope = fmt::format("{}/{}/{}/aws4_request", date, params.region, params.service);
    const auto string_to_sign =
        fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date_time, scope, sha256_hex(canonical));
    // Each step's output keys the next: date, region, service, then the fixed ending. The order
    // must match the scope's, or the service arrives at another key.
    auto key = hmac("AWS4" + credentials.secret_access_key, date);
    key = hmac(key, params.region);
    key = hmac(key, params.service);
    key = hmac(key, "aws4_request");
    const auto signature = hmac(key, string_to_sign);
    const auto signature_hex =
        hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());

    // The authorization header comes last and is not among the signed names, since it carries the
    // signature itself.
    out.insert(out.end(), added.begin(), added.end());
    out.emplace_back("authorization",
                     fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, "
                                 "Signature={}",
                                 credentials.access_key_id, scope, signed_headers, signature_hex));
    return out;
}

} // namespace dizazuzaviru::sigv4
