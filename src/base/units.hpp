#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::units {

// The one 128-bit integer of the program; money counts in it.
__extension__ using int128 = __int128;

// Money as an exact count of 10^-12 dollars. Every value of the width is valid. Arithmetic on
// the count is plain integer arithmetic; the checked helpers below refuse what would overflow.
struct Usd {
    // 10^-12 dollar counts in one dollar.
    static constexpr int128 per_dollar = 1'000'000'000'000;

    int128 count = 0;

    // Decimal dollars with trailing fraction zeros cut: "1.5", "2", "0", "-0.25",
    // "0.000000000001". No sign for zero, no dollar sign, no grouping.
    std::string text() const;

    // The value of a decimal dollar text ("0.0125", ".5", "1.", " 2.50 ", "-0"): white space
    // around it is ignored, an optional leading "-", at most 12 significant fraction digits.
    // None for anything else ("+1", "1e3", "1,000", "", "-", "."), or beyond 128 bits.
    static std::optional<Usd> parse(std::string_view text);

    // Exactly `cents` whole cents.
    static Usd from_cents(std::int64_t cents);

    bool operator==(const Usd&) const = default;
    auto operator<=>(const Usd&) const = default;
};

// Checked arithmetic: none when the exact result leaves the 128-bit range.
std::optional<Usd> add(Usd a, Usd b);
std::optional<Usd> subtract(Usd a, Usd b);
std::optional<Usd> times(Usd price, int128 quantity);

// Whole cents of an amount, halves away from zero (the remainder of the division by 10^10 is
// compared by magnitude with 5 x 10^9); none when the cents leave the signed 64-bit range.
std::optional<std::int64_t> to_cents(Usd amount);

// The cents of `quantity` units at `unit_price`, rounded as `to_cents`; none on overflow.
std::optional<std::int64_t> monthly_cents(Usd unit_price, std::uint64_t quantity);

// Whole cents for people: "-$1,234.56", "$0.05", "$0.00". Works for every 64-bit value.
std::string dollars(std::int64_t cents);

// A whole-valued double (a ceiling, a rounding) as a count: 0 for anything not above zero and
// for not a number, the largest count from 2^64 on. A fraction left on it is cut off.
std::uint64_t saturated_count(double whole);

// The seven price units, in this order.
enum class Unit { hour, gb_mo, iops_mo, mibps_mo, request, gb, month };

// "hour", "GB-mo", "IOPS-mo", "MiBps-mo", "request", "GB", "month".
std::string_view to_text(Unit unit);
// The unit of a display text (exact), or none.
std::optional<Unit> parse_unit(std::string_view text);

// A price list's price brought to one of the seven units.
struct Normalized {
    Unit unit = Unit::hour;
    Usd per_unit;

    bool operator==(const Normalized&) const = default;
};

// The unit and exact per-unit price of a price list's unit text and price text. Refuses, in
// this order: a price that does not read, a unit text the table lacks (exact, case-sensitive),
// and a division to the tool's unit that leaves a remainder. Never rounds.
std::expected<Normalized, std::string> normalize(std::string_view unit_text,
                                                 std::string_view price_text);

} // namespace dizazuzaviru::units
