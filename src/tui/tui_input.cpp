// The walk-through's line input: one trimmed line per answer, and the readers that ask again
// until a line is usable.
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "documents/schema.hpp"
#include "overlay/unicode.hpp"
#include "tui/tui.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <istream>
#include <ostream>
#include <system_error>
#include <unistd.h>

namespace dizazuzaviru::tui {
namespace {

constexpr std::string_view ended = "the input ended before the last screen";

// Whether the whole text is a plain decimal: an optional sign, digits with an optional point
// and fraction (not both sides empty), an optional exponent. The words inf, infinity and nan
// are numbers too, but never finite, so a reader that wants a finite number refuses them here.
bool decimal(std::string_view s) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            ++i;
        }
        return i - from;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    std::size_t mantissa = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return false;
        }
    }
    return i == s.size();
}

} // namespace

std::expected<void, Failure> Io::say(std::string_view text) {
    output_ << text::terminal_safe(text);
    output_.flush();
    if (!output_) {
        return std::unexpected(Failure("standard output could not be written"));
    }
    return {};
}

std::expected<void, Failure> Io::tell(std::string_view text) {
    if (notices_ != nullptr) {
        *notices_ << text::terminal_safe(text);
        notices_->flush();
    }
    return say(text);
}

DescriptorInput::int_type DescriptorInput::underflow() {
    while (true) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
            return traits_type::to_int_type(buffer_[0]);
        }
        if (n == 0) {
            return traits_type::eof();
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category());
        }
    }
}

std::expected<std::string, Failure> Io::line() {
    // Byte by byte from the stream's buffer, so that a line is never read past the bound and a
    // read error reaches this function instead of ending the stream like its end would.
    std::streambuf* in = input_.rdbuf();
    if (in == nullptr) {
        return std::unexpected(Failure(ended));
    }
    std::string raw;
    bool read_any = false;
    try {
        while (true) {
            const auto c = in->sbumpc();
            if (std::char_traits<char>::eq_int_type(c, std::char_traits<char>::eof())) {
                break;
            }
            read_any = true;
            if (std::char_traits<char>::to_char_type(c) == '\n') {
                break;
            }
            if (raw.size() == max_answer_bytes) {
                return std::unexpected(
                    Failure(fmt::format("standard input holds a line longer than {} bytes; "
                                        "nothing more was read (an answer is one short line)",
                                        max_answer_bytes)));
            }
            raw.push_back(std::char_traits<char>::to_char_type(c));
        }
    } catch (const std::exception& e) {
        return std::unexpected(
            Failure(fmt::format("standard input could not be read: {}", e.what())));
    }
    if (!read_any) {
        return std::unexpected(Failure(ended));
    }
    if (!text::is_utf8(raw)) {
        return std::unexpected(Failure("standard input holds a line that is not UTF-8"));
    }
    return std::string(overlay::trim(raw));
}

std::expected<std::optional<double>, Failure> number(Io& io) {
    while (true) {
        auto line = io.line();
        if (!line) {
            return std::unexpected(line.error());
        }
        if (line->empty()) {
            return std::optional<double>{};
        }
        if (decimal(*line)) {
            // The grammar above is a subset of strtod's, read in the C locale the program keeps;
            // an exponent too large gives an infinity, one too small zero.
            const double value = std::strtod(line->c_str(), nullptr);
            if (std::isfinite(value) && value >= 0) {
                return std::optional<double>(value == 0 ? 0.0 : value);
            }
        }
        if (auto said = io.say("That is not a number. Type a number, or press Enter to skip.\n");
            !said) {
            return std::unexpected(said.error());
        }
    }
}

std::optional<SizeBound> size_bound(std::string_view key) {
    // The needs schema is the one `plan` checks a needs document against: the walk takes what
    // it takes, read from it so that the two cannot drift apart.
    const auto schema = schema::schema_for("needs");
    if (!schema || !schema->is_object()) {
        return std::nullopt;
    }
    const auto properties = schema->find("properties");
    if (properties == schema->end() || !properties->is_object()) {
        return std::nullopt;
    }
    const auto property = properties->find(std::string(key));
    if (property == properties->end() || !property->is_object()) {
        return std::nullopt;
    }
    const auto minimum = property->find("minimum");
    if (minimum == property->end() || !minimum->is_number()) {
        return std::nullopt;
    }
    bool whole = false;
    if (const auto type = property->find("type"); type != property->end()) {
        const auto names = type->is_array() ? *type : nlohmann::json::array({*type});
        whole = std::find(names.begin(), names.end(), nlohmann::json("integer")) != names.end();
    }
    return SizeBound{minimum->get<double>(), whole};
}

std::expected<std::optional<double>, Failure> size_number(Io& io, std::string_view key) {
    const auto bound = size_bound(key);
    while (true) {
        auto value = number(io);
        if (!value || !*value || !bound) {
            return value;
        }
        // A count is stored as its whole part, so 0.5 tenants are none.
        const double stored = bound->whole ? std::floor(**value) : **value;
        if (stored >= bound->least) {
            return value;
        }
        if (auto said = io.say(fmt::format("Type a number of at least {}, or press Enter to "
                                           "skip.\n",
                                           text::shortest(bound->least)));
            !said) {
            return std::unexpected(said.error());
        }
    }
}

std::expected<std::optional<bool>, Failure> yes_no(Io& io) {
    while (true) {
        auto line = io.line();
        if (!line) {
            return std::unexpected(line.error());
        }
        const std::string answer = unicode_case::lower(*line);
        if (answer.empty()) {
            return std::optional<bool>{};
        }
        if (answer == "y" || answer == "yes") {
            return std::optional<bool>(true);
        }
        if (answer == "n" || answer == "no") {
            return std::optional<bool>(false);
        }
        if (auto said = io.say("Type yes or no, or press Enter for the default.\n"); !said) {
            return std::unexpected(said.error());
        }
    }
}

std::expected<std::optional<std::string>, Failure> text_answer(Io& io) {
    auto line = io.line();
    if (!line) {
        return std::unexpected(line.error());
    }
    if (line->empty()) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>(std::move(*line));
}

void set_number(needs::Needs& needs, std::string_view key, std::optional<double> value) {
    const auto whole = [&]() -> std::optional<std::uint64_t> {
        if (!value) {
            return std::nullopt;
        }
        // Not-a-number and everything below zero are 0; 2^64 and above the largest count.
        if (!(*value > 0)) {
            return 0;
        }
        if (*value >= 18446744073709551616.0) {
            return UINT64_MAX;
        }
        return static_cast<std::uint64_t>(*value);
    };
    if (key == "tenants") {
        needs.tenants = whole();
    } else if (key == "concurrent_users") {
        needs.concurrent_users = whole();
    } else if (key == "data_gb") {
        needs.data_gb = value;
    } else if (key == "growth_gb_per_month") {
        needs.growth_gb_per_month = value;
    } else if (key == "query_rate") {
        needs.query_rate = value;
    } else if (key == "hours_active_per_day") {
        needs.hours_active_per_day = value;
    }
}

void set_switch(needs::Needs& needs, std::string_view key, std::optional<bool> value) {
    if (key == "backups") {
        needs.backups = value;
    } else if (key == "ha") {
        needs.ha = value;
    } else if (key == "private_networking") {
        needs.private_networking = value;
    } else if (key == "sso") {
        needs.sso = value;
    } else if (key == "evaluation") {
        needs.evaluation = value;
    }
}

} // namespace dizazuzaviru::tui
