/*
 * Turns what a provider reports about an instance into short texts for people, and decides from it
 * whether waiting for the box still makes sense. console_tail cuts raw console output down to a
 * few readable lines, early_refusal gives a reason to stop or none, and the two message functions
 * wrap a reason in a full sentence. The functions keep no state and do no reading themselves.
 */
#include "provider/diagnostics.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::provider {
namespace {

constexpr std::size_t tail_lines = 12;
// Counted in code points and including the ellipsis, so a line may take more than 120 bytes.
constexpr std::size_t line_chars = 120;

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The byte length of the first `chars` code points (continuation bytes do not start one).
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx. Returning only at a starting byte keeps
        // a cut from splitting a character: two code points of "aéb" give 3 bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == chars) {
                return i;
            }
            ++seen;
        }
    }
    return text.size();
}

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

std::string or_not_read(const std::string& value) {
    return value.empty() ? std::string("not read") : value;
}

} // namespace

std::vector<std::string> console_tail(std::string_view console) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < console.size()) {
        // Without a final newline, find gives npos and the minimum takes the rest of the text. The
        // start then passes the end and stops the loop.
        const auto end = std::min(console.find('\n', start), console.size());
        auto line = console.substr(start, end - start);
        while (!line.empty() && space(line.back())) {
            line.remove_suffix(1);
        }
        // Blank lines are dropped before the count, so they take no place in the tail;
        // "a\r\n\r\nb" gives "a" and "b".
        if (!line.empty()) {
            lines.emplace_back(line);
        }
        start = end + 1;
    }
    if (lines.size() > tail_lines) {
        lines.erase(lines.begin(), lines.end() - tail_lines);
    }
    for (auto& line : lines) {
        if (code_points(line) > line_chars) {
            // A line of 121 code points keeps 119 and gains the ellipsis, 120 in all; one of
            // exactly 120 stays whole.
            line = line.substr(0, prefix_bytes(line, line_chars - 1)) + "\u2026";
        }
    }
    return lines;
}

// Matches the bare word or the word followed by ": " and a detail, so a longer word that merely
// begins the same way does not count.
bool impaired(std::string_view status) {
    return status.starts_with(impaired_status)
           && (status.size() == impaired_status.size()
               || status.substr(impaired_status.size()).starts_with(": "));
}

std::optional<std::string> early_refusal(const BootDiagnostics& d) {
    // No state means the instance is gone, which is tested first because the state is dereferenced
    // below. States outside the list, such as "pending", do not end the wait.
    if (!d.state) {
        return std::string("the provider reports no such instance (gone)");
    }
    for (const auto* dead :
         {"stopped", "stopping", "terminated", "shutting-down", "deallocated", "deallocating"}) {
        if (*d.state == dead) {
            return fmt::format("the provider reports the instance {}", *d.state);
        }
    }
    if (impaired(d.system_status) || impaired(d.instance_status)) {
        return fmt::format(
            "the provider reports the instance's status checks impaired (system {}, instance {})",
            d.system_status, d.instance_status);
    }
    return std::nullopt;
}

std::string early_refusal_message(std::string_view host, std::uint16_t port,
                                  std::uint64_t waited_seconds, std::uint64_t bound_seconds,
                                  std::string_view reason) {
    return fmt::format("the box at {}:{} did not answer and the wait was ended early at {} s of "
                       "its {} s bound: {} (the VM's user data installs ZizizOZ first: its log "
                       "is /var/log/cloud-init-output.log on the instance)",
                       host, port, waited_seconds, bound_seconds, reason);
}

std::string box_ready_refusal(std::string_view reason, std::string_view machine_id,
                              const std::variant<BootDiagnostics, std::string>& read) {
    // A string here means the diagnostics could not be read, so its text takes the place of the
    // details and the original reason still leads.
    if (const auto* error = std::get_if<std::string>(&read)) {
        return fmt::format("{}; instance {}: diagnostics not read: {}", reason, machine_id, *error);
    }
    const auto& d = std::get<BootDiagnostics>(read);
    std::string console;
    if (!d.console_tail.empty()) {
        std::string joined;
        for (const auto& line : d.console_tail) {
            // An empty joined text marks the first line, which works because console_tail yields
            // no empty lines.
            joined += joined.empty() ? line : " | " + line;
        }
        console = fmt::format("console (last {} line{}): {}", d.console_tail.size(),
                              d.console_tail.size() == 1 ? "" : "s", joined);
    } else {
        console = fmt::format("console: {}", or_not_read(d.console));
    }
    // An absent state prints "gone", while an empty status prints "not read", which keeps a
    // missing instance apart from a missing answer.
    return fmt::format(
        "{}; instance {}: state {}, status checks: system {}, instance {}; command channel: {}; {}",
        reason, machine_id, d.state.value_or("gone"), or_not_read(d.system_status),
        or_not_read(d.instance_status), or_not_read(d.channel), console);
}

} // namespace dizazuzaviru::apply::provider
