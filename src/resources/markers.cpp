/*
 * Finds the last overlay outcome record in console text, together with the log lines printed just
 * before it. The text is cut at line feeds, and log lines collect in a pending list. A marker line
 * whose rest begins with "exit=" takes that list over, empties it and replaces the earlier result.
 * Its rest is split at white space into key=value tokens, of which the exit status is read as a
 * number.
 */
#include "resources/markers.hpp"

#include "base/text.hpp"

#include <charconv>

namespace dizazuzaviru::apply::resources {
namespace {

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && space(text[at])) {
            ++at;
        }
        const auto start = at;
        while (at < text.size() && !space(text[at])) {
            ++at;
        }
        if (at > start) {
            out.push_back(text.substr(start, at - start));
        }
    }
    return out;
}

// A signed 64-bit decimal with an optional sign; -1 for anything else.
std::int64_t exit_of(std::string_view text) {
    // std::from_chars accepts a minus sign but no plus, so a leading "+" is removed by hand. The
    // second test keeps "+-5" from then reading as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return -1;
        }
    }
    std::int64_t value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole token has to be consumed: "17" gives 17, while "1x", an empty text or a number
    // beyond 64 bits gives -1.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return -1;
    }
    return value;
}

} // namespace

std::optional<OverlayUserDataMarker> parse_overlay_user_data_marker(std::string_view output) {
    std::optional<OverlayUserDataMarker> last;
    std::vector<std::string> pending;
    while (!output.empty()) {
        const auto end = output.find('\n');
        auto line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        while (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // The log word begins with the whole marker word, so it is tested first; otherwise a log
        // line would be taken for a marker line without "exit=" and be lost.
        if (const auto at = line.find(overlay_log_marker); at != std::string_view::npos) {
            pending.emplace_back(line.substr(at + overlay_log_marker.size()));
            continue;
        }
        const auto at = line.find(overlay_marker);
        if (at == std::string_view::npos) {
            continue;
        }
        const auto rest = text::trim(line.substr(at + overlay_marker.size()));
        if (!rest.starts_with("exit=")) {
            continue;
        }
        OverlayUserDataMarker record;
        bool exit_seen = false;
        bool finished_seen = false;
        bool log_seen = false;
        for (const auto token : tokens(rest)) {
            if (!exit_seen && token.starts_with("exit=")) {
                record.exit = exit_of(token.substr(5));
                exit_seen = true;
            } else if (!finished_seen && token.starts_with("finished_at=")) {
                record.finished_at = std::string(token.substr(12));
                finished_seen = true;
            } else if (!log_seen && token.starts_with("log=")) {
                record.log = std::string(token.substr(4));
                log_seen = true;
            }
        }
        record.last_lines = std::move(pending);
        // A moved-from vector has unspecified content, so it is emptied before the next record's
        // log lines are collected.
        pending.clear();
        last = std::move(record);
    }
    return last;
}

} // namespace dizazuzaviru::apply::resources
