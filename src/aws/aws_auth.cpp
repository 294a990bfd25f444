/*
 * Signs HTTP requests with AWS Signature Version 4 and finds the credential to sign them with. The
 * signing half checks its input, reduces the URL, headers and payload hash to one canonical text,
 * signs that with a key derived through chained HMACs, and returns the headers to send. The lookup
 * half tries the environment, a profile, web identity, a container endpoint and instance metadata
 * in that order, and stops at the first credential or the first hard failure. The profile source
 * can branch into single sign-on or into the token exchange that web identity also uses, and the
 * two local endpoints share one JSON reader. The sources share only a reference to the settings
 * and keep nothing between calls.
 */
#include "aws/aws_auth.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pugixml.hpp>
#include <sstream>
#include <variant>
#include <vector>

namespace dizazuzaviru::aws_auth {
namespace {

using text::iequals;
using text::lower;
using text::trim;

// Writes the high four bits of a byte before the low four, in lower case, so the byte 0x4f becomes
// "4f". The signature and the cache file names depend on the lower case.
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

// One-shot digest. The algorithm sets size, so SHA-1 gives 20 bytes and 40 hex digits while
// SHA-256 gives 32 bytes and 64 digits.
std::string digest_hex(const EVP_MD* md, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr);
    return hex(out, size);
}

// Returns the raw 32 bytes of the HMAC, not hex, because sign feeds each result in as the key of
// the next step. The bytes may include zero bytes, so the string is built with an explicit length.
std::string hmac(std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &size);
    return std::string(reinterpret_cast<const char*>(out), size);
}

// Returns 0 to 15 for a hex digit of either case and -1 for anything else, which percent_decode
// takes as "not an escape".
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
        // Two characters must follow the percent sign, so a "%4" at the very end is copied as
        // text. For "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                // Skips the two digits; the loop's own increment then steps past the percent sign.
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Formats the time in UTC, as the trailing Z says. The first eight characters are the day, which
// sign cuts off for the credential scope, so both come from one reading of the time and cannot
// disagree around midnight.
std::string amz_date(clock::TimePoint time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
    return buffer;
}

// Keeps empty pieces: "a//b" split at "/" gives "a", "" and "b", and an empty text gives one empty
// piece. Callers that don't want empty pieces skip them themselves.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        // On the last piece end is npos, so the count is larger than what is left and substr cuts
        // it at the end of the text.
        out.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return out;
        }
        start = end + 1;
    }
}

// Builds the path line of the canonical request in one of two forms. The as_written form keeps
// each segment, including empty ones and dots, while the other form resolves dots and doubled
// slashes first. The form has to match what the service computes, or the signatures differ.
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
            // Decoding before encoding gives one spelling whether or not the caller had escaped
            // the path: "a b" and "a%20b" both end as "a%20b". The split comes before the
            // decoding, so an escaped slash stays inside its segment instead of starting a new
            // one.
            out += net::percent_encode(percent_decode(segments[i]), false);
        }
        return out.empty() ? "/" : out;
    }
    std::vector<std::string> kept;
    for (auto& segment : split(path, '/')) {
        if (segment.empty() || segment == ".") {
            continue;
        }
        // Drops the segment before it; at the root there is nothing to drop and the ".."
        // disappears. So "/a/../../b" is reduced to "/b".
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
    // The split lost the trailing slash as an empty segment, so it is put back here. With no
    // segments left the path is already "/", and adding one would give "//".
    if (!kept.empty() && path.back() == '/') {
        normalized += '/';
    }
    // The path arrives percent-encoded; encoding it again is what these services sign.
    return net::percent_encode(normalized, true);
}

// Rebuilds the query as sorted, uniformly encoded pairs. For example "b=2&a=1&a" becomes
// "a=&a=1&b=2": the bare "a" gets an empty value and still gets its equals sign.
std::string canonical_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& piece : split(query, '&')) {
        if (piece.empty()) {
            continue;
        }
        // Only the first equals sign separates key from value, so later ones belong to the value.
        // Without one, substr(0, npos) takes the whole piece as the key.
        const auto eq = piece.find('=');
        const auto key = piece.substr(0, eq);
        const auto value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
        // Both parts are decoded and encoded again so that different spellings of the same text
        // sign alike. The decoding handles only percent escapes, so a plus sign is taken literally
        // and not as a space.
        pairs.emplace_back(net::percent_encode(percent_decode(key), false),
                           net::percent_encode(percent_decode(value), false));
    }
    // Sorting happens after the encoding because the order is defined on the encoded text. Pairs
    // compare by key and then by value, which also fixes the order of repeated keys.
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
        // The space is written only once a further character turns up, so a run of blanks of any
        // length costs one space and none is left at the end.
        if (blank && !out.empty()) {
            out += ' ';
        }
        blank = false;
        out += c;
    }
    return out;
}

// True when the text has no control characters other than tab, so it cannot split a header or a
// line of the canonical request. Bytes from 0x80 up are let through.
bool signable(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, such high bytes are negative and would pass for being below 0x20
        // without this cast.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

// Headers an intermediary may change or drop, and the user agent: never signed.
bool unsigned_header(std::string_view name) {
    // Names are compared exactly and in lower case, so the caller must lower the name first, as
    // sign does. The same holds for signer_header below.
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

// Checks a value that goes between slashes in the scope and into the comma-separated authorization
// header. A slash, comma or space in it would shift the fields, so only letters, digits, "-", "_"
// and "." are accepted, and an empty part is refused.
bool valid_scope_part(std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

} // namespace

// Public form of the digest; sign also uses it for the body and for the canonical request.
std::string sha256_hex(std::string_view bytes) {
    return digest_hex(EVP_sha256(), bytes);
}

// Returns the caller's headers plus the ones added here, or a message that starts with "cannot
// sign". The result holds only for the same method, URL, headers and body, so a change to these
// after signing makes the service compute another signature. The input checks come before any
// hashing.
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
    // The method enters the canonical request exactly as given, with no change of case, so it must
    // be spelled as it will be sent.
    if (request.method.empty() || !signable(request.method)) {
        return std::unexpected(std::string("cannot sign: the method is not valid"));
    }
    const auto url = net::parse_url(request.url);
    if (!url) {
        return std::unexpected(fmt::format("cannot sign: {}", url.error()));
    }
    // An empty token passes this check and means a long-lived key; it is then left out of the
    // headers further down.
    if (!signable(credentials.session_token)) {
        return std::unexpected(std::string("cannot sign: the session token holds a line break"));
    }

    const auto date_time = amz_date(params.time);
    const auto date = date_time.substr(0, 8);
    // A payload hash given by the caller takes the place of the body's own hash, for instance when
    // the body is not at hand here.
    const auto payload = request.payload_hash.value_or(sha256_hex(request.body));
    // The port is part of the host value only when it is not the scheme's default. With https,
    // port 443 gives the bare host, while 8443 gives host and port. The signed value must equal
    // the Host header the server sees.
    const auto host = url->port && *url->port != (url->scheme == "http" ? 80 : 443)
                          ? url->authority()
                          : url->host;

    // Two lists grow side by side: out holds the headers to send with their original spelling, and
    // to_sign holds lower-case names with tidied values for the canonical request.
    net::Headers out;
    std::vector<std::pair<std::string, std::string>> to_sign;
    for (const auto& [name, value] : request.headers) {
        const auto key = lower(trim(name));
        // This runs before the signer's own names are skipped, so a bad character is refused even
        // in a header that would be replaced anyway.
        if (key.empty() || !signable(name) || !signable(value)) {
            // If the name itself holds the bad character, the message shows "?" in its place, so
            // the control character does not reach the error text.
            return std::unexpected(
                fmt::format("cannot sign: header {} holds a character that cannot be sent",
                            text::quoted(signable(name) ? name : "?")));
        }
        if (signer_header(key)) {
            continue;
        }
        out.emplace_back(name, value);
        // A header that is not signed has already been added to out, so it is still sent.
        if (!unsigned_header(key)) {
            to_sign.emplace_back(key, trim_all(value));
        }
    }
    // The headers made here are both sent and signed. The loop above dropped the caller's versions
    // of these names, so none of them can be joined with a second value below.
    net::Headers added = {{"host", host}, {"x-amz-date", date_time}};
    if (!credentials.session_token.empty()) {
        added.emplace_back("x-amz-security-token", credentials.session_token);
    }
    // This decides only whether the hash is also sent as a header; the last line of the canonical
    // request carries it in either case.
    if (params.content_hash == ContentHashHeader::yes) {
        added.emplace_back("x-amz-content-sha256", payload);
    }
    for (const auto& [name, value] : added) {
        to_sign.emplace_back(name, value);
    }

    // Canonical headers: by name, the values of a repeated name joined by commas in order.
    std::map<std::string, std::string> grouped;
    for (const auto& [name, value] : to_sign) {
        // try_emplace leaves an existing entry alone, so a repeated name falls through to the
        // join: values "a" and then "b" give "a,b". The map also supplies the sorting by name that
        // the canonical form requires.
        auto [it, fresh] = grouped.try_emplace(name, value);
        if (!fresh) {
            it->second += ',';
            it->second += value;
        }
    }
    std::string canonical_headers;
    std::string signed_headers;
    // One pass over the sorted map writes both texts, so the list of signed names has the same
    // names in the same order as the header lines, for example "host;x-amz-date".
    for (const auto& [name, value] : grouped) {
        canonical_headers += name + ":" + value + "\n";
        if (!signed_headers.empty()) {
            signed_headers += ';';
        }
        signed_headers += name;
    }

    // Each header line already ends in a newline and the format adds another, which yields the
    // empty line required between the headers and the list of their names. The order of the six
    // parts is fixed by the signing scheme.
    const auto canonical = fmt::format(
        "{}\n{}\n{}\n{}\n{}\n{}", request.method, canonical_path(url->path, params.path),
        canonical_query(url->query), canonical_headers, signed_headers, payload);
    // The scope ties the signature to one day, region and service. It appears in the signed text
    // and again in the authorization header, and the key below is derived from the same four
    // parts.
    const auto scope = fmt::format("{}/{}/{}/aws4_request", date, params.region, params.service);
    const auto string_to_sign =
        fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date_time, scope, sha256_hex(canonical));
    // Each step uses the previous raw result as its key, in the order day, region, service, fixed
    // ending. Swapping two steps or passing hex instead of raw bytes gives a different key and a
    // signature the service rejects.
    auto key = hmac("AWS4" + credentials.secret_access_key, date);
    key = hmac(key, params.region);
    key = hmac(key, params.service);
    key = hmac(key, "aws4_request");
    const auto signature = hmac(key, string_to_sign);
    const auto signature_hex =
        hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());

    // The signer's headers are appended only now, after the canonical text is complete. The
    // authorization header comes last and cannot be signed itself, since it contains the
    // signature.
    out.insert(out.end(), added.begin(), added.end());
    out.emplace_back("authorization",
                     fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, "
                                 "Signature={}",
                                 credentials.access_key_id, scope, signed_headers, signature_hex));
    return out;
}

// ---- The credential chain ----

namespace {

// A source that is not set up: the chain goes on, and the reason joins the final message.
struct Pass {
    std::string why;
};
// A source that is set up and failed: the lookup ends with this message.
struct Fail {
    std::string message;
};
using Outcome = std::variant<Credentials, Pass, Fail>;

using Section = std::map<std::string, std::string>;
using Ini = std::map<std::string, Section>;

// The host that a relative container URI is joined to. It is also the first entry of the list
// below, which covers the hosts allowed for a full URI.
const std::string container_host = "169.254.170.2";
const std::vector<std::string> container_hosts = {"169.254.170.2", "169.254.170.23",
                                                  "[fd00:ec2::23]"};
// The IPv4 and IPv6 forms of the metadata host. Hosts are compared as plain text, so the IPv6
// entries in both lists keep the brackets they have in a URL.
const std::vector<std::string> metadata_hosts = {"169.254.169.254", "[fd00:ec2::254]"};

// Whether plain http may reach the host, and a credential service's token may go to it: a
// loopback host or one of the service's own link-local hosts.
bool service_host(const std::string& host, const std::vector<std::string>& hosts) {
    return net::is_loopback_host(host)
           || std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

// The hosts for a message: "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& hosts) {
    std::string out;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        // The first host gets no separator, the last one " and ", and the ones between ", ". With
        // two hosts the second is also the last, so no comma appears.
        out += i == 0 ? "" : i + 1 == hosts.size() ? " and " : ", ";
        out += hosts[i];
    }
    return out;
}

// The URL a credential service's endpoint setting names: https, or plain http to a loopback host
// or one of the service's own hosts (the `kind` hosts, in a refusal).
std::expected<net::Url, std::string> service_endpoint(std::string_view setting,
                                                      const std::string& value,
                                                      const std::vector<std::string>& hosts,
                                                      std::string_view kind) {
    auto url = net::parse_url(value);
    if (!url) {
        return std::unexpected(fmt::format("{} is not a usable URL: {}", setting, url.error()));
    }
    // Only plain http is limited to known hosts; an https URL passes here with any host.
    if (url->scheme == "http" && !service_host(url->host, hosts)) {
        return std::unexpected(fmt::format("{} {} is refused: plain http is accepted only for a "
                                           "loopback host or the {} hosts {}",
                                           setting, text::quoted(value), kind, listed(hosts)));
    }
    return url;
}

// Removes every copy of a secret value from a text that came from a server.
std::string redact(std::string text, std::string_view secret) {
    // An empty secret, the default in Exchange, would match at every position and the loop would
    // never finish. Very short secrets are left in place as well, since replacing them would chop
    // up ordinary words.
    if (secret.size() < 4) {
        return text;
    }
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "(hidden)");
    }
    return text;
}

// The host a credential source asks and the secret it sends there: a failure of the exchange
// names the source and the host, and never holds the secret.
struct Exchange {
    std::string label;
    std::string host;
    // Empty until a source has a secret. The metadata source fills it in later, once it has
    // received its session token.
    std::string secret = {};

    // For failures whose text comes from elsewhere, such as a transport or read error, which might
    // repeat what was sent. That is why the detail goes through redact.
    Fail failed(std::string_view detail) const {
        return Fail{fmt::format("{}: {}: {}", label, host, redact(std::string(detail), secret))};
    }

    // Reports only the status and the host. The reply's body is not quoted, so nothing needs to be
    // hidden.
    Fail failed_status(const net::Response& reply) const {
        return Fail{fmt::format("{}: HTTP {} from {}", label, reply.status(), host)};
    }
};

// Reads a whole file; none when it does not exist.
std::expected<std::optional<std::string>, std::string> read_file(const std::string& path) {
    std::error_code code;
    // The error-code overload does not throw; when the check itself fails it returns false, and
    // the file then counts as absent. Callers get three results to tell apart: an error, an empty
    // optional for no file, and the content, which may be an empty string.
    if (!std::filesystem::exists(path, code)) {
        return std::optional<std::string>();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(fmt::format("{} cannot be read", text::quoted(path)));
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        return std::unexpected(fmt::format("{} cannot be read", text::quoted(path)));
    }
    return std::optional<std::string>(content.str());
}

// The shared config and credentials files: sections of "key = value" lines; "#" and ";" start
// comment lines; indented lines below a key are its sub-settings, which no source here uses.
Ini parse_ini(std::string_view content) {
    Ini ini;
    // Points to the section being filled, or is null before the first header. Elements of a
    // std::map stay where they are when others are inserted, so the pointer remains valid while
    // the map grows.
    Section* current = nullptr;
    for (auto line : split(content, '\n')) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto body = trim(line);
        if (body.empty() || body.front() == '#' || body.front() == ';') {
            continue;
        }
        if (body.front() == '[') {
            const auto close = body.find(']');
            // A header without a closing bracket sets the section to null, so the lines after it
            // are dropped instead of landing in the section before. A section name that comes
            // twice continues the same entry, and a repeated key keeps its last value.
            current = close == std::string_view::npos
                          ? nullptr
                          : &ini[std::string(trim(body.substr(1, close - 1)))];
            continue;
        }
        // This looks at the untrimmed line, because the trimmed body has lost the indentation that
        // marks a sub-setting.
        if (current == nullptr || line.front() == ' ' || line.front() == '\t') {
            continue;
        }
        // The first equals sign splits the line, so a value such as "abc=" keeps its own. Keys are
        // stored in lower case, and lookups must use lower case too.
        const auto eq = body.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        (*current)[lower(trim(body.substr(0, eq)))] = std::string(trim(body.substr(eq + 1)));
    }
    return ini;
}

// Parses a timestamp into a UTC time point and returns none for anything that departs from the
// format, including text after the zone. The zone is mandatory, because a time without one would
// be ambiguous.
std::optional<clock::TimePoint> parse_rfc3339(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    auto number = [&](std::size_t at, std::size_t width) -> std::optional<int> {
        // Reading past the end gives none, so the fixed positions below can be asked for before
        // the length of the text is known.
        if (at + width > text.size()) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = at; i < at + width; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return std::nullopt;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // The order matters: the length test comes before the first direct index, so a short text is
    // refused without reading beyond its end. Second 60 is allowed for a leap second and simply
    // rolls into the next minute.
    if (!year || !month || !day || !hour || !minute || !second || text.size() < 20 || text[4] != '-'
        || text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')
        || text[13] != ':' || text[16] != ':' || *month < 1 || *month > 12 || *day < 1 || *day > 31
        || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    // Fraction digits are skipped and not kept, so the result is cut to whole seconds.
    if (text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
    }
    int offset_minutes = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const auto oh = number(at + 1, 2), om = number(at + 4, 2);
        if (!oh || !om || at + 3 >= text.size() || text[at + 3] != ':' || *oh > 23 || *om > 59) {
            return std::nullopt;
        }
        // For "-05:30" this gives (5 * 60 + 30) * -1 = -330 minutes.
        offset_minutes = (*oh * 60 + *om) * (text[at] == '-' ? -1 : 1);
        // The sign, two digits, the colon and two digits make six characters. The position must
        // then be exactly the end of the text.
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year{*year},
                                          std::chrono::month{static_cast<unsigned>(*month)},
                                          std::chrono::day{static_cast<unsigned>(*day)}};
    // The range checks above let day 31 through for every month; this refuses days that the given
    // month does not have.
    if (!ymd.ok()) {
        return std::nullopt;
    }
    // The offset is subtracted because the text gives local time: 10:00 at +02:00 is 120 minutes
    // ahead, so the result is 08:00 UTC.
    return std::chrono::sys_days{ymd} + std::chrono::hours{*hour} + std::chrono::minutes{*minute}
           + std::chrono::seconds{*second} - std::chrono::minutes{offset_minutes};
}

// One attempt at each source, as const methods that resolve calls in turn. It holds only a
// reference, so the settings must outlive it. The single sign-on and web identity paths also
// dereference settings.clock, which therefore must be set.
struct Chain {
    const ChainSettings& settings;

    std::optional<std::string> var(std::string_view name) const {
        return env::non_empty(settings.env, name);
    }

    // Falls back from HOME to USERPROFILE and then to the current directory, so a path can always
    // be built.
    std::string home() const {
        if (auto home = var("HOME")) {
            return *home;
        }
        return var("USERPROFILE").value_or(".");
    }

    // Expands only a lone "~" or a leading "~/"; a form such as "~name/x" is returned unchanged.
    std::string expand(const std::string& path) const {
        if (path == "~" || path.starts_with("~/")) {
            return home() + path.substr(1);
        }
        return path;
    }

    // The endpoint named by the service's own setting, else AWS_ENDPOINT_URL, else the
    // default; a refused setting is a failure naming it.
    std::expected<net::Url, std::string> endpoint(std::string_view service_setting,
                                                  const std::string& fallback) const {
        // The more specific setting is tried first, and the first one that is set decides. If it
        // is refused, the error is returned at once and the general setting is not tried in its
        // place.
        for (const auto name : {service_setting, std::string_view("AWS_ENDPOINT_URL")}) {
            if (auto value = var(name)) {
                return net::check_endpoint(name, *value);
            }
        }
        return net::check_endpoint("the default endpoint", fallback);
    }

    // Gives scheme, authority and path without trailing slashes, so callers can append a path that
    // starts with "/" and get no doubled slash. A path of "/base/" becomes "/base", and a bare "/"
    // becomes empty.
    static std::string base_of(const net::Url& url) {
        auto path = url.path;
        while (!path.empty() && path.back() == '/') {
            path.pop_back();
        }
        return fmt::format("{}://{}{}", url.scheme, url.authority(), path);
    }

    // -- environment --
    Outcome environment() const {
        const auto id = var("AWS_ACCESS_KEY_ID");
        const auto secret = var("AWS_SECRET_ACCESS_KEY");
        if (!id) {
            return Pass{"environment: AWS_ACCESS_KEY_ID is not set"};
        }
        // A lone key id here only passes, so a later source can still supply a credential. The
        // same gap inside a profile ends the lookup.
        if (!secret) {
            return Pass{"environment: AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"};
        }
        return Credentials{*id, *secret, var("AWS_SESSION_TOKEN").value_or(""), std::nullopt,
                           "environment"};
    }

    // -- profiles --
    Outcome profile() const {
        const auto named = var("AWS_PROFILE");
        const auto name = named.value_or("default");
        const auto label = fmt::format("profile {}", text::quoted(name));
        const auto config_path = expand(var("AWS_CONFIG_FILE").value_or(home() + "/.aws/config"));
        const auto credentials_path =
            expand(var("AWS_SHARED_CREDENTIALS_FILE").value_or(home() + "/.aws/credentials"));
        const auto config_text = read_file(config_path);
        if (!config_text) {
            return Fail{fmt::format("{}: {}", label, config_text.error())};
        }
        const auto credentials_text = read_file(credentials_path);
        if (!credentials_text) {
            return Fail{fmt::format("{}: {}", label, credentials_text.error())};
        }
        // A missing file counts as an empty one, so either file alone is enough.
        const Ini config = parse_ini(config_text->value_or(""));
        const Ini credentials = parse_ini(credentials_text->value_or(""));

        Section merged;
        bool found = false;
        // The config file puts "profile " before every name but the default, which may be written
        // either way; if both are there, keys from "profile default" win. The credentials file
        // uses the bare name, so "dev" is looked up as "profile dev" in one and "dev" in the
        // other.
        const std::vector<std::string> config_names =
            name == "default" ? std::vector<std::string>{"default", "profile default"}
                              : std::vector<std::string>{"profile " + name};
        for (const auto& section : config_names) {
            if (auto it = config.find(section); it != config.end()) {
                found = true;
                for (const auto& [key, value] : it->second) {
                    merged[key] = value;
                }
            }
        }
        // This runs after the config file so that its values overwrite equal keys. The merge is
        // per key, so a region from one file and keys from the other end up together.
        if (auto it = credentials.find(name); it != credentials.end()) {
            found = true;
            for (const auto& [key, value] : it->second) {
                merged[key] = value;
            }
        }
        if (!found) {
            const auto why = fmt::format("not in {} or {}", text::quoted(config_path),
                                         text::quoted(credentials_path));
            // A profile the operator named must exist; the default one may be absent.
            if (named) {
                return Fail{fmt::format("{}: {}", label, why)};
            }
            return Pass{fmt::format("{}: {}", label, why)};
        }
        // Treats a key with an empty value like a missing one, so "aws_access_key_id =" does not
        // select the branch for keys.
        auto get = [&](const std::string& key) -> std::optional<std::string> {
            const auto it = merged.find(key);
            if (it == merged.end() || it->second.empty()) {
                return std::nullopt;
            }
            return it->second;
        };
        if (auto id = get("aws_access_key_id")) {
            const auto secret = get("aws_secret_access_key");
            if (!secret) {
                return Fail{fmt::format("{}: aws_access_key_id is set but aws_secret_access_key "
                                        "is not",
                                        label)};
            }
            return Credentials{*id, *secret, get("aws_session_token").value_or(""), std::nullopt,
                               label};
        }
        if (get("sso_session") || get("sso_start_url")) {
            return sso(name, label, merged, config);
        }
        // This must come before the plain role_arn test below, because a web identity profile has
        // a role_arn too and would otherwise be refused there.
        if (auto token_file = get("web_identity_token_file")) {
            const auto role = get("role_arn");
            if (!role) {
                return Fail{
                    fmt::format("{}: web_identity_token_file is set but role_arn is not", label)};
            }
            return web_identity_exchange(label, expand(*token_file), *role,
                                         get("role_session_name"));
        }
        if (get("role_arn")) {
            return Fail{fmt::format("{}: assumes a role through source_profile or "
                                    "credential_source, which this tool does not resolve; give "
                                    "the credential itself (keys, single sign-on or a web "
                                    "identity token)",
                                    label)};
        }
        if (get("credential_process")) {
            return Fail{fmt::format("{}: credential_process is not run by this tool; give the "
                                    "credential itself (keys, single sign-on or a web identity "
                                    "token)",
                                    label)};
        }
        // The profile exists but has only other settings, such as a region, so the chain goes on
        // even if the profile was named.
        return Pass{fmt::format("{}: holds no credential", label)};
    }

    // -- single sign-on, from the token the AWS CLI's login left in its cache --
    Outcome sso(const std::string& profile_name, const std::string& label, const Section& profile,
                const Ini& config) const {
        auto get = [](const Section& section, const std::string& key) -> std::string {
            const auto it = section.find(key);
            return it == section.end() ? std::string() : it->second;
        };
        const auto prefix = fmt::format("{} (single sign-on)", label);
        std::string start_url;
        std::string region;
        std::string cache_key;
        // There are two layouts. With sso_session, the start URL and region come from a section of
        // the config file shared between profiles; otherwise they stand in the profile itself.
        if (const auto session = get(profile, "sso_session"); !session.empty()) {
            const auto it = config.find("sso-session " + session);
            if (it == config.end()) {
                return Fail{fmt::format("{}: sso-session {} is not in the config file", prefix,
                                        text::quoted(session))};
            }
            start_url = get(it->second, "sso_start_url");
            region = get(it->second, "sso_region");
            // The login cache names its files by the SHA-1 of the session name, or of the start
            // URL in the older layout. The digest must be taken over the same text, or the cached
            // login is not found.
            cache_key = digest_hex(EVP_sha1(), session);
        } else {
            start_url = get(profile, "sso_start_url");
            region = get(profile, "sso_region");
            cache_key = digest_hex(EVP_sha1(), start_url);
        }
        const auto account = get(profile, "sso_account_id");
        const auto role = get(profile, "sso_role_name");
        // Missing keys came back as empty strings, so one loop reports the first gap by its
        // setting's name before anything is read or sent.
        for (const auto& [key, value] :
             {std::pair{"sso_start_url", start_url}, std::pair{"sso_region", region},
              std::pair{"sso_account_id", account}, std::pair{"sso_role_name", role}}) {
            if (value.empty()) {
                return Fail{fmt::format("{}: {} is not set", prefix, key)};
            }
        }
        // The region becomes part of the default host name. A dot, slash or colon in it would
        // change which host is asked.
        if (!std::all_of(region.begin(), region.end(), [](char c) {
                return std::islower(static_cast<unsigned char>(c))
                       || std::isdigit(static_cast<unsigned char>(c)) || c == '-';
            })) {
            return Fail{fmt::format("{}: sso_region {} is not a region name", prefix,
                                    text::quoted(region))};
        }
        const auto login_hint =
            fmt::format("run \"aws sso login --profile {}\" and try again", profile_name);
        const auto cache_path = home() + "/.aws/sso/cache/" + cache_key + ".json";
        const auto cached = read_file(cache_path);
        if (!cached) {
            return Fail{fmt::format("{}: {}", prefix, cached.error())};
        }
        if (!*cached) {
            return Fail{fmt::format("{}: no cached login in {}; {}", prefix,
                                    text::quoted(cache_path), login_hint)};
        }
        std::string token;
        std::string expires_at;
        // Text that is not JSON, a document that is not an object and a field of the wrong type
        // all throw and are caught below. A missing field only yields an empty string and is
        // caught by the test after the block.
        try {
            const auto doc = nlohmann::json::parse(**cached);
            token = doc.value("accessToken", "");
            expires_at = doc.value("expiresAt", "");
        } catch (const nlohmann::json::exception&) {
            return Fail{fmt::format("{}: the cached login {} is not JSON with accessToken and "
                                    "expiresAt; {}",
                                    prefix, text::quoted(cache_path), login_hint)};
        }
        const auto expiry = parse_rfc3339(expires_at);
        if (token.empty() || !expiry) {
            return Fail{fmt::format("{}: the cached login {} has no accessToken or expiresAt; {}",
                                    prefix, text::quoted(cache_path), login_hint)};
        }
        // A login that expires exactly now counts as expired. Checking here gives the user the
        // login hint without a request being made.
        if (*expiry <= settings.clock->now()) {
            return Fail{fmt::format("{}: the cached login expired at {}; {}", prefix, expires_at,
                                    login_hint)};
        }
        // The token is sent as a header value, so a line break would end that header early.
        if (!signable_text(token)) {
            return Fail{fmt::format("{}: the cached access token holds a line break", prefix)};
        }
        const auto portal = endpoint("AWS_ENDPOINT_URL_SSO",
                                     fmt::format("https://portal.sso.{}.amazonaws.com/", region));
        if (!portal) {
            return Fail{fmt::format("{}: {}", prefix, portal.error())};
        }
        // Created before the request so that every failure from here on can name the host and have
        // the token hidden.
        const Exchange call{prefix, portal->authority(), token};
        net::Client client(network_options());
        auto reply = client.send(net::Request{
            .method = "GET",
            .url = fmt::format("{}/federation/credentials?account_id={}&role_name={}",
                               base_of(*portal), net::percent_encode(account, false),
                               net::percent_encode(role, false)),
            .headers = {{"x-amz-sso_bearer_token", token}, {"Accept", "application/json"}}});
        if (!reply) {
            return call.failed(reply.error().message);
        }
        if ((*reply)->status() != 200) {
            return call.failed_status(**reply);
        }
        const auto body = (*reply)->read_text(1u << 20);
        if (!body) {
            return call.failed(body.error());
        }
        try {
            const auto doc = nlohmann::json::parse(*body).at("roleCredentials");
            Credentials out{doc.at("accessKeyId").get<std::string>(),
                            doc.at("secretAccessKey").get<std::string>(),
                            doc.value("sessionToken", ""), std::nullopt, prefix};
            // contains must come first, because indexing a const JSON object with a missing key is
            // undefined. The value is in milliseconds, so 1000 means one second after the epoch.
            // Without an integer here, the credential has no known expiry.
            if (doc.contains("expiration") && doc["expiration"].is_number_integer()) {
                out.expiration = clock::TimePoint{
                    std::chrono::milliseconds{doc["expiration"].get<std::int64_t>()}};
            }
            if (out.access_key_id.empty() || out.secret_access_key.empty()) {
                return Fail{fmt::format("{}: the reply holds an empty credential", prefix)};
            }
            return out;
        } catch (const nlohmann::json::exception&) {
            return Fail{fmt::format("{}: the reply from {} holds no roleCredentials", prefix,
                                    portal->authority())};
        }
    }

    // Narrower than signable: it refuses only carriage return, line feed and the zero byte. It is
    // used on tokens that were read from a file, a variable or a reply and then go into a header.
    static bool signable_text(std::string_view value) {
        return value.find_first_of("\r\n") == std::string_view::npos
               && value.find('\0') == std::string_view::npos;
    }

    // For the public services reached over the network, with longer waits than for the local
    // endpoints.
    static net::Options network_options() {
        net::Options options;
        options.connect_timeout = std::chrono::seconds{10};
        options.read_timeout = std::chrono::seconds{60};
        return options;
    }

    // For endpoints on the machine or its link. The waits are short because the endpoint often
    // isn't there at all, and the lookup should not hang for long. The hosts passed in are the
    // ones allowed over plain http.
    static net::Options metadata_options(std::vector<std::string> hosts) {
        net::Options options;
        options.connect_timeout = std::chrono::seconds{2};
        options.read_timeout = std::chrono::seconds{5};
        // A credential endpoint has no reason to send anyone elsewhere.
        options.max_redirects = 0;
        options.plain_http_hosts = std::move(hosts);
        return options;
    }

    // -- web identity: a token file exchanged for a role's credential at STS --
    Outcome web_identity() const {
        const auto token_file = var("AWS_WEB_IDENTITY_TOKEN_FILE");
        if (!token_file) {
            return Pass{"web identity: AWS_WEB_IDENTITY_TOKEN_FILE is not set"};
        }
        // A token file without a role is a half-finished setup, so this ends the lookup instead of
        // passing on.
        const auto role = var("AWS_ROLE_ARN");
        if (!role) {
            return Fail{"web identity: AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not"};
        }
        return web_identity_exchange("web identity", expand(*token_file), *role,
                                     var("AWS_ROLE_SESSION_NAME"));
    }

    // Serves both the environment and a profile; label is what tells the two apart in messages and
    // in the credential's source.
    Outcome web_identity_exchange(const std::string& label, const std::string& token_file,
                                  const std::string& role,
                                  const std::optional<std::string>& session_name) const {
        const auto content = read_file(token_file);
        if (!content) {
            return Fail{fmt::format("{}: token file {}", label, content.error())};
        }
        if (!*content) {
            return Fail{
                fmt::format("{}: token file {} does not exist", label, text::quoted(token_file))};
        }
        // Token files commonly end in a newline, which is not part of the token.
        const std::string token(trim(**content));
        if (token.empty()) {
            return Fail{fmt::format("{}: token file {} is empty", label, text::quoted(token_file))};
        }
        // Without a given name, the milliseconds since the epoch make the session name differ from
        // one run to the next.
        const auto session = session_name.value_or(
            fmt::format("dizazuzaviru-{}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                               settings.clock->now().time_since_epoch())
                                               .count()));
        const auto sts = endpoint("AWS_ENDPOINT_URL_STS",
                                  fmt::format("https://sts.{}.amazonaws.com/", settings.region));
        if (!sts) {
            return Fail{fmt::format("{}: {}", label, sts.error())};
        }
        // Every variable part is percent-encoded, since an "&" or "=" in a value would otherwise
        // start a new form field.
        const auto body = fmt::format(
            "Action=AssumeRoleWithWebIdentity&RoleArn={}&RoleSessionName={}&Version=2011-06-15"
            "&WebIdentityToken={}",
            net::percent_encode(role, false), net::percent_encode(session, false),
            net::percent_encode(token, false));
        const Exchange call{label, sts->authority(), token};
        net::Client client(network_options());
        auto reply = client.send(net::Request{
            .method = "POST",
            .url = sts->text(),
            .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
            .body = body});
        if (!reply) {
            return call.failed(reply.error().message);
        }
        // The body is read before the status is looked at, because an error reply carries its
        // reason in the XML.
        const auto text_body = (*reply)->read_text(1u << 20);
        if (!text_body) {
            return call.failed(text_body.error());
        }
        pugi::xml_document doc;
        const bool parsed =
            static_cast<bool>(doc.load_buffer(text_body->data(), text_body->size()));
        if ((*reply)->status() != 200) {
            std::string detail;
            if (parsed) {
                // The search finds the element at any depth. A reply that is not XML, or has no
                // such element, leaves the detail empty and the message shows only the status.
                const auto error = doc.select_node("//Error");
                if (error) {
                    detail = fmt::format(": {}: {}", error.node().child_value("Code"),
                                         error.node().child_value("Message"));
                }
            }
            // The whole message is redacted, since the server's error text may repeat the token it
            // was sent.
            return Fail{redact(fmt::format("{}: HTTP {} from {}{}", label, (*reply)->status(),
                                           sts->authority(), detail),
                               token)};
        }
        // An unparsed reply gives an empty node, so the single test below covers both bad XML and
        // a missing element.
        const auto node = parsed ? doc.select_node("//AssumeRoleWithWebIdentityResult/Credentials")
                                 : pugi::xpath_node();
        if (!node) {
            return Fail{
                fmt::format("{}: the reply from {} holds no credential", label, sts->authority())};
        }
        // child_value gives an empty string for a missing child. The test below therefore catches
        // absent keys, and an absent or unreadable expiration simply becomes none.
        Credentials out{node.node().child_value("AccessKeyId"),
                        node.node().child_value("SecretAccessKey"),
                        node.node().child_value("SessionToken"),
                        parse_rfc3339(node.node().child_value("Expiration")), label};
        if (out.access_key_id.empty() || out.secret_access_key.empty()) {
            return Fail{fmt::format("{}: the reply from {} holds an empty credential", label,
                                    sts->authority())};
        }
        return out;
    }

    // -- the container credential endpoint --
    Outcome container() const {
        const auto relative = var("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
        const auto full = var("AWS_CONTAINER_CREDENTIALS_FULL_URI");
        const std::string label = "container credentials";
        if (!relative && !full) {
            return Pass{fmt::format("{}: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and "
                                    "AWS_CONTAINER_CREDENTIALS_FULL_URI are not set",
                                    label)};
        }
        net::Url url;
        if (relative) {
            // The value is glued to the host name, so it must begin with a slash; otherwise its
            // first characters would extend the host. The host and port are compared again after
            // parsing to confirm that the value added only a path.
            auto parsed = relative->starts_with("/")
                              ? net::parse_url("http://" + container_host + *relative)
                              : std::expected<net::Url, std::string>(
                                  std::unexpected(std::string("it does not start with \"/\"")));
            if (!parsed || parsed->host != container_host || parsed->port) {
                return Fail{fmt::format("{}: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI {} is not a "
                                        "path",
                                        label, text::quoted(*relative))};
            }
            url = *parsed;
        } else {
            auto parsed = service_endpoint("AWS_CONTAINER_CREDENTIALS_FULL_URI", *full,
                                           container_hosts, "container");
            if (!parsed) {
                return Fail{fmt::format("{}: {}", label, parsed.error())};
            }
            url = *parsed;
        }
        net::Headers headers = {{"Accept", "application/json"}};
        std::string token;
        // The authorization token goes only to the hosts that issue it.
        if (service_host(url.host, container_hosts)) {
            // The file takes precedence over the variable. If it is named but cannot be read, the
            // lookup fails and does not fall back to the variable.
            if (auto file = var("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
                const auto content = read_file(expand(*file));
                if (!content || !*content) {
                    return Fail{fmt::format("{}: AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE {} cannot "
                                            "be read",
                                            label, text::quoted(*file))};
                }
                token = std::string(trim(**content));
            } else if (auto value = var("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
                token = *value;
            }
            if (!signable_text(token)) {
                return Fail{fmt::format("{}: the authorization token holds a line break", label)};
            }
            // The header is left out when there is no token, as not every endpoint asks for one.
            if (!token.empty()) {
                headers.emplace_back("Authorization", token);
            }
        }
        const Exchange call{label, url.authority(), token};
        net::Client client(metadata_options(container_hosts));
        auto reply =
            client.send(net::Request{.method = "GET", .url = url.text(), .headers = headers});
        if (!reply) {
            return call.failed(reply.error().message);
        }
        if ((*reply)->status() != 200) {
            return call.failed_status(**reply);
        }
        return credential_json(call, **reply);
    }

    // Reads the reply format shared by the container endpoint and instance metadata. The secret in
    // call keeps a read error from showing the token.
    static Outcome credential_json(const Exchange& call, net::Response& reply) {
        const auto& label = call.label;
        const auto& host = call.host;
        const auto body = reply.read_text(1u << 20);
        if (!body) {
            return call.failed(body.error());
        }
        try {
            const auto doc = nlohmann::json::parse(*body);
            // The code is optional, and a reply without one is judged by its fields alone. A code
            // that is not a string also counts as a failure and is printed as raw JSON.
            if (doc.contains("Code") && doc["Code"] != "Success") {
                return Fail{fmt::format("{}: {} answered with code {}", label, host,
                                        text::quoted(doc["Code"].is_string()
                                                         ? doc["Code"].get<std::string>()
                                                         : doc["Code"].dump()))};
            }
            Credentials out{doc.at("AccessKeyId").get<std::string>(),
                            doc.at("SecretAccessKey").get<std::string>(), doc.value("Token", ""),
                            parse_rfc3339(doc.value("Expiration", "")), label};
            if (out.access_key_id.empty() || out.secret_access_key.empty()) {
                return Fail{
                    fmt::format("{}: the reply from {} holds an empty credential", label, host)};
            }
            return out;
        } catch (const nlohmann::json::exception&) {
            return Fail{
                fmt::format("{}: the reply from {} is not a credential document", label, host)};
        }
    }

    // -- instance metadata, session-token flow only --
    Outcome instance_metadata() const {
        const std::string label = "instance metadata";
        if (auto disabled = var("AWS_EC2_METADATA_DISABLED");
            disabled && iequals(*disabled, "true")) {
            return Pass{fmt::format("{}: AWS_EC2_METADATA_DISABLED is true", label)};
        }
        net::Url base;
        if (auto value = var("AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
            auto parsed = service_endpoint("AWS_EC2_METADATA_SERVICE_ENDPOINT", *value,
                                           metadata_hosts, "metadata");
            if (!parsed) {
                return Fail{fmt::format("{}: {}", label, parsed.error())};
            }
            base = *parsed;
        } else {
            const auto mode = var("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
            // Both URLs are fixed texts, so the result is dereferenced without a test.
            base = *net::parse_url(mode && iequals(*mode, "ipv6") ? "http://[fd00:ec2::254]/"
                                                                  : "http://169.254.169.254/");
        }
        const auto root = base_of(base);
        net::Client client(metadata_options(metadata_hosts));
        // The token is requested for 21600 seconds, which is six hours, far longer than the two
        // requests that use it.
        auto session = client.send(
            net::Request{.method = "PUT",
                         .url = root + "/latest/api/token",
                         .headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}});
        if (!session) {
            return Pass{fmt::format("{}: {} did not answer ({})", label, base.authority(),
                                    session.error().message)};
        }
        if ((*session)->status() != 200) {
            return Pass{fmt::format("{}: HTTP {} from {} for a session token", label,
                                    (*session)->status(), base.authority())};
        }
        // Has no secret yet, because the token is only about to be read.
        Exchange call{label, base.authority()};
        const auto token_text = (*session)->read_text(4096);
        if (!token_text) {
            return call.failed(token_text.error());
        }
        const std::string token(trim(*token_text));
        if (token.empty() || !signable_text(token)) {
            return Fail{
                fmt::format("{}: {} gave an unusable session token", label, base.authority())};
        }
        // Must be set before the first request that carries the token, so that the failures below
        // hide it.
        call.secret = token;
        const std::string credentials_path = root + "/latest/meta-data/iam/security-credentials/";
        const net::Headers headers = {{"X-aws-ec2-metadata-token", token}};
        auto listing = client.send(net::Request{.url = credentials_path, .headers = headers});
        if (!listing) {
            return call.failed(listing.error().message);
        }
        // The service answered but has no role to offer, which is a normal state, so this passes.
        if ((*listing)->status() == 404) {
            return Pass{fmt::format("{}: no role is attached to this instance", label)};
        }
        if ((*listing)->status() != 200) {
            return call.failed_status(**listing);
        }
        const auto names = (*listing)->read_text(1u << 16);
        if (!names) {
            return call.failed(names.error());
        }
        std::string role;
        // Takes the first line that is not blank and ignores the rest.
        for (const auto& line : split(*names, '\n')) {
            if (!trim(line).empty()) {
                role = std::string(trim(line));
                break;
            }
        }
        // The name is appended to a URL path. Allowing only these characters keeps a slash,
        // question mark or space from turning it into another request.
        const bool role_ok = !role.empty() && std::all_of(role.begin(), role.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c))
                   || std::string_view("+=,.@_-").find(c) != std::string_view::npos;
        });
        if (!role_ok) {
            return Fail{fmt::format("{}: {} names no usable role", label, base.authority())};
        }
        auto reply = client.send(net::Request{.url = credentials_path + role, .headers = headers});
        if (!reply) {
            return call.failed(reply.error().message);
        }
        if ((*reply)->status() != 200) {
            return call.failed_status(**reply);
        }
        return credential_json(call, **reply);
    }
};

} // namespace

// Returns the first credential found, or one message. The caller sees either the failure that
// stopped the walk or, if every source passed, all their reasons joined with "; ".
std::expected<Credentials, std::string> resolve(const ChainSettings& settings) {
    const Chain chain{settings};
    std::vector<std::string> passed;
    using Source = Outcome (Chain::*)() const;
    // The order is the precedence: a key in the environment hides a profile, and the metadata
    // service, which may cost a network wait, is asked last.
    for (const Source source : {&Chain::environment, &Chain::profile, &Chain::web_identity,
                                &Chain::container, &Chain::instance_metadata}) {
        auto outcome = (chain.*source)();
        if (auto* found = std::get_if<Credentials>(&outcome)) {
            return std::move(*found);
        }
        // A source that is set up but broken stops the walk. Going on could silently pick a
        // different identity from the one that was configured.
        if (auto* failed = std::get_if<Fail>(&outcome)) {
            return std::unexpected(std::move(failed->message));
        }
        // With the other two alternatives ruled out, the outcome can only be a Pass, so std::get
        // does not throw.
        passed.push_back(std::move(std::get<Pass>(outcome).why));
    }
    std::string joined;
    for (const auto& why : passed) {
        joined += joined.empty() ? "" : "; ";
        joined += why;
    }
    return std::unexpected("no provider in the chain gave a credential: " + joined);
}

} // namespace dizazuzaviru::aws_auth
