#pragma once

#include "pricing/prices.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::wake {

// The embedded measurement files (under data/) and the paths their sentences name.
inline constexpr std::string_view tenant_file = "wake/tenant-instance-wake.json";
inline constexpr std::string_view estate_file = "wake/estate-tenant-wake.json";
inline constexpr std::string_view tenant_path = "testing/cloud/results/tenant-instance-wake.json";
inline constexpr std::string_view estate_path = "testing/cloud/results/estate-tenant-wake.json";

// One live run: its day (YYYY-MM-DD), where, and every wake in seconds.
struct Run {
    std::string date;
    std::string region;
    std::string instance_sku;
    std::vector<double> wakes_s;

    bool operator==(const Run&) const = default;
};

// The runs of a file whose tag was right, in file order.
struct Measured {
    std::vector<Run> runs;

    // The median of every wake of every run, or none without wakes.
    std::optional<double> median() const;
    // "m7i.large in us-east-1, ...": adjacent repeats listed once.
    std::string skus() const;

    bool operator==(const Measured&) const = default;
};

// A parse result: the runs, or why the file does not read.
using Parsed = std::expected<Measured, std::string>;

// A tenant-instance-wake/v1 text.
Parsed parse(std::string_view text);
// An estate-tenant-wake/v1 text.
Parsed parse_estate(std::string_view text);
// The embedded estate file.
Parsed estate_measured();

// The sentences over the embedded files. None of them fails: an unreadable file becomes the
// sentence that offers no figure.
std::string basis_line();
std::string limit_line(prices::Provider cloud);
std::optional<std::string> estate_line(prices::Provider cloud);
// The walk-through's cell for a cloud text ("azure" is never given the AWS figure).
std::string screen_cell(std::string_view cloud);

// The same over a given parse result.
std::string basis_line_of(const Parsed& parsed);
std::string limit_line_of(const Parsed& parsed);
std::string limit_line_for_of(const Parsed& parsed, prices::Provider cloud);
std::optional<std::string> estate_line_of(const Parsed& parsed, prices::Provider cloud);
std::string screen_cell_for_of(const Parsed& parsed, std::string_view cloud);

} // namespace dizazuzaviru::wake
