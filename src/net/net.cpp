/*
 * Sends HTTP requests through libcurl and lets the caller pull the reply's body piece by piece.
 * Client::send checks the URL, then for each hop start() builds a Transfer and drive() runs it
 * until the reply's head is in; redirects are followed here, not by libcurl, so that each target
 * can be checked. The last Transfer moves into a Response, whose read() drives it on when its
 * buffer runs dry. The libcurl callbacks run inside those drives and leave headers, bytes and
 * abort reasons in the Transfer's fields.
 */
#include "net/net.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <curl/curl.h>
#include <fmt/format.h>
#include <zlib.h>

namespace dizazuzaviru::net {
namespace {

using text::iequals;
using text::lower;
using text::trim;

using SteadyClock = std::chrono::steady_clock;

// Above this many undelivered bytes the transfer pauses until the caller reads on, so a large
// body never piles up in memory.
constexpr std::size_t high_water = 1u << 20;

// Both ways into libcurl, parse_url and Client::Shared, call this first; the static makes the
// set-up run once.
void global_init() {
    // libcurl wants one global set-up before any handle; the program has one thread.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

std::string default_user_agent() {
    const auto* info = curl_version_info(CURLVERSION_NOW);
    return fmt::format("libcurl/{}", info != nullptr ? info->version : "unknown");
}

// 300 and 304 are left out, so they reach the caller as ordinary replies.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "90 s", "250 ms": a time limit as messages name it.
std::string duration_text(std::chrono::milliseconds span) {
    // Only whole seconds are shortened: 1500 stays "1500 ms".
    if (span.count() % 1000 == 0) {
        return fmt::format("{} s", span.count() / 1000);
    }
    return fmt::format("{} ms", span.count());
}

// NUL is looked for separately because the C string given to find_first_of cannot contain it. It
// matters since libcurl takes names and values as C strings and would cut them there.
bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos
           || text.find('\0') != std::string_view::npos;
}

// Owns one libcurl URL handle. Copying is off because two owners would free the same handle.
struct UrlHandle {
    CURLU* handle = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() { curl_url_cleanup(handle); }

    // One part, or none when the URL has no such part.
    std::optional<std::string> part(CURLUPart which) const {
        char* value = nullptr;
        if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) {
            return std::nullopt;
        }
        // libcurl allocated the value, so it is copied out and given back with curl_free.
        std::string out(value);
        curl_free(value);
        return out;
    }
};

// Both parse_url and resolve_location end here, so a redirect target passes the same checks as a
// configured URL. Scheme and host come out in lower case, which lets may_follow compare them with
// a plain ==.
std::expected<Url, std::string> url_from(const UrlHandle& url) {
    Url out;
    out.scheme = lower(url.part(CURLUPART_SCHEME).value_or(""));
    if (out.scheme != "http" && out.scheme != "https") {
        return std::unexpected(
            fmt::format("scheme {} is not http or https", text::quoted(out.scheme)));
    }
    // The message leaves the URL out, since it would show the password.
    if (url.part(CURLUPART_USER) || url.part(CURLUPART_PASSWORD)) {
        return std::unexpected(std::string("a URL must not carry a user name or password"));
    }
    out.host = lower(url.part(CURLUPART_HOST).value_or(""));
    if (out.host.empty()) {
        return std::unexpected(std::string("the URL has no host"));
    }
    if (auto port = url.part(CURLUPART_PORT)) {
        unsigned long value = 0;
        try {
            value = std::stoul(*port);
        } catch (...) {
            return std::unexpected(fmt::format("port {} is not a number", text::quoted(*port)));
        }
        // Checked before the cast to 16 bits, where 65536 would wrap to 0.
        if (value == 0 || value > 65535) {
            return std::unexpected(fmt::format("port {} is out of range", *port));
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    out.path = url.part(CURLUPART_PATH).value_or("/");
    if (out.path.empty()) {
        out.path = "/";
    }
    out.query = url.part(CURLUPART_QUERY).value_or("");
    return out;
}

std::string curl_url_message(CURLUcode code) {
    return curl_url_strerror(code);
}

std::expected<Url, std::string> resolve_location(const Url& base, std::string_view location) {
    UrlHandle url;
    const auto base_text = base.text();
    if (const auto rc =
            curl_url_set(url.handle, CURLUPART_URL, base_text.c_str(), CURLU_PATH_AS_IS);
        rc != CURLUE_OK) {
        return std::unexpected(curl_url_message(rc));
    }
    const std::string target(location);
    if (const auto rc = curl_url_set(url.handle, CURLUPART_URL, target.c_str(), CURLU_PATH_AS_IS);
        rc != CURLUE_OK) {
        return std::unexpected(curl_url_message(rc));
    }
    return url_from(url);
}

// Why this client will not send a request to `url`, or none.
std::optional<std::string> plain_http_refusal(const Url& url, const Options& options) {
    if (url.scheme != "http" || is_loopback_host(url.host)) {
        return std::nullopt;
    }
    // A listed host is matched by name alone, so the entry covers each of its ports.
    for (const auto& host : options.plain_http_hosts) {
        if (iequals(host, url.host)) {
            return std::nullopt;
        }
    }
    return fmt::format("plain http to {} refused (only https, or http to a loopback host)",
                       text::quoted(url.host));
}

} // namespace

// Works on its own copy and replaces any deadline and low-speed limit the caller had set; the
// other options stay as they are.
Options api_bound(Options options) {
    options.deadline = std::chrono::minutes{2};
    options.low_speed = Options::LowSpeed{};
    return options;
}

// Names match without regard to case, and the first of several equal names wins. The value is a
// copy, so it outlives the headers.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// Makes a URL with its default port written out compare equal to one without it.
std::uint16_t Url::effective_port() const {
    if (port) {
        return *port;
    }
    return scheme == "http" ? 80 : 443;
}

// Shows the port only when the URL spelled it out. An IPv6 host keeps its brackets, so a port can
// follow it directly.
std::string Url::authority() const {
    if (port) {
        return fmt::format("{}:{}", host, *port);
    }
    return host;
}

// Puts the "?" back, which libcurl leaves out of the query part.
std::string Url::text() const {
    std::string out = fmt::format("{}://{}{}", scheme, authority(), path);
    if (!query.empty()) {
        out += '?';
        out += query;
    }
    return out;
}

// The text is copied because libcurl needs a terminating NUL, which a string_view does not
// promise. CURLU_PATH_AS_IS keeps "/a/../b" as written. No default scheme is filled in, so a bare
// "host/path" is an error.
std::expected<Url, std::string> parse_url(std::string_view text) {
    global_init();
    UrlHandle url;
    const std::string copy(text);
    if (const auto rc = curl_url_set(url.handle, CURLUPART_URL, copy.c_str(), CURLU_PATH_AS_IS);
        rc != CURLUE_OK) {
        return std::unexpected(curl_url_message(rc));
    }
    return url_from(url);
}

bool is_loopback_host(std::string_view host) {
    const auto name = lower(host);
    if (name == "localhost" || name == "[::1]" || name == "::1") {
        return true;
    }
    in_addr address{};
    if (inet_pton(AF_INET, name.c_str(), &address) == 1) {
        return (ntohl(address.s_addr) >> 24) == 127;
    }
    return false;
}

// Stricter than plain_http_refusal: it knows no list of plain http hosts, so only a loopback host
// may use http here.
std::expected<Url, std::string> check_endpoint(std::string_view setting, std::string_view value) {
    auto url = parse_url(value);
    if (!url) {
        // A value with an "@" may hold a password, also when it does not parse (then the parser
        // never got as far as its user part): only the reason is shown.
        if (value.find('@') != std::string_view::npos) {
            return std::unexpected(fmt::format("{} is refused: {}", setting, url.error()));
        }
        return std::unexpected(fmt::format("{} {} is not a usable URL: {}", setting,
                                           text::quoted(value), url.error()));
    }
    // The value can be quoted in this message because a URL with a user part was already turned
    // away by parse_url.
    if (url->scheme == "http" && !is_loopback_host(url->host)) {
        return std::unexpected(
            fmt::format("{} {} is refused: plain http is accepted only for a loopback host "
                        "(127.0.0.0/8, localhost, [::1]); use an https URL",
                        setting, text::quoted(value)));
    }
    return url;
}

// A non-empty setting wins over the default, and whichever is used must pass check_endpoint. The
// result is the text as given, not the parsed and lower-cased form.
std::expected<std::string, std::string> endpoint_setting(const env::Lookup& lookup,
                                                         std::string_view setting,
                                                         std::string_view default_url) {
    std::string value = env::non_empty(lookup, setting).value_or(std::string(default_url));
    if (auto checked = check_endpoint(setting, value); !checked) {
        return std::unexpected(checked.error());
    }
    while (value.ends_with('/')) {
        value.pop_back();
    }
    return value;
}

// Works on bytes, not characters: a space becomes "%20", and a two-byte UTF-8 letter becomes two
// escapes. "%" is escaped as well, so encoding twice turns "%20" into "%2520".
std::string percent_encode(std::string_view bytes, bool keep_slash) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Where char is signed, a byte above 0x7F would be negative, and the shift below would
        // index before the start of the digit table.
        const auto u = static_cast<unsigned char>(c);
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')
                                || (u >= '0' && u <= '9') || c == '-' || c == '_' || c == '.'
                                || c == '~';
        if (unreserved || (keep_slash && c == '/')) {
            out += c;
        } else {
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 0x0f];
        }
    }
    return out;
}

// The first argument is the URL the request began with, not the previous hop, so a chain of
// redirects cannot drift away step by step.
bool may_follow(const Url& configured, const Url& target) {
    // Another port of the same host is another service: loopback most of all, where every
    // port may be anyone's.
    if (target.scheme != configured.scheme || target.host != configured.host
        || target.effective_port() != configured.effective_port()) {
        return false;
    }
    // Over plain http only a loopback host passes, whatever plain_http_hosts lists.
    return target.scheme == "https" || (target.scheme == "http" && is_loopback_host(target.host));
}

// One request on the wire: its own multi handle drives it, so the caller can stop pulling
// (and the transfer pauses) whenever it likes.
struct Response::Transfer {
    // Keeps the share alive for a Response that outlives its Client. As a member it is let go
    // after the destructor's body, when the easy handle that uses the share is already gone.
    std::shared_ptr<void> share_owner;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    // libcurl writes here through a raw pointer, and the callbacks hold the Transfer's address, so
    // the object must stay where it was allocated.
    char error_buffer[CURL_ERROR_SIZE] = {};
    Url url;

    int status = 0;
    Headers headers;
    // Set once the final head is complete; an interim 1xx head leaves it false.
    bool headers_done = false;

    std::string raw;         // undelivered bytes as they came off the wire
    std::size_t raw_pos = 0; // how much of `raw` is consumed
    // Set by on_body when the buffer is full, cleared by drive() once the caller wants more.
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;

    std::chrono::milliseconds read_timeout{};
    SteadyClock::time_point last_activity{};
    curl_off_t last_down = -1;
    curl_off_t last_up = -1;
    // This and the other abort flags record why on_progress ended the transfer; libcurl itself
    // would report just an aborted callback.
    bool idle_timed_out = false;

    SteadyClock::time_point started{};
    std::optional<std::chrono::milliseconds> deadline;
    bool deadline_passed = false;
    std::optional<Options::LowSpeed> low_speed;
    // The reply's head must have come by then (the request's `answer_within`).
    std::optional<SteadyClock::time_point> answer_by;
    std::optional<std::chrono::milliseconds> answer_within;
    bool unanswered = false;
    SteadyClock::time_point window_start{};
    // The total of bytes down and up when the window began, not the bytes moved within it.
    curl_off_t window_bytes = 0;
    bool too_slow = false;

    // gzip decoding, set up once the headers say the body is gzip
    bool gzip = false;
    bool z_ready = false;
    bool z_member_open = false; // inside a gzip member that has not ended
    bool z_pending = false;     // inflate may hold output it could not hand over
    z_stream z{};

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // The easy handle leaves the multi handle before either is cleaned up. The header list goes
    // after the easy handle because libcurl uses the list without copying it. Null handles cover a
    // start() that returned halfway.
    ~Transfer() {
        if (easy != nullptr) {
            if (multi != nullptr) {
                curl_multi_remove_handle(multi, easy);
            }
            curl_easy_cleanup(easy);
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
        curl_slist_free_all(header_list);
        if (z_ready) {
            inflateEnd(&z);
        }
    }

    std::size_t available() const { return raw.size() - raw_pos; }

    // libcurl calls this once for each header line. Returning anything but the given length would
    // end the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        std::string_view line(data, length);
        t.last_activity = SteadyClock::now();
        if (line.starts_with("HTTP/")) {
            // A new reply head (after an interim 1xx one): start over.
            t.headers.clear();
            t.headers_done = false;
            return length;
        }
        // A blank line closes a head. For a 100 followed by a 200, the first blank line changes
        // nothing and the second sets the status, so send() keeps waiting through the interim
        // reply.
        if (trim(line).empty()) {
            long code = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) {
                t.status = static_cast<int>(code);
                t.headers_done = true;
            }
            return length;
        }
        // A line that begins with a space or tab continues the header before it: "X: a" followed
        // by "  b" gives "a b". The line is not empty here, so front() is valid.
        if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
            t.headers.back().second += ' ';
            t.headers.back().second += trim(line);
            return length;
        }
        const auto colon = line.find(':');
        // A line without a colon is dropped without an error.
        if (colon != std::string_view::npos) {
            t.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
        }
        return length;
    }

    // Buffers what libcurl received. The fill is tested before appending, so the buffer may pass
    // high_water by one delivery.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        if (t.available() >= high_water) {
            t.paused = true;
            // With this return libcurl keeps the bytes and delivers them again after the transfer
            // is resumed, so none are lost.
            return CURL_WRITEFUNC_PAUSE;
        }
        // Consumed bytes are dropped at once when everything was read. Otherwise they go when more
        // than 1 MiB has piled up in front, which keeps moves of the remaining bytes rare.
        if (t.raw_pos > 0 && t.raw_pos == t.raw.size()) {
            t.raw.clear();
            t.raw_pos = 0;
        } else if (t.raw_pos > high_water) {
            t.raw.erase(0, t.raw_pos);
            t.raw_pos = 0;
        }
        t.raw.append(data, length);
        t.last_activity = SteadyClock::now();
        return length;
    }

    // Starts a new low-speed window now: time the transfer stood paused for the caller is not
    // the peer's slowness.
    void restart_window() {
        window_start = SteadyClock::now();
        // The last totals are -1 before the first progress report and count as 0 here.
        window_bytes = std::max<curl_off_t>(0, last_down) + std::max<curl_off_t>(0, last_up);
    }

    // A return other than 0 makes libcurl end the transfer. The first limit found broken is the
    // one reported, so the order of the checks picks the message.
    static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto& t = *static_cast<Transfer*>(self);
        const auto now = SteadyClock::now();
        // Counted from start(), so time the caller spends between reads uses up the deadline too.
        if (t.deadline && now - t.started > *t.deadline) {
            t.deadline_passed = true;
            return 1;
        }
        // Applies until the head is complete; a slow body is left to the other limits.
        if (t.answer_by && !t.headers_done && now >= *t.answer_by) {
            t.unanswered = true;
            return 1;
        }
        // Compares with the time that really passed. At 1000 bytes per second and a 30 s window, a
        // check that comes at 31 s needs 31000 bytes.
        if (t.low_speed && now - t.window_start >= t.low_speed->window) {
            const auto moved =
                static_cast<std::uint64_t>(std::max<curl_off_t>(0, down + up - t.window_bytes));
            const auto seconds = std::chrono::duration<double>(now - t.window_start).count();
            if (static_cast<double>(moved)
                < static_cast<double>(t.low_speed->bytes_per_second) * seconds) {
                t.too_slow = true;
                return 1;
            }
            // Windows follow one another and do not slide: a passed check starts a new one from
            // the current totals.
            t.window_start = now;
            t.window_bytes = down + up;
        }
        // Movement in either direction restarts the idle clock, so a long upload without a reply
        // yet is not idle.
        if (down != t.last_down || up != t.last_up) {
            t.last_down = down;
            t.last_up = up;
            t.last_activity = now;
            return 0;
        }
        if (now - t.last_activity > t.read_timeout) {
            t.idle_timed_out = true;
            return 1;
        }
        return 0;
    }

    // Drives the transfer until `ready` holds or it ends.
    template <typename Ready> void drive(Ready ready) {
        // When `ready` already holds, no network work is done.
        while (!done && !ready()) {
            if (paused) {
                // Cleared before resuming, because curl_easy_pause may call on_body at once and
                // set it again.
                paused = false;
                last_activity = SteadyClock::now();
                restart_window();
                curl_easy_pause(easy, CURLPAUSE_CONT);
                // Bytes handed over during the resume may already be enough; back to the loop's
                // condition before touching the network.
                if (ready() || paused) {
                    continue;
                }
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            // The result must be picked up here: curl_multi_perform does not return the transfer's
            // own error. `done` covers success and failure alike.
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    done = true;
                    result = message->data.result;
                }
            }
            // Leaves before the wait below, so data that is already there is not held up.
            if (done || ready()) {
                break;
            }
            if (paused) {
                continue;
            }
            // Waits for socket activity, but for 200 ms at most, so the time limits in on_progress
            // are still checked when the peer is silent.
            curl_multi_poll(multi, nullptr, 0, 200, nullptr);
        }
    }

    // Whether any of the request went out on a connection.
    bool request_went_out() const {
        // The size stays 0 when no connection was made, which tells the caller that the server
        // cannot have seen the request.
        long size = 0;
        if (curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &size) != CURLE_OK) {
            return true; // not knowing, the request may have gone out
        }
        return size > 0;
    }

    // The abort flags come first, as they say more than libcurl's text, then the error buffer,
    // then the general text for the code.
    std::string failure_text() const {
        // The flag is set only when answer_by is, and send() sets that together with
        // answer_within, so the value is there to read.
        if (unanswered) {
            return fmt::format("no reply within {}", duration_text(*answer_within));
        }
        if (deadline_passed) {
            return fmt::format("the request took longer than {}, the most one request may take",
                               duration_text(*deadline));
        }
        if (too_slow) {
            return fmt::format("the transfer moved fewer than {} bytes per second over {}; it "
                               "was ended",
                               low_speed->bytes_per_second, duration_text(low_speed->window));
        }
        if (idle_timed_out) {
            return fmt::format("timed out: no data for {} ms", read_timeout.count());
        }
        if (error_buffer[0] != '\0') {
            return error_buffer;
        }
        return curl_easy_strerror(result);
    }

    // Called by send() once the final head is in and before the body is read. No encoding and
    // "identity" leave the bytes as they are.
    std::expected<void, std::string> start_decoding() {
        const auto encoding = find_header(headers, "content-encoding");
        if (!encoding || trim(*encoding).empty() || iequals(trim(*encoding), "identity")) {
            return {};
        }
        // Another encoding can come when the caller sent an Accept-Encoding of its own; it is an
        // error, so undecoded bytes are not passed off as the body.
        if (!iequals(trim(*encoding), "gzip") && !iequals(trim(*encoding), "x-gzip")) {
            return std::unexpected(fmt::format(
                "the reply is encoded as {}, which was not asked for", text::quoted(*encoding)));
        }
        gzip = true;
        // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its
        // own format.
        if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
            return std::unexpected(std::string("cannot set up gzip decoding"));
        }
        // Set after success, so the destructor does not end a stream that was not set up.
        z_ready = true;
        return {};
    }

    // May return fewer bytes than asked for. Zero means the end of the body, or a `size` of zero.
    // Buffered bytes are handed out before a failed transfer is reported, so the caller gets what
    // arrived before the error.
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) {
        if (size == 0) {
            return 0;
        }
        for (;;) {
            if (!gzip && available() > 0) {
                const auto n = std::min(size, available());
                std::memcpy(buffer, raw.data() + raw_pos, n);
                raw_pos += n;
                return n;
            }
            if (gzip && (available() > 0 || z_pending)) {
                // A gzip body may hold several members in a row, and each needs a reset. Without
                // the test for input, the end of the last member would open another one, and a
                // complete body would be reported as cut short.
                if (!z_member_open && available() > 0) {
                    if (inflateReset(&z) != Z_OK) {
                        return std::unexpected(std::string("cannot restart gzip decoding"));
                    }
                    z_member_open = true;
                }
                z.next_in = reinterpret_cast<Bytef*>(raw.data() + raw_pos);
                // zlib counts in 32 bits, so larger sizes are capped at 1 GiB; what is left over
                // waits for the next pass.
                z.avail_in = static_cast<uInt>(std::min<std::size_t>(available(), 1u << 30));
                z.next_out = reinterpret_cast<Bytef*>(buffer);
                z.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
                const auto before_in = z.avail_in;
                const auto before_out = z.avail_out;
                const int rc = inflate(&z, Z_NO_FLUSH);
                // Moves past just what inflate took; the rest stays buffered for the next call.
                raw_pos += before_in - z.avail_in;
                const std::size_t produced = before_out - z.avail_out;
                if (rc == Z_STREAM_END) {
                    z_member_open = false;
                    z_pending = false;
                } else if (rc == Z_OK || rc == Z_BUF_ERROR) {
                    // A full output buffer may mean that inflate holds more. The next read then
                    // calls it again even without new input, so the tail of a highly compressed
                    // body is not lost.
                    z_pending = z.avail_out == 0;
                } else {
                    return std::unexpected(fmt::format("the gzip body is damaged ({})",
                                                       z.msg != nullptr ? z.msg : "bad data"));
                }
                if (produced > 0) {
                    return produced;
                }
                if (rc == Z_BUF_ERROR && available() == 0) {
                    z_pending = false;
                }
                // Nothing came out, for instance after just a gzip header: go round again for more
                // input.
                continue;
            }
            if (done) {
                if (result != CURLE_OK) {
                    return std::unexpected(failure_text());
                }
                // The transfer itself ended well, but the last member did not, so the text would
                // be incomplete.
                if (gzip && z_member_open) {
                    return std::unexpected(std::string("the gzip body ended before its end"));
                }
                return 0;
            }
            // Both buffers are dry: run the network until bytes arrive or the transfer ends, then
            // decide again.
            drive([this] { return available() > 0; });
        }
    }
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::~Response() = default;

int Response::status() const {
    return transfer_->status;
}

// The reference is good for as long as the Response lives.
const Headers& Response::headers() const {
    return transfer_->headers;
}

std::optional<std::string> Response::header(std::string_view name) const {
    return find_header(transfer_->headers, name);
}

// After redirects this is the URL of the last hop, not the one asked for.
const Url& Response::url() const {
    return transfer_->url;
}

std::expected<std::size_t, std::string> Response::read(char* buffer, std::size_t size) {
    return transfer_->read(buffer, size);
}

// The limit counts decoded bytes, so it also bounds a small gzip body that unpacks into a large
// one. On an error the text read so far is dropped.
std::expected<std::string, std::string> Response::read_text(std::size_t limit) {
    std::string out;
    char buffer[65536];
    for (;;) {
        auto n = read(buffer, sizeof buffer);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return out;
        }
        // Tested before appending, so the text does not grow past the limit. With a limit of 10,
        // ten bytes pass and the eleventh is an error.
        if (out.size() + *n > limit) {
            return std::unexpected(fmt::format("the reply body is longer than {}, the most read "
                                               "of one reply",
                                               text::size_text(limit)));
        }
        out.append(buffer, *n);
    }
}

// The caches that outlast one request: connections, DNS answers and TLS sessions. No lock
// callbacks are set, so its users must stay on one thread.
struct Client::Shared {
    CURLSH* share = nullptr;
    Shared() {
        // Must come before curl_share_init, for a Client may be built before any URL was parsed.
        global_init();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() { curl_share_cleanup(share); }
};

Client::Client(Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    if (options_.user_agent.empty()) {
        options_.user_agent = default_user_agent();
    }
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

namespace {

using Transfer = Response::Transfer;

// For what this client itself declines. It can also come after a request was sent, when a redirect
// is not followed.
std::unexpected<Failure> refused(std::string message) {
    return std::unexpected(Failure{Failure::Kind::refused, std::move(message)});
}

std::unexpected<Failure> transport_failure(std::string message) {
    return std::unexpected(Failure{Failure::Kind::transport, std::move(message)});
}

// Whether the request goes out on a new connection of its own: `Repeat::once`, or a method other
// than RFC 9110's idempotent ones under `Repeat::by_method`.
bool goes_out_once(const Request& request) {
    switch (request.repeat) {
    case Repeat::harmless:
        return false;
    case Repeat::once:
        return true;
    case Repeat::by_method:
        break;
    }
    // Method names compare by case, so a lower-case "put" counts as going out once.
    for (const auto* idempotent : {"GET", "HEAD", "OPTIONS", "PUT", "DELETE"}) {
        if (request.method == idempotent) {
            return false;
        }
    }
    return true;
}

// Builds one hop's Transfer and sends nothing yet; the first bytes go out in drive(). An early
// return frees the half-built handles through the unique_ptr.
std::expected<std::unique_ptr<Transfer>, Failure> start(const Request& request, const Url& url,
                                                        const Options& options,
                                                        const std::shared_ptr<void>& share_owner,
                                                        CURLSH* share) {
    // A space or line break in the method would change the shape of the request line.
    if (request.method.empty() || has_line_break(request.method)
        || request.method.find(' ') != std::string::npos) {
        return refused(fmt::format("method {} is not valid", text::quoted(request.method)));
    }
    auto t = std::make_unique<Transfer>();
    t->share_owner = share_owner;
    t->url = url;
    t->read_timeout = options.read_timeout;
    // Each redirect hop comes through here, so the deadline starts afresh for each, unlike
    // answer_within.
    t->started = SteadyClock::now();
    t->deadline = options.deadline;
    t->low_speed = options.low_speed;
    t->window_start = t->started;
    // The connect phase has its own limit; the idle clock starts once it is over.
    t->last_activity = SteadyClock::now() + options.connect_timeout;

    bool content_type = false;
    bool accept_encoding = false;
    for (const auto& [name, value] : request.headers) {
        // A line break in a value would begin another header of its own, so the request is
        // refused, not trimmed.
        if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos
            || has_line_break(value)) {
            return refused(fmt::format("header {} cannot be sent (a bad name or a line break in "
                                       "its value)",
                                       text::quoted(has_line_break(name) ? "?" : name)));
        }
        content_type = content_type || iequals(name, "content-type");
        accept_encoding = accept_encoding || iequals(name, "accept-encoding");
        // "Name;" is libcurl's way to send a header with an empty value.
        const auto line = value.empty() ? name + ";" : name + ": " + value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // A caller's own Accept-Encoding takes the place of this one; a gzip reply is still decoded.
    if (!accept_encoding) {
        t->header_list = curl_slist_append(t->header_list, "Accept-Encoding: gzip");
    }
    // No "Expect: 100-continue" round trip, and no made-up form content type.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    // A name with a bare colon tells libcurl to leave out the header it would add itself.
    if (!content_type) {
        t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    }

    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (t->multi == nullptr || t->easy == nullptr) {
        return transport_failure("cannot set up a transfer");
    }
    CURL* e = t->easy;
    const auto target = url.text();
    // libcurl copies string options, so `target` may end with this function. The error buffer and
    // the header list are not copied and therefore belong to the Transfer.
    curl_easy_setopt(e, CURLOPT_URL, target.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // send() follows redirects itself, so that may_follow can judge each target.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Proxy settings in the environment are never taken.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Zero would mean libcurl's own default of 300 s, so the least sent is 1 ms.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, options.connect_timeout.count())));
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    // With 2, the certificate must also carry the name of the host asked for.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Each Transfer has its own multi handle, whose connections would close with it; the share is
    // what lets a later request reuse them.
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    // libcurl sends a request again by itself when the reused connection it went out on closes
    // before any byte of the reply: a request that may go out only once takes a connection no
    // request has used, where that never happens, so a lost reply reaches the caller. The
    // connection is closed after it, so the pool keeps the connections it had.
    if (goes_out_once(request)) {
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    // Progress calls are off by default. Without this line on_progress would not run, and its
    // limits would not be enforced.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

    const auto& method = request.method;
    if (method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // Tells libcurl that no body follows, whatever Content-Length the reply names.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        // POST, PUT and PATCH go this way even when empty, so that they send a length of 0. An
        // empty DELETE carries no body at all.
        if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            // The size must be set first: libcurl then copies that many bytes, where it would
            // otherwise stop at the first NUL. The copy also lets the request go away before the
            // transfer ends.
            curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
        }
        // Setting a body makes libcurl send a POST; this changes the name on the request line and
        // leaves the body as it is.
        if (method != "POST") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    }
    curl_multi_add_handle(t->multi, e);
    return t;
}

} // namespace

// Returns as soon as the final reply's head is in, whatever its status: a 404 or 500 is a
// Response, not a Failure. A body that breaks off later shows up as an error from Response::read.
std::expected<std::unique_ptr<Response>, Failure> Client::send(const Request& request) {
    auto configured = parse_url(request.url);
    if (!configured) {
        return refused(configured.error());
    }
    if (auto why = plain_http_refusal(*configured, options_)) {
        return refused(*why);
    }
    // A copy, because a redirect may change the method, headers and body.
    Request current = request;
    Url url = *configured;
    const auto begun = SteadyClock::now();
    for (int redirects = 0;; ++redirects) {
        auto transfer = start(current, url, options_, shared_, shared_->share);
        if (!transfer) {
            return std::unexpected(transfer.error());
        }
        auto& t = **transfer;
        if (request.answer_within) {
            // One bound for the whole request: every hop of a redirect shares it.
            t.answer_within = request.answer_within;
            t.answer_by = begun + *request.answer_within;
        }
        // Stops at the end of the head; body bytes that came along stay in the buffer for read().
        t.drive([&t] { return t.headers_done; });
        // The transfer ended without a full head. The failure also says whether the request went
        // out, so the caller can judge a repeat.
        if (!t.headers_done) {
            return std::unexpected(
                Failure{Failure::Kind::transport, t.failure_text(), t.request_went_out()});
        }
        const auto location = t.status != 0 && is_redirect(t.status)
                                      && options_.redirects == Options::Redirects::follow
                                  ? find_header(t.headers, "location")
                                  : std::nullopt;
        // A redirect without a target, or one that is not to be followed, is handed to the caller
        // as it is.
        if (!location || location->empty()) {
            if (auto started = t.start_decoding(); !started) {
                return transport_failure(started.error());
            }
            return std::make_unique<Response>(std::move(*transfer));
        }
        // With a limit of 5, five redirects are followed and the sixth is refused; with 0, the
        // first is.
        if (redirects >= options_.max_redirects) {
            return refused(fmt::format("more than {} redirects in a row", options_.max_redirects));
        }
        // A relative location belongs to the hop that sent it, so it is resolved against the
        // current URL, while the check below compares with the configured one.
        auto target = resolve_location(url, *location);
        if (!target) {
            return refused(fmt::format("redirect to an unusable location ({})", target.error()));
        }
        if (!may_follow(*configured, *target)) {
            return refused(fmt::format("redirect to {}://{} refused (only the same scheme, host "
                                       "and port is followed)",
                                       target->scheme, target->authority()));
        }
        if (auto why = plain_http_refusal(*target, options_)) {
            return refused(*why);
        }
        // A 303, and a 301 or 302 after a POST, turn the request into a GET without a body,
        // as browsers and every common client do; 307 and 308 repeat it unchanged.
        if (t.status == 303 || ((t.status == 301 || t.status == 302) && current.method == "POST")) {
            // HEAD stays HEAD, as a GET would bring a body the caller did not ask for.
            if (current.method != "HEAD") {
                current.method = "GET";
            }
            current.body.clear();
            // These headers describe the body that was just dropped. The others, credentials
            // included, go on to the next hop, which is on the same scheme, host and port.
            std::erase_if(current.headers, [](const auto& header) {
                return iequals(header.first, "content-type")
                       || iequals(header.first, "content-length");
            });
        }
        // The next pass sends to this URL and resolves against it. The old Transfer ends with this
        // pass, and what was left of its body is dropped unread.
        url = *target;
    }
}

} // namespace dizazuzaviru::net
