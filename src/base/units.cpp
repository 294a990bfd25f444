#include "base/units.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>

namespace dizazuzaviru::units {
namespace {

__extension__ using uint128 = unsigned __int128;

// The magnitude of any signed value, the most negative one included.
uint128 magnitude(int128 value) {
    return value < 0 ? uint128{0} - static_cast<uint128>(value) : static_cast<uint128>(value);
}

// The Unicode white space code points, as their UTF-8 encodings.
constexpr std::array<std::string_view, 25> white_space = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

enum class End { front, back };

// The size of the white space code point at that end of the text; 0 for none.
std::size_t space_at(std::string_view text, End end) {
    for (auto space : white_space) {
        if (end == End::back ? text.ends_with(space) : text.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

std::string_view trim_unicode(std::string_view text) {
    while (const auto size = space_at(text, End::front)) {
        text.remove_prefix(size);
    }
    while (const auto size = space_at(text, End::back)) {
        text.remove_suffix(size);
    }
    return text;
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits as a non-negative 128-bit value, none past the signed maximum.
std::optional<int128> read_digits(std::string_view digits) {
    int128 value = 0;
    for (char c : digits) {
        if (__builtin_mul_overflow(value, 10, &value)
            || __builtin_add_overflow(value, c - '0', &value)) {
            return std::nullopt;
        }
    }
    return value;
}

struct UnitRow {
    std::string_view text;
    Unit unit;
    int128 divisor;
};

constexpr std::array<UnitRow, 14> unit_table = {{
    {"Hrs", Unit::hour, 1},
    {"1 Hour", Unit::hour, 1},
    {"LCU-Hrs", Unit::hour, 1},
    {"GB-Mo", Unit::gb_mo, 1},
    {"1 GB/Month", Unit::gb_mo, 1},
    {"IOPS-Mo", Unit::iops_mo, 1},
    {"GiBps-mo", Unit::mibps_mo, 1024},
    {"10K", Unit::request, 10000},
    {"Queries", Unit::request, 1},
    {"Requests", Unit::request, 1},
    {"GB", Unit::gb, 1},
    {"1 GB", Unit::gb, 1},
    {"1/Month", Unit::month, 1},
    {"HostedZone", Unit::month, 1},
}};

constexpr std::array<std::string_view, 7> unit_texts = {"hour",    "GB-mo", "IOPS-mo", "MiBps-mo",
                                                        "request", "GB",    "month"};

} // namespace

std::string Usd::text() const {
    const uint128 whole = magnitude(count) / static_cast<uint128>(per_dollar);
    const uint128 fraction = magnitude(count) % static_cast<uint128>(per_dollar);
    std::string out = fmt::format("{}{}", count < 0 ? "-" : "", whole);
    if (fraction != 0) {
        std::string digits = fmt::format("{:012}", fraction);
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.';
        out += digits;
    }
    return out;
}

std::optional<Usd> Usd::parse(std::string_view text) {
    text = trim_unicode(text);
    bool negative = false;
    if (text.starts_with('-')) {
        negative = true;
        text.remove_prefix(1);
    }
    std::string_view whole = text;
    std::string_view fraction;
    if (const auto point = text.find('.'); point != std::string_view::npos) {
        whole = text.substr(0, point);
        fraction = text.substr(point + 1);
    }
    if (whole.empty() && fraction.empty()) {
        return std::nullopt;
    }
    if (!all_digits(whole) || !all_digits(fraction)) {
        return std::nullopt;
    }
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.remove_suffix(1);
    }
    if (fraction.size() > 12) {
        return std::nullopt;
    }
    const auto dollars_part = read_digits(whole);
    auto fraction_part = read_digits(fraction);
    if (!dollars_part || !fraction_part) {
        return std::nullopt;
    }
    for (std::size_t i = fraction.size(); i < 12; ++i) {
        *fraction_part *= 10; // at most 10^12 - 1: cannot overflow
    }
    int128 value = 0;
    if (__builtin_mul_overflow(*dollars_part, per_dollar, &value)
        || __builtin_add_overflow(value, *fraction_part, &value)) {
        return std::nullopt;
    }
    // A non-negative count always has its negation. The most negative count, one beyond the
    // positive range, is refused: its digits do not read as a positive value first.
    return Usd{negative ? -value : value};
}

Usd Usd::from_cents(std::int64_t cents) {
    return Usd{static_cast<int128>(cents) * 10'000'000'000};
}

std::optional<Usd> add(Usd a, Usd b) {
    Usd out;
    if (__builtin_add_overflow(a.count, b.count, &out.count)) {
        return std::nullopt;
    }
    return out;
}

std::optional<Usd> subtract(Usd a, Usd b) {
    Usd out;
    if (__builtin_sub_overflow(a.count, b.count, &out.count)) {
        return std::nullopt;
    }
    return out;
}

std::optional<Usd> times(Usd price, int128 quantity) {
    Usd out;
    if (__builtin_mul_overflow(price.count, quantity, &out.count)) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::int64_t> to_cents(Usd amount) {
    constexpr int128 per_cent = 10'000'000'000;
    int128 quotient = amount.count / per_cent; // truncates toward zero
    const int128 remainder = amount.count % per_cent;
    if (magnitude(remainder) >= 5'000'000'000) {
        quotient += remainder < 0 ? -1 : 1; // |quotient| < 2^94: no overflow
    }
    if (quotient > std::numeric_limits<std::int64_t>::max()
        || quotient < std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(quotient);
}

std::optional<std::int64_t> monthly_cents(Usd unit_price, std::uint64_t quantity) {
    const auto total = times(unit_price, static_cast<int128>(quantity));
    if (!total) {
        return std::nullopt;
    }
    return to_cents(*total);
}

std::string dollars(std::int64_t cents) {
    const std::uint64_t size = cents < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(cents)
                                         : static_cast<std::uint64_t>(cents);
    return fmt::format("{}${}.{:02}", cents < 0 ? "-" : "", text::grouped(size / 100), size % 100);
}

std::uint64_t saturated_count(double whole) {
    if (!(whole > 0)) {
        return 0;
    }
    if (whole >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(whole);
}

std::string_view to_text(Unit unit) {
    return unit_texts[static_cast<std::size_t>(unit)];
}

std::optional<Unit> parse_unit(std::string_view text) {
    for (std::size_t i = 0; i < unit_texts.size(); ++i) {
        if (unit_texts[i] == text) {
            return static_cast<Unit>(i);
        }
    }
    return std::nullopt;
}

std::expected<Normalized, std::string> normalize(std::string_view unit_text,
                                                 std::string_view price_text) {
    const auto price = Usd::parse(price_text);
    if (!price) {
        return std::unexpected(fmt::format("price {} is not a decimal the advisor can read",
                                           text::quoted(price_text)));
    }
    const auto row = std::find_if(unit_table.begin(), unit_table.end(),
                                  [&](const UnitRow& r) { return r.text == unit_text; });
    if (row == unit_table.end()) {
        return std::unexpected(
            fmt::format("unit {} is not one the advisor knows", text::quoted(unit_text)));
    }
    if (price->count % row->divisor != 0) {
        return std::unexpected(
            fmt::format("{} per {} does not divide exactly", price_text, unit_text));
    }
    return Normalized{row->unit, Usd{price->count / row->divisor}};
}

} // namespace dizazuzaviru::units
